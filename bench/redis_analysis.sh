#!/usr/bin/env bash
# Keyspace analysis speed and memory: lumio's full analysis (SCAN, TYPE,
# PTTL, MEMORY USAGE and the element count of every key) of KEYS keys
# (default 1,000,000) of mixed types beside `redis-cli --memkeys` (SCAN, TYPE
# and MEMORY USAGE, one line per type) over the same database, in the same
# run; with the speed ratio, lumio's peak resident memory (target < 64 MiB)
# and the server's latency as a concurrent `redis-cli --latency` saw it
# during each run.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/redis_analysis.sh <path to lumio> [KEYS] [DB]
#
# The keys go into logical database DB (default 8), which must be empty; it is
# flushed at the end (also on failure or Ctrl-C). Run by hand, never by ctest;
# no target is asserted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [keys (default 1000000)] [db (default 8)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
lumio=$(realpath "$1")
keys=${2:-1000000}
db=${3:-8}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $keys =~ ^[1-9][0-9]*$ && $db =~ ^[0-9]+$ ]] || usage

need_test_servers REDIS
need_tools curl jq redis-cli

[[ $(rcli DBSIZE) == 0 ]] || { echo "logical database $db is not empty; name an empty one" >&2; exit 2; }
tmp=$(mktemp -d)
filled=0
latency_pid=
cleanup() {
  set +e
  [[ -n $latency_pid ]] && kill -INT "$latency_pid" 2>/dev/null
  stop_lumio
  ((filled)) && rcli FLUSHDB >/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------------ keys
# Strings, hashes, lists, sets and sorted sets under ten prefixes of two
# levels; every tenth key expires in a day.
echo "writing $keys keys into database $db" >&2
filled=1
awk -v n="$keys" "$awk_resp"'
BEGIN {
  for (i = 1; i <= n; i++) {
    k = "app" (i % 10) ":" (i % 5) ":" i
    split("", a)
    if (i % 5 == 0) { a[1] = "SET"; a[2] = k; a[3] = "value " i }
    else if (i % 5 == 1) { a[1] = "HSET"; a[2] = k; a[3] = "f"; a[4] = i; a[5] = "g"; a[6] = "x" }
    else if (i % 5 == 2) { a[1] = "RPUSH"; a[2] = k; a[3] = i; a[4] = "y" }
    else if (i % 5 == 3) { a[1] = "SADD"; a[2] = k; a[3] = i }
    else { a[1] = "ZADD"; a[2] = k; a[3] = i; a[4] = "m" }
    cmd(a)
    if (i % 10 == 0) { split("", a); a[1] = "EXPIRE"; a[2] = k; a[3] = 86400; cmd(a) }
  }
}' | rcli --pipe >/dev/null
[[ $(rcli DBSIZE) == "$keys" ]] || { echo "expected $keys keys, found $(rcli DBSIZE)" >&2; exit 1; }

# ------------------------------------------------------------------ runs
start_lumio "$lumio" "$tmp" warn
id=$(connection redis LUMIO_TEST_REDIS_)
req=$(jq -nc --argjson db "$db" '{db: $db, count: 1000}')

# The latency a client sees while a run goes on: redis-cli --latency --raw
# prints "min max avg samples" (ms) once, when interrupted.
with_latency() { # <name> <command...>: runs the command, then prints the latency line
  local name=$1
  shift
  rcli --latency --raw >"$tmp/latency-$name" 2>/dev/null &
  latency_pid=$!
  "$@"
  kill -INT "$latency_pid" 2>/dev/null
  wait "$latency_pid" 2>/dev/null || true
  latency_pid=
}

analyse() {
  curl -sS -f -N -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$req" \
    "http://127.0.0.1:$port/api/v1/connections/$id/redis/analysis" >"$tmp/events"
}
memkeys() { rcli --memkeys >"$tmp/memkeys"; }

rss_before=$(hwm)
t_lumio=$(with_latency lumio ms analyse)
rss_after=$(hwm)
report=$(grep -A1 '^event: report' "$tmp/events" | sed -n 's/^data: //p')
[[ -n $report ]] || { echo "no report: $(tail -c 500 "$tmp/events")" >&2; exit 1; }
analysed=$(jq -r '.keys_analysed' <<<"$report")
[[ $analysed == "$keys" ]] || { echo "the report analysed $analysed keys, expected $keys" >&2; exit 1; }
t_cli=$(with_latency cli ms memkeys)

echo "keyspace analysis, $keys keys: lumio ${t_lumio} ms (with element counts, prefixes, TTLs, top 100 lists)," \
  "redis-cli --memkeys ${t_cli} ms, lumio speed / cli speed = $(ratio "$t_cli" "$t_lumio") (target >= 1)"
echo "lumio peak RSS ${rss_before} KiB before, ${rss_after} KiB after the analysis (target < 65536 KiB)"
echo "total memory: lumio $(jq -r '.totals.memory' <<<"$report") bytes;" \
  "redis-cli: $(awk '/^[0-9]+ [a-z]+ with [0-9]+ bytes/ {s += $4} END {print s+0}' "$tmp/memkeys") bytes (its summary lines)"
echo "latency during lumio's run (min max avg samples, ms): $(tail -n1 "$tmp/latency-lumio" 2>/dev/null || echo '-')"
echo "latency during redis-cli's run (min max avg samples, ms): $(tail -n1 "$tmp/latency-cli" 2>/dev/null || echo '-')"
