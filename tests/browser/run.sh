#!/usr/bin/env bash
# CTest entry of the browser tests: run.sh PONTIVEX_BINARY OUTPUT_DIR [SCRIPT]
# SCRIPT is the test in this folder to run: e2e.js (the default) or inspector_e2e.js.
# Exits 77 (CTest: skipped) with a message when Chromium, Node.js, npm, root or mount
# namespaces are missing. puppeteer-core is installed into OUTPUT_DIR from the pinned
# package-lock.json, with no browser download; Debian's Chromium is the browser.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
out=$2
script=${3:-e2e.js}
chromium=${PONTIVEX_CHROMIUM:-/usr/bin/chromium}

skip() { echo "SKIP $script: $*" >&2; exit 77; }
[ -x "$chromium" ] || skip "no Chromium at $chromium (bash scripts/install-deps.sh installs Debian's chromium)"
command -v node >/dev/null || skip "node is not installed"
command -v npm >/dev/null || skip "npm is not installed"
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace over /etc/hosts"
unshare -m true 2>/dev/null || skip "mount namespaces are not available here"
[ -f "$here/$script" ] || { echo "$script: no such test in $here" >&2; exit 2; }
[ -x "$binary" ] || { echo "$script: $binary is not built" >&2; exit 1; }

# puppeteer-core, reinstalled whenever the lock file changes.
modules="$out/node"
mkdir -p "$modules"
if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json" || [ ! -f "$modules/node_modules/puppeteer-core/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

export NODE_PATH="$modules/node_modules"
export PONTIVEX_CHROMIUM="$chromium"
exec node "$here/$script" "$binary" "$out"
