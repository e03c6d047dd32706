#!/usr/bin/env bash
# Uploads the origin refuses at once: wrk posts 1 MiB bodies over CONNECTIONS connections to an
# origin that answers 413 without waiting for the body, through nginx (a TLS proxy streaming
# request bodies), through pontivex's local mode (HTTPS, HTTP/1.1) and through the tunnel
# (pontivex-relay and pontivex). Reported for each: requests answered and wrk's socket errors
# (connect, read, write, timeout); an early answer must cost neither an error nor, when the
# body can be drained, the connection.
#
#   Run by hand, as root (local mode edits /etc/hosts, so it runs in a private mount namespace
#   whose /etc is an overlay on a temporary folder; the real /etc is never written):
#
#     cmake --preset default && cmake --build build/default -j2 --target pontivex pontivex-relay
#     bench/early_answer/run.sh [path/to/pontivex [path/to/pontivex-relay]]
#
#   Knobs (environment): DURATION (s, 5), CONNECTIONS (16), BODY_BYTES (1048576), SUT_CPU (0),
#   LOAD_CPU (1: wrk and the origin).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/bench/lib.sh"
bin=${1:-$root/build/default/client/pontivex}
relay_bin=${2:-$root/build/default/relay/pontivex-relay}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-16}
export BODY_BYTES=${BODY_BYTES:-1048576}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
DOMAIN=app.test

bench_require nginx wrk curl openssl taskset unshare ss
[ -x "$relay_bin" ] || die "no relay at $relay_bin (build it first, see the top of this script)"
bench_init early

make_cert
upstream_port=$(free_port)
proxy_port=$(free_port "$upstream_port")
pontivex_port=$(free_port "$upstream_port" "$proxy_port")
relay_port=$(free_port "$upstream_port" "$proxy_port" "$pontivex_port")

start_nginx_pair "$LOAD_CPU" "$SUT_CPU"
start_pontivex "$SUT_CPU" "$pontivex_port" -route "/:$upstream_port"

taskset -c "$SUT_CPU" "$relay_bin" -dev -listen "127.0.0.1:$relay_port" -domain localhost > "$dir/relay.log" 2>&1 &
pids+=("$!")
wait_port "$relay_port" || die "the relay did not start: $(cat "$dir/relay.log")"
taskset -c "$SUT_CPU" "$bin" -server "ws://127.0.0.1:$relay_port" -token t -subdomain early \
  -route "/:$upstream_port" > /dev/null 2> "$dir/client.err" &
pids+=("$!")
tunnel_host="early.localhost:$relay_port"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $tunnel_host" -d x "http://127.0.0.1:$relay_port/")" = 413 ] && break
  sleep 0.1
done

url_of() {
  case $1 in
    nginx) echo "https://127.0.0.1:$proxy_port/" ;;
    local) echo "https://127.0.0.1:$pontivex_port/" ;;
    tunnel) echo "http://127.0.0.1:$relay_port/" ;;
  esac
}

printf '%-8s %10s %10s %8s %8s %8s %8s\n' path requests non-413 connect read write timeout
for path in nginx local tunnel; do
  host=
  [ "$path" = tunnel ] && host=$tunnel_host
  [ "$path" = local ] && host=$DOMAIN
  got=$(curl -sk -o /dev/null -w '%{http_code}' ${host:+-H "Host: $host"} --data-binary x "$(url_of "$path")")
  [ "$got" = 413 ] || die "$path answered '$got' to one POST, expected 413"
  HOST=$host taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 5s \
    -s "$here/post.lua" "$(url_of "$path")" > "$dir/wrk-$path.txt" 2>&1 || true
  requests=$(wrk_requests "$dir/wrk-$path.txt")
  non413=$(awk '/Non-2xx/ { n = $NF } END { print n + 0 }' "$dir/wrk-$path.txt")
  read -r connect read_errors write timeout < <(awk '/Socket errors/ { gsub(",", ""); print $4, $6, $8, $10; found = 1 }
    END { if (!found) print 0, 0, 0, 0 }' "$dir/wrk-$path.txt")
  printf '%-8s %10s %10s %8s %8s %8s %8s\n' "$path" "$requests" "$((requests - non413))" \
    "${connect:-0}" "${read_errors:-0}" "${write:-0}" "${timeout:-0}"
done
