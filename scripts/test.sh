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
stage "naming convention"
bash scripts/check-naming.sh build/asan "$jobs"
stage "test: asan"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

stage "build: tsan (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
stage "test: tsan"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 -L concurrency

if [ "${PONTIVEX_SKIP_FUZZ:-0}" != 1 ]; then
  stage "fuzz: the corpus"
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j "$jobs"
  bash fuzz/replay.sh build/fuzz
fi
stage "all tests passed"
