#!/usr/bin/env bash
# Load and soak: wrk for a while at many connections against a lumio started
# here, over a mix of requests (bench/load.lua): GET /api/v1/health, an
# authenticated 100-row query on PostgreSQL and on MariaDB, a 100-element
# LRANGE on Redis, and a static file of the web client. Prints wrk's
# requests/s, errors and latency percentiles, and lumio's resident memory,
# threads and open descriptors before, during (the highest sample) and after
# the run. Target: no errors, threads and descriptors back where they started.
#
#   bash scripts/deps.sh --bench                     # wrk
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/load.sh <path to lumio> [seconds (60)] [connections (64)]
#
# Run by hand, never by ctest. lumio logs at info level (one "http" record per
# API request) into its temporary directory, as a default installation does.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [seconds (default 60)] [connections (default 64)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
lumio=$(realpath "$1")
seconds=${2:-60}
connections=${3:-64}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ && $connections =~ ^[1-9][0-9]*$ ]] || usage
here=$(cd "$(dirname "$0")" && pwd)

need_test_servers MYSQL PG REDIS
need_tools curl jq wrk

tmp=$(mktemp -d)
sampler_pid=""
redis_id=""
redis_key="lumio_load_$(random_suffix)"

cleanup() {
  set +e
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null
  if [[ -n $redis_id && -n $token ]]; then
    curl -sS -o /dev/null -X POST "$base/connections/$redis_id/redis/command" -H 'Content-Type: application/json' \
      -H "Authorization: Bearer $token" --data-binary "{\"args\":[\"DEL\",\"$redis_key\"]}"
  fi
  stop_lumio
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_lumio "$lumio" "$tmp" info
pg_id=$(connection postgres LUMIO_TEST_PG_)
my_id=$(connection mysql LUMIO_TEST_MYSQL_ mysql)
redis_id=$(connection redis LUMIO_TEST_REDIS_)
api POST "/connections/$redis_id/redis/command" \
  "$(jq -nc --arg k "$redis_key" '{args: (["RPUSH", $k] + [range(100) | "item \(.)"])}')" >/dev/null

# The first file the web client's index page loads.
asset=$(curl -sS "http://127.0.0.1:$port/" | grep -o '/assets/[^"]*\.js' | head -n 1)
[[ -n $asset ]] || asset=/favicon.svg

export LOAD_TOKEN=$token LOAD_PG=$pg_id LOAD_MY=$my_id LOAD_REDIS=$redis_id LOAD_REDIS_KEY=$redis_key LOAD_ASSET=$asset

# resources: "<rss MB> <threads> <fds>" of lumio now.
resources() {
  local rss threads fds
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$lumio_pid/status")
  threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$lumio_pid/status")
  fds=$(ls "/proc/$lumio_pid/fd" | wc -l)
  awk -v r="$rss" -v t="$threads" -v f="$fds" 'BEGIN { printf "%.1f %d %d\n", r / 1024, t, f }'
}
show() { read -r rss threads fds <<<"$2"; printf '%-8s RSS %7.1f MB  threads %4d  fds %4d\n' "$1" "$rss" "$threads" "$fds"; }

# Warm-up: every kind of request once, a few seconds of load, then quiet,
# so that pools and caches exist before the starting figures are taken.
wrk -t 2 -c 8 -d 3s -s "$here/load.lua" "http://127.0.0.1:$port" >/dev/null
sleep 2
before=$(resources)

# During: sampled every second, the highest of each kept.
(
  peak="0 0 0"
  while sleep 1; do
    now=$(resources 2>/dev/null) || break
    peak=$(awk -v a="$peak" -v b="$now" 'BEGIN { split(a, x, " "); split(b, y, " ");
      printf "%.1f %d %d\n", (y[1] > x[1] ? y[1] : x[1]), (y[2] > x[2] ? y[2] : x[2]), (y[3] > x[3] ? y[3] : x[3]) }')
    echo "$peak" >"$tmp/peak"
  done
) &
sampler_pid=$!

echo "wrk: ${seconds}s, $connections connections, 2 threads; mix: health, PostgreSQL and MariaDB 100-row queries, Redis LRANGE 100, $asset" >&2
wrk -t 2 -c "$connections" -d "${seconds}s" --timeout 10s --latency -s "$here/load.lua" \
  "http://127.0.0.1:$port" >"$tmp/wrk.txt"
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
during=$(cat "$tmp/peak" 2>/dev/null || echo "0 0 0")

# After: wait (up to 30 s) for threads and descriptors to come back.
start_threads=$(cut -d' ' -f2 <<<"$before")
start_fds=$(cut -d' ' -f3 <<<"$before")
for _ in $(seq 60); do
  after=$(resources)
  read -r _ t f <<<"$after"
  ((t <= start_threads && f <= start_fds)) && break
  sleep 0.5
done

cat "$tmp/wrk.txt"
requests=$(awk '/requests in/ { print $1 }' "$tmp/wrk.txt")
non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$tmp/wrk.txt")
socket=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$tmp/wrk.txt")
errors=$(( ${non2xx:-0} + ${socket:-0} ))
panics=$(grep -c -e 'panic' -e 'level=ERROR' "$tmp/lumio.log" || true)
echo
echo "requests: $requests, errors: $errors (non-2xx/3xx: ${non2xx:-0}, socket: ${socket:-0}), error records in lumio's log: $panics"
show before "$before"
show during "$during"
show after "$after"
