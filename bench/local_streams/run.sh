#!/usr/bin/env bash
# Streams through local HTTPS mode beside nginx as a TLS reverse proxy, in one run, with the same
# clients and the same upstreams:
#   1. a large download and a large upload (curl, HTTP/1.1 and HTTP/2): time, throughput, the
#      proxy's CPU time and its peak memory (VmHWM, reset before each case);
#   2. WebSocket echo round trips on one connection: through each proxy (TLS, HTTP/1.1 upgrade)
#      and straight to the upstream;
#   3. event-stream latency: how long after it was written each event reaches the client,
#      through each proxy (HTTP/1.1 and HTTP/2) and straight from the upstream.
#
#   Run by hand, as root (pontivex edits /etc/hosts, so it runs in a private mount namespace
#   whose /etc is an overlay on a temporary folder; the real /etc is never written):
#
#     scripts/install-deps.sh
#     cmake --preset default && cmake --build build/default -j2 --target pontivex stream_peers
#     bench/local_streams/run.sh [path/to/pontivex [path/to/stream_peers]]
#
#   Knobs (environment): BUILD_DIR (where both programs are looked for, build/default), SIZE_MIB (200), REPEAT (transfers per case, 3; the median is shown),
#   WS_COUNT (round trips, 20000), WS_WARMUP (1000), WS_BYTES (message size, 32),
#   SSE_INTERVAL_US (5000), SSE_COUNT (events per case, 1000), SSE_SKIP (first events not
#   counted, 20), SUT_CPU (0: both proxies), LOAD_CPU (1: clients and upstreams), NICE (0; a
#   negative value such as -10 gives every process of the benchmark, both proxies alike, the
#   upper hand over other work on a shared machine, whose scheduling delays otherwise dominate
#   the WebSocket and event-stream tails).
#
# Upstreams: nginx serving a file (downloads) and bench/local_streams/stream_peers (upload sink,
# event stream, WebSocket echo), plain HTTP on 127.0.0.1. Both proxies forward to the same ones.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/default}
bin=${1:-$BUILD_DIR/client/pontivex}
peers=${2:-$BUILD_DIR/bench/local_streams/stream_peers}
SIZE_MIB=${SIZE_MIB:-200}
REPEAT=${REPEAT:-3}
WS_COUNT=${WS_COUNT:-20000}
WS_WARMUP=${WS_WARMUP:-1000}
WS_BYTES=${WS_BYTES:-32}
SSE_INTERVAL_US=${SSE_INTERVAL_US:-5000}
SSE_COUNT=${SSE_COUNT:-1000}
SSE_SKIP=${SSE_SKIP:-20}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
NICE=${NICE:-0}
nice_cmd=(nice -n "$NICE")
DOMAIN=bench.test

[ -x "$peers" ] || die "no stream_peers at $peers (build it first, see the top of this script)"
bench_require nginx curl openssl taskset unshare ss awk
bench_init streams

# --- fixtures: files, certificate, ports, configurations -------------------------------------
size_bytes=$((SIZE_MIB * 1024 * 1024))
head -c "$size_bytes" /dev/urandom > "$dir/www/big"
ln "$dir/www/big" "$dir/upload"
make_cert
upstream_port=$(free_port)
proxy_port=$(free_port "$upstream_port")

# --- servers -----------------------------------------------------------------------------
"${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" upstream > "$dir/peers.out" 2> "$dir/peers.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$dir/peers.out" && break; sleep 0.1; done
peers_port=$(awk '/^port / { print $2 }' "$dir/peers.out")
[ -n "$peers_port" ] || die "stream_peers upstream did not start: $(cat "$dir/peers.err")"

start_nginx_pair "$LOAD_CPU" "$SUT_CPU" -e "s|@PEERS_PORT@|$peers_port|g"
pontivex_port=$(free_port "$upstream_port" "$proxy_port" "$peers_port")
start_pontivex "$SUT_CPU" "$pontivex_port" -route "/:$upstream_port" \
  -route "/sink:$peers_port" -route "/events:$peers_port" -route "/ws:$peers_port"

port_of() { case $1 in nginx) echo "$proxy_port" ;; pontivex) echo "$pontivex_port" ;; esac; }
procs_of() { case $1 in nginx) echo "$nginx_master $nginx_worker" ;; pontivex) echo "$pontivex_pid" ;; esac; }
resolve_of() { echo "$DOMAIN:$(port_of "$1"):127.0.0.1"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load before: $(uptime); nice $NICE"

# --- 1. large download and upload -------------------------------------------------------------
# transfer <server> <proto> <down|up> -> "server proto dir median_s cpu_s_per_transfer hwm_kib"
transfer_results="$dir/transfers"
: > "$transfer_results"
transfer() {
  local server=$1 proto=$2 way=$3 i out got times=() url before after hwm=0 h
  local -a procs curl_args
  if [ "$server" = direct ]; then
    procs=()
    case $way in down) url="http://127.0.0.1:$upstream_port/big" ;; up) url="http://127.0.0.1:$peers_port/sink" ;; esac
    curl_args=(--http1.1)
  else
    read -r -a procs <<< "$(procs_of "$server")"
    case $way in down) url="https://$DOMAIN:$(port_of "$server")/big" ;; up) url="https://$DOMAIN:$(port_of "$server")/sink" ;; esac
    curl_args=(-k --resolve "$(resolve_of "$server")" "$([ "$proto" = h2 ] && echo --http2 || echo --http1.1)")
  fi
  if [ "$way" = up ]; then curl_args+=(-T "$dir/upload" -X POST); fi
  [ ${#procs[@]} -gt 0 ] && before=$(cpu_ticks "${procs[@]}")
  for i in $(seq "$REPEAT"); do
    [ ${#procs[@]} -gt 0 ] && reset_hwm "${procs[@]}"
    out="$dir/body.$server.$proto.$way"
    got=$("${nice_cmd[@]}" taskset -c "$LOAD_CPU" curl -sS "${curl_args[@]}" -o "$out" \
      -w '%{http_code} %{http_version} %{size_download} %{size_upload} %{time_total}' "$url") ||
      die "$server $proto $way: curl failed"
    read -r code version down up secs <<< "$got"
    [ "$code" = 200 ] || die "$server $proto $way: status $code ($(head -c 300 "$out"))"
    if [ "$server" != direct ]; then
      [ "$version" = "$([ "$proto" = h2 ] && echo 2 || echo 1.1)" ] || die "$server $proto $way: HTTP version $version"
    fi
    if [ "$way" = down ]; then
      [ "$down" = "$size_bytes" ] || die "$server $proto down: $down bytes, expected $size_bytes"
      cmp -s "$out" "$dir/www/big" || die "$server $proto down: the body differs from the file"
    else
      [ "$up" = "$size_bytes" ] || die "$server $proto up: sent $up bytes, expected $size_bytes"
      grep -qx "received $size_bytes" "$out" || die "$server $proto up: upstream said '$(head -c 200 "$out")'"
    fi
    times+=("$secs")
    if [ ${#procs[@]} -gt 0 ]; then
      h=$(hwm_kib "${procs[@]}")
      [ "$h" -gt "$hwm" ] && hwm=$h
    fi
    rm -f "$out"
  done
  local cpu=0
  if [ ${#procs[@]} -gt 0 ]; then
    after=$(cpu_ticks "${procs[@]}")
    cpu=$(awk -v t=$((after - before)) -v c="$(getconf CLK_TCK)" -v n="$REPEAT" 'BEGIN { printf "%.2f", t / c / n }')
  fi
  echo "$server $proto $way $(printf '%s\n' "${times[@]}" | median) $cpu $hwm" >> "$transfer_results"
}

for way in down up; do
  transfer direct h1 "$way"
  for proto in h1 h2; do
    for server in nginx pontivex; do
      echo "  $way $proto $server…" >&2
      transfer "$server" "$proto" "$way"
    done
  done
done
pontivex_hwm_all=$(hwm_kib "$pontivex_pid")

# --- 2. WebSocket round trips ----------------------------------------------------------------
ws_results="$dir/ws"
: > "$ws_results"
ws_case() {  # ws_case <server>
  local server=$1 line
  echo "  websocket $server…" >&2
  if [ "$server" = direct ]; then
    line=$("${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" ws 127.0.0.1 "$peers_port" plain "127.0.0.1:$peers_port" "$WS_COUNT" "$WS_WARMUP" "$WS_BYTES")
  else
    line=$("${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" ws 127.0.0.1 "$(port_of "$server")" tls "$DOMAIN" "$WS_COUNT" "$WS_WARMUP" "$WS_BYTES")
  fi || die "websocket through $server failed"
  echo "$server $line" >> "$ws_results"
}
for server in direct nginx pontivex; do ws_case "$server"; done

# --- 3. event-stream latency -----------------------------------------------------------------
sse_results="$dir/sse"
: > "$sse_results"
sse_case() {  # sse_case <server> <proto>
  local server=$1 proto=$2 line url query="interval_us=$SSE_INTERVAL_US&count=$SSE_COUNT"
  echo "  event stream $server $proto…" >&2
  if [ "$server" = direct ]; then
    line=$("${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" sse "http://127.0.0.1:$peers_port/events?$query" http1.1 - "$SSE_SKIP")
  else
    url="https://$DOMAIN:$(port_of "$server")/events?$query"
    line=$("${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" sse "$url" "$([ "$proto" = h2 ] && echo http2 || echo http1.1)" \
      "$(resolve_of "$server")" "$SSE_SKIP")
  fi || die "event stream through $server $proto failed"
  echo "$server $proto $line" >> "$sse_results"
}
sse_case direct h1
for proto in h1 h2; do
  for server in nginx pontivex; do sse_case "$server" "$proto"; done
done

echo "load after:  $(uptime)"
[ "$(cat "/proc/$pontivex_pid/comm")" = pontivex ] || die "pontivex is gone: $(cat "$dir/pontivex.err")"

# --- tables ----------------------------------------------------------------------------------
echo
echo "1. ${SIZE_MIB} MiB through the proxy (median of $REPEAT; curl and upstreams on CPU $LOAD_CPU, proxies on CPU $SUT_CPU)"
echo "   peak RSS is VmHWM reset before each case (nginx: master + worker); goal for pontivex <= 32 MiB"
awk -v mib="$SIZE_MIB" '
  { key = $3 " " $2; t[$1, key] = $4; cpu[$1, key] = $5; hwm[$1, key] = $6
    if (!(key in seen) && $1 != "direct") { seen[key] = 1; order[++n] = key }
    if ($1 == "direct") direct[$3] = $4 }
  END {
    printf "| case | server | seconds | MiB/s | proxy CPU s | peak RSS MiB |\n|---|---|---:|---:|---:|---:|\n"
    for (way in direct) printf "| %s plain HTTP | direct to upstream | %.3f | %.0f | | |\n",
      (way == "down" ? "download" : "upload"), direct[way], mib / direct[way]
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, " ")
      name = (p[1] == "down" ? "download" : "upload") " " (p[2] == "h1" ? "HTTP/1.1" : "HTTP/2")
      for (s = 0; s < 2; s++) {
        srv = s ? "pontivex" : "nginx"
        printf "| %s | %s | %.3f | %.0f | %.2f | %.1f |\n", name, srv, t[srv, k], mib / t[srv, k], cpu[srv, k], hwm[srv, k] / 1024
      }
      printf "| %s | pontivex/nginx | %.2fx time | | %.2fx | |\n", name, t["pontivex", k] / t["nginx", k],
        (cpu["nginx", k] > 0 ? cpu["pontivex", k] / cpu["nginx", k] : 0)
    }
  }' "$transfer_results"
echo "   pontivex VmHWM over all transfers: $((pontivex_hwm_all / 1024)) MiB"

echo
echo "2. WebSocket echo, one connection, $WS_COUNT sequential round trips of $WS_BYTES bytes (TLS, HTTP/1.1 upgrade through the proxies)"
awk '
  { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } }
  END {
    printf "| path | round trips/s | p50 µs | p99 µs | vs direct |\n|---|---:|---:|---:|---:|\n"
    split("direct nginx pontivex", s, " ")
    for (i = 1; i <= 3; i++) printf "| %s | %.0f | %.1f | %.1f | %.2fx%s |\n", s[i], v[s[i], "rate"], v[s[i], "p50_us"],
      v[s[i], "p99_us"], v[s[i], "rate"] / v["direct", "rate"], (s[i] == "pontivex" ? " (goal >= 0.5x)" : "")
  }' "$ws_results"

echo
echo "3. Event stream, one event every ${SSE_INTERVAL_US} µs, $((SSE_COUNT - SSE_SKIP)) events counted per case: delay from write to arrival"
awk '
  { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[$1 " " $2, kv[1]] = kv[2] }
    if ($1 != "direct") order[++n] = $1 " " $2 }
  END {
    d = "direct h1"
    printf "| path | events | p50 µs | p99 µs | max µs | added p50 µs | added p99 µs |\n|---|---:|---:|---:|---:|---:|---:|\n"
    printf "| direct (plain HTTP/1.1) | %d | %.1f | %.1f | %.1f | | |\n", v[d, "events"], v[d, "p50_us"], v[d, "p99_us"], v[d, "max_us"]
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, " ")
      printf "| %s %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f%s |\n", p[1], (p[2] == "h1" ? "HTTP/1.1" : "HTTP/2"),
        v[k, "events"], v[k, "p50_us"], v[k, "p99_us"], v[k, "max_us"], v[k, "p50_us"] - v[d, "p50_us"],
        v[k, "p99_us"] - v[d, "p99_us"], (p[1] == "pontivex" ? " (goal <= 2000)" : "")
    }
  }' "$sse_results"
