#!/usr/bin/env bash
# pontivex-relay under attack, one attack at a time, while a normal visitor keeps requesting
# through a healthy tunnel (a real pontivex client in tunnel mode forwarding to nginx):
#    1. big extension: chunked POSTs to the healthy name whose chunk-size line carries an endless
#       extension, sent as fast as the relay takes it;
#    2. partial body: POSTs announcing a 45 MiB Content-Length, to a name with no tunnel and to the
#       healthy name, sent but for the last byte and held;
#    3. slow JSON tunnel: a hostile tunnel of the JSON protocol registers and never reads its
#       socket; 200 visitors at once POST 1 MiB bodies to it, each waiting a few seconds for the
#       answer before leaving. It never sends a binary message, so the relay must keep speaking
#       JSON to it: what it finally reads when it leaves is checked for that;
#    4. abandoned visitors: a hostile tunnel reads and never answers; 2,000 visitors each send it a
#       GET and close at once;
#    5. multiplexed tunnel that stops reading (after the SETTINGS exchange, its connection window
#       opened wide): 400 visitors at once stream chunked 2 MiB uploads to it;
#    6. multiplexed tunnel whose initial stream window is 0, never raised (it reads, answers
#       nothing): 600 visitors at once stream chunked 2 MiB uploads to it;
#    7. unread answers: 4 multiplexed tunnels answer every request with 64 MiB as fast as the
#       relay's windows allow; 100 visitors per tunnel send a GET and never read;
#    8. and 9. large JSON answers: a JSON tunnel answers each of 8 visitors at once with 50 MiB
#       (Base64 in the message); the visitors read them whole (8), or never read (9);
#   10. invalid Base64: a JSON tunnel answers one visitor with a 60 MiB "body" that is Base64 but
#       for its last four characters;
#   11. unknown request ids: a JSON tunnel sends 20 answers of 50 MiB for request ids the relay
#       never gave (no visitor asked);
#   12. large heads: 1,000 visitors at once send a 60 KiB head to a JSON tunnel that reads and
#       never answers, and wait for an answer;
#   13. idle connections: 5,000 connections that send nothing, spread over the source addresses
#       127.0.0.2 to 127.0.0.9 (625 each, under the relay's default of 1,024 per address);
#   14. HPACK bomb: a multiplexed tunnel answers each of 20 visitors (4 at a time) with a small
#       head and body, then trailers whose header block is one literal with incremental indexing
#       of a header as large as the 4,096-byte dynamic table allows, and 94,700 one-byte
#       references to it: a 96 KiB block that decodes to 385 MB of names and values (388 MB
#       counting the 32 bytes per field of HPACK's own sizes).
# Before each case, its hostile tunnels register and a quiet stretch (QUIET_S) passes with the
# visitor alone; then the relay's idle descriptors and RSS are read, its VmHWM reset, and the
# attack runs. Per case: the relay's peak RSS (VmHWM over the attack and the 10 s after; goal
# <= 64 MiB), its descriptors 5 s after the attack's end (goal: back to the idle count) and when
# they were back, its RSS 10 s after the attack's end (goal: <= 2x the idle RSS), and the
# visitor's p99 during the attack (goal <= 50 ms) beside its p99 in the quiet stretch before.
# The attackers, the visitor and the hostile tunnels are attack.py (raw sockets, WebSocket and
# HTTP/2 frames written by hand in wire.py, which wire_test.py checks against python3-wsproto and
# python3-h2: run it by hand after changing wire.py); the upstream is nginx answering from memory.
#
#   Run by hand; root is not needed (tunnel mode edits nothing; the relay's /proc files are the
#   caller's own). All traffic goes to 127.0.0.1 (case 13 also from 127.0.0.2-127.0.0.9, which
#   Linux routes to loopback without any set-up). About 7 minutes with the defaults; SCALE=0.1
#   runs every case at a tenth of its size, for a quick look. The cases share one relay, so what
#   one leaves behind (memory the allocator keeps) is in the next one's idle and peak RSS: the
#   table shows the idle RSS beside the peak, and CASES=N measures case N on a fresh relay.
#
#     scripts/install-deps.sh
#     cmake --preset default && cmake --build build/default -j2 --target pontivex pontivex-relay
#     bench/relay_under_attack/run.sh [path/to/pontivex-relay [path/to/pontivex]]
#
#   Knobs (environment): BUILD_DIR (where both programs are looked for, build/default), CASES
#   (the attacks to run, "1 2 … 14"; the case with no attack always runs first),
#   RELAY_ARGS (more relay options, e.g. "-request-timeout 10s"; the relay runs with -dev),
#   PYTHON (python3 3.8 or later), VISITOR_INTERVAL_MS (5, between the normal visitor's request
#   starts), BASELINE_S (5), QUIET_S (3, the quiet stretch before each attack), RECOVER_MAX_S (15,
#   longest wait for the idle descriptor count after an attack; the wait lasts at least 10 s),
#   MIN_WINDOW_S (3, the shortest stretch of the visitor's requests counted for an attack),
#   SETTLE_MAX_S (70, longest wait for the relay to be back to its first idle count between
#   cases), SCALE (1: multiplies every count and size below that is not set by hand),
#   EXT_CONNS (4), EXT_SECONDS (5), EXT_MIB (512, most extension bytes on one connection),
#   PARTIAL_CONNS (25 per name), PARTIAL_MIB (45), PARTIAL_HOLD_S (5),
#   SLOW_POSTS (200), SLOW_CONCURRENCY (200), SLOW_KIB (1024), SLOW_WAIT_S (3),
#   ABANDON_COUNT (2000), ABANDON_THREADS (8),
#   UPLOADS_NOREAD (400, case 5), UPLOADS_WINDOW0 (600, case 6), UPLOAD_KIB (2048, each upload),
#   UPLOAD_HOLD_S (8, how long each uploader stays at most),
#   UNREAD_TUNNELS (4), UNREAD_VISITORS (100 per tunnel), UNREAD_MIB (64), UNREAD_HOLD_S (5),
#   BIG_ANSWERS (8), BIG_MIB (50), BIG_HOLD_S (5, case 9), BIG_READ_LIMIT_S (60, case 8),
#   BAD_B64_ANSWERS (1), BAD_B64_MIB (60), UNKNOWN_ANSWERS (20), UNKNOWN_MIB (50),
#   HEADS (1000), HEAD_KIB (60), HEADS_HOLD_S (5), HEADS_MODE (noanswer: a JSON tunnel;
#   mux-noanswer: a multiplexed one), IDLE_CONNS (5000), IDLE_SOURCES (127.0.0.2-127.0.0.9),
#   IDLE_HOLD_S (5), BOMB_ANSWERS (20), BOMB_CONCURRENCY (4), BOMB_REFS (94700),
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
PYTHON=${PYTHON:-python3}
VISITOR_INTERVAL_MS=${VISITOR_INTERVAL_MS:-5}
BASELINE_S=${BASELINE_S:-5}
QUIET_S=${QUIET_S:-3}
RECOVER_MAX_S=${RECOVER_MAX_S:-15}
MIN_WINDOW_S=${MIN_WINDOW_S:-3}
SETTLE_MAX_S=${SETTLE_MAX_S:-70}
SCALE=${SCALE:-1}
# scaled <n>: n times SCALE, at least 1.
scaled() { awk -v n="$1" -v s="$SCALE" 'BEGIN { v = int(n * s + 0.5); print (v < 1 ? 1 : v) }'; }
EXT_CONNS=${EXT_CONNS:-4}
EXT_SECONDS=${EXT_SECONDS:-5}
EXT_MIB=${EXT_MIB:-$(scaled 512)}
PARTIAL_CONNS=${PARTIAL_CONNS:-$(scaled 25)}
PARTIAL_MIB=${PARTIAL_MIB:-$(scaled 45)}
PARTIAL_HOLD_S=${PARTIAL_HOLD_S:-5}
SLOW_POSTS=${SLOW_POSTS:-$(scaled 200)}
SLOW_CONCURRENCY=${SLOW_CONCURRENCY:-$SLOW_POSTS}
SLOW_KIB=${SLOW_KIB:-$(scaled 1024)}
SLOW_WAIT_S=${SLOW_WAIT_S:-3}
ABANDON_COUNT=${ABANDON_COUNT:-$(scaled 2000)}
ABANDON_THREADS=${ABANDON_THREADS:-8}
UPLOADS_NOREAD=${UPLOADS_NOREAD:-$(scaled 400)}
UPLOADS_WINDOW0=${UPLOADS_WINDOW0:-$(scaled 600)}
UPLOAD_KIB=${UPLOAD_KIB:-$(scaled 2048)}
UPLOAD_HOLD_S=${UPLOAD_HOLD_S:-8}
UNREAD_TUNNELS=${UNREAD_TUNNELS:-4}
UNREAD_VISITORS=${UNREAD_VISITORS:-$(scaled 100)}
UNREAD_MIB=${UNREAD_MIB:-$(scaled 64)}
UNREAD_HOLD_S=${UNREAD_HOLD_S:-5}
BIG_ANSWERS=${BIG_ANSWERS:-$(scaled 8)}
BIG_MIB=${BIG_MIB:-$(scaled 50)}
BIG_HOLD_S=${BIG_HOLD_S:-5}
BIG_READ_LIMIT_S=${BIG_READ_LIMIT_S:-60}
BAD_B64_ANSWERS=${BAD_B64_ANSWERS:-1}
BAD_B64_MIB=${BAD_B64_MIB:-$(scaled 60)}
UNKNOWN_ANSWERS=${UNKNOWN_ANSWERS:-$(scaled 20)}
UNKNOWN_MIB=${UNKNOWN_MIB:-$(scaled 50)}
HEADS=${HEADS:-$(scaled 1000)}
HEAD_KIB=${HEAD_KIB:-60}
HEADS_HOLD_S=${HEADS_HOLD_S:-5}
HEADS_MODE=${HEADS_MODE:-noanswer}
IDLE_CONNS=${IDLE_CONNS:-$(scaled 5000)}
IDLE_SOURCES=${IDLE_SOURCES-127.0.0.2-127.0.0.9}
IDLE_HOLD_S=${IDLE_HOLD_S:-5}
BOMB_ANSWERS=${BOMB_ANSWERS:-$(scaled 20)}
BOMB_CONCURRENCY=${BOMB_CONCURRENCY:-4}
BOMB_REFS=${BOMB_REFS:-$(scaled 94700)}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
ATTACK_NICE=${ATTACK_NICE:-10}
LOG_DIR=${LOG_DIR:-}
CASES=${CASES:-1 2 3 4 5 6 7 8 9 10 11 12 13 14}
DOMAIN=attack.test

# --- requirements ------------------------------------------------------------------------------
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
[ -x "$bin" ] || die "no program at $bin (build it first, see the top of this script)"
for tool in nginx taskset ss awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
"$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null || die "no python3 3.8 or later (set PYTHON)"
[ "${BASH_VERSINFO[0]}" -ge 5 ] || die "bash 5 or later is needed (\$EPOCHREALTIME)"
# The idle connections are descriptors on both sides: the relay and the attacker inherit this.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ " $CASES " == *" 13 "* ]] && [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_CONNS + 1024)) ]; then
  die "case 13 needs at least $((IDLE_CONNS + 1024)) descriptors; the limit is $(ulimit -n) (lower IDLE_CONNS, or leave out case 13)"
fi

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
seconds_of() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }

# wait_fds <count> <limit s> <since µs>: until the relay holds at most <count> descriptors; prints
# the seconds from <since> to then, or ">limit" when the limit passes first.
wait_fds() {
  local target=$1 limit_us=$(($2 * 1000000)) since=$3 waited
  while :; do
    waited=$(($(now_us) - since))
    if [ "$(fd_count)" -le "$target" ]; then
      seconds_of "$waited"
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

visitor_stats() {  # visitor_stats <from> <to>: the visitor's requests that started in between
  "$PYTHON" "$here/attack.py" stats --start "$1" --end "$2" "$dir/visitor.log"
}

results="$dir/results"
: > "$results"
notes=()

# run_case <label> <command...>: the quiet stretch, the idle readings, the command in the
# foreground (the relay's descriptors polled meanwhile for their peak), then the watch after its
# end: descriptors at 5 s, RSS at 10 s, and when the descriptors were back to the idle count
# (polled for at least 10 s, at most RECOVER_MAX_S). Peak RSS is VmHWM at the watch's end, so
# what the relay still did after the attack counts. One line in $results; the command's last
# line of output becomes a note.
run_case() {
  local label=$1 quiet_start idle idle_rss peak n start end_us waited back='' fds5='' rss10='' hwm window_end
  shift
  quiet_start=$EPOCHREALTIME
  sleep "$QUIET_S"
  idle=$(fd_count)
  idle_rss=$(rss_kib "$relay_pid")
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
  end_us=$(now_us)
  relay_alive "$label"
  while :; do
    waited=$(($(now_us) - end_us))
    n=$(fd_count)
    [ -z "$back" ] && [ "$n" -le "$idle" ] && back=$(seconds_of "$waited")
    [ -z "$fds5" ] && [ "$waited" -ge 5000000 ] && fds5=$n
    [ -z "$rss10" ] && [ "$waited" -ge 10000000 ] && rss10=$(rss_kib "$relay_pid")
    if [ -n "$rss10" ] && { [ -n "$back" ] || [ "$waited" -gt $((RECOVER_MAX_S * 1000000)) ]; }; then break; fi
    sleep 0.05
  done
  [ -n "$back" ] || back=">$RECOVER_MAX_S"
  hwm=$(hwm_kib "$relay_pid")
  relay_alive "$label"
  # The visitor's window runs from the attack's start until the relay was back to its idle count
  # (what the attack left it to do counts too), or the watch's end; at least MIN_WINDOW_S.
  case $back in
    ">"*) window_end=$EPOCHREALTIME ;;
    *) window_end=$(awk -v e="$end_us" -v b="$back" 'BEGIN { printf "%.6f", e / 1e6 + b }') ;;
  esac
  window_end=$(awk -v e="$window_end" -v s="$start" -v m="$MIN_WINDOW_S" 'BEGIN { printf "%.6f", (e < s + m ? s + m : e) }')
  # Errors are counted on to the watch's end as well: a relay that fails the visitor only once an
  # attack is over has not withstood it.
  echo "$label|$hwm|$idle_rss|$rss10|$idle|$peak|$fds5|$back|$(visitor_stats "$quiet_start" "$start")|$(visitor_stats "$start" "$window_end")|$(visitor_stats "$start" "$EPOCHREALTIME")" >> "$results"
  { echo "== $label: quiet from $quiet_start, attack from $start to $(seconds_of "$end_us")"; cat "$dir/case.out" "$dir/case.err"; } >> "$dir/attacks.out"
  local summary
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

# start_hostile <name> <mode> [tunnel options...]: hostile tunnel clients (attack.py tunnel);
# waits for their registration.
start_hostile() {
  local name=$1 mode=$2
  shift 2
  hostile_out="$dir/hostile-$name-$mode"
  rm -f "$dir/hostile.ready" "$dir/hostile.done"
  "${attacker[@]}" tunnel --port "$relay_port" --name "$name" --token "hostile-$name" --mode "$mode" \
    --ready "$dir/hostile.ready" --done "$dir/hostile.done" "$@" > "$hostile_out.out" 2> "$hostile_out.err" &
  hostile_pid=$!
  pids+=("$hostile_pid")
  wait_file "$dir/hostile.ready" "the hostile tunnel did not register" "$hostile_out.err"
}

# stop_hostile <label> <idle count without it>: ends the hostile tunnels, notes what they saw and
# how long the relay then takes to come back to the idle count.
stop_hostile() {
  local since back said
  notes+=("$1: RSS $(($(rss_kib "$relay_pid") / 1024)) MiB with the hostile tunnels still registered, just before they left")
  since=$(now_us)
  kill -TERM "$hostile_pid"
  wait "$hostile_pid" || true
  back=$(wait_fds "$2" "$SETTLE_MAX_S" "$since")
  notes+=("$1: once the hostile tunnels left, the relay was back to $2 descriptors after $back s, RSS $(($(rss_kib "$relay_pid") / 1024)) MiB")
  said=$(tail -1 "$hostile_out.out")
  [ -n "$said" ] && notes+=("$1: the $said")
  # A tunnel of the JSON protocol never switched, so nothing binary may have reached it.
  case $said in
    *" noread tunnel"* | *" noanswer tunnel"* | *" answer tunnel"* | *" bad-base64 tunnel"* | *" unknown-ids tunnel"*)
      [[ $said == *"binary bytes"* ]] && notes+=("$1: ✗ the relay sent binary messages to a tunnel of the JSON protocol")
      ;;
  esac
  return 0
}

# tunnel_attack <limit s>: the attack the hostile tunnels make themselves (SIGUSR1 starts it);
# over once they have written it all.
tunnel_attack() {
  kill -USR1 "$hostile_pid"
  for _ in $(seq $(($1 * 10))); do
    if [ -e "$dir/hostile.done" ]; then echo "the hostile tunnel wrote its whole attack"; return 0; fi
    sleep 0.1
  done
  echo "the hostile tunnel was still writing after $1 s"
}

crowd() { "${attacker[@]}" crowd --port "$relay_port" "$@"; }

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
  label="3. slow JSON tunnel, $SLOW_POSTS × $SLOW_KIB KiB POSTs"
  echo "  $label…" >&2
  settle "$base"
  start_hostile slow noread
  run_case "$label" "${attacker[@]}" slow-posts --port "$relay_port" --host "slow.$DOMAIN:$relay_port" \
    --count "$SLOW_POSTS" --concurrency "$SLOW_CONCURRENCY" --size-kib "$SLOW_KIB" --wait "$SLOW_WAIT_S"
  stop_hostile "$label" "$base"
fi

if wanted 4; then
  label="4. abandoned visitors"
  echo "  $label…" >&2
  settle "$base"
  start_hostile slow noanswer
  run_case "$label" "${attacker[@]}" abandon --port "$relay_port" --host "slow.$DOMAIN:$relay_port" \
    --count "$ABANDON_COUNT" --threads "$ABANDON_THREADS"
  stop_hostile "$label" "$base"
fi

if wanted 5; then
  label="5. mux tunnel stops reading, $UPLOADS_NOREAD uploads"
  echo "  $label…" >&2
  settle "$base"
  start_hostile stuck mux-noread
  run_case "$label" crowd --host "stuck.$DOMAIN:$relay_port" --count "$UPLOADS_NOREAD" --method POST \
    --body-kib "$UPLOAD_KIB" --chunked --read status --hold "$UPLOAD_HOLD_S"
  stop_hostile "$label" "$base"
fi

if wanted 6; then
  label="6. mux window 0, $UPLOADS_WINDOW0 uploads"
  echo "  $label…" >&2
  settle "$base"
  start_hostile shut mux-window0
  run_case "$label" crowd --host "shut.$DOMAIN:$relay_port" --count "$UPLOADS_WINDOW0" --method POST \
    --body-kib "$UPLOAD_KIB" --chunked --read status --hold "$UPLOAD_HOLD_S"
  stop_hostile "$label" "$base"
fi

if wanted 7; then
  label="7. unread $UNREAD_MIB MiB answers, $UNREAD_TUNNELS mux × $UNREAD_VISITORS"
  echo "  $label…" >&2
  settle "$base"
  start_hostile flood mux-answer --tunnels "$UNREAD_TUNNELS" --answer-mib "$UNREAD_MIB"
  # The visitors of every tunnel, all at once.
  unread() {
    local i host=flood
    for i in $(seq "$UNREAD_TUNNELS"); do
      [ "$UNREAD_TUNNELS" -gt 1 ] && host=flood-$i
      crowd --host "$host.$DOMAIN:$relay_port" --count "$UNREAD_VISITORS" --read none --hold "$UNREAD_HOLD_S" \
        > "$dir/unread-$i.out" &
    done
    wait
    local each=()
    for i in $(seq "$UNREAD_TUNNELS"); do each+=("tunnel $i: $(cat "$dir/unread-$i.out")"); done
    (IFS=';'; echo "${each[*]}")
  }
  run_case "$label" unread
  stop_hostile "$label" "$base"
fi

if wanted 8; then
  label="8. $BIG_ANSWERS × $BIG_MIB MiB JSON answers, read"
  echo "  $label…" >&2
  settle "$base"
  start_hostile big answer --answer-mib "$BIG_MIB"
  run_case "$label" crowd --host "big.$DOMAIN:$relay_port" --count "$BIG_ANSWERS" --read all --hold "$BIG_READ_LIMIT_S"
  stop_hostile "$label" "$base"
fi

if wanted 9; then
  label="9. $BIG_ANSWERS × $BIG_MIB MiB JSON answers, not read"
  echo "  $label…" >&2
  settle "$base"
  start_hostile big answer --answer-mib "$BIG_MIB"
  run_case "$label" crowd --host "big.$DOMAIN:$relay_port" --count "$BIG_ANSWERS" --read none --hold "$BIG_HOLD_S"
  stop_hostile "$label" "$base"
fi

if wanted 10; then
  label="10. $BAD_B64_MIB MiB invalid Base64 JSON answer"
  echo "  $label…" >&2
  settle "$base"
  start_hostile garbled bad-base64 --answer-mib "$BAD_B64_MIB"
  run_case "$label" crowd --host "garbled.$DOMAIN:$relay_port" --count "$BAD_B64_ANSWERS" --read all \
    --hold "$BIG_READ_LIMIT_S"
  stop_hostile "$label" "$base"
fi

if wanted 11; then
  label="11. $UNKNOWN_ANSWERS × $UNKNOWN_MIB MiB JSON answers, unknown ids"
  echo "  $label…" >&2
  settle "$base"
  start_hostile stray unknown-ids --answer-mib "$UNKNOWN_MIB" --unknown-count "$UNKNOWN_ANSWERS"
  run_case "$label" tunnel_attack 120
  stop_hostile "$label" "$base"
fi

if wanted 12; then
  label="12. $HEADS heads of $HEAD_KIB KiB, no answer"
  echo "  $label…" >&2
  settle "$base"
  start_hostile mute "$HEADS_MODE"
  run_case "$label" crowd --host "mute.$DOMAIN:$relay_port" --count "$HEADS" --pad-kib "$HEAD_KIB" --read status \
    --hold "$HEADS_HOLD_S"
  stop_hostile "$label" "$base"
fi

if wanted 13; then
  label="13. $IDLE_CONNS idle connections"
  echo "  $label…" >&2
  settle "$base"
  run_case "$label" crowd --host "healthy.$DOMAIN:$relay_port" --count "$IDLE_CONNS" --idle --read none \
    --hold "$IDLE_HOLD_S" ${IDLE_SOURCES:+--sources "$IDLE_SOURCES"}
fi

if wanted 14; then
  label="14. HPACK bomb in trailers, $BOMB_ANSWERS answers"
  echo "  $label…" >&2
  settle "$base"
  start_hostile bomb mux-bomb --bomb-refs "$BOMB_REFS"
  run_case "$label" crowd --host "bomb.$DOMAIN:$relay_port" --count "$BOMB_ANSWERS" --concurrency "$BOMB_CONCURRENCY" \
    --read all --hold 10
  stop_hostile "$label" "$base"
  notes+=("$label: each answer's trailers: $("$PYTHON" -c "import sys; sys.path.insert(0, '$here'); import wire
b, d = wire.hpack_bomb(wire.DEFAULT_TABLE, $BOMB_REFS)
print(f'a {len(b) / 1024:.0f} KiB header block that decodes to {d / 1e6:.0f} MB of names and values')")")
fi

relay_alive "the end"
echo "load after:  $(uptime)" >&2

# --- table -------------------------------------------------------------------------------------
echo
echo "pontivex-relay under attack (relay on CPU $SUT_CPU; visitor, healthy client, nginx and attackers on CPU $LOAD_CPU, attackers at nice $ATTACK_NICE)"
echo "   normal visitor: GET every $VISITOR_INTERVAL_MS ms over keep-alive through the healthy tunnel; latency from request to whole answer"
echo "   p99 before: the quiet ${QUIET_S} s before the attack (hostile tunnels already registered); during: requests started from the"
echo "   attack's start until the relay is back to its idle descriptor count (or the watch's end), at least $MIN_WINDOW_S s;"
echo "   errors to +10 s: the visitor's failed requests from the attack's start to the watch's end (at least 10 s after the attack)"
echo "   peak RSS: VmHWM from the attack's start to the watch's end; idle: VmRSS just before the attack; +10 s: VmRSS 10 s after its end"
echo "   fds: the relay's open descriptors, idle before / peak (polled every 50 ms) / 5 s after the attack's end; back: seconds after the"
echo "   attack's end until the idle count again (polled; at most $RECOVER_MAX_S s). Hostile tunnels stay registered through the watch."
echo "   ✗: goal missed"
awk -F'|' '
  function kv(text, key,   i, n, f, p) {
    n = split(text, f, " ")
    for (i = 1; i <= n; i++) { split(f[i], p, "="); if (p[1] == key) return p[2] }
    return ""
  }
  function mark(miss) { return miss ? " ✗" : "" }
  BEGIN {
    printf "| case | peak RSS MiB | idle RSS MiB | RSS +10 s MiB | fds idle | fds peak | fds +5 s | fds back s | visitor requests | errors | errors to +10 s | p99 before ms | p99 during ms | max during ms |\n"
    printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    printf "| goal | <= 64 | | <= 2x idle | | | idle | <= 5 | | 0 | 0 | | <= 50 | |\n"
  }
  {
    hwm = $2 / 1024; idle = $3 / 1024; after = $4 / 1024; back = $8
    p99 = kv($10, "p99_ms"); errors = kv($10, "errors"); later = kv($11, "errors")
    slow = (back ~ /^>/) || back + 0 > 5
    printf "| %s | %.1f%s | %.1f | %.1f%s | %d | %d | %d%s | %s%s | %s | %s%s | %s%s | %s | %s%s | %s |\n",
      $1, hwm, mark(hwm > 64), idle, after, mark(after > 2 * idle), $5, $6, $7, mark($7 > $5), back, mark(slow),
      kv($10, "requests"), errors, mark(errors + 0 > 0), later, mark(later + 0 > 0),
      kv($9, "p99_ms"), p99, mark(p99 + 0 > 50), kv($10, "max_ms")
  }' "$results"
echo
for note in "${notes[@]}"; do echo "- $note"; done
