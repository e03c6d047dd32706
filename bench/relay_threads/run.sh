#!/usr/bin/env bash
# pontivex-relay with one event loop (-threads 1) beside two (-threads 2), in one run, as a whole
# system: the relay, TUNNELS pontivex clients (each registered as its own name t1…tN), one nginx
# upstream they all forward to, and wrk as the visitors. Everything on 127.0.0.1.
#
#   1. Throughput scaling. One wrk, one thread per tunnel, CONNS keep-alive connections in all,
#      each thread's connections sending GET /1k (1 KiB) to its own tunnel by the Host line
#      (hosts.lua). Reported per relay setting: req/s and its ratio to one loop (the project's
#      goal: >= 1.7x with two loops), and, to judge the relay apart from everything that shares
#      the machine with it: its CPU time per request (utime+stime from /proc over the measured
#      interval), requests per relay CPU-second, the cores it kept busy, its share of all the
#      CPU the machine used, and how its CPU time split over its loops (its threads). The CPU
#      time per request of the clients, nginx and wrk is shown too: on a small machine they take
#      most of the CPU, so end-to-end req/s is bounded by them, not by the relay. The "projected"
#      ratio is what the relay alone would give with a core per loop: requests per relay
#      CPU-second with two loops over the same with one, times the cores two loops can use before
#      the busier one fills its core (total relay CPU / the busiest loop's CPU). It assumes the
#      per-request cost stays what it was measured at; it is an estimate, not a measurement.
#   2. Fairness. With tunnel t1 streaming a 1 GiB file (nginx, sparse) to curl as fast as curl
#      reads, other visitors make small requests to t2…tN (wrk --latency, FAIR_CONNS connections,
#      each waiting FAIR_PACE_MS between an answer and its next request, so the load is modest
#      and steady); their p50/p99 with and without the download running, for both settings. The
#      download is taken again whenever it ends, so it covers the whole measured interval.
#
# The clients connect all at once after the relay starts, so the relay's round-robin puts their
# tunnels on the loops in turn (with 4 tunnels and 2 loops, two on each); the visitors'
# connections are spread over the loops the same way. Each round starts the relay and the clients
# afresh for each setting, the settings alternating, so a drift of the machine touches both;
# tables show the median of the rounds.
#
# CPU placement (taskset): the relay on RELAY_CPUS, everything else (wrk, curl, the clients,
# nginx) on LOAD_CPUS. With 4 or more cores the defaults keep them apart (relay on 0,1, the rest
# on 2…); with fewer, both default to every core: two loops need two cores, and there is no core
# left for the rest, so the load generator, the clients and nginx compete with the relay. The
# figures per relay CPU-second are the ones to read then; the printed notes say which case held.
#
#   Run by hand (as root or not; tunnel mode edits nothing). About 3 minutes with the defaults.
#
#     scripts/install-deps.sh        # nginx-light, wrk, curl
#     cmake --preset default && ninja -C build/default -j2 pontivex pontivex-relay
#     bench/relay_threads/run.sh [path/to/pontivex-relay [path/to/pontivex]]
#
#   Knobs (environment): BUILD_DIR (where both programs are looked for, build/default),
#   DURATION (s per measurement, 5), WARMUP (s of the same load before each, 1), ROUNDS (3),
#   TUNNELS (4, at least 2), CONNS (wrk connections for throughput, 64, at least TUNNELS),
#   FAIR_CONNS (wrk connections to the small tunnels during the fairness runs, 6),
#   FAIR_PACE_MS (2), RELAY_CPUS / LOAD_CPUS (taskset lists, see above), NICE (0; a negative
#   value such as -10 gives every process of the benchmark, the relay alike in both settings, the
#   upper hand over other work on a shared machine), QUIET_PCT (when set,
#   each measurement first waits until processes that are not this benchmark's use less than this,
#   in % of one CPU, over a second; at most QUIET_WAIT_S, 30; for a shared machine), LOG_DIR (when
#   set, the relay's and the clients' logs are copied there on exit).
set -euo pipefail
export LC_ALL=C   # $EPOCHREALTIME with a decimal point

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/default}
relay_bin=${1:-$BUILD_DIR/relay/pontivex-relay}
bin=${2:-$BUILD_DIR/client/pontivex}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-3}
TUNNELS=${TUNNELS:-4}
CONNS=${CONNS:-64}
FAIR_CONNS=${FAIR_CONNS:-6}
FAIR_PACE_MS=${FAIR_PACE_MS:-2}
QUIET_PCT=${QUIET_PCT:-}
NICE=${NICE:-0}
nice_cmd=(nice -n "$NICE")
QUIET_WAIT_S=${QUIET_WAIT_S:-30}
LOG_DIR=${LOG_DIR:-}
ncpu=$(nproc)
if [ "$ncpu" -ge 4 ]; then
  RELAY_CPUS=${RELAY_CPUS:-0,1}
  LOAD_CPUS=${LOAD_CPUS:-2-$((ncpu - 1))}
else
  RELAY_CPUS=${RELAY_CPUS:-0-$((ncpu - 1))}
  LOAD_CPUS=${LOAD_CPUS:-0-$((ncpu - 1))}
fi
SETTINGS="1 2"   # the relay's -threads values compared

# --- requirements ------------------------------------------------------------------------------
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
[ -x "$bin" ] || die "no program at $bin (build it first, see the top of this script)"
for tool in nginx wrk curl taskset ss awk cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
[[ $NICE =~ ^-?[0-9]+$ ]] || die "NICE must be a whole number"
[ -z "$QUIET_PCT" ] || [[ $QUIET_PCT =~ ^[0-9]+$ ]] || die "QUIET_PCT must be a whole number"
for n in DURATION WARMUP ROUNDS TUNNELS CONNS FAIR_CONNS FAIR_PACE_MS QUIET_WAIT_S; do
  [[ ${!n} =~ ^[0-9]+$ ]] || die "$n must be a whole number"
done
[ "$DURATION" -ge 1 ] && [ "$ROUNDS" -ge 1 ] || die "DURATION and ROUNDS must be at least 1"
[ "$TUNNELS" -ge 2 ] || die "TUNNELS must be at least 2 (one for the download, others for the small requests)"
[ "$CONNS" -ge "$TUNNELS" ] || die "CONNS must be at least TUNNELS (one wrk thread per tunnel)"
[ "$FAIR_CONNS" -ge $((TUNNELS - 1)) ] || die "FAIR_CONNS must be at least TUNNELS - 1"
taskset -c "$RELAY_CPUS" true 2>/dev/null || die "RELAY_CPUS=$RELAY_CPUS is not a usable CPU list"
taskset -c "$LOAD_CPUS" true 2>/dev/null || die "LOAD_CPUS=$LOAD_CPUS is not a usable CPU list"

bench_init relaythreads
save_logs() {
  [ -n "$LOG_DIR" ] && [ -n "${dir:-}" ] || return 0
  mkdir -p "$LOG_DIR" && cp "$dir"/*.err "$dir"/*.out "$LOG_DIR"/ 2>/dev/null
  return 0
}
trap 'save_logs; cleanup' EXIT

clk=$(getconf CLK_TCK)
load=("${nice_cmd[@]}" taskset -c "$LOAD_CPUS")

# --- upstream ----------------------------------------------------------------------------------
head -c 1024 /dev/urandom > "$dir/www/1k"
truncate -s 1G "$dir/www/1g"
upstream_port=$(free_port)
proxy_port=0   # render fills it; no proxy here
render "$here/upstream.conf.template" "$dir/upstream/nginx.conf"
start_nginx upstream "$LOAD_CPUS"
nginx_master=$last_pid
wait_port "$upstream_port" || die "nginx did not start: $(cat "$dir/upstream/error.log")"
nginx_worker=
for _ in $(seq 50); do nginx_worker=$(pgrep -P "$nginx_master" | head -1) && break; sleep 0.1; done
[ -n "$nginx_worker" ] || die "no nginx worker"

# --- the relay and the clients, started afresh for each setting ---------------------------------
relay_pid=
client_pids=()

host_of() { echo "t$1.localhost:$relay_port"; }
status_via() {  # status_via <tunnel number> <path>: the status a GET through the relay gets
  curl -s -o /dev/null -w '%{http_code}' -H "Host: $(host_of "$1")" "http://127.0.0.1:$relay_port$2" || true
}

# start_stack <threads>: the relay with that many loops, then every client at once (so the
# round-robin spreads their tunnels over the loops), then until each name answers.
start_stack() {
  local threads=$1 k
  relay_port=$(free_port "$upstream_port")
  "${nice_cmd[@]}" taskset -c "$RELAY_CPUS" "$relay_bin" -dev -listen "127.0.0.1:$relay_port" -threads "$threads" \
    > "$dir/relay.$threads.out" 2> "$dir/relay.$threads.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$relay_port" || die "the relay did not start: $(cat "$dir/relay.$threads.out" "$dir/relay.$threads.err")"
  [ "$(cat "/proc/$relay_pid/comm")" = pontivex-relay ] || die "unexpected process $relay_pid"
  client_pids=()
  for k in $(seq "$TUNNELS"); do
    # The request log (one write per request, as on a terminal) goes to /dev/null.
    "${load[@]}" "$bin" -server "ws://127.0.0.1:$relay_port" -token t -subdomain "t$k" -port "$upstream_port" \
      > /dev/null 2> "$dir/client.$k.err" &
    client_pids+=("$!")
    pids+=("$!")
  done
  for k in $(seq "$TUNNELS"); do
    for _ in $(seq 100); do
      [ "$(status_via "$k" /1k)" = 200 ] && break
      kill -0 "${client_pids[k - 1]}" 2>/dev/null || die "client t$k is gone: $(cat "$dir/client.$k.err")"
      sleep 0.1
    done
    [ "$(status_via "$k" /1k)" = 200 ] || die "t$k did not register in 10 s: $(tail -5 "$dir/client.$k.err" "$dir/relay.$threads.err")"
    curl -s -o "$dir/got" -H "Host: $(host_of "$k")" "http://127.0.0.1:$relay_port/1k"
    cmp -s "$dir/got" "$dir/www/1k" || die "t$k answers /1k with a different body"
  done
  loops_seen=$(ls "/proc/$relay_pid/task" | wc -l)
}

stop_stack() {
  stop_pids "${client_pids[@]}"
  stop_pids "$relay_pid"
}

alive() {
  local p
  kill -0 "$relay_pid" 2>/dev/null || die "the relay is gone ($1): $(tail -5 "$dir"/relay.*.err)"
  for p in "${client_pids[@]}" "$nginx_worker"; do
    kill -0 "$p" 2>/dev/null || die "process $p is gone ($1): $(tail -3 "$dir"/client.*.err)"
  done
}

# --- readings ----------------------------------------------------------------------------------
machine_busy() {  # busy ticks of the whole machine: user, nice, system and stolen
  awk '$1 == "cpu" { print $2 + $3 + $4 + $9; exit }' /proc/stat
}
machine_irq() {  # ticks the machine spent in interrupts, soft ones included (loopback traffic, mostly)
  awk '$1 == "cpu" { print $7 + $8; exit }' /proc/stat
}
own_children() {  # CPU ticks of this script's reaped children (wrk, curl)
  sed 's/.*) //' "/proc/$$/stat" | awk '{ print $14 + $15 }'
}
now_us() { echo "${EPOCHREALTIME/./}"; }

# snapshot <name>: the readings at one instant, in variables <name>_*; loop ticks in <name>_loops
# ("tid ticks" lines).
snapshot() {
  local -n t=$1_t busy=$1_busy irq=$1_irq own=$1_own relay=$1_relay clients=$1_clients nginx=$1_nginx loops=$1_loops
  t=$(now_us); busy=$(machine_busy); irq=$(machine_irq); own=$(own_children)
  relay=$(cpu_ticks "$relay_pid"); loops=$(thread_ticks "$relay_pid")
  clients=$(cpu_ticks "${client_pids[@]}"); nginx=$(cpu_ticks "$nginx_master" "$nginx_worker")
}

# loop_split: the relay's CPU ticks per thread between snapshots a and b, busiest first, "n/n/…"
loop_split() {
  awk 'NR == FNR { before[$1] = $2; next } { print $2 - before[$1] }' <(echo "$a_loops") <(echo "$b_loops") |
    sort -rn | paste -sd/
}

results="$dir/results"
: > "$results"
notes=()

# wait_quiet <what>: with QUIET_PCT set, until the processes that are not this benchmark's used
# less than that (in % of one CPU) over one second, for up to QUIET_WAIT_S; then on anyway, with
# a note.
wait_quiet() {
  [ -n "$QUIET_PCT" ] || return 0
  local since=$SECONDS used
  while :; do
    snapshot a
    sleep 1
    snapshot b
    used=$(( (b_busy - a_busy - (b_relay - a_relay) - (b_clients - a_clients) - (b_nginx - a_nginx) - (b_own - a_own))
      * 100000000 / clk / (b_t - a_t) ))
    [ "$used" -lt "$QUIET_PCT" ] && return 0
    if [ $((SECONDS - since)) -ge "$QUIET_WAIT_S" ]; then
      notes+=("$1: other processes still used $used% of a CPU after waiting $QUIET_WAIT_S s for less than $QUIET_PCT%")
      return 0
    fi
  done
}

# throughput <round> <threads>: a line "tp round threads rps requests errors wall_us relay_ticks
# split clients_ticks nginx_ticks own_ticks busy_ticks irq_ticks"
throughput() {
  local round=$1 threads=$2 out=$dir/tp.$1.$2.out
  local -a args=("${load[@]}" wrk -t"$TUNNELS" -c"$CONNS" --timeout 5s -s "$here/hosts.lua")
  local -a target=("http://127.0.0.1:$relay_port/1k" -- "$relay_port" 1 "$TUNNELS")
  wait_quiet "throughput, -threads $threads, round $round"
  if [ "$WARMUP" -gt 0 ]; then "${args[@]}" -d"${WARMUP}s" "${target[@]}" > /dev/null; fi
  snapshot a
  "${args[@]}" -d"${DURATION}s" "${target[@]}" > "$out" || die "wrk failed: $(cat "$out")"
  snapshot b
  alive "throughput, -threads $threads, round $round"
  local requests
  requests=$(wrk_requests "$out")
  [ "${requests:-0}" -gt 0 ] || die "no request completed through -threads $threads: $(cat "$out")"
  echo "tp $round $threads $(awk '/^Requests\/sec:/ { print $2 }' "$out") $requests $(wrk_errors "$out")" \
    "$((b_t - a_t)) $((b_relay - a_relay)) $(loop_split) $((b_clients - a_clients)) $((b_nginx - a_nginx))" \
    "$((b_own - a_own)) $((b_busy - a_busy)) $((b_irq - a_irq))" >> "$results"
}

# download_loop <until µs>: GET /1g through t1 with curl, again and again, until then; one line
# per download, "exit_code bytes seconds", in $dir/dl.out; each response's head in $dir/dl.head.N
# (the first one's presence says the stream has begun).
download_loop() {
  local until_us=$1 n=0 left line code
  while :; do
    left=$(((until_us - $(now_us)) / 1000))
    [ "$left" -gt 100 ] || break
    n=$((n + 1))
    code=0
    line=$("${load[@]}" curl -s -o /dev/null -D "$dir/dl.head.$n" -w '%{size_download} %{time_total}' \
      --max-time "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')" \
      -H "Host: $(host_of 1)" "http://127.0.0.1:$relay_port/1g") || code=$?
    echo "$code $line" >> "$dir/dl.out"
  done
}

# fairness <round> <threads> <alone|download>: a line "fair round threads mode rps requests errors
# p50_ms p99_ms dl_bytes dl_seconds dl_failures wall_us relay_ticks split"
fairness() {
  local round=$1 threads=$2 mode=$3 out=$dir/fair.$1.$2.$3.out dl_pid=
  local -a args=(env WRK_PACE_MS="$FAIR_PACE_MS" "${load[@]}" wrk -t$((TUNNELS - 1)) -c"$FAIR_CONNS"
    --latency --timeout 5s -s "$here/hosts.lua")
  local -a target=("http://127.0.0.1:$relay_port/1k" -- "$relay_port" 2 $((TUNNELS - 1)))
  rm -f "$dir"/dl.*
  wait_quiet "small requests ($mode), -threads $threads, round $round"
  if [ "$mode" = download ]; then
    # Runs through the warm-up and the measurement, and a little past, so that it is never
    # between two downloads when the measurement ends.
    download_loop $(($(now_us) + (WARMUP + DURATION + 2) * 1000000)) &
    dl_pid=$!
    for _ in $(seq 100); do [ -s "$dir/dl.head.1" ] && break; sleep 0.1; done
    grep -q '^HTTP/1.1 200' "$dir/dl.head.1" 2>/dev/null || die "the 1 GiB download through t1 did not start: $(cat "$dir"/dl.* 2>/dev/null)"
  fi
  if [ "$WARMUP" -gt 0 ]; then "${args[@]}" -d"${WARMUP}s" "${target[@]}" > /dev/null; fi
  snapshot a
  "${args[@]}" -d"${DURATION}s" "${target[@]}" > "$out" || die "wrk failed: $(cat "$out")"
  snapshot b
  local dl="0 0 0"
  if [ -n "$dl_pid" ]; then
    wait "$dl_pid"
    # Whole downloads end with 0, cut ones with 28 (curl's time-out); anything else failed.
    dl=$(awk '{ bytes += $2; secs += $3; if ($1 != 0 && $1 != 28) bad++ } END { printf "%d %.3f %d", bytes, secs, bad }' "$dir/dl.out")
  fi
  alive "fairness, -threads $threads, $mode, round $round"
  echo "fair $round $threads $mode $(awk '/^Requests\/sec:/ { print $2 }' "$out") $(wrk_requests "$out") $(wrk_errors "$out")" \
    "$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")") $(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")" \
    "$dl $((b_t - a_t)) $((b_relay - a_relay)) $(loop_split)" >> "$results"
}

echo "load before: $(uptime)" >&2
for round in $(seq "$ROUNDS"); do
  for threads in $SETTINGS; do
    start_stack "$threads"
    echo "$threads $loops_seen" >> "$dir/threads_seen"
    echo "  round $round, -threads $threads: throughput…" >&2
    throughput "$round" "$threads"
    echo "  round $round, -threads $threads: small requests alone…" >&2
    fairness "$round" "$threads" alone
    echo "  round $round, -threads $threads: small requests beside a 1 GiB download…" >&2
    fairness "$round" "$threads" download
    stop_stack
  done
done
echo "load after:  $(uptime)" >&2

# --- report --------------------------------------------------------------------------------------
if [ "$(taskset -c "$RELAY_CPUS" sh -c 'taskset -cp $$' | sed 's/.*: //')" = \
     "$(taskset -c "$LOAD_CPUS" sh -c 'taskset -cp $$' | sed 's/.*: //')" ]; then
  placement="relay and everything else on the same CPUs ($RELAY_CPUS): this machine has $ncpu cores and two loops need two, so nothing can be kept off the relay's cores"
else
  placement="relay on CPUs $RELAY_CPUS; wrk, curl, the clients and nginx on CPUs $LOAD_CPUS"
fi
echo
echo "pontivex-relay, -threads 1 beside -threads 2 ($ncpu CPU cores; $placement)"
echo "   $TUNNELS tunnels (pontivex clients t1…t$TUNNELS) to one nginx (1 KiB file, keep-alive); ${DURATION} s per measurement"
echo "   after ${WARMUP} s of the same load; median of $ROUNDS rounds; every process at nice $NICE; relay threads seen: $(sort -u "$dir/threads_seen" | awk '{ printf "%s-threads %s: %s", sep, $1, $2; sep = ", " }')"
awk -v clk="$clk" -v ncpu="$ncpu" -v tunnels="$TUNNELS" -v conns="$CONNS" -v fconns="$FAIR_CONNS" -v pace="$FAIR_PACE_MS" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(k, x) { val[k] = (k in val) ? val[k] " " x : x }
  function m(k) { return median(val[k]) }
  function mark(miss) { return miss ? " ✗" : "" }
  # "a/b/…" -> each as a share of the sum, "52%/48%"
  function shares(split_,   v, n, i, s, out) {
    n = split(split_, v, "/"); s = 0
    for (i = 1; i <= n; i++) s += v[i]
    if (s == 0) return "-"
    for (i = 1; i <= n; i++) out = out (i > 1 ? " / " : "") sprintf("%.0f%%", v[i] / s * 100)
    return out
  }
  function busiest(split_,   v, n, i, s) {  # the busiest thread: its share of all relay CPU
    n = split(split_, v, "/"); s = 0
    for (i = 1; i <= n; i++) s += v[i]
    return s ? v[1] / s : 1
  }
  $1 == "tp" {
    k = $3; req = $5; secs = $7 / 1e6
    add(k SUBSEP "rps", $4); errs["tp", k] += $6
    add(k SUBSEP "relay_us", $8 / clk * 1e6 / req)
    add(k SUBSEP "per_cpu_s", req / ($8 / clk))
    add(k SUBSEP "relay_cores", $8 / clk / secs)
    add(k SUBSEP "relay_share", $8 / ($13 + $14) * 100)
    add(k SUBSEP "busiest", busiest($9))
    add(k SUBSEP "clients_us", $10 / clk * 1e6 / req); add(k SUBSEP "nginx_us", $11 / clk * 1e6 / req)
    add(k SUBSEP "wrk_us", $12 / clk * 1e6 / req)
    add(k SUBSEP "busy", ($13 + $14) / clk / secs * 100)
    add(k SUBSEP "irq", $14 / clk / secs * 100)
    other = ($13 - $8 - $10 - $11 - $12) / clk / secs * 100
    if (other > others) others = other
    splits[k] = splits[k] (splits[k] == "" ? "" : ", ") shares($9)
  }
  $1 == "fair" {
    k = $3 SUBSEP $4
    add(k SUBSEP "rps", $5); errs["fair", k] += $7; add(k SUBSEP "p50", $8); add(k SUBSEP "p99", $9)
    if ($11 > 0) add(k SUBSEP "mbps", $10 / $11 / 1e6)
    dlbad[k] += $12
    add(k SUBSEP "relay_cores", $14 / clk / ($13 / 1e6))
    fsplits[k] = fsplits[k] (fsplits[k] == "" ? "" : ", ") shares($15)
  }
  END {
    printf "\n### Throughput: %d tunnels, wrk -t%d -c%d, GET 1 KiB\n", tunnels, tunnels, conns
    printf "| relay | req/s | vs 1 loop | relay CPU µs/req | req per relay CPU-s | relay busy cores | relay share of used CPU | relay CPU by thread (each round) | clients µs/req | nginx µs/req | wrk µs/req | machine busy %% | errors |\n"
    printf "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|\n"
    base = m(1 SUBSEP "rps")
    for (t = 1; t <= 2; t++) {
      printf "| -threads %d | %.0f | %.2fx | %.1f | %.0f | %.2f | %.0f%% | %s | %.1f | %.1f | %.1f | %.0f | %d%s |\n",
        t, m(t SUBSEP "rps"), m(t SUBSEP "rps") / base, m(t SUBSEP "relay_us"), m(t SUBSEP "per_cpu_s"),
        m(t SUBSEP "relay_cores"), m(t SUBSEP "relay_share"), splits[t], m(t SUBSEP "clients_us"),
        m(t SUBSEP "nginx_us"), m(t SUBSEP "wrk_us"), m(t SUBSEP "busy"), errs["tp", t], mark(errs["tp", t] > 0)
    }
    ratio = m(2 SUBSEP "rps") / base
    eff = m(2 SUBSEP "per_cpu_s") / m(1 SUBSEP "per_cpu_s")
    reach = 1 / m(2 SUBSEP "busiest"); if (reach > 2) reach = 2
    printf "\n- req/s, 2 loops / 1 loop, whole system on this machine: **%.2fx** (goal >= 1.7x)%s\n", ratio, mark(ratio < 1.7)
    printf "- requests per relay CPU-second, 2 loops / 1 loop: %.2fx (1.00x: a second loop costs nothing per request)\n", eff
    rest1 = m(1 SUBSEP "clients_us") + m(1 SUBSEP "nginx_us") + m(1 SUBSEP "wrk_us")
    rest2 = m(2 SUBSEP "clients_us") + m(2 SUBSEP "nginx_us") + m(2 SUBSEP "wrk_us")
    printf "- CPU per request of the clients, nginx and wrk together, relay with 2 loops / with 1: %.2fx (the same programs both times: what changes there is the shared cores at work, preemption and caches, and part of the change in the relay'"'"'s own figure may be that too)\n", rest2 / rest1
    printf "- cores two loops can fill before the busier one is full (relay CPU / busiest thread): %.2f\n", reach
    printf "- projected relay-bound req/s, 2 loops / 1 loop, with a core of its own per loop: **%.2fx**%s (the two lines above multiplied; an estimate)\n",
      eff * reach, mark(eff * reach < 1.7)
    share = m(1 SUBSEP "relay_share") / 100
    if (share > 0 && share < 1)
      printf "- with 1 loop the relay used %.0f%% of the CPU the machine spent; the rest went to wrk, the clients and nginx, so even a relay that cost nothing would speed the whole system up at most %.2fx here\n",
        share * 100, 1 / (1 - share)
    printf "- interrupts (loopback traffic, mostly; in no process'"'"'s figure, in the machine'"'"'s): %.0f%% of a CPU with 1 loop, %.0f%% with 2\n", m(1 SUBSEP "irq"), m(2 SUBSEP "irq")
    printf "- other processes on the machine: at most %.0f%% of a CPU in any throughput measurement%s\n", others, (others > 10 ? " ✗ (the figures are disturbed)" : "")

    printf "\n### Fairness: small requests to t2…t%d (wrk -t%d -c%d --latency, %d ms between an answer and the next request) beside a 1 GiB download from t1\n",
      tunnels, tunnels - 1, fconns, pace
    printf "| relay | t1 download | small req/s | p50 ms | p99 ms | p99 vs alone | download MB/s | relay busy cores | relay CPU by thread (each round) | errors |\n"
    printf "|---|---|---:|---:|---:|---:|---:|---:|---|---:|\n"
    for (t = 1; t <= 2; t++) for (i = 1; i <= 2; i++) {
      mode = i == 1 ? "alone" : "download"; k = t SUBSEP mode
      p99 = m(k SUBSEP "p99"); alone = m(t SUBSEP "alone" SUBSEP "p99")
      printf "| -threads %d | %s | %.0f | %.3f | %.3f | %s | %s | %.2f | %s | %d%s |\n", t, mode == "alone" ? "none" : "running",
        m(k SUBSEP "rps"), m(k SUBSEP "p50"), p99, mode == "alone" ? "" : sprintf("%.1fx", p99 / alone),
        mode == "alone" ? "" : sprintf("%.0f%s", m(k SUBSEP "mbps"), dlbad[k] ? " (" dlbad[k] " failed)" : ""),
        m(k SUBSEP "relay_cores"), fsplits[k], errs["fair", k], mark(errs["fair", k] > 0)
    }
  }' "$results"

echo
echo "req/s by round (throughput):"
awk '$1 == "tp" { r[$3] = r[$3] " " sprintf("%.0f", $4) } END { for (k in r) print "   -threads " k ":" r[k] }' "$results" | sort
echo
echo "Notes:"
if [ "$ncpu" -lt 4 ]; then
  echo "- This machine has $ncpu cores. The relay with two loops needs two of them, so wrk, curl, the $TUNNELS clients and nginx"
  echo "  run on the same cores as the relay (taskset cannot keep them apart) and take most of the CPU: whole-system req/s"
  echo "  cannot show the relay's own scaling here. Read the per-relay-CPU-second figures, the relay's share of the CPU and the"
  echo "  projection; confirm the goal on a machine with at least 4 cores (the defaults then keep the relay on CPUs 0,1 and"
  echo "  everything else on the rest)."
fi
echo "- CPU figures are utime+stime from /proc/<pid>/stat (and /proc/<pid>/task/*/stat per thread) over the measured interval;"
echo "  wrk's own from this script's reaped children; 'machine busy' from /proc/stat (interrupts included), in % of one CPU."
for note in "${notes[@]}"; do echo "- $note"; done
