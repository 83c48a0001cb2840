#!/usr/bin/env bash
# Runs every test suite: the C++ unit and integration suites (ctest) against
# test servers started on loopback, the web client's unit tests and the
# browser tests; then the same C++ suites again built with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan), and each fuzz target for 30 s
# as a regression check. The servers are stopped on every way out.
#
# Last, the release archive (make dist) is built and checked as an operator
# meets it (scripts/dist-check.sh: a root with nothing but glibc).
#
# The sanitized, fuzz and release trees compile in the background, at the lowest CPU
# priority, while the normal suites run: those spend most of their time
# waiting on the servers and the browser, so the two builds fill the idle
# cores instead of adding their minutes to the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"

sanitizers=${LUMIO_SANITIZERS:-1}
asan_build=${ASAN_BUILD:-$root/build-asan}
background=""
background_log="$root/.background-build.log"
if [[ "$sanitizers" == 1 ]]; then
  # A process group of its own, so that an early way out ends every compiler.
  setsid nice -n 19 bash -c '
    set -euo pipefail
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIO_SANITIZE=ON >/dev/null
    cmake --build "$2" -j "$(nproc)"
    FUZZ_BUILD_ONLY=1 bash "$1/scripts/fuzz.sh"
    DIST_REUSE_WEB=1 bash "$1/scripts/dist.sh"' background-build "$root" "$asan_build" >"$background_log" 2>&1 &
  background=$!
fi
# stop_background: ends the background builds on an early way out.
stop_background() {
  if [[ -n "$background" ]] && kill -0 "$background" 2>/dev/null; then
    kill -- "-$background" 2>/dev/null || true
  fi
}

bash "$root/scripts/testdb.sh" start
trap 'stop_background; bash "$root/scripts/testdb.sh" stop' EXIT
# shellcheck disable=SC1091
source "$root/.test-servers/env"

status=0
failed=()
# suite <name> <command...>: runs one suite; a failure is remembered for the
# summary at the end, since a long run's log is often read from its tail only.
suite() {
  local name=$1; shift
  if ! "$@"; then
    status=1
    failed+=("$name")
  fi
}
# ctest_suite <name> <build-dir> <label> <ctest options...>: one ctest run as
# a suite; when it fails, the tests it listed as failed are kept in
# ctest_summary for the end. ctest leaves an old list in place after a run
# without failures, so the list is read only for a failed run, and removed
# before each.
ctest_summary=""
ctest_suite() {
  local name=$1 dir=$2 label=$3; shift 3
  local f="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$f"
  if ! (cd "$dir" && ctest --output-on-failure -L "$label" "$@"); then
    status=1
    failed+=("$name")
    [[ -s "$f" ]] && ctest_summary+="$(sed "s/^/  $name: /" "$f")"$'\n'
  fi
  return 0
}
# Unit suites run in parallel; the integration suites share the servers (and
# some look at their process lists), so they run one at a time.
ctest_suite unit "$build" unit -j 2 --timeout 300
ctest_suite integration "$build" integration --timeout 600

if [[ -f "$root/website/package.json" ]]; then
  suite web bash -c "cd '$root/website' && npm run --silent test"
fi
if [[ -f "$root/tests/e2e/package.json" ]]; then
  suite e2e bash "$root/tests/e2e/run.sh" "$build/lumio"
fi

# LUMIO_SANITIZERS=0 leaves out the sanitizer suites and the fuzz regressions
# (a quicker run by hand; CI always runs them).
if [[ "$sanitizers" == 1 ]]; then
  if ! wait "$background"; then
    echo "the sanitized, fuzz or release build failed; its output:" >&2
    tail -n 80 "$background_log" >&2
    echo "tests: FAILED suites: ${failed[*]} background-build" >&2
    exit 1
  fi
  # The sanitizer suites. Every report ends the process that made it with a
  # failure. ASan and LSan reports are also written to files under $reports, so
  # that one from a child (the real executable that some suites start) fails
  # the run as well; UBSan prints to the process's standard error.
  reports="$asan_build/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  ctest_suite asan-unit "$asan_build" unit -j 2 --timeout 600
  ctest_suite asan-integration "$asan_build" integration --timeout 1200
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
    status=1
    failed+=("sanitizer-reports")
  fi

  suite fuzz env FUZZ_SECONDS=30 FUZZ_JOBS="$(nproc)" bash "$root/scripts/fuzz.sh"
  suite dist bash "$root/scripts/dist-check.sh"
fi

if ((status)); then
  echo "tests: FAILED suites: ${failed[*]}" >&2
  if [[ -n "$ctest_summary" ]]; then printf '%s' "$ctest_summary" >&2; fi
  if [[ -n "${reports:-}" ]] && compgen -G "$reports/*" >/dev/null 2>&1; then
    echo "tests: sanitizer reports in: $(ls "$reports" | tr '\n' ' ')" >&2
  fi
else
  echo "tests: every suite passed"
fi
exit $status
