#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test once: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# the fuzz targets over the corpus kept in fuzz/corpus, and the naming convention check.
# (The default preset, which also builds the benchmarks, is for development: see README.md.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
jobs=${JOBS:-$(nproc)}
started=$SECONDS
stage() { echo "==> $* ($(( SECONDS - started )) s)"; }

stage "build: asan"
cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"
# The tests spend much of their time waiting on sockets and timers, so the naming check (which
# only reads the sources) runs beside them at a lower priority instead of after them.
stage "test: asan, and the naming convention beside it"
nice -n 10 bash scripts/check-naming.sh build/asan "$jobs" > build/asan/naming.log 2>&1 &
naming=$!
status=0
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300 || status=$?
if ! wait "$naming"; then status=1; fi
cat build/asan/naming.log
[ "$status" -eq 0 ] || exit "$status"

stage "build: tsan (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
fuzz=$([ "${PONTIVEX_SKIP_FUZZ:-0}" != 1 ] && echo 1 || echo 0)
if [ "$fuzz" = 1 ]; then
  stage "test: tsan, and the fuzz targets built beside it"
  cmake --preset fuzz >/dev/null
  nice -n 10 cmake --build build/fuzz -j "$jobs" > build/fuzz/build.log 2>&1 &
  fuzzBuild=$!
else
  stage "test: tsan"
fi
status=0
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 -L concurrency || status=$?
if [ "$fuzz" = 1 ]; then
  wait "$fuzzBuild" || { cat build/fuzz/build.log; status=1; }
fi
[ "$status" -eq 0 ] || exit "$status"

if [ "$fuzz" = 1 ]; then
  stage "fuzz: the corpus"
  bash fuzz/replay.sh build/fuzz
fi
stage "all tests passed"
