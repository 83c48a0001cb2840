#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs
# each for FUZZ_SECONDS (default 600), FUZZ_JOBS of them at a time (default 1),
# niced.
#   scripts/fuzz.sh                  every target
#   scripts/fuzz.sh resp_reader ...  only these
# FUZZ_BUILD_ONLY=1 builds the targets and runs none.
# Seeds come from fuzz/corpus/<target> (read only); what a run learns goes to
# build-fuzz/corpus/<target>, so a later run goes on from there. A crash,
# leak, report or timeout leaves its input in build-fuzz/artifacts/ and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-1}
all=(resp_reader json_request config_loader static_path bearer_token multipart_reader script_splitter)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIO_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers
[[ "${FUZZ_BUILD_ONLY:-0}" == 1 ]] && exit 0

mkdir -p "$build/artifacts"
# run_one <target>: one target's run; its summary or its failure's output.
run_one() {
  local t=$1 exe="$build/fuzz/fuzz_$1" log="$build/artifacts/$1.log" runs cov
  [[ -x "$exe" ]] || { echo "fuzz: no target $t" >&2; return 1; }
  mkdir -p "$build/corpus/$t"
  echo "fuzz: $t for ${seconds}s"
  if nice "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz: $t ok, ${runs:-?} runs, $cov"
  else
    echo "fuzz: $t FAILED; its output:" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    ((running--))
  fi
  run_one "$t" &
  ((++running))
done
while ((running > 0)); do
  wait -n || status=1
  ((running--))
done
exit $status
