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

die() { echo "run.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (the program is run in a private mount namespace)"
[ -x "$bin" ] || die "no program at $bin (build it first, see the top of this script)"
[ -x "$peers" ] || die "no stream_peers at $peers (build it first, see the top of this script)"
for tool in nginx curl openssl taskset unshare ss awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

dir=$(mktemp -d /tmp/pontivex-streams-XXXXXX)
chmod 755 "$dir"   # nginx workers run as nobody and must read the files and the config
pids=()

cleanup() {
  set +e
  # pontivex first, with the interrupt a user sends, so it removes its hosts line itself.
  if [ -n "${pontivex_pid:-}" ]; then kill -INT "$pontivex_pid" 2>/dev/null; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" ${pontivex_pid:-}; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return; }
  done
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

cpu_ticks() {  # utime+stime of the given processes, in clock ticks
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

hwm_kib() {  # summed VmHWM of the given processes
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '/^VmHWM:/{print $2}' "/proc/$pid/status"))); done
  echo "$total"
}

reset_hwm() {  # VmHWM starts again from the current RSS
  local pid
  for pid in "$@"; do echo 5 > "/proc/$pid/clear_refs"; done
}

# --- fixtures: files, certificate, ports, configurations -------------------------------------
mkdir -p "$dir/www" "$dir/upstream/tmp" "$dir/proxy/tmp" "$dir/etc-upper" "$dir/etc-work"
size_bytes=$((SIZE_MIB * 1024 * 1024))
head -c "$size_bytes" /dev/urandom > "$dir/www/big"
ln "$dir/www/big" "$dir/upload"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=$DOMAIN" -addext "subjectAltName=DNS:$DOMAIN" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
chmod 644 "$dir/key.pem"
upstream_port=$(free_port)
proxy_port=$(free_port)
while [ "$proxy_port" = "$upstream_port" ]; do proxy_port=$(free_port); done

# --- servers -----------------------------------------------------------------------------
"${nice_cmd[@]}" taskset -c "$LOAD_CPU" "$peers" upstream > "$dir/peers.out" 2> "$dir/peers.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$dir/peers.out" && break; sleep 0.1; done
peers_port=$(awk '/^port / { print $2 }' "$dir/peers.out")
[ -n "$peers_port" ] || die "stream_peers upstream did not start: $(cat "$dir/peers.err")"

for t in upstream proxy; do
  sed -e "s|@DIR@|$dir|g" -e "s|@UPSTREAM_PORT@|$upstream_port|g" -e "s|@PROXY_PORT@|$proxy_port|g" \
    -e "s|@PEERS_PORT@|$peers_port|g" "$here/$t.conf.template" > "$dir/$t/nginx.conf"
done
"${nice_cmd[@]}" taskset -c "$LOAD_CPU" nginx -e "$dir/upstream/error.log" -p "$dir/upstream" -c "$dir/upstream/nginx.conf" -g 'daemon off;' &
pids+=($!)
"${nice_cmd[@]}" taskset -c "$SUT_CPU" nginx -e "$dir/proxy/error.log" -p "$dir/proxy" -c "$dir/proxy/nginx.conf" -g 'daemon off;' &
nginx_master=$!
pids+=("$nginx_master")
wait_port "$upstream_port" || die "upstream did not start: $(cat "$dir/upstream/error.log")"
wait_port "$proxy_port" || die "nginx did not start: $(cat "$dir/proxy/error.log")"
for _ in $(seq 50); do nginx_worker=$(pgrep -P "$nginx_master" | head -1) && break; sleep 0.1; done
[ -n "${nginx_worker:-}" ] || die "no nginx worker"

# A free port is picked here for the program, as bench/local_https/run.sh does.
pontivex_port=$(free_port)
while [ "$pontivex_port" = "$upstream_port" ] || [ "$pontivex_port" = "$proxy_port" ] ||
      [ "$pontivex_port" = "$peers_port" ]; do pontivex_port=$(free_port); done
# The request log goes to /dev/null: one write per request, as on a terminal.
"${nice_cmd[@]}" taskset -c "$SUT_CPU" unshare -m sh -c "mount --make-rprivate / && \
  mount -t overlay overlay -o lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work /etc && \
  exec $bin -local $DOMAIN -local-port $pontivex_port -route /:$upstream_port \
    -route /sink:$peers_port -route /events:$peers_port -route /ws:$peers_port" >/dev/null 2>"$dir/pontivex.err" &
pontivex_pid=$!
wait_port "$pontivex_port" || die "pontivex did not start: $(cat "$dir/pontivex.err")"
[ "$(cat "/proc/$pontivex_pid/comm")" = pontivex ] || die "unexpected process $pontivex_pid"
grep -q "$DOMAIN # pontivex-local" "$dir/etc-upper/hosts" || die "hosts line not in the overlay"
if grep -q "pontivex-local" /etc/hosts; then die "the real /etc/hosts was touched"; fi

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
