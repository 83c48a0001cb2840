#!/usr/bin/env bash
# Builds the web client into website/dist, which the server build compiles in.
set -euo pipefail
cd "$(dirname "$0")/../website"
if [[ ! -f package.json ]]; then
  echo "build-web: no website/package.json; the executable will serve the API only" >&2
  exit 0
fi
# npm ci only when the lock file changed since the last install.
if [[ ! -f node_modules/.package-lock.json ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
npm run build
