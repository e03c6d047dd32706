#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev
  libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-tidy
  curl nghttp2-client openssl ca-certificates
  nginx-light wrk openssh-server
  python3-h2 python3-wsproto
)
# The relay's cluster mode keeps its names in Redis (hiredis); its tests start a redis-server.
packages+=(libhiredis-dev redis-server)
# The .deb packages (cpack: dpkg-shlibdeps needs dpkg-dev and file) and the man pages' checks
# (tests/packaging: python3, groff from groff-base; man-db to read them).
packages+=(dpkg-dev file python3 groff-base man-db)
# The browser test (tests/browser) drives Debian's Chromium from Node.js and npm; a Node.js
# that is already installed (which brings its own npm) is kept.
packages+=(chromium)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
  exit 1
fi

# bench/tunnel_vs_ssh only runs the sshd program, with its own config on a loopback port. A
# machine that gets openssh-server here gets no system sshd with it: Debian's switch file keeps
# the service from starting, now and at boot (delete /etc/ssh/sshd_not_to_be_run to want it).
for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ]; then
    mkdir -p /etc/ssh && touch /etc/ssh/sshd_not_to_be_run
  fi
done

export DEBIAN_FRONTEND=noninteractive
apt-get update
# The programs the tests and benchmarks run (nginx, redis-server, sshd) are started by them, on
# loopback ports of their own: installing them starts no system service (Debian's policy-rc.d
# rule, for this install only, unless the machine already has its own rule).
own_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && own_policy=1
fi
trap 'if [ -n "$own_policy" ]; then rm -f /usr/sbin/policy-rc.d; fi' EXIT
apt-get install -y --no-install-recommends "${missing[@]}"
