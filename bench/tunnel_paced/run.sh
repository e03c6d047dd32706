#!/usr/bin/env bash
# A paced visitor's latency through pontivex-relay and pontivex (the multiplexed tunnel): one
# kept-alive connection asks for a 1 KiB file every INTERVAL_MS, after WARMUP requests sent back
# to back, the way a person's page or a health check uses a tunnel. An idle-looking pace is where
# the tunnel's own connection must not hold answers back: with Nagle's algorithm on, a write waits
# for the ACK of the one before, and once the far end delays its ACKs (Linux does after a
# connection's quick-ack start) every answer waits for that timer. Reported per build: p50, p90,
# p99 and the largest latency, in ms, of the COUNT measured requests, the median over ROUNDS.
#
# Each build directory given is measured in turn, round by round (its relay/pontivex-relay and
# client/pontivex), so two builds (say one of an older commit in a second build directory) are
# compared under the same conditions.
#
#     cmake --preset default && cmake --build build/default -j2 --target pontivex pontivex-relay
#     bench/tunnel_paced/run.sh [build-dir...]        # default: build/default
#
#   Knobs (environment): WARMUP (requests, 500), COUNT (measured requests, 1000), INTERVAL_MS
#   (5), ROUNDS (3), LOAD_CPU (0: the visitor), SUT_CPU (1: nginx, the relay and the client).
#   Needs nginx, python3 and taskset; all traffic stays on 127.0.0.1. About 20 s per build and
#   round with the defaults.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
WARMUP=${WARMUP:-500}
COUNT=${COUNT:-1000}
INTERVAL_MS=${INTERVAL_MS:-5}
ROUNDS=${ROUNDS:-3}
LOAD_CPU=${LOAD_CPU:-0}
SUT_CPU=${SUT_CPU:-1}
SUBDOMAIN=paced

builds=("$@")
[ "${#builds[@]}" -gt 0 ] || builds=("$root/build/default")
for b in "${builds[@]}"; do
  [ -x "$b/relay/pontivex-relay" ] && [ -x "$b/client/pontivex" ] ||
    die "no pontivex-relay and pontivex under $b (build them first, see the top of this script)"
done
for tool in nginx python3 curl taskset ss awk sort; do command -v "$tool" >/dev/null || die "$tool is missing"; done
for n in WARMUP COUNT INTERVAL_MS ROUNDS; do [[ ${!n} =~ ^[0-9]+$ ]] || die "$n must be a whole number"; done
[ "$COUNT" -ge 1 ] && [ "$ROUNDS" -ge 1 ] || die "COUNT and ROUNDS must be at least 1"

bench_init tunnelpaced

# --- the app ------------------------------------------------------------------------------------
head -c 1024 /dev/urandom > "$dir/www/1k"
upstream_port=$(free_port)
proxy_port=
render "$here/origin.conf.template" "$dir/upstream/nginx.conf"
start_nginx upstream "$SUT_CPU"
wait_port "$upstream_port" || die "nginx did not start: $(cat "$dir/upstream/error.log")"

# --- one measurement: a fresh relay and client of one build, the paced visitor, both stopped ------
# measure <build dir> <output file>: the latencies, one a line.
measure() {
  local build=$1 out=$2 relay_port relay_pid client_pid host code
  relay_port=$(free_port "$upstream_port")
  taskset -c "$SUT_CPU" "$build/relay/pontivex-relay" -dev -listen "127.0.0.1:$relay_port" -domain localhost \
    > "$dir/relay.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$relay_port" || die "the relay did not start: $(cat "$dir/relay.log")"
  # Its request log goes to /dev/null: one write per request, as on a terminal, without a disk.
  taskset -c "$SUT_CPU" "$build/client/pontivex" -server "ws://127.0.0.1:$relay_port" -token t \
    -subdomain "$SUBDOMAIN" -port "$upstream_port" > /dev/null 2> "$dir/pontivex.err" &
  client_pid=$!
  pids+=("$client_pid")
  host="$SUBDOMAIN.localhost:$relay_port"
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "http://127.0.0.1:$relay_port/1k" || true)
    [ "$code" = 200 ] && break
    kill -0 "$client_pid" 2>/dev/null || die "pontivex is gone: $(cat "$dir/pontivex.err")"
    sleep 0.1
  done
  [ "$code" = 200 ] || die "the tunnel did not register in 10 s: $(tail -5 "$dir/pontivex.err" "$dir/relay.log")"
  taskset -c "$LOAD_CPU" python3 "$here/paced.py" "$relay_port" "$host" /1k "$WARMUP" "$COUNT" "$INTERVAL_MS" \
    > "$out" || die "the paced visitor failed (pontivex $(kill -0 "$client_pid" 2>/dev/null && echo alive || echo gone)); relay: $(tail -5 "$dir/relay.log"); pontivex: $(tail -5 "$dir/pontivex.err")"
  [ "$(wc -l < "$out")" -eq "$COUNT" ] || die "the paced visitor measured $(wc -l < "$out") of $COUNT requests"
  stop_pids "$client_pid" "$relay_pid"
}

# percentile <file> <p>: the p-th percentile (nearest rank) of the numbers in the file.
percentile() {
  sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { r = int((p * NR + 99) / 100); if (r < 1) r = 1; print v[r] }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for ((round = 1; round <= ROUNDS; round++)); do
  for i in "${!builds[@]}"; do
    measure "${builds[$i]}" "$dir/lat.$i.$round"
  done
done

echo "paced visitor: GET /1k every $INTERVAL_MS ms on one kept-alive connection, after $WARMUP back-to-back;"
echo "$COUNT measured per round, median of $ROUNDS rounds; latency in ms"
printf '%-48s %8s %8s %8s %8s\n' build p50 p90 p99 max
for i in "${!builds[@]}"; do
  row=()
  for p in 50 90 99 100; do
    row+=("$(for ((round = 1; round <= ROUNDS; round++)); do percentile "$dir/lat.$i.$round" "$p"; done | median)")
  done
  printf '%-48s %8s %8s %8s %8s\n' "${builds[$i]}" "${row[@]}"
done
