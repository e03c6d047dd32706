# Shell pieces shared by the benchmarks that run pontivex's local HTTPS mode beside nginx
# (bench/local_https/run.sh, bench/local_streams/run.sh). Sourced, never run.
#
# The sourcing script sets, before calling what is here:
#   bin      the pontivex program
#   DOMAIN   the name pontivex serves and the certificate is made for
#   here     the script's folder, which holds upstream.conf.template and proxy.conf.template
# and may set nice_cmd (a command prefix such as `nice -n -10`) for every process started here.
#
# What is here sets: dir (the temporary folder, removed on exit), pids (children stopped on
# exit), nginx_master and nginx_worker (the proxy), pontivex_pid, and last_pid.

nice_cmd=()
pids=()

die() { echo "run.sh: $*" >&2; exit 1; }

# bench_require <tool...>: root, the program, and the tools the script needs.
bench_require() {
  local tool
  [ "$(id -u)" -eq 0 ] || die "run as root (the program is run in a private mount namespace)"
  [ -x "$bin" ] || die "no program at $bin (build it first, see the top of this script)"
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
  done
}

# Stops every child. pontivex first, with the interrupt a user sends, so it removes its hosts
# line itself before anything else gets a signal; then the servers and any client still running.
cleanup() {
  set +e
  local pid
  if [ -n "${pontivex_pid:-}" ]; then kill -INT "$pontivex_pid" 2>/dev/null; fi
  for pid in "${pids[@]}" $(jobs -p); do
    [ "$pid" = "${pontivex_pid:-}" ] || kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}" ${pontivex_pid:-}; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  if [ -n "${dir:-}" ]; then rm -rf "$dir"; fi
}

# bench_init <tag>: the temporary folder /tmp/pontivex-<tag>-XXXXXX with the folders both nginx
# instances and the /etc overlay need, and the exit trap that stops the children and removes it.
bench_init() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  dir=$(mktemp -d "/tmp/pontivex-$1-XXXXXX")
  chmod 755 "$dir"   # nginx workers run as nobody and must read the files and the config
  mkdir -p "$dir/www" "$dir/upstream/tmp" "$dir/proxy/tmp" "$dir/etc-upper" "$dir/etc-work"
}

# make_cert: a self-signed certificate for $DOMAIN in $dir/cert.pem and $dir/key.pem. Same key
# type as pontivex's own certificate (ECDSA P-256), so handshakes cost the same.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=$DOMAIN" -addext "subjectAltName=DNS:$DOMAIN" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  chmod 644 "$dir/key.pem"
}

# free_port [taken...]: a TCP port nothing listens on, other than the ones given.
# Below the kernel's ephemeral range (32768 and up by default), so that no client socket of a
# busy machine holds the port as its local end.
free_port() {
  local p t
  while :; do
    p=$((20000 + RANDOM % 12000))
    for t in "$@"; do [ "$p" = "$t" ] && continue 2; done
    [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return; }
  done
}

# wait_port <port>: until something accepts on 127.0.0.1:<port>, for up to 10 s.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

cpu_ticks() {  # utime+stime of the given processes, in clock ticks
  local total=0 pid fields
  for pid in "$@"; do
    # The command name, between parentheses, may hold spaces: count fields after it.
    fields=$(sed 's/.*) //' "/proc/$pid/stat") || die "cpu_ticks: no process $pid"
    total=$((total + $(echo "$fields" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

thread_ticks() {  # thread_ticks <pid>: "<tid> <utime+stime ticks>", one line per thread of the process
  local t fields
  for t in "/proc/$1/task/"*; do
    fields=$(sed 's/.*) //' "$t/stat" 2>/dev/null) || continue   # a thread that just ended
    echo "${t##*/} $(echo "$fields" | awk '{print $12 + $13}')"
  done
}

# stop_pids <pid...>: TERM, up to 5 s for each to end, then KILL; reaps them and drops them from
# pids, for a script that stops some of its children before the end.
stop_pids() {
  local pid kept=() p
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    [[ " $* " == *" $p "* ]] || kept+=("$p")
  done
  pids=("${kept[@]}")
}

status_kib() {  # status_kib <field> <pid...>: a /proc/<pid>/status field summed over processes
  local field=$1 total=0 pid kib
  shift
  for pid in "$@"; do
    kib=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status") && [ -n "$kib" ] ||
      die "no $field for process $pid"
    total=$((total + kib))
  done
  echo "$total"
}
rss_kib() { status_kib VmRSS "$@"; }   # summed resident memory now
hwm_kib() { status_kib VmHWM "$@"; }   # summed peak resident memory

reset_hwm() {  # VmHWM starts again from the current RSS
  local pid
  for pid in "$@"; do echo 5 > "/proc/$pid/clear_refs"; done
}

# render <template> <config> [sed options...]: fills @DIR@, @UPSTREAM_PORT@ and @PROXY_PORT@,
# and whatever the extra options replace; a placeholder left unfilled is an error.
render() {
  local template=$1 config=$2
  shift 2
  sed -e "s|@DIR@|$dir|g" -e "s|@UPSTREAM_PORT@|$upstream_port|g" -e "s|@PROXY_PORT@|$proxy_port|g" "$@" \
    "$template" > "$config"
  if grep -n '@[A-Z_]*@' "$config" >&2; then die "$config: placeholder left unfilled"; fi
}

# start_nginx <upstream|proxy> <cpu>: nginx in the foreground as a job, on $dir/<name>/nginx.conf.
start_nginx() {
  "${nice_cmd[@]}" taskset -c "$2" nginx -e "$dir/$1/error.log" -p "$dir/$1" -c "$dir/$1/nginx.conf" -g 'daemon off;' &
  last_pid=$!
  pids+=("$last_pid")
}

# start_nginx_pair <upstream cpu> <proxy cpu>: renders both templates (extra sed options are passed
# on to render), starts the plain upstream and the TLS proxy, and waits for both and for the
# proxy's worker.
start_nginx_pair() {
  local upstream_cpu=$1 proxy_cpu=$2 t
  shift 2
  for t in upstream proxy; do render "$here/$t.conf.template" "$dir/$t/nginx.conf" "$@"; done
  start_nginx upstream "$upstream_cpu"
  start_nginx proxy "$proxy_cpu"
  nginx_master=$last_pid
  wait_port "$upstream_port" || die "upstream did not start: $(cat "$dir/upstream/error.log")"
  wait_port "$proxy_port" || die "nginx did not start: $(cat "$dir/proxy/error.log")"
  nginx_worker=
  for _ in $(seq 50); do nginx_worker=$(pgrep -P "$nginx_master" | head -1) && break; sleep 0.1; done
  [ -n "$nginx_worker" ] || die "no nginx worker"
}

# start_pontivex <cpu> <port> <option...>: pontivex in local mode for $DOMAIN on <port>, in a private
# mount namespace whose /etc is an overlay on $dir/etc-upper, so the real /etc is never written.
# Its request log goes to /dev/null: one write per request, as on a terminal, without filling a
# disk. Returns once it listens and its hosts line is in the overlay (and only there).
start_pontivex() {
  local cpu=$1 port=$2
  shift 2
  "${nice_cmd[@]}" taskset -c "$cpu" unshare -m sh -c 'mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc &&
    shift && exec "$@"' sh "$dir" "$bin" -local "$DOMAIN" -local-port "$port" "$@" >/dev/null 2>"$dir/pontivex.err" &
  pontivex_pid=$!
  wait_port "$port" || die "pontivex did not start: $(cat "$dir/pontivex.err")"
  [ "$(cat "/proc/$pontivex_pid/comm")" = pontivex ] || die "unexpected process $pontivex_pid"
  grep -q "$DOMAIN # pontivex-local" "$dir/etc-upper/hosts" || die "hosts line not in the overlay"
  if grep -q "pontivex-local" /etc/hosts; then die "the real /etc/hosts was touched"; fi
}

# --- wrk's figures, and waiting for a quiet machine (the relay benchmarks) ------------------------

to_ms() {  # wrk's "12.34ms" / "850.00us" / "1.02s" -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}
wrk_requests() { awk '/requests in/ { print $1 }' "$1"; }
wrk_errors() {
  awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' "$1"
}

# wait_quiet <what>: with QUIET_PCT set, until the other processes on the machine used less than
# that (in % of one CPU) over one second, for up to QUIET_WAIT_S; then on anyway, with a note in
# `notes`. The calling script defines machine_busy, own_children and all_serving, and sets clk.
wait_quiet() {
  [ -n "$QUIET_PCT" ] || return 0
  local since=$SECONDS b0 s0 o0 used
  local -a all
  read -ra all <<< "$(all_serving)"
  while :; do
    b0=$(machine_busy); s0=$(cpu_ticks "${all[@]}"); o0=$(own_children)
    sleep 1
    used=$((($(machine_busy) - b0 - ($(cpu_ticks "${all[@]}") - s0) - ($(own_children) - o0)) * 100 / clk))
    [ "$used" -lt "$QUIET_PCT" ] && return 0
    if [ $((SECONDS - since)) -ge "$QUIET_WAIT_S" ]; then
      notes+=("$1: other processes still used $used% of a CPU after waiting $QUIET_WAIT_S s for less than $QUIET_PCT%")
      return 0
    fi
  done
}
