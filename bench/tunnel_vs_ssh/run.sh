#!/usr/bin/env bash
# Tunnel mode through pontivex-relay beside `ssh -R`, in one run, both exposing the same nginx
# origin (static 1 KiB and 64 KiB files, keep-alive, plain HTTP on loopback):
#   origin  wrk straight to nginx, the ceiling both tunnels are read against;
#   ssh -R  an sshd of our own on a loopback port (its own config, host key and user key, all in
#           the temporary folder) and `ssh -N -R 127.0.0.1:PORT:127.0.0.1:ORIGIN` to it; wrk to
#           the forwarded port;
#   ours    `pontivex-relay -dev` and `pontivex -server ws://…` registering "bench"; wrk to the
#           relay's port with Host bench.localhost:PORT.
# Each round measures the three back to back for each payload; the table shows the median of the
# rounds. Reported: req/s (and as a share of the origin's), p99 latency, CPU time per request of
# the serving processes (utime+stime over the measured interval: all sshd processes + the ssh
# client; the relay + the client), VmRSS sampled in the middle of the load and the peak (VmHWM,
# reset before each measurement), with the goals beside: ours >= 2x ssh req/s at 1 KiB and
# >= 3x at 64 KiB; relay and client RSS <= 32 MiB each. Then two streams, each path in turn:
# WebSocket echo round trips per second (one connection, sequential, to bench/local_streams'
# stream_peers upstream; goal: ours >= 0.5x direct) and a 1 GiB download with curl (throughput;
# goal: relay and client peak RSS <= 48 MiB each). Then, when perf is installed, a profile
# of the relay and the client under 1 KiB load (top symbols by own samples) and system calls per
# request of each serving process, ours and ssh's.
#
#   Run by hand, as root (sshd must start as root; it needs its privilege-separation folder
#   /run/sshd, made here when missing and removed at the end). The machine's ssh setup is never
#   used: sshd reads only the config written here (the user's key is in the temporary folder's
#   authorized_keys), ssh reads no config file (-F /dev/null) and keeps its known hosts in the
#   temporary folder; no system sshd is needed. All traffic goes to 127.0.0.1. About 2 minutes
#   with the defaults.
#
#     scripts/install-deps.sh        # openssh-server for sshd, wrk, nginx
#     cmake --preset default && cmake --build build/default -j2 --target pontivex pontivex-relay stream_peers
#     bench/tunnel_vs_ssh/run.sh [path/to/pontivex-relay [path/to/pontivex]]
#
#   Knobs (environment): BUILD_DIR (where both programs are looked for, build/default),
#   CONNECTIONS (64), DURATION (s, 3), WARMUP (s, 1), ROUNDS (3), LOAD_CPU (0: wrk),
#   SUT_CPU (1: nginx, sshd and ssh, the relay and the client), SSHD (/usr/sbin/sshd),
#   SSH_OPTS (more ssh client options, e.g. "-c aes128-gcm@openssh.com"; default: OpenSSH's
#   choice), PROFILE (1 when perf is installed: the profile and the system call counts),
#   PEERS (the stream_peers program, $BUILD_DIR/bench/local_streams/stream_peers), WS_COUNT
#   (round trips per WebSocket measurement, 20000), WS_SIZE (bytes per message, 64),
#   PROFILE_DIR (when set, perf's data and reports are copied there), PROFILE_SIZE (the file
#   profiled and counted: 1k or 64k, 1k), QUIET_PCT (when set, each
#   measurement first waits until other processes on the machine use less than this, in % of one
#   CPU, over a second; at most QUIET_WAIT_S, 30; for a shared machine).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/default}
relay_bin=${1:-$BUILD_DIR/relay/pontivex-relay}
bin=${2:-$BUILD_DIR/client/pontivex}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-3}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-3}
LOAD_CPU=${LOAD_CPU:-0}
SUT_CPU=${SUT_CPU:-1}
SSHD=${SSHD:-/usr/sbin/sshd}
SSH_OPTS=${SSH_OPTS:-}
PEERS=${PEERS:-$BUILD_DIR/bench/local_streams/stream_peers}
WS_COUNT=${WS_COUNT:-20000}
WS_SIZE=${WS_SIZE:-64}
PROFILE=${PROFILE:-$(command -v perf >/dev/null && echo 1 || echo 0)}
PROFILE_DIR=${PROFILE_DIR:-}
PROFILE_SIZE=${PROFILE_SIZE:-1k}
QUIET_PCT=${QUIET_PCT:-}
QUIET_WAIT_S=${QUIET_WAIT_S:-30}
SUBDOMAIN=bench

# --- requirements ------------------------------------------------------------------------------
bench_require nginx wrk curl ssh ssh-keygen taskset ss awk cmp
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
[ -x "$SSHD" ] || die "no sshd at $SSHD (scripts/install-deps.sh installs openssh-server)"
[ -x "$PEERS" ] || die "no stream_peers at $PEERS (build it first, see the top of this script)"
if [ "$PROFILE" = 1 ]; then command -v perf >/dev/null || die "PROFILE=1 needs perf"; fi
for n in CONNECTIONS DURATION WARMUP ROUNDS QUIET_WAIT_S WS_COUNT WS_SIZE; do
  [[ ${!n} =~ ^[0-9]+$ ]] || die "$n must be a whole number"
done
[ -z "$QUIET_PCT" ] || [[ $QUIET_PCT =~ ^[0-9]+$ ]] || die "QUIET_PCT must be a whole number"
[[ $PROFILE_SIZE = 1k || $PROFILE_SIZE = 64k ]] || die "PROFILE_SIZE must be 1k or 64k"
[ "$DURATION" -ge 1 ] && [ "$ROUNDS" -ge 1 ] || die "DURATION and ROUNDS must be at least 1"

# The user's own ssh folder, as found: it must be the same at the end.
ssh_home_state() {
  local d=$HOME/.ssh
  if [ -e "$d" ]; then stat -c '%Y %s' "$d" "$d"/* 2>/dev/null | md5sum; else echo none; fi
}
ssh_home_before=$(ssh_home_state)

bench_init tunnelssh
made_run_sshd=
finish() {
  cleanup
  # Ours only if we made it, and only while empty (a system sshd started meanwhile would own it).
  if [ -n "$made_run_sshd" ]; then rmdir /run/sshd 2>/dev/null || true; fi
}
trap finish EXIT

# --- origin --------------------------------------------------------------------------------------
head -c 1024 /dev/urandom > "$dir/www/1k"
head -c 65536 /dev/urandom > "$dir/www/64k"
# Sparse: nginx sends it from the page cache without a gigabyte on the disk.
truncate -s 1G "$dir/www/1g"
upstream_port=$(free_port)
sed -e "s|@DIR@|$dir|g" -e "s|@UPSTREAM_PORT@|$upstream_port|g" "$here/origin.conf.template" > "$dir/upstream/nginx.conf"
if grep -n '@[A-Z_]*@' "$dir/upstream/nginx.conf" >&2; then die "origin config: placeholder left unfilled"; fi
start_nginx upstream "$SUT_CPU"
nginx_master=$last_pid
wait_port "$upstream_port" || die "nginx did not start: $(cat "$dir/upstream/error.log")"
nginx_worker=
for _ in $(seq 50); do nginx_worker=$(pgrep -P "$nginx_master" | head -1) && break; sleep 0.1; done
[ -n "$nginx_worker" ] || die "no nginx worker"

# The WebSocket echo upstream, on the same CPU as the origin.
taskset -c "$SUT_CPU" "$PEERS" upstream > "$dir/peers.out" 2> "$dir/peers.err" &
pids+=("$!")
peers_port=
for _ in $(seq 100); do
  peers_port=$(awk '$1 == "port" { print $2 }' "$dir/peers.out" 2>/dev/null)
  [ -n "$peers_port" ] && break
  sleep 0.1
done
[ -n "$peers_port" ] || die "stream_peers upstream did not start: $(cat "$dir/peers.err")"

# --- ssh -R ------------------------------------------------------------------------------------
user=$(id -un)
sshd_port=$(free_port "$upstream_port" "$peers_port")
forward_port=$(free_port "$upstream_port" "$peers_port" "$sshd_port")
ws_forward_port=$(free_port "$upstream_port" "$peers_port" "$sshd_port" "$forward_port")
ssh-keygen -q -t ed25519 -N '' -C pontivex-bench-host -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C pontivex-bench-user -f "$dir/user_key"
# The key may forward a port and do nothing else.
echo "restrict,port-forwarding $(cat "$dir/user_key.pub")" > "$dir/authorized_keys"
cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
HostbasedAuthentication no
UsePAM no
PermitRootLogin prohibit-password
AllowUsers $user
StrictModes no
AllowTcpForwarding remote
GatewayPorts no
PermitListen $forward_port $ws_forward_port
AllowAgentForwarding no
AllowStreamLocalForwarding no
X11Forwarding no
PermitTTY no
PermitUserRC no
PrintMotd no
UseDNS no
LogLevel INFO
EOF
if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd; made_run_sshd=1; fi
"$SSHD" -t -f "$dir/sshd_config" 2> "$dir/sshd.log" || die "sshd refuses its config: $(cat "$dir/sshd.log")"
taskset -c "$SUT_CPU" "$SSHD" -D -e -f "$dir/sshd_config" 2>> "$dir/sshd.log" &
sshd_pid=$!
pids+=("$sshd_pid")
wait_port "$sshd_port" || die "sshd did not start: $(cat "$dir/sshd.log")"

# -v only for the negotiated cipher: its lines come at the start and when a channel opens or closes.
# shellcheck disable=SC2086  # SSH_OPTS is a list of options
taskset -c "$SUT_CPU" ssh -F /dev/null -v -E "$dir/ssh.log" -N -T -p "$sshd_port" -i "$dir/user_key" \
  -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile="$dir/known_hosts" -o GlobalKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
  -o ControlPath=none -o Compression=no $SSH_OPTS \
  -R "127.0.0.1:$forward_port:127.0.0.1:$upstream_port" -R "127.0.0.1:$ws_forward_port:127.0.0.1:$peers_port" \
  "$user@127.0.0.1" &
ssh_pid=$!
pids+=("$ssh_pid")
for _ in $(seq 100); do
  [ -n "$(ss -Hltn "sport = :$forward_port")" ] && break
  kill -0 "$ssh_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$(ss -Hltn "sport = :$forward_port")" ] ||
  die "ssh -R did not forward: $(tail -5 "$dir/ssh.log"; tail -5 "$dir/sshd.log")"
[ "$(cat "/proc/$ssh_pid/comm")" = ssh ] || die "unexpected process $ssh_pid"

descendants() {  # descendants <pid>: the pid and every process below it
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do descendants "$p"; done
}
mapfile -t sshd_pids < <(descendants "$sshd_pid")
[ "${#sshd_pids[@]}" -ge 2 ] || die "no sshd session process under $sshd_pid"
ssh_version=$(ssh -V 2>&1 | cut -d, -f1)
ssh_cipher=$(sed -n '/kex: server->client cipher:/ {
  s/.*cipher: \([^ ]*\) MAC: \([^ ]*\) compression: \([^ ]*\).*/\1, MAC \2, compression \3/p; q; }' "$dir/ssh.log")

# --- relay + pontivex ----------------------------------------------------------------------------
relay_port=$(free_port "$upstream_port" "$peers_port" "$sshd_port" "$forward_port" "$ws_forward_port")
taskset -c "$SUT_CPU" "$relay_bin" -dev -listen "127.0.0.1:$relay_port" -domain localhost > "$dir/relay.log" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
wait_port "$relay_port" || die "the relay did not start: $(cat "$dir/relay.log")"
[ "$(cat "/proc/$relay_pid/comm")" = pontivex-relay ] || die "unexpected process $relay_pid"
# Its request log goes to /dev/null: one write per request, as on a terminal, without a disk.
taskset -c "$SUT_CPU" "$bin" -server "ws://127.0.0.1:$relay_port" -token t -subdomain "$SUBDOMAIN" \
  -route "/:$upstream_port" -route "/ws:$peers_port" > /dev/null 2> "$dir/pontivex.err" &
pontivex_pid=$!
host="$SUBDOMAIN.localhost:$relay_port"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "http://127.0.0.1:$relay_port/1k")" = 200 ] && break
  kill -0 "$pontivex_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$(cat "/proc/$pontivex_pid/comm" 2>/dev/null)" = pontivex ] || die "pontivex is gone: $(cat "$dir/pontivex.err")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "http://127.0.0.1:$relay_port/1k")" = 200 ] ||
  die "the tunnel did not register in 10 s: $(tail -5 "$dir/pontivex.err" "$dir/relay.log")"

# --- each path answers the files whole ------------------------------------------------------------
target_port() {
  case $1 in origin) echo "$upstream_port" ;; ssh) echo "$forward_port" ;; ours) echo "$relay_port" ;; esac
}
target_host() {  # the Host header wrk and curl send
  case $1 in ours) echo "$host" ;; *) echo "127.0.0.1:$(target_port "$1")" ;; esac
}
for target in origin ssh ours; do
  for size in 1k 64k; do
    code=$(curl -s -o "$dir/got" -w '%{http_code}' -H "Host: $(target_host $target)" "http://127.0.0.1:$(target_port $target)/$size")
    [ "$code" = 200 ] && cmp -s "$dir/got" "$dir/www/$size" || die "$target /$size: status $code or a different body"
  done
done

clk=$(getconf CLK_TCK)

# The serving processes of a path, in two groups: origin = nginx; ssh = every sshd process, then
# the ssh client; ours = the relay, then the client.
group_a() { case $1 in origin) echo "$nginx_master $nginx_worker" ;; ssh) echo "${sshd_pids[*]}" ;; ours) echo "$relay_pid" ;; esac; }
group_b() { case $1 in origin) echo "" ;; ssh) echo "$ssh_pid" ;; ours) echo "$pontivex_pid" ;; esac; }

alive() {
  local p
  for p in "${sshd_pids[@]}" "$ssh_pid" "$relay_pid" "$pontivex_pid" "$nginx_worker"; do
    kill -0 "$p" 2>/dev/null || die "process $p is gone ($1); logs: $(tail -3 "$dir/relay.log" "$dir/pontivex.err" "$dir/ssh.log")"
  done
}

wrk_cmd() {  # wrk_cmd <target> <size>: into the array wrk_args
  wrk_args=(taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNECTIONS" --latency --timeout 5s
    -H "Host: $(target_host "$1")" "http://127.0.0.1:$(target_port "$1")/$2")
}

# What the serving side looks like, for a failure's message.
diagnose() {
  local p
  echo
  echo "serving processes (pid, state, utime+stime ticks, command):"
  for p in "$nginx_master" "$nginx_worker" "${sshd_pids[@]}" "$ssh_pid" "$relay_pid" "$pontivex_pid"; do
    echo "  $p $(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null) $(cpu_ticks "$p" 2>/dev/null) $(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | cut -c1-60)"
  done
  echo "TCP to the origin: $(ss -Htn state established "dport = :$upstream_port" | wc -l) established," \
    "$(ss -Htn "sport = :$upstream_port" | wc -l) on its side in any state, listen queue: $(ss -Hltn "sport = :$upstream_port" | awk '{ print $2 "/" $3 }')"
  echo "nginx error log: $(tail -5 "$dir/upstream/error.log")"
  echo "relay log: $(tail -3 "$dir/relay.log")"
  echo "client: $(tail -3 "$dir/pontivex.err")"
}

results="$dir/results"
: > "$results"

machine_busy() {  # busy ticks of the whole machine: user, nice, system and stolen
  awk '$1 == "cpu" { print $2 + $3 + $4 + $9; exit }' /proc/stat
}
own_children() {  # CPU ticks of this script's finished children (wrk, and every helper reaped)
  sed 's/.*) //' "/proc/$$/stat" | awk '{ print $14 + $15 }'
}
all_serving() { echo "$nginx_master $nginx_worker ${sshd_pids[*]} $ssh_pid $relay_pid $pontivex_pid"; }

notes=()


# measure <round> <target> <size> -> appends
#   "round target size rps p99ms requests errors cpuA cpuB rssA rssB hwmA hwmB others%"
# cpu in µs per request, memory in KiB; B is 0 for the origin. others%: CPU time of every process
# that is neither a server here nor wrk, over the measured interval, in % of one CPU (another
# job on the machine makes the figures unreliable). A measurement that completes no request at all
# is taken once more, with a note; twice is a failure.
measure() {
  local try
  for try in 1 2; do
    measure_once "$@" && return 0
    [ "$try" = 1 ] && notes+=("$2 /$3, round $1: no request completed in ${DURATION} s (others used ${last_others}% of a CPU); measured again")
  done
  die "$2 /$3: no requests completed twice ($(cat "$dir/out.$2.$3.$1"))$(diagnose)"
}

measure_once() {
  local round=$1 target=$2 size=$3 out=$dir/out.$2.$3.$1 client_pid
  local -a a b all
  read -ra a <<< "$(group_a "$target")"
  read -ra b <<< "$(group_b "$target")"
  read -ra all <<< "$(all_serving)"
  wait_quiet "$target /$size, round $round"
  wrk_cmd "$target" "$size"
  if [ "$WARMUP" -gt 0 ]; then "${wrk_args[@]}" -d"${WARMUP}s" > /dev/null; fi
  reset_hwm "${a[@]}" "${b[@]}"
  local a0 b0=0 a1 b1=0 rss_a rss_b=0 hwm_b=0 busy0 busy1 own0 own1 serve0 serve1 t0 t1
  busy0=$(machine_busy); own0=$(own_children); serve0=$(cpu_ticks "${all[@]}"); t0=${EPOCHREALTIME/./}
  a0=$(cpu_ticks "${a[@]}")
  [ ${#b[@]} -gt 0 ] && b0=$(cpu_ticks "${b[@]}")
  "${wrk_args[@]}" -d"${DURATION}s" > "$out" &
  client_pid=$!
  sleep "$(awk -v d="$DURATION" 'BEGIN { print d / 2 }')"
  rss_a=$(rss_kib "${a[@]}")
  [ ${#b[@]} -gt 0 ] && rss_b=$(rss_kib "${b[@]}")
  wait "$client_pid" || die "wrk failed on $target /$size: $(cat "$out")"
  a1=$(cpu_ticks "${a[@]}")
  [ ${#b[@]} -gt 0 ] && b1=$(cpu_ticks "${b[@]}") && hwm_b=$(hwm_kib "${b[@]}")
  serve1=$(cpu_ticks "${all[@]}"); own1=$(own_children); busy1=$(machine_busy); t1=${EPOCHREALTIME/./}
  last_others=$(awk -v t=$((busy1 - busy0 - (serve1 - serve0) - (own1 - own0))) -v c="$clk" -v us=$((t1 - t0)) \
    'BEGIN { v = t / c / (us / 1e6) * 100; printf "%.0f", v < 0 ? 0 : v }')
  alive "$target /$size, round $round"
  local requests rps p99 errors
  requests=$(wrk_requests "$out")
  [ "${requests:-0}" -gt 0 ] || return 1
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  errors=$(wrk_errors "$out")
  awk -v r="$round" -v t="$target" -v s="$size" -v rps="$rps" -v p99="$p99" -v n="$requests" -v e="$errors" \
    -v da=$((a1 - a0)) -v db=$((b1 - b0)) -v c="$clk" -v ra="$rss_a" -v rb="$rss_b" -v ha="$(hwm_kib "${a[@]}")" -v hb="$hwm_b" \
    -v o="$last_others" \
    'BEGIN { printf "%s %s %s %s %s %d %d %.2f %.2f %d %d %d %d %d\n", r, t, s, rps, p99, n, e,
             da / c * 1e6 / n, db / c * 1e6 / n, ra, rb, ha, hb, o }' >> "$results"
}

echo "load before: $(uptime)" >&2
for round in $(seq "$ROUNDS"); do
  for size in 1k 64k; do
    for target in origin ssh ours; do
      echo "  round $round: $size $target…" >&2
      measure "$round" "$target" "$size"
    done
  done
done

# --- streams: WebSocket echo round trips and a 1 GiB download, each path in turn ----------------
ws_port() { case $1 in direct) echo "$peers_port" ;; ssh) echo "$ws_forward_port" ;; ours) echo "$relay_port" ;; esac; }
ws_host() { case $1 in ours) echo "$host" ;; *) echo "127.0.0.1:$(ws_port "$1")" ;; esac; }
stream_results="$dir/streams"
: > "$stream_results"
for round in $(seq "$ROUNDS"); do
  for target in direct ssh ours; do
    echo "  round $round: WebSocket echo, $target…" >&2
    wait_quiet "WebSocket $target, round $round"
    line=$(taskset -c "$LOAD_CPU" "$PEERS" ws 127.0.0.1 "$(ws_port "$target")" plain "$(ws_host "$target")" \
      "$WS_COUNT" 500 "$WS_SIZE" 2>&1) || die "WebSocket echo through $target failed: $line"
    # "round_trips=N seconds=S rate=R p50_us=A p99_us=B"
    echo "ws $round $target $(echo "$line" | sed -n 's/.*rate=\([0-9.]*\) p50_us=\([0-9.]*\) p99_us=\([0-9.]*\).*/\1 \2 \3/p')" \
      >> "$stream_results"
  done
  for target in origin ssh ours; do
    echo "  round $round: 1 GiB download, $target…" >&2
    wait_quiet "download $target, round $round"
    read -ra a <<< "$(group_a "$target")"
    read -ra b <<< "$(group_b "$target")"
    reset_hwm "${a[@]}" "${b[@]}"
    got=$(taskset -c "$LOAD_CPU" curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
      -H "Host: $(target_host "$target")" "http://127.0.0.1:$(target_port "$target")/1g") || true
    read -r code size speed <<< "$got"
    [ "$code" = 200 ] && [ "$size" = 1073741824 ] || die "1 GiB through $target: status $code, $size bytes$(diagnose)"
    hwm_b=0
    [ ${#b[@]} -gt 0 ] && hwm_b=$(hwm_kib "${b[@]}")
    echo "dl $round $target $speed $(hwm_kib "${a[@]}") $hwm_b" >> "$stream_results"
    alive "download $target, round $round"
  done
done

# --- profile: where the relay and the client spend their time; system calls per request ----------
# The system calls counted one by one: what network servers make (opening every syscall tracepoint
# costs perf seconds); the rest are counted together, as "other".
syscall_names=(read write readv writev recvfrom recvmsg recvmmsg sendto sendmsg sendmmsg sendfile64 splice
  epoll_wait epoll_pwait epoll_pwait2 epoll_ctl poll ppoll select pselect6 io_uring_enter futex
  accept accept4 connect socket close shutdown setsockopt getsockopt getsockname getpeername ioctl fcntl
  openat newfstatat lseek mmap munmap mremap madvise brk mprotect getrandom getpid rt_sigprocmask
  timerfd_settime eventfd2 nanosleep clock_nanosleep sched_yield)
syscall_events=raw_syscalls:sys_enter
for name in "${syscall_names[@]}"; do
  for events in /sys/kernel/tracing/events /sys/kernel/debug/tracing/events; do
    if [ -d "$events/syscalls/sys_enter_$name" ]; then syscall_events+=",syscalls:sys_enter_$name"; break; fi
  done
done

# syscall_counts <target> -> "$dir/sys.<target>": "<group> <syscall> <count>" lines (syscall "all"
# for every system call) and "requests <n>". perf counts each thread of the serving processes while
# wrk runs (perf stat -p with a command counts for the command's run).
syscall_counts() {
  local target=$1 out=$dir/sys.$1 p t
  local -a a b procs
  read -ra a <<< "$(group_a "$target")"
  read -ra b <<< "$(group_b "$target")"
  procs=("${a[@]}" "${b[@]}")
  : > "$out.tids"
  for p in "${a[@]}"; do for t in /proc/"$p"/task/*; do echo "${t##*/} A" >> "$out.tids"; done; done
  for p in "${b[@]}"; do for t in /proc/"$p"/task/*; do echo "${t##*/} B" >> "$out.tids"; done; done
  wait_quiet "profile, $target"
  wrk_cmd "$target" "$PROFILE_SIZE"
  if [ "$WARMUP" -gt 0 ]; then "${wrk_args[@]}" -d"${WARMUP}s" > /dev/null; fi
  perf stat -x, --per-thread -e "$syscall_events" -p "$(IFS=,; echo "${procs[*]}")" -o "$out.perf" -- \
    "${wrk_args[@]}" -d"${DURATION}s" > "$out.wrk" || die "perf stat failed: $(tail -3 "$out.perf")"
  # Lines: "comm-tid,count,,syscalls:sys_enter_name,..." and "comm-tid,count,,raw_syscalls:sys_enter,..."
  awk -F, -v req="$(wrk_requests "$out.wrk")" '
    NR == FNR { split($0, f, " "); group[f[1]] = f[2]; next }
    $4 ~ /sys_enter/ && $2 ~ /^[0-9]+$/ && $2 > 0 {
      tid = $1; sub(/.*-/, "", tid)
      if (!(tid in group)) next
      name = $4; sub(/^syscalls:sys_enter_/, "", name); sub(/^raw_syscalls:sys_enter$/, "all", name)
      n[group[tid] " " name] += $2
    }
    END { print "requests " req; for (k in n) print k, n[k] }' "$out.tids" "$out.perf" | sort -k3,3nr > "$out"
  wrk_errors "$out.wrk" > "$out.errors"
}

# profile_ours: perf record -g of the relay and the client under the 1 KiB load; the top symbols of
# each by own samples, as shares of that process's samples, in "$dir/top.relay" and "$dir/top.client".
profile_ours() {
  wait_quiet "profile, perf record"
  wrk_cmd ours "$PROFILE_SIZE"
  if [ "$WARMUP" -gt 0 ]; then "${wrk_args[@]}" -d"${WARMUP}s" > /dev/null; fi
  perf record -q -F 999 -g -p "$relay_pid,$pontivex_pid" -o "$dir/ours.perf.data" -- \
    "${wrk_args[@]}" -d"${DURATION}s" > "$dir/profile.wrk" 2> "$dir/perf-record.err" ||
    die "perf record failed: $(tail -3 "$dir/perf-record.err")"
  # The process must be in the sort key: filtering a report sorted by symbol alone (--pid,
  # --comm) keeps an entry merged over both processes whenever the first sample of it was the
  # kept one, which puts the other's kernel and libc time in it.
  perf report -i "$dir/ours.perf.data" --stdio --no-children -g none --sort pid,dso,sym -F sample,pid,dso,sym \
    2> /dev/null > "$dir/report.ours" || die "perf report failed"
  local which pid
  for which in relay client; do
    pid=$([ $which = relay ] && echo "$relay_pid" || echo "$pontivex_pid")
    # Lines: "<samples> <pid>:<comm> <dso> [k]|[.] <symbol, which may hold spaces>"
    awk -v pid="$pid" '
      $1 ~ /^[0-9]+$/ && NF >= 5 && $2 ~ ("^" pid ":") {
        n++; samples[n] = $1; dso[n] = $3; by_dso[$3] += $1; total += $1
        $1 = ""; $2 = ""; $3 = ""; $4 = ""; sub(/^ +/, ""); sym[n] = $0
      }
      END {
        if (!total) { print "  (no samples)"; exit }
        line = "  by object:"
        while (1) {
          best = ""
          for (d in by_dso) if (best == "" || by_dso[d] > by_dso[best]) best = d
          if (best == "" || by_dso[best] / total < 0.01) break
          line = line sprintf(" %s %.0f%%,", best, by_dso[best] / total * 100)
          delete by_dso[best]
        }
        sub(/,$/, "", line); print line
        for (i = 1; i <= n && i <= 15; i++) printf "  %6.2f%%  %-20s %s\n", samples[i] / total * 100, dso[i], substr(sym[i], 1, 160)
        print total > "/dev/stderr"
      }' <(sort -k1,1nr "$dir/report.ours") > "$dir/top.$which" 2> "$dir/samples.$which"
  done
}

if [ "$PROFILE" = 1 ]; then
  echo "  profile: system calls (ssh, ours), perf record (ours)…" >&2
  syscall_counts ssh
  syscall_counts ours
  profile_ours
  alive "profile"
  if [ -n "$PROFILE_DIR" ]; then
    mkdir -p "$PROFILE_DIR"
    cp "$dir/ours.perf.data" "$dir/report.ours" "$dir"/sys.ssh* "$dir"/sys.ours* "$PROFILE_DIR"/
  fi
fi
echo "load after:  $(uptime)" >&2
[ "$(ssh_home_state)" = "$ssh_home_before" ] || die "$HOME/.ssh changed during the run"

# --- report --------------------------------------------------------------------------------------
echo
echo "Tunnel mode through pontivex-relay beside ssh -R, one nginx origin (static files, keep-alive)"
echo "   wrk -t1 -c$CONNECTIONS, ${DURATION} s after ${WARMUP} s of warm-up, median of $ROUNDS rounds; wrk on CPU $LOAD_CPU;"
echo "   nginx, sshd + ssh, pontivex-relay + pontivex all on CPU $SUT_CPU"
echo "   ssh: $ssh_version, ${ssh_cipher:-cipher unknown}${SSH_OPTS:+, options $SSH_OPTS}; sshd processes: ${#sshd_pids[@]} (listener + session)"
echo "   CPU µs/req: utime+stime of the path's own processes (the origin's nginx is not counted for the tunnels)"
echo "   RSS: VmRSS in the middle of the measured load (median); peak: VmHWM since the warm-up (highest)"
echo "   other CPU: the most any round saw used by other processes on the machine, in % of one CPU"
echo "   (over 10 marked: the figures are disturbed; run again on a quiet machine)   ✗: goal missed"
awk '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(k, x) { val[k] = (k in val) ? val[k] " " x : x }
  function mib(kib) { return kib / 1024 }
  function mark(miss) { return miss ? " ✗" : "" }
  {
    k = $2 SUBSEP $3
    add(k SUBSEP "rps", $4); add(k SUBSEP "p99", $5); add(k SUBSEP "err", $7)
    add(k SUBSEP "cpuA", $8); add(k SUBSEP "cpuB", $9); add(k SUBSEP "cpu", $8 + $9)
    add(k SUBSEP "rssA", $10); add(k SUBSEP "rssB", $11); add(k SUBSEP "rss", $10 + $11)
    for (f = 12; f <= 13; f++) { h = k SUBSEP (f == 12 ? "hwmA" : "hwmB"); if ($f > peak[h]) peak[h] = $f }
    if ($12 + $13 > peak[k SUBSEP "hwm"]) peak[k SUBSEP "hwm"] = $12 + $13
    errs[k] += $7
    if ($14 > others[k]) others[k] = $14
  }
  function m(t, s, f) { return median(val[t, s, f]) }
  END {
    for (si = 1; si <= 2; si++) {
      s = si == 1 ? "1k" : "64k"; goal = si == 1 ? 2.0 : 3.0
      o = m("origin", s, "rps")
      printf "\n### %s\n", s == "1k" ? "1 KiB" : "64 KiB"
      printf "| path | req/s | of origin | p99 ms | CPU µs/req | RSS MiB | peak RSS MiB | errors | other CPU %% |\n"
      printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n"
      printf "| origin (nginx, direct) | %.0f | 100%% | %.2f | %.1f | %.1f | %.1f | %d | %d%s |\n",
        o, m("origin", s, "p99"), m("origin", s, "cpuA"), mib(m("origin", s, "rssA")), mib(peak["origin", s, "hwmA"]), errs["origin", s],
        others["origin", s], mark(others["origin", s] > 10)
      printf "| ssh -R: sshd + ssh | %.0f | %.0f%% | %.2f | %.1f | %.1f | %.1f | %d | %d%s |\n",
        m("ssh", s, "rps"), m("ssh", s, "rps") / o * 100, m("ssh", s, "p99"), m("ssh", s, "cpu"),
        mib(m("ssh", s, "rss")), mib(peak["ssh", s, "hwm"]), errs["ssh", s], others["ssh", s], mark(others["ssh", s] > 10)
      printf "| &nbsp; sshd | | | | %.1f | %.1f | %.1f | | |\n", m("ssh", s, "cpuA"), mib(m("ssh", s, "rssA")), mib(peak["ssh", s, "hwmA"])
      printf "| &nbsp; ssh | | | | %.1f | %.1f | %.1f | | |\n", m("ssh", s, "cpuB"), mib(m("ssh", s, "rssB")), mib(peak["ssh", s, "hwmB"])
      printf "| relay + pontivex | %.0f | %.0f%% | %.2f | %.1f | %.1f | %.1f | %d%s | %d%s |\n",
        m("ours", s, "rps"), m("ours", s, "rps") / o * 100, m("ours", s, "p99"), m("ours", s, "cpu"),
        mib(m("ours", s, "rss")), mib(peak["ours", s, "hwm"]), errs["ours", s], mark(errs["ours", s] > 0),
        others["ours", s], mark(others["ours", s] > 10)
      r = mib(m("ours", s, "rssA")); h = mib(peak["ours", s, "hwmA"])
      printf "| &nbsp; pontivex-relay (goal: RSS <= 32 MiB) | | | | %.1f | %.1f%s | %.1f%s | | |\n", m("ours", s, "cpuA"), r, mark(r > 32), h, mark(h > 32)
      r = mib(m("ours", s, "rssB")); h = mib(peak["ours", s, "hwmB"])
      printf "| &nbsp; pontivex (goal: RSS <= 32 MiB) | | | | %.1f | %.1f%s | %.1f%s | | |\n", m("ours", s, "cpuB"), r, mark(r > 32), h, mark(h > 32)
      ratio = m("ours", s, "rps") / m("ssh", s, "rps")
      printf "| ours / ssh (goal: req/s >= %.1fx) | %.2fx%s | | %.2fx | %.2fx | %.2fx | %.2fx | | |\n", goal,
        ratio, mark(ratio < goal), m("ours", s, "p99") / m("ssh", s, "p99"), m("ours", s, "cpu") / m("ssh", s, "cpu"),
        m("ours", s, "rss") / m("ssh", s, "rss"), peak["ours", s, "hwm"] / peak["ssh", s, "hwm"]
    }
  }' "$results"
echo
echo "req/s by round:"
awk '{ r[$3 " " $2] = r[$3 " " $2] " " sprintf("%.0f", $4) } END { for (k in r) print k ":" r[k] }' "$results" |
  sort -k1,1n -k2,2 | sed 's/^/   /'
for note in "${notes[@]}"; do echo "- $note"; done


echo
echo "Streams, median of $ROUNDS rounds (the client on CPU $LOAD_CPU, every serving process on CPU $SUT_CPU):"
awk -v count="$WS_COUNT" -v size="$WS_SIZE" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(k, x) { val[k] = (k in val) ? val[k] " " x : x }
  function m(k) { return median(val[k]) }
  function mark(miss) { return miss ? " ✗" : "" }
  $1 == "ws" { add($3 SUBSEP "rate", $4); add($3 SUBSEP "p50", $5); add($3 SUBSEP "p99", $6) }
  $1 == "dl" {
    add($3 SUBSEP "speed", $4)
    if ($5 > peak[$3, "a"]) peak[$3, "a"] = $5
    if ($6 > peak[$3, "b"]) peak[$3, "b"] = $6
  }
  END {
    printf "\n### WebSocket echo: one connection, %d sequential round trips of %d bytes\n", count, size
    printf "| path | round trips/s | of direct | p50 µs | p99 µs |\n|---|---:|---:|---:|---:|\n"
    d = m("direct" SUBSEP "rate")
    printf "| direct (stream_peers) | %.0f | 100%% | %.1f | %.1f |\n", d, m("direct" SUBSEP "p50"), m("direct" SUBSEP "p99")
    printf "| ssh -R | %.0f | %.0f%% | %.1f | %.1f |\n", m("ssh" SUBSEP "rate"), m("ssh" SUBSEP "rate") / d * 100,
      m("ssh" SUBSEP "p50"), m("ssh" SUBSEP "p99")
    r = m("ours" SUBSEP "rate") / d
    printf "| relay + pontivex (goal: >= 50%% of direct) | %.0f | %.0f%%%s | %.1f | %.1f |\n", m("ours" SUBSEP "rate"),
      r * 100, mark(r < 0.5), m("ours" SUBSEP "p50"), m("ours" SUBSEP "p99")
    printf "\n### 1 GiB download (curl, one connection)\n"
    printf "| path | MB/s | peak RSS MiB |\n|---|---:|---|\n"
    printf "| origin (nginx, direct) | %.0f | nginx %.1f |\n", m("origin" SUBSEP "speed") / 1e6, peak["origin", "a"] / 1024
    printf "| ssh -R | %.0f | sshd %.1f, ssh %.1f |\n", m("ssh" SUBSEP "speed") / 1e6, peak["ssh", "a"] / 1024, peak["ssh", "b"] / 1024
    ra = peak["ours", "a"] / 1024; rb = peak["ours", "b"] / 1024
    printf "| relay + pontivex (goal: RSS <= 48 MiB each) | %.0f | relay %.1f%s, pontivex %.1f%s |\n",
      m("ours" SUBSEP "speed") / 1e6, ra, mark(ra > 48), rb, mark(rb > 48)
  }' "$stream_results"
if [ "$PROFILE" = 1 ]; then
  echo
  echo "System calls per request under the $PROFILE_SIZE load (perf stat, every thread; a separate ${DURATION} s run each;"
  echo "those at 0.005/req or more by name, other: calls not counted one by one):"
  for target in ssh ours; do
    awk -v t="$target" -v errors="$(cat "$dir/sys.$target.errors")" -v req="$(awk '$1 == "requests" { print $2 }' "$dir/sys.$target")" '
      $1 == "requests" { next }
      $2 == "all" { total[$1] = $3; next }
      $3 / req >= 0.005 { named[$1] += $3; line[$1] = line[$1] sprintf(" %s %.2f,", $2, $3 / req); next }
      { named[$1] += $3 }
      END {
        name["A"] = t == "ssh" ? "sshd" : "pontivex-relay"; name["B"] = t == "ssh" ? "ssh" : "pontivex"
        for (g = 0; g < 2; g++) {
          k = g ? "B" : "A"
          other = (total[k] - named[k]) / req
          printf "   %-15s %6.2f/req (%d requests, %d errors):%s other %.2f\n", name[k], total[k] / req, req, errors,
            line[k], other < 0 ? 0 : other
        }
      }' "$dir/sys.$target"
  done
  echo
  echo "Profile under the $PROFILE_SIZE load (perf record -F 999 -g, ${DURATION} s, $(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$dir/profile.wrk") req/s while recorded); top symbols by own samples:"
  echo "   pontivex-relay ($(cat "$dir/samples.relay") samples):"
  cat "$dir/top.relay"
  echo "   pontivex ($(cat "$dir/samples.client") samples):"
  cat "$dir/top.client"
fi
