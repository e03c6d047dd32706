#!/usr/bin/env bash
# The whole job on one machine: builds pontivex and pontivex-relay, starts the relay in dev mode,
# a small upstream on a loopback port and the client against the relay, waits until the public
# URL answers through the tunnel, prints it, and stops all three on Ctrl-C (or when one of them
# ends).
#   RELAY_PORT (default 8080), UPSTREAM_PORT (default 3000), SUBDOMAIN (default demo),
#   DEMO_WAIT (seconds to wait for each step, default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build build/default -j "$(nproc)" --target pontivex pontivex-relay

relay_port=${RELAY_PORT:-8080}
upstream_port=${UPSTREAM_PORT:-3000}
subdomain=${SUBDOMAIN:-demo}
wait_seconds=${DEMO_WAIT:-30}
public_url="http://$subdomain.localhost:$relay_port/"
logs=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped (logs in $logs)"
}
trap stop EXIT
trap 'exit 0' INT TERM

# wait_until <what> <pid> <log> <command...>: runs the command until it succeeds, for up to
# $wait_seconds; fails, with the end of the log (none: the output above), when the process
# <pid> ends first or the time runs out.
wait_until() {
  local what=$1 pid=$2 log=$3 deadline=$((SECONDS + wait_seconds)) why
  shift 3
  until "$@" >/dev/null 2>&1; do
    why=
    if ! kill -0 "$pid" 2>/dev/null; then why="the process ended"
    elif [ "$SECONDS" -ge "$deadline" ]; then why="not ready after ${wait_seconds}s"
    fi
    if [ -n "$why" ]; then
      if [ -n "$log" ]; then
        echo "demo: $what: $why; the end of $log:" >&2
        tail -n 20 "$log" >&2
      else
        echo "demo: $what: $why (its output is above)" >&2
      fi
      exit 1
    fi
    sleep 0.1
  done
}

# Each server says it listens only once it holds its port, so another program already on the
# port is never taken for it; then any HTTP answer (the relay: a 404, no tunnel yet) will do.
relay_answers() {
  grep -q "Listen" "$logs/relay.log" && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$relay_port/"
}
upstream_answers() {
  grep -q "Serving HTTP" "$logs/upstream.log" && curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$upstream_port/"
}
# The public name, sent to the relay's loopback address so no resolver is needed.
public_answers() {
  curl -sf -o /dev/null --max-time 2 -H "Host: $subdomain.localhost:$relay_port" "http://127.0.0.1:$relay_port/"
}

./build/default/relay/pontivex-relay -dev -listen "127.0.0.1:$relay_port" >"$logs/relay.log" 2>&1 &
pids+=($!)
wait_until "relay on 127.0.0.1:$relay_port" "$!" "$logs/relay.log" relay_answers

# The upstream: a directory listing of a small demo folder.
mkdir -p "$logs/site"
echo "<h1>Hello through pontivex-relay</h1>" >"$logs/site/index.html"
python3 -u -m http.server "$upstream_port" --bind 127.0.0.1 --directory "$logs/site" >"$logs/upstream.log" 2>&1 &
pids+=($!)
wait_until "upstream on 127.0.0.1:$upstream_port" "$!" "$logs/upstream.log" upstream_answers

# The client's banner and request log go to the terminal.
./build/default/client/pontivex -server "127.0.0.1:$relay_port" -token demo -subdomain "$subdomain" \
  -port "$upstream_port" &
pids+=($!)
wait_until "tunnel to $public_url" "$!" "" public_answers

echo
echo "Open  $public_url   (or: curl $public_url)"
echo "Ctrl-C stops relay, upstream and client."
# Runs until Ctrl-C; should one of the three end by itself, the others are stopped too.
if wait -n; then status=0; else status=$?; fi
echo "demo: a process ended by itself (status $status); stopping the others" >&2
exit 1
