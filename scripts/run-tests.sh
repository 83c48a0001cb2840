#!/usr/bin/env bash
# Runs every test suite: the C++ unit and integration suites (ctest) against
# test servers started on loopback, the web client's unit tests and the
# browser tests. The servers are stopped on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"

bash "$root/scripts/testdb.sh" start
trap 'bash "$root/scripts/testdb.sh" stop' EXIT
# shellcheck disable=SC1091
source "$root/.test-servers/env"

status=0
# Unit suites run in parallel; the integration suites share the servers (and
# some look at their process lists), so they run one at a time.
(cd "$build" && ctest --output-on-failure -L unit -j 2 --timeout 300) || status=1
(cd "$build" && ctest --output-on-failure -L integration --timeout 600) || status=1

if [[ -f "$root/website/package.json" ]]; then
  (cd "$root/website" && npm run --silent test) || status=1
fi
if [[ -f "$root/tests/e2e/package.json" ]]; then
  bash "$root/tests/e2e/run.sh" "$build/lumio" || status=1
fi
exit $status
