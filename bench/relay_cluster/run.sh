#!/usr/bin/env bash
# The cost of the extra hop in cluster mode. A redis-server of our own, two relays A and B in
# cluster mode sharing it (-threads 1 each), an nginx origin serving a 1 KiB file, and one
# pontivex client registered on relay A as "bench". Visitors (wrk, GET /1k) reach the name two
# ways, measured in the same run, one after the other in each round (the order swapped every
# other round, so a drift of the machine touches both):
#   A      straight to relay A, which holds the tunnel (Host bench.localhost:APORT);
#   B->A   to relay B, which finds A holding the name in Redis and passes each visitor
#          connection to A's node address (one proof line, then the bytes both ways)
#          (Host bench.localhost:BPORT).
# Each path is measured with keep-alive connections (the pass-on is paid once per connection,
# then B only copies bytes) and with a fresh connection per request (wrk -H "Connection: close":
# every request pays B's lookup, a new TCP connection to A's node address and the proof).
# Reported per path: req/s, p99 latency, errors, the node links from B to A counted in the middle
# of the load (a check that B->A really went through A's node address), and the CPU time per
# request of each serving process (utime+stime from /proc over the measured interval): relay A,
# relay B, the client, nginx, redis-server. Then the hop's cost: 1 - req/s(B->A) / req/s(A), the
# median of the rounds' pairs, against the project's goal (at most 30% at 1 KiB).
# Last, bench/relay_cluster/claim_latency against the same redis-server: the latency of the lease
# operations a relay makes (claim when a tunnel registers, renew, release; and 64 claims in
# flight at once) as a Markdown table.
#
#   Run by hand, as root. Everything listens on and talks to 127.0.0.1 only; the redis-server keeps
#   nothing on disk (--save "" --appendonly no, its folder in the temporary folder). About 2
#   minutes with the defaults.
#
#     scripts/install-deps.sh        # redis-server, nginx-light, wrk, curl
#     cmake --preset default && ninja -C build/default pontivex pontivex-relay claim_latency
#     bench/relay_cluster/run.sh [path/to/pontivex-relay [path/to/pontivex]]
#
#   Knobs (environment): BUILD_DIR (where the programs are looked for, build/default),
#   CONNECTIONS (wrk connections, 64), DURATION (s per measurement, 4), WARMUP (s of the same load
#   before each, 1), ROUNDS (5), LOAD_CPU (0: wrk and claim_latency), SUT_CPU (1: both relays,
#   the client, nginx and redis-server), CLAIM_COUNT (names per lease operation in claim_latency,
#   20000; 0 skips it), CLAIM (the claim_latency program,
#   $BUILD_DIR/bench/relay_cluster/claim_latency), REDIS_SERVER (redis-server), QUIET_PCT (when
#   set, each measurement first waits until other processes on the machine use less than this, in
#   % of one CPU, over a second; at most QUIET_WAIT_S, 30; for a shared machine), LOG_DIR (when
#   set, the relays', the client's and redis-server's logs are copied there on exit).
set -euo pipefail
export LC_ALL=C   # $EPOCHREALTIME with a decimal point

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/default}
relay_bin=${1:-$BUILD_DIR/relay/pontivex-relay}
bin=${2:-$BUILD_DIR/client/pontivex}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-4}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-5}
LOAD_CPU=${LOAD_CPU:-0}
SUT_CPU=${SUT_CPU:-1}
CLAIM_COUNT=${CLAIM_COUNT:-20000}
CLAIM=${CLAIM:-$BUILD_DIR/bench/relay_cluster/claim_latency}
REDIS_SERVER=${REDIS_SERVER:-redis-server}
QUIET_PCT=${QUIET_PCT:-}
QUIET_WAIT_S=${QUIET_WAIT_S:-30}
LOG_DIR=${LOG_DIR:-}
SUBDOMAIN=bench
HOP_GOAL_PCT=30

# --- requirements ------------------------------------------------------------------------------
bench_require nginx wrk curl taskset ss awk cmp "$REDIS_SERVER"
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
for n in CONNECTIONS DURATION WARMUP ROUNDS CLAIM_COUNT QUIET_WAIT_S; do
  [[ ${!n} =~ ^[0-9]+$ ]] || die "$n must be a whole number"
done
[ -z "$QUIET_PCT" ] || [[ $QUIET_PCT =~ ^[0-9]+$ ]] || die "QUIET_PCT must be a whole number"
if [ "$DURATION" -lt 1 ] || [ "$ROUNDS" -lt 1 ] || [ "$CONNECTIONS" -lt 1 ]; then
  die "DURATION, ROUNDS and CONNECTIONS must be at least 1"
fi
[ "$CLAIM_COUNT" = 0 ] || [ -x "$CLAIM" ] || die "no claim_latency at $CLAIM (build it first, see the top of this script)"
taskset -c "$LOAD_CPU" true 2>/dev/null || die "LOAD_CPU=$LOAD_CPU is not a usable CPU"
taskset -c "$SUT_CPU" true 2>/dev/null || die "SUT_CPU=$SUT_CPU is not a usable CPU"

bench_init relaycluster
save_logs() {
  [ -n "$LOG_DIR" ] && [ -n "${dir:-}" ] || return 0
  mkdir -p "$LOG_DIR" && cp "$dir"/*.log "$dir"/*.err "$LOG_DIR"/ 2>/dev/null
  return 0
}
trap 'save_logs; cleanup' EXIT
clk=$(getconf CLK_TCK)
sut=(taskset -c "$SUT_CPU")

# --- redis-server --------------------------------------------------------------------------------
redis_port=$(free_port)
mkdir -p "$dir/redis"
"${sut[@]}" "$REDIS_SERVER" --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
  --dir "$dir/redis" --daemonize no --logfile "$dir/redis.log" &
redis_pid=$!
pids+=("$redis_pid")
wait_port "$redis_port" || die "redis-server did not start: $(tail -5 "$dir/redis.log")"
redis_url="redis://127.0.0.1:$redis_port"

# The relays' shared secret, readable by root alone.
(umask 077 && head -c 32 /dev/urandom | base64 > "$dir/cluster.secret")

# --- origin --------------------------------------------------------------------------------------
head -c 1024 /dev/urandom > "$dir/www/1k"
upstream_port=$(free_port "$redis_port")
proxy_port=0   # render fills @PROXY_PORT@ with it; no proxy here
render "$here/origin.conf.template" "$dir/upstream/nginx.conf"
start_nginx upstream "$SUT_CPU"
nginx_master=$last_pid
wait_port "$upstream_port" || die "nginx did not start: $(cat "$dir/upstream/error.log")"
nginx_worker=
for _ in $(seq 50); do nginx_worker=$(pgrep -P "$nginx_master" | head -1) && break; sleep 0.1; done
[ -n "$nginx_worker" ] || die "no nginx worker"

# --- relays A and B, the client on A ----------------------------------------------------------------
taken=("$redis_port" "$upstream_port")
# wait_log <file> <text> <pid> <what>: until the log holds the text, for up to 10 s.
wait_log() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || die "$4 is gone: $(tail -5 "$1")"
    sleep 0.1
  done
  die "$4: no \"$2\" in its log within 10 s: $(tail -5 "$1")"
}

# start_relay <A|B>: the relay, until it listens, reached Redis and listens on its node address;
# sets started_pid, started_port (public) and started_node (node address port).
start_relay() {
  local x=$1
  started_port=$(free_port "${taken[@]}")
  taken+=("$started_port")
  started_node=$(free_port "${taken[@]}")
  taken+=("$started_node")
  "${sut[@]}" "$relay_bin" -dev -listen "127.0.0.1:$started_port" -threads 1 -redis "$redis_url" \
    -node-address "127.0.0.1:$started_node" -cluster-secret "$dir/cluster.secret" > "$dir/relay-$x.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$started_port" || die "relay $x did not start: $(tail -5 "$dir/relay-$x.log")"
  [ "$(cat "/proc/$started_pid/comm")" = pontivex-relay ] || die "unexpected process $started_pid"
  wait_log "$dir/relay-$x.log" "cluster: connected to Redis" "$started_pid" "relay $x"
  wait_port "$started_node" || die "relay $x does not listen on its node address: $(tail -5 "$dir/relay-$x.log")"
}
start_relay A
relay_a_pid=$started_pid relay_a_port=$started_port node_a_port=$started_node
start_relay B
relay_b_pid=$started_pid relay_b_port=$started_port

# The request log (one write per request, as on a terminal) goes to /dev/null.
"${sut[@]}" "$bin" -server "ws://127.0.0.1:$relay_a_port" -token t -subdomain "$SUBDOMAIN" -port "$upstream_port" \
  > /dev/null 2> "$dir/client.err" &
client_pid=$!
pids+=("$client_pid")
wait_log "$dir/relay-A.log" "cluster: claimed $SUBDOMAIN" "$client_pid" "the client"

path_port() { case $1 in A) echo "$relay_a_port" ;; B) echo "$relay_b_port" ;; esac; }
path_host() { echo "$SUBDOMAIN.localhost:$(path_port "$1")"; }
status_via() {  # status_via <A|B>: the status a GET /1k through that relay gets, its body in $dir/got
  curl -s -o "$dir/got" -w '%{http_code}' -H "Host: $(path_host "$1")" "http://127.0.0.1:$(path_port "$1")/1k" || true
}
for p in A B; do
  for _ in $(seq 100); do
    [ "$(status_via "$p")" = 200 ] && break
    kill -0 "$client_pid" 2>/dev/null || die "the client is gone: $(tail -5 "$dir/client.err")"
    sleep 0.1
  done
  [ "$(status_via "$p")" = 200 ] ||
    die "$SUBDOMAIN through relay $p: no 200 within 10 s: $(tail -3 "$dir/client.err" "$dir/relay-A.log" "$dir/relay-B.log")"
  cmp -s "$dir/got" "$dir/www/1k" || die "$SUBDOMAIN through relay $p: a different body"
done
# B must not hold the name itself: a claim on B would mean the tunnel is not where we think.
if grep -qF "cluster: claimed $SUBDOMAIN" "$dir/relay-B.log"; then die "relay B claimed $SUBDOMAIN itself"; fi

machine_busy() {  # busy ticks of the whole machine: user, nice, system, irq, softirq and stolen
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat
}
own_children() {  # CPU ticks of this script's reaped children (wrk, curl, ss…)
  sed 's/.*) //' "/proc/$$/stat" | awk '{ print $14 + $15 }'
}
# The serving processes, in the order of the table's columns; nginx is master and worker.
serving=("$relay_a_pid" "$relay_b_pid" "$client_pid" "$nginx_master $nginx_worker" "$redis_pid")
all_serving() { echo "${serving[*]}"; }
ticks_each() {  # "a b c d e": the ticks of each serving group
  local g ticks=()
  for g in "${serving[@]}"; do
    # shellcheck disable=SC2086  # a group is a list of pids
    ticks+=("$(cpu_ticks $g)")
  done
  echo "${ticks[*]}"
}

alive() {
  local p
  for p in $(all_serving); do
    kill -0 "$p" 2>/dev/null ||
      die "process $p is gone ($1); logs: $(tail -3 "$dir/relay-A.log" "$dir/relay-B.log" "$dir/client.err" "$dir/redis.log")"
  done
}

diagnose() {
  echo
  echo "relay A: $(tail -3 "$dir/relay-A.log")"
  echo "relay B: $(tail -3 "$dir/relay-B.log")"
  echo "client: $(tail -3 "$dir/client.err")"
  echo "nginx: $(tail -3 "$dir/upstream/error.log")"
}

notes=()

wrk_cmd() {  # wrk_cmd <A|B> <keep|close>: into the array wrk_args
  wrk_args=(taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNECTIONS" --latency --timeout 5s -H "Host: $(path_host "$1")")
  if [ "$2" = close ]; then wrk_args+=(-H "Connection: close"); fi
  wrk_args+=("http://127.0.0.1:$(path_port "$1")/1k")
}

results="$dir/results"
: > "$results"

# measure_once <round> <A|B> <keep|close> -> appends
#   "round path mode rps p99ms requests errors links others% relayA relayB client nginx redis"
# the last five in CPU µs per request; links: established connections to A's node address in the
# middle of the load; others%: CPU of every process that is neither a server here nor wrk, in %
# of one CPU, over the measured interval.
measure_once() {
  local round=$1 path=$2 mode=$3 out=$dir/out.$2.$3.$1 wrk_pid links
  local -a all
  read -ra all <<< "$(all_serving)"
  wait_quiet "$path $mode, round $round"
  wrk_cmd "$path" "$mode"
  if [ "$WARMUP" -gt 0 ]; then "${wrk_args[@]}" -d"${WARMUP}s" > /dev/null; fi
  local each0 each1 busy0 busy1 own0 own1 serve0 serve1 t0 t1
  busy0=$(machine_busy); own0=$(own_children); serve0=$(cpu_ticks "${all[@]}"); t0=${EPOCHREALTIME/./}
  each0=$(ticks_each)
  "${wrk_args[@]}" -d"${DURATION}s" > "$out" &
  wrk_pid=$!
  sleep "$(awk -v d="$DURATION" 'BEGIN { print d / 2 }')"
  links=$(ss -Htn state established "dport = :$node_a_port" | wc -l)
  wait "$wrk_pid" || die "wrk failed on $path $mode: $(cat "$out")"
  each1=$(ticks_each)
  serve1=$(cpu_ticks "${all[@]}"); own1=$(own_children); busy1=$(machine_busy); t1=${EPOCHREALTIME/./}
  last_others=$(awk -v t=$((busy1 - busy0 - (serve1 - serve0) - (own1 - own0))) -v c="$clk" -v us=$((t1 - t0)) \
    'BEGIN { v = t / c / (us / 1e6) * 100; printf "%.0f", v < 0 ? 0 : v }')
  alive "$path $mode, round $round"
  local requests rps p99 errors
  requests=$(wrk_requests "$out")
  [ "${requests:-0}" -gt 0 ] || return 1
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  errors=$(wrk_errors "$out")
  awk -v r="$round" -v p="$path" -v m="$mode" -v rps="$rps" -v p99="$p99" -v n="$requests" -v e="$errors" \
    -v links="$links" -v o="$last_others" -v a="$each0" -v b="$each1" -v c="$clk" '
    BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "%s %s %s %s %s %d %d %d %d", r, p, m, rps, p99, n, e, links, o
      for (i = 1; i <= 5; i++) printf " %.2f", (y[i] - x[i]) / c * 1e6 / n
      printf "\n"
    }' >> "$results"
}

# measure: a measurement that completes no request at all is taken once more, with a note; twice
# is a failure.
measure() {
  local try
  for try in 1 2; do
    measure_once "$@" && return 0
    [ "$try" = 1 ] && notes+=("$2 $3, round $1: no request completed in ${DURATION} s (others used ${last_others}% of a CPU); measured again")
  done
  die "$2 $3: no requests completed twice ($(cat "$dir/out.$2.$3.$1"))$(diagnose)"
}

echo "load before: $(uptime)" >&2
for round in $(seq "$ROUNDS"); do
  order="A B"
  [ $((round % 2)) = 0 ] && order="B A"
  for mode in keep close; do
    for path in $order; do
      echo "  round $round: $mode, $path…" >&2
      measure "$round" "$path" "$mode"
    done
  done
done
echo "load after:  $(uptime)" >&2
# Still where we left it: A holds the name, B never claimed it.
if grep -qF "cluster: claimed $SUBDOMAIN" "$dir/relay-B.log"; then die "relay B claimed $SUBDOMAIN during the run"; fi

claim_out="$dir/claim.out"
if [ "$CLAIM_COUNT" -gt 0 ]; then
  echo "  claim_latency, $CLAIM_COUNT names…" >&2
  taskset -c "$LOAD_CPU" "$CLAIM" "$redis_url" "$CLAIM_COUNT" > "$claim_out" 2> "$dir/claim.err" ||
    die "claim_latency failed: $(cat "$dir/claim.err")"
fi

# --- report --------------------------------------------------------------------------------------
echo
echo "Cluster mode: relay A (holds the tunnel) beside relay B (passes each connection to A), GET /1k (1 KiB)"
echo "   wrk -t1 -c$CONNECTIONS, ${DURATION} s after ${WARMUP} s of warm-up, median of $ROUNDS rounds; wrk on CPU $LOAD_CPU;"
echo "   relay A, relay B (-threads 1 each), pontivex, nginx, redis-server all on CPU $SUT_CPU"
echo "   CPU µs/req: utime+stime of each serving process over the measured interval, per request"
echo "   links: connections B -> A's node address established in the middle of the load"
echo "   other CPU: the most any round saw used by other processes on the machine, in % of one CPU"
echo "   (over 10 marked: the figures are disturbed; run again on a quiet machine)   ✗: goal missed"
awk -v goal="$HOP_GOAL_PCT" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(k, x) { val[k] = (k in val) ? val[k] " " x : x }
  function m(p, md, f) { return median(val[p, md, f]) }
  function mark(miss) { return miss ? " ✗" : "" }
  {
    k = $2 SUBSEP $3
    add(k SUBSEP "rps", $4); add(k SUBSEP "p99", $5); add(k SUBSEP "links", $8)
    errs[k] += $7
    if ($9 > others[k]) others[k] = $9
    tot = 0
    for (f = 10; f <= 14; f++) { add(k SUBSEP "cpu" f, $f); tot += $f }
    add(k SUBSEP "cpu", tot)
    rps[$1, $2, $3] = $4
    rounds[$1] = 1
  }
  END {
    for (r in rounds) for (mi = 1; mi <= 2; mi++) {
      md = mi == 1 ? "keep" : "close"
      if (rps[r, "A", md] > 0) add("cost" SUBSEP md, (1 - rps[r, "B", md] / rps[r, "A", md]) * 100)
    }
    for (mi = 1; mi <= 2; mi++) {
      md = mi == 1 ? "keep" : "close"
      printf "\n### %s\n", md == "keep" ? "Keep-alive connections (the pass-on once per connection)" \
                                        : "A fresh connection per request (Connection: close; the pass-on every request)"
      printf "| path | req/s | p99 ms | errors | links | CPU µs/req | relay A | relay B | pontivex | nginx | redis | other CPU %% |\n"
      printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
      for (pi = 1; pi <= 2; pi++) {
        p = pi == 1 ? "A" : "B"
        printf "| %s | %.0f | %.2f | %d%s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %d%s |\n",
          p == "A" ? "visitor -> A" : "visitor -> B -> A", m(p, md, "rps"), m(p, md, "p99"),
          errs[p, md], mark(errs[p, md] > 0), m(p, md, "links"), m(p, md, "cpu"),
          m(p, md, "cpu10"), m(p, md, "cpu11"), m(p, md, "cpu12"), m(p, md, "cpu13"), m(p, md, "cpu14"),
          others[p, md], mark(others[p, md] > 10)
      }
      c = median(val["cost", md])
      printf "| extra hop (goal: <= %d%% of req/s) | %+.1f%%%s | %+.2f | | | %+.1f | %+.1f | %+.1f | %+.1f | %+.1f | %+.1f | |\n",
        goal, -c, mark(c > goal), m("B", md, "p99") - m("A", md, "p99"), m("B", md, "cpu") - m("A", md, "cpu"),
        m("B", md, "cpu10") - m("A", md, "cpu10"), m("B", md, "cpu11") - m("A", md, "cpu11"),
        m("B", md, "cpu12") - m("A", md, "cpu12"), m("B", md, "cpu13") - m("A", md, "cpu13"),
        m("B", md, "cpu14") - m("A", md, "cpu14")
    }
    printf "\nextra hop: req/s of B -> A against A in the same round, the median of the rounds (negative: fewer req/s);\n"
    printf "the other differences are between the medians.\n"
  }' "$results"
echo
echo "req/s by round (A, B -> A, the hop's cost):"
awk '{ rps[$1, $2, $3] = $4; if ($1 > n) n = $1 }
  END {
    for (md = 1; md <= 2; md++) {
      mode = md == 1 ? "keep" : "close"
      line = sprintf("   %-10s", mode == "keep" ? "keep-alive" : "close")
      for (r = 1; r <= n; r++)
        line = line sprintf("  %.0f, %.0f (%.1f%%);", rps[r, "A", mode], rps[r, "B", mode],
                            (1 - rps[r, "B", mode] / rps[r, "A", mode]) * 100)
      print line
    }
  }' "$results"
for note in "${notes[@]}"; do echo "- $note"; done

if [ "$CLAIM_COUNT" -gt 0 ]; then
  echo
  echo "### Lease operations (claim_latency on CPU $LOAD_CPU, redis-server on CPU $SUT_CPU, the relays idle beside it)"
  cat "$claim_out"
fi
