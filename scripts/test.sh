#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the optimised build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer build of the
# concurrency tests, and a bounded fuzzing run of the message decoder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
jobs=${JOBS:-$(nproc)}

run_preset() {
  local preset=$1; shift
  echo "==> build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  echo "==> test: $preset"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

run_preset default
run_preset asan
run_preset tsan -L concurrency

if [ -f fuzz/CMakeLists.txt ] && [ "${PONTIVEX_SKIP_FUZZ:-0}" != 1 ]; then
  echo "==> fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j "$jobs"
  bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-60}"
fi
echo "==> all tests passed"
