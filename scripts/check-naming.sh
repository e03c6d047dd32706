#!/usr/bin/env bash
# Checks the naming convention (ARCHITECTURE.md, .clang-tidy) over every source file of a
# configured build tree: the programs' libraries, the tests and the benchmarks it compiles.
# Usage: scripts/check-naming.sh <build-dir> [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check-naming.sh <build-dir> [jobs]}
jobs=${2:-$(nproc)}
[ -f "$build/compile_commands.json" ] || { echo "check-naming: no compile_commands.json in $build" >&2; exit 1; }
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
[ -n "$tidy" ] || { echo "check-naming: run-clang-tidy is not installed (package clang-tidy)" >&2; exit 1; }
# Our own translation units only: support/asio_impl.cpp holds Asio's and Beast's compiled sources
# and declares nothing of ours.
files="^$PWD/(?!support/asio_impl\.cpp$)(support|common|routing|localnet|redis|console|client|relay|tests|bench|fuzz)/.*\.cpp$"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$tidy" -p "$build" -j "$jobs" -quiet "$files" >"$log" 2>&1; then
  grep -E "error: |warning: " "$log" | sort -u | head -n 200 >&2
  echo "check-naming: names that do not follow the convention (above)" >&2
  exit 1
fi
echo "check-naming: every name follows the convention"
