#!/usr/bin/env bash
# Installs every Debian package that building, running and testing lumio needs.
# Idempotent: apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-stacktrace-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libexpected-dev
  libsqlite3-dev libmariadb-dev libpq-dev libcrypt-dev libssl-dev libzip-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(mariadb-server mariadb-client postgresql postgresql-contrib redis-server redis-tools openssl clang libclang-rt-14-dev chromium fonts-wqy-microhei procps iproute2 curl jq)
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
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "deps: node and npm (Node.js 20 or newer) are needed to build the web client" >&2
  exit 1
fi
