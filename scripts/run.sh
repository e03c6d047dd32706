#!/usr/bin/env bash
# Without arguments: the whole job on this machine (scripts/demo.sh): relay, a demo app and
# pontivex tunnelling it, with the public URL to open; Ctrl-C stops all.
# With arguments: installs what is needed, builds pontivex and runs it with them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then exec bash scripts/demo.sh; fi
bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build build/default -j "$(nproc)" --target pontivex
exec ./build/default/client/pontivex "$@"
