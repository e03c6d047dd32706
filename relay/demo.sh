#!/usr/bin/env bash
# The main job on one machine: builds pontivex and pontivex-relay, starts the relay in dev mode,
# a small upstream on a loopback port and the client against the relay, prints the public URL
# to open, and stops all three on Ctrl-C.
#   RELAY_PORT (default 8080), UPSTREAM_PORT (default 3000), SUBDOMAIN (default demo)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build build/default -j "$(nproc)" --target pontivex pontivex-relay

relay_port=${RELAY_PORT:-8080}
upstream_port=${UPSTREAM_PORT:-3000}
subdomain=${SUBDOMAIN:-demo}
logs=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped (logs in $logs)"
}
trap stop EXIT
trap 'exit 0' INT TERM

./build/default/relay/pontivex-relay -dev -listen "127.0.0.1:$relay_port" >"$logs/relay.log" 2>&1 &
pids+=($!)
# The upstream: a directory listing of a small demo folder.
mkdir -p "$logs/site"
echo "<h1>Hello through pontivex-relay</h1>" >"$logs/site/index.html"
python3 -m http.server "$upstream_port" --bind 127.0.0.1 --directory "$logs/site" >"$logs/upstream.log" 2>&1 &
pids+=($!)
sleep 0.5
./build/default/client/pontivex -server "127.0.0.1:$relay_port" -token demo -subdomain "$subdomain" \
  -port "$upstream_port" &
pids+=($!)
sleep 1
echo
echo "Open  http://$subdomain.localhost:$relay_port/   (or: curl http://$subdomain.localhost:$relay_port/)"
echo "Ctrl-C stops relay, upstream and client."
wait
