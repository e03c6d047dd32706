#!/usr/bin/env bash
# Local HTTPS mode beside nginx, in one run, with the same clients and the same upstream.
#
#   Run by hand, as root (pontivex edits /etc/hosts, so it runs in a private mount
#   namespace whose /etc is an overlay on a temporary folder; the real /etc is never written):
#
#     scripts/install-deps.sh
#     cmake -S . -B build/bench-local -G Ninja -DCMAKE_BUILD_TYPE=Release -DPONTIVEX_TESTS=OFF -DPONTIVEX_BENCH=OFF
#     ninja -C build/bench-local pontivex
#     bench/local_https/run.sh [path/to/pontivex]
#
#   Knobs (environment): DURATION (s, default 10), WARMUP (s, 2), CONNECTIONS (64),
#   H2_STREAMS (concurrent streams per HTTP/2 connection, 10: browsers and gRPC clients keep many
#   streams in flight on one connection; 1 gives one stream at a time), SUT_CPU (0), LOAD_CPU (1),
#   UPSTREAM_CPU (defaults to LOAD_CPU, so the server under test has its core to itself),
#   SYSCALLS (1 when perf is installed: counts the server's system calls per request).
#
# Clients: wrk over HTTP/1.1 and h2load over HTTP/2, 1 KiB and 64 KiB answers. For each case
# nginx and pontivex are measured back to back, so ratios come from the same run. Reported:
# requests/s, p99 latency, CPU time per request (utime+stime of the server's processes over
# the measured interval) and RSS sampled in the middle of the load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
bin=${1:-$root/build/bench-local/client/pontivex}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-64}
H2_STREAMS=${H2_STREAMS:-10}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
UPSTREAM_CPU=${UPSTREAM_CPU:-$LOAD_CPU}
SYSCALLS=${SYSCALLS:-$(command -v perf >/dev/null && echo 1 || echo 0)}
DOMAIN=app.test

bench_require nginx wrk h2load curl openssl taskset unshare ss
bench_init bench

# --- fixtures: files, certificate, ports ------------------------------------------------
head -c 1024 /dev/urandom > "$dir/www/1k"
head -c 65536 /dev/urandom > "$dir/www/64k"
make_cert
upstream_port=$(free_port)
proxy_port=$(free_port "$upstream_port")
pontivex_port=$(free_port "$upstream_port" "$proxy_port")

# --- servers -----------------------------------------------------------------------------
start_nginx_pair "$UPSTREAM_CPU" "$SUT_CPU"
start_pontivex "$SUT_CPU" "$pontivex_port" -route "/:$upstream_port"

for server in nginx pontivex; do
  port=$([ $server = nginx ] && echo "$proxy_port" || echo "$pontivex_port")
  for size in 1k 64k; do
    got=$(curl -sk --http2 -o /dev/null -w '%{http_code} %{http_version} %{size_download}' "https://127.0.0.1:$port/$size")
    want="200 2 $([ $size = 1k ] && echo 1024 || echo 65536)"
    [ "$got" = "$want" ] || die "$server /$size over HTTP/2 answered '$got', expected '$want'"
  done
done

# --- measurements ----------------------------------------------------------------------
to_ms() {  # wrk's "12.34ms" / "850.00us" / "1.02s" -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /s$/) n *= 1000; printf "%.2f", n }'
}

clk=$(getconf CLK_TCK)
results="$dir/results"
: > "$results"

# measure <server> <proto> <size> -> appends "server proto size rps p99ms cpu_us_per_req rss_kib util"
measure() {
  local server=$1 proto=$2 size=$3 port url out before after requests rps p99 rss errors
  local -a procs
  if [ "$server" = nginx ]; then port=$proxy_port; procs=("$nginx_master" "$nginx_worker")
  else port=$pontivex_port; procs=("$pontivex_pid"); fi
  url="https://127.0.0.1:$port/$size"
  out="$dir/out.$server.$proto.$size"
  local -a client
  if [ "$proto" = h1 ]; then
    client=(taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNECTIONS" --latency --timeout 5s "$url")
    "${client[@]}" -d"${WARMUP}s" >/dev/null
  else
    client=(taskset -c "$LOAD_CPU" h2load -t1 -c"$CONNECTIONS" -m"$H2_STREAMS" "$url")
    "${client[@]}" -D "$WARMUP" >/dev/null
  fi
  before=$(cpu_ticks "${procs[@]}")
  if [ "$proto" = h1 ]; then
    "${client[@]}" -d"${DURATION}s" > "$out" &
  else
    "${client[@]}" -D "$DURATION" --log-file="$out.log" > "$out" &
  fi
  local client_pid=$! perf_pid=
  if [ "$SYSCALLS" = 1 ]; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$(IFS=,; echo "${procs[*]}")" -o "$out.perf" &
    perf_pid=$!
  fi
  sleep "$(awk -v d="$DURATION" 'BEGIN { print d / 2 }')"
  rss=$(rss_kib "${procs[@]}")
  wait "$client_pid"
  after=$(cpu_ticks "${procs[@]}")
  local syscalls=0
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" || true
    syscalls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 + 0 }' "$out.perf")
  fi
  if [ "$proto" = h1 ]; then
    requests=$(awk '/requests in/ { print $1 }' "$out")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    errors=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' "$out")
  else
    grep -q "Application protocol: h2" "$out" || die "$server did not negotiate h2"
    requests=$(awk '/^requests:/ { print $8 }' "$out")   # succeeded
    rps=$(awk '/^finished in/ { print $4 }' "$out")
    p99=$(awk -F'\t' '{ print $3 }' "$out.log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
    errors=$(awk '/^requests:/ { print $10 + $12 + $14 }' "$out")
  fi
  [ "${requests:-0}" -gt 0 ] || die "$server $proto $size: no requests completed ($(cat "$out"))"
  local cpu_us util
  cpu_us=$(awk -v t=$((after - before)) -v c="$clk" -v n="$requests" 'BEGIN { printf "%.1f", t / c * 1e6 / n }')
  util=$(awk -v t=$((after - before)) -v c="$clk" -v d="$DURATION" 'BEGIN { printf "%.0f", t / c / d * 100 }')
  # perf runs alongside the whole measured interval
  local per_req
  per_req=$(awk -v s="$syscalls" -v r="$rps" -v d="$DURATION" 'BEGIN { printf "%.1f", s / (r * d) }')
  echo "$server $proto $size $rps $p99 $cpu_us $rss $util $errors $per_req" >> "$results"
}

echo "load before: $(uptime)"
for proto in h1 h2; do
  for size in 1k 64k; do
    for server in nginx pontivex; do
      echo "  $proto $size $server…" >&2
      measure "$server" "$proto" "$size"
    done
  done
done
echo "load after:  $(uptime)"
echo "peak RSS (VmHWM): nginx master+worker $(( $(hwm_kib "$nginx_master" "$nginx_worker") / 1024 )) MiB, pontivex $(( $(hwm_kib "$pontivex_pid") / 1024 )) MiB"
echo "clients: wrk (HTTP/1.1) and h2load -m$H2_STREAMS (HTTP/2), $CONNECTIONS connections, ${DURATION}s each; server on CPU $SUT_CPU, client on CPU $LOAD_CPU, upstream on CPU $UPSTREAM_CPU"
echo
awk '
  { key = $2 " " $3; v[$1, key, "rps"] = $4; v[$1, key, "p99"] = $5; v[$1, key, "cpu"] = $6
    v[$1, key, "rss"] = $7; v[$1, key, "util"] = $8; v[$1, key, "err"] = $9; v[$1, key, "sys"] = $10
    if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  END {
    printf "| case | server | req/s | p99 ms | CPU µs/req | server CPU %% | RSS MiB | syscalls/req | errors |\n"
    printf "|---|---|---:|---:|---:|---:|---:|---:|---:|\n"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, " "); name = (p[1] == "h1" ? "HTTP/1.1 wrk " : "HTTP/2 h2load ") p[2]
      for (s = 0; s < 2; s++) {
        srv = s ? "pontivex" : "nginx"
        printf "| %s | %s | %.0f | %.2f | %.1f | %d | %.1f | %s | %d |\n", name, srv, v[srv, k, "rps"], v[srv, k, "p99"],
          v[srv, k, "cpu"], v[srv, k, "util"], v[srv, k, "rss"] / 1024, v[srv, k, "sys"], v[srv, k, "err"]
      }
      target = (p[1] == "h1" ? 1.0 : 1.3)
      printf "| %s | ratio pontivex/nginx | %.2fx (target >= %.1fx) | %.2fx | %.2fx | | | | |\n", name,
        v["pontivex", k, "rps"] / v["nginx", k, "rps"], target,
        v["pontivex", k, "p99"] / v["nginx", k, "p99"], v["pontivex", k, "cpu"] / v["nginx", k, "cpu"]
    }
  }' "$results"
