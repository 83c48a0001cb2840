#!/usr/bin/env bash
# Browser tests against a real lumio: tests/e2e/run.sh <path-to-lumio>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:?usage: tests/e2e/run.sh <path-to-lumio>}
[[ "$exe" = /* ]] || exe="$PWD/$exe"
if [[ ! -x "$exe" ]]; then
  echo "e2e: $exe is not an executable"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
if [[ ! -x "${CHROMIUM_PATH:-/usr/bin/chromium}" ]]; then
  echo "e2e: Chromium not found at ${CHROMIUM_PATH:-/usr/bin/chromium} (scripts/deps.sh --test installs it)"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
cd "$here"
# Reinstall only when the lock changed, like the web build.
if [[ ! -f node_modules/.package-lock.json ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --silent
fi
exec node run.mjs "$exe"
