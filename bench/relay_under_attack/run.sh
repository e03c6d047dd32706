#!/usr/bin/env bash
# pontivex-relay under four attacks, one at a time, while a normal visitor keeps requesting
# through a healthy tunnel (a real pontivex client in tunnel mode forwarding to nginx):
#   1. big extension: chunked POSTs to the healthy name whose chunk-size line carries an endless
#      extension, sent as fast as the relay takes it;
#   2. partial body: POSTs announcing a 45 MiB Content-Length, to a name with no tunnel and to the
#      healthy name, sent but for the last byte and held;
#   3. slow tunnel: a hostile tunnel registers "slow" and never reads its socket; visitors POST
#      1 MiB bodies to it, each waiting a few seconds for the answer before leaving;
#   4. abandoned visitors: a hostile tunnel registers "slow", reads and never answers; 2,000
#      visitors each send it a GET and close at once.
# For each (and for a first stretch with no attack): the relay's peak RSS (VmHWM, reset before the
# case; goal <= 64 MiB), its open descriptors when idle before, at the peak and at the attack's
# end, how long after the attack they are back to the idle count (goal <= 5 s), and the normal
# visitor's p50/p99/max latency while the attack runs and until the relay is idle again (goal
# p99 <= 50 ms). The attackers, the visitor and the hostile tunnel are attack.py; the upstream is
# nginx answering from memory.
#
#   Run by hand; root is not needed (tunnel mode edits nothing; the relay's /proc files are the
#   caller's own). All traffic goes to 127.0.0.1. About 1.5 minutes with the defaults.
#
#     scripts/install-deps.sh
#     cmake --preset default && cmake --build build/default -j2 --target pontivex pontivex-relay
#     bench/relay_under_attack/run.sh [path/to/pontivex-relay [path/to/pontivex]]
#
#   Knobs (environment): BUILD_DIR (where both programs are looked for, build/default), CASES
#   (the attacks to run, "1 2 3 4"; the case with no attack always runs first),
#   RELAY_ARGS (more relay options, e.g. "-request-timeout 10s"; the relay runs with -dev),
#   PYTHON (a python3 with wsproto; python3, else /usr/bin/python3), VISITOR_INTERVAL_MS (5, between
#   the normal visitor's request starts), BASELINE_S (5), RECOVER_MAX_S (15, longest wait for the
#   idle descriptor count after an attack), MIN_WINDOW_S (3, the shortest stretch of the visitor's
#   requests counted for a case), SETTLE_MAX_S (70, longest wait for the relay to be back
#   to its first idle count between cases),
#   EXT_CONNS (4), EXT_SECONDS (5), EXT_MIB (512, most extension bytes on one connection),
#   PARTIAL_CONNS (25 per name), PARTIAL_MIB (45), PARTIAL_HOLD_S (5),
#   SLOW_POSTS (200), SLOW_CONCURRENCY (50), SLOW_KIB (1024), SLOW_WAIT_S (3),
#   ABANDON_COUNT (2000), ABANDON_THREADS (8),
#   SUT_CPU (0: the relay), LOAD_CPU (1: everything else), ATTACK_NICE (10: the attackers yield to
#   the visitor, the healthy client and nginx on the shared CPU), LOG_DIR (when set, the relay's
#   log and every client's output are copied there on exit).
set -euo pipefail
export LC_ALL=C   # $EPOCHREALTIME with a decimal point

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/default}
relay_bin=${1:-$BUILD_DIR/relay/pontivex-relay}
bin=${2:-$BUILD_DIR/client/pontivex}
RELAY_ARGS=${RELAY_ARGS:-}
PYTHON=${PYTHON:-}
VISITOR_INTERVAL_MS=${VISITOR_INTERVAL_MS:-5}
BASELINE_S=${BASELINE_S:-5}
RECOVER_MAX_S=${RECOVER_MAX_S:-15}
MIN_WINDOW_S=${MIN_WINDOW_S:-3}
SETTLE_MAX_S=${SETTLE_MAX_S:-70}
EXT_CONNS=${EXT_CONNS:-4}
EXT_SECONDS=${EXT_SECONDS:-5}
EXT_MIB=${EXT_MIB:-512}
PARTIAL_CONNS=${PARTIAL_CONNS:-25}
PARTIAL_MIB=${PARTIAL_MIB:-45}
PARTIAL_HOLD_S=${PARTIAL_HOLD_S:-5}
SLOW_POSTS=${SLOW_POSTS:-200}
SLOW_CONCURRENCY=${SLOW_CONCURRENCY:-50}
SLOW_KIB=${SLOW_KIB:-1024}
SLOW_WAIT_S=${SLOW_WAIT_S:-3}
ABANDON_COUNT=${ABANDON_COUNT:-2000}
ABANDON_THREADS=${ABANDON_THREADS:-8}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
ATTACK_NICE=${ATTACK_NICE:-10}
LOG_DIR=${LOG_DIR:-}
CASES=${CASES:-1 2 3 4}
DOMAIN=attack.test

# --- requirements ------------------------------------------------------------------------------
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
[ -x "$bin" ] || die "no program at $bin (build it first, see the top of this script)"
for tool in nginx taskset ss awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
if [ -z "$PYTHON" ]; then
  for py in python3 /usr/bin/python3; do
    if "$py" -c 'import wsproto' 2>/dev/null; then PYTHON=$py; break; fi
  done
fi
if [ -z "$PYTHON" ] || ! "$PYTHON" -c 'import wsproto' 2>/dev/null; then
  die "no python3 with wsproto (scripts/install-deps.sh installs python3-wsproto; or set PYTHON)"
fi
[ "${BASH_VERSINFO[0]}" -ge 5 ] || die "bash 5 or later is needed (\$EPOCHREALTIME)"

bench_init attack
save_logs() {
  [ -n "$LOG_DIR" ] && [ -n "${dir:-}" ] || return 0
  mkdir -p "$LOG_DIR" && cp "$dir"/*.log "$dir"/*.out "$dir"/*.err "$LOG_DIR"/ 2>/dev/null
  return 0
}
trap 'save_logs; cleanup' EXIT

attacker=(nice -n "$ATTACK_NICE" taskset -c "$LOAD_CPU" "$PYTHON" "$here/attack.py")
client=(taskset -c "$LOAD_CPU" "$PYTHON" "$here/attack.py")

# --- relay, upstream, healthy tunnel, normal visitor -------------------------------------------
relay_port=$(free_port)
# shellcheck disable=SC2086  # RELAY_ARGS is a list of options
taskset -c "$SUT_CPU" "$relay_bin" -dev -listen "127.0.0.1:$relay_port" -domain "$DOMAIN" $RELAY_ARGS \
  > "$dir/relay.log" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
wait_port "$relay_port" || die "the relay did not start: $(cat "$dir/relay.log")"
[ "$(cat "/proc/$relay_pid/comm")" = pontivex-relay ] || die "unexpected process $relay_pid"

upstream_port=$(free_port "$relay_port")
sed -e "s|@DIR@|$dir|g" -e "s|@UPSTREAM_PORT@|$upstream_port|g" "$here/upstream.conf.template" > "$dir/upstream/nginx.conf"
start_nginx upstream "$LOAD_CPU"
wait_port "$upstream_port" || die "nginx did not start: $(cat "$dir/upstream/error.log")"

taskset -c "$LOAD_CPU" "$bin" -server "127.0.0.1:$relay_port" -token healthy-token -subdomain healthy \
  -port "$upstream_port" > /dev/null 2> "$dir/pontivex.err" &
pontivex_pid=$!

# wait_file <file> <what> <log...>: until the file exists, for up to 15 s; else fails with <what>
# and the logs.
wait_file() {
  local file=$1 what=$2
  shift 2
  for _ in $(seq 150); do [ -e "$file" ] && return 0; sleep 0.1; done
  die "$what: $(cat "$@")"
}

# The visitor runs from here to the end; each case reads the requests that started inside it.
"${client[@]}" visitor --port "$relay_port" --host "healthy.$DOMAIN:$relay_port" --out "$dir/visitor.log" \
  --ready "$dir/visitor.ready" --interval-ms "$VISITOR_INTERVAL_MS" 2> "$dir/visitor.err" &
visitor_pid=$!
pids+=("$visitor_pid")
wait_file "$dir/visitor.ready" "no answer through the healthy tunnel" "$dir/pontivex.err" "$dir/visitor.err"

# --- readings ----------------------------------------------------------------------------------
fd_count() {
  local fds=("/proc/$relay_pid/fd/"*)
  echo "${#fds[@]}"
}
now_us() { echo "${EPOCHREALTIME/./}"; }

# wait_fds <count> <limit s> <since µs>: until the relay holds at most <count> descriptors; prints
# the seconds from <since> to then, or ">limit" when the limit passes first.
wait_fds() {
  local target=$1 limit_us=$(($2 * 1000000)) since=$3 waited
  while :; do
    waited=$(($(now_us) - since))
    if [ "$(fd_count)" -le "$target" ]; then
      awk -v us="$waited" 'BEGIN { printf "%.2f", us / 1e6 }'
      return
    fi
    if [ "$waited" -gt "$limit_us" ]; then echo ">$2"; return; fi
    sleep 0.02
  done
}

relay_alive() {
  if ! kill -0 "$relay_pid" 2>/dev/null || [ "$(cat "/proc/$relay_pid/comm" 2>/dev/null)" != pontivex-relay ]; then
    die "the relay is gone ($1); its log ends: $(tail -5 "$dir/relay.log")"
  fi
  kill -0 "$pontivex_pid" 2>/dev/null || die "the healthy tunnel client is gone ($1): $(tail -5 "$dir/pontivex.err")"
}

results="$dir/results"
: > "$results"
notes=()

# run_case <label> <command...>: the idle reading, the command in the foreground (the relay's
# descriptors polled meanwhile for their peak), the readings at its end, and the wait for the idle
# count. One line in $results; the command's last line of output becomes a note.
run_case() {
  local label=$1 idle peak n start end attack_end hwm back rss summary
  shift
  idle=$(fd_count)
  reset_hwm "$relay_pid"
  start=$EPOCHREALTIME
  "$@" > "$dir/case.out" 2> "$dir/case.err" &
  local pid=$!
  peak=$idle
  while kill -0 "$pid" 2>/dev/null; do
    n=$(fd_count)
    [ "$n" -gt "$peak" ] && peak=$n
    sleep 0.05
  done
  wait "$pid" || die "$label: the attacker failed: $(tail -5 "$dir/case.err")"
  relay_alive "$label"
  end=$EPOCHREALTIME
  local end_us=${end/./}
  n=$(fd_count)
  hwm=$(hwm_kib "$relay_pid")
  back=$(wait_fds "$idle" "$RECOVER_MAX_S" "$end_us")
  attack_end=$end
  # The visitor's window runs on to here (what the attack left the relay to do counts too), and
  # lasts at least MIN_WINDOW_S so that a short attack still has enough requests for a p99.
  local left_us=$((${start/./} + MIN_WINDOW_S * 1000000 - $(now_us)))
  [ "$left_us" -gt 0 ] && sleep "$(awk -v us="$left_us" 'BEGIN { printf "%.3f", us / 1e6 }')"
  end=$EPOCHREALTIME
  rss=$(rss_kib "$relay_pid")
  relay_alive "$label"
  summary=$("$PYTHON" "$here/attack.py" stats --start "$start" --end "$end" "$dir/visitor.log")
  echo "$label|$hwm|$rss|$idle|$peak|$n|$back|$summary" >> "$results"
  { echo "== $label: from $start (attack end $attack_end, idle again or wait over $end)"; cat "$dir/case.out" "$dir/case.err"; } >> "$dir/attacks.out"
  summary=$(tail -1 "$dir/case.out")
  [ -n "$summary" ] && notes+=("$label: $summary")
  return 0
}

# settle <count>: between cases, until the relay is back to <count> descriptors.
settle() {
  local waited
  waited=$(wait_fds "$1" "$SETTLE_MAX_S" "$(now_us)")
  case $waited in
    ">"*) notes+=("before the next case the relay still held $(fd_count) descriptors (idle: $1) after $SETTLE_MAX_S s") ;;
  esac
}

# start_hostile <mode>: a tunnel client that registers "slow" and never answers; waits for its
# registration.
start_hostile() {
  rm -f "$dir/slow.ready"
  "${attacker[@]}" tunnel --port "$relay_port" --name slow --token hostile-token --mode "$1" \
    --ready "$dir/slow.ready" > "$dir/slow-$1.out" 2> "$dir/slow-$1.err" &
  hostile_pid=$!
  pids+=("$hostile_pid")
  wait_file "$dir/slow.ready" "the hostile tunnel did not register" "$dir/slow-$1.err"
}

# stop_hostile <label> <idle count without it>: ends the hostile tunnel and notes how long the
# relay then takes to come back to the idle count.
stop_hostile() {
  local since back
  notes+=("$1: RSS $(($(rss_kib "$relay_pid") / 1024)) MiB with the hostile tunnel still registered, just before it left")
  since=$(now_us)
  kill -TERM "$hostile_pid"
  wait "$hostile_pid" || true
  back=$(wait_fds "$2" "$SETTLE_MAX_S" "$since")
  notes+=("$1: once the hostile tunnel left, the relay was back to $2 descriptors after $back s, RSS $(($(rss_kib "$relay_pid") / 1024)) MiB")
}

echo "load before: $(uptime)" >&2
base=$(fd_count)

echo "  no attack…" >&2
run_case "no attack" sleep "$BASELINE_S"

wanted() { [[ " $CASES " == *" $1 "* ]]; }

if wanted 1; then
  echo "  1. big extension…" >&2
  settle "$base"
  run_case "1. big extension" "${attacker[@]}" big-ext --port "$relay_port" --host "healthy.$DOMAIN:$relay_port" \
    --conns "$EXT_CONNS" --seconds "$EXT_SECONDS" --ext-mib "$EXT_MIB"
fi

if wanted 2; then
  echo "  2. partial body…" >&2
  settle "$base"
  run_case "2. partial body" "${attacker[@]}" partial --port "$relay_port" \
    --hosts "nothere.$DOMAIN:$relay_port,healthy.$DOMAIN:$relay_port" \
    --conns "$PARTIAL_CONNS" --length-mib "$PARTIAL_MIB" --hold "$PARTIAL_HOLD_S"
fi

if wanted 3; then
  echo "  3. slow tunnel…" >&2
  settle "$base"
  start_hostile noread
  run_case "3. slow tunnel" "${attacker[@]}" slow-posts --port "$relay_port" --host "slow.$DOMAIN:$relay_port" \
    --count "$SLOW_POSTS" --concurrency "$SLOW_CONCURRENCY" --size-kib "$SLOW_KIB" --wait "$SLOW_WAIT_S"
  stop_hostile "3. slow tunnel" "$base"
fi

if wanted 4; then
  echo "  4. abandoned visitors…" >&2
  settle "$base"
  start_hostile noanswer
  run_case "4. abandoned visitors" "${attacker[@]}" abandon --port "$relay_port" --host "slow.$DOMAIN:$relay_port" \
    --count "$ABANDON_COUNT" --threads "$ABANDON_THREADS"
  stop_hostile "4. abandoned visitors" "$base"
  notes+=("4. abandoned visitors: the hostile $(cat "$dir/slow-noanswer.out")")
fi

relay_alive "the end"
echo "load after:  $(uptime)" >&2

# --- table -------------------------------------------------------------------------------------
echo
echo "pontivex-relay under attack (relay on CPU $SUT_CPU; visitor, healthy client, nginx and attackers on CPU $LOAD_CPU, attackers at nice $ATTACK_NICE)"
echo "   normal visitor: GET every $VISITOR_INTERVAL_MS ms over keep-alive through the healthy tunnel; latency from request to whole answer"
echo "   latency and errors: requests started from the attack's start until the relay is back to its idle descriptor count (or the wait's end),"
echo "   at least $MIN_WINDOW_S s"
echo "   fds: the relay's open descriptors, idle before / peak (polled every 50 ms) / at the attack's end; back: seconds after the attack's end"
echo "   until the idle count again (polled; at most $RECOVER_MAX_S s). Hostile tunnels stay registered through that wait."
echo "   RSS after: VmRSS at that point (memory glibc keeps after freeing counts there)   ✗: goal missed"
awk -F'|' '
  function kv(text, key,   i, n, f, p) {
    n = split(text, f, " ")
    for (i = 1; i <= n; i++) { split(f[i], p, "="); if (p[1] == key) return p[2] }
    return ""
  }
  function mark(miss) { return miss ? " ✗" : "" }
  BEGIN {
    printf "| case | peak RSS MiB | RSS after MiB | fds idle | fds peak | fds at end | fds back to idle s | visitor requests | errors | p50 ms | p99 ms | max ms |\n"
    printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    printf "| goal | <= 64 | | | | | <= 5 | | 0 | | <= 50 | |\n"
  }
  {
    hwm = $2 / 1024; back = $7; p99 = kv($8, "p99_ms"); errors = kv($8, "errors")
    slow = (back ~ /^>/) || back + 0 > 5
    printf "| %s | %.1f%s | %.1f | %d | %d | %d | %s%s | %s | %s%s | %s | %s%s | %s |\n",
      $1, hwm, mark(hwm > 64), $3 / 1024, $4, $5, $6, back, mark(slow),
      kv($8, "requests"), errors, mark(errors + 0 > 0), kv($8, "p50_ms"), p99, mark(p99 + 0 > 50), kv($8, "max_ms")
  }' "$results"
echo
for note in "${notes[@]}"; do echo "- $note"; done
