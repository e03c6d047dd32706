#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it with the given arguments
# (without arguments: its usage text).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build build/default -j "$(nproc)" --target pontivex
if [ $# -eq 0 ]; then set -- -help; fi
exec ./build/default/client/pontivex "$@"
