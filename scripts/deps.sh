#!/usr/bin/env bash
# Installs every Debian package that building, running and testing lumio needs.
# Idempotent: apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost-dev libboost-stacktrace-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libexpected-dev
  libsqlite3-dev libmariadb-dev libpq-dev libcrypt-dev libssl-dev libzip-dev zlib1g-dev libssh-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(mariadb-server mariadb-client postgresql postgresql-contrib redis-server redis-tools openssl openssh-server openssh-client clang libclang-rt-14-dev chromium fonts-wqy-microhei procps iproute2 curl jq)
fi
# The load and HTTP benchmarks (bench/load.sh, bench/health_vs_nginx.sh) and the CPU times of
# bench/export_database.sh (time): never needed by the build or CI.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light curl jq procps time)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=()
  [[ $(id -u) -eq 0 ]] || SUDO=(sudo -E)
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  # openssh-server is only there for the tunnel tests, which run their own
  # sshd on a loopback port: no system sshd may start listening on port 22
  # because of this install. A policy-rc.d that forbids starting services
  # covers the install itself when the machine has none.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
    "${SUDO[@]}" chmod 0755 "$policy"
    own_policy=1
  fi
  status=0
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  ((own_policy)) && "${SUDO[@]}" rm -f "$policy"
  ((status == 0)) || exit "$status"
  # A later boot must not start it either.
  if [[ " ${missing[*]} " == *" openssh-server "* ]] && command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    "${SUDO[@]}" systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "deps: node and npm (Node.js 20 or newer) are needed to build the web client" >&2
  exit 1
fi
