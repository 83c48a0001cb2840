#!/usr/bin/env bash
# Key-list export speed and memory: the CSV of KEYS keys (default 1,000,000)
# through lumio's download URL beside `redis-cli --scan` over the same keys,
# in the same run, with the speed ratio and lumio's peak resident memory.
# lumio reads each key's TYPE and TTL as well, so it has more to do than the
# plain scan.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/redis_export.sh <path to lumio> [KEYS] [DB]
#
# The keys go into logical database DB (default 9), which must be empty; it is
# flushed at the end (also on failure or Ctrl-C). Run by hand, never by ctest;
# no target is asserted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [keys (default 1000000)] [db (default 9)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
lumio=$(realpath "$1")
keys=${2:-1000000}
db=${3:-9}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $keys =~ ^[1-9][0-9]*$ && $db =~ ^[0-9]+$ ]] || usage

need_test_servers REDIS
need_tools curl jq redis-cli

[[ $(rcli DBSIZE) == 0 ]] || { echo "logical database $db is not empty; name an empty one" >&2; exit 2; }
tmp=$(mktemp -d)
filled=0
cleanup() {
  set +e
  stop_lumio
  ((filled)) && rcli FLUSHDB >/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------------ keys
# A fifth each of strings, hashes, lists, sets and sorted sets; every tenth
# key expires in a day, so TTL answers both ways.
echo "writing $keys keys into database $db" >&2
filled=1
awk -v n="$keys" "$awk_resp"'
BEGIN {
  for (i = 1; i <= n; i++) {
    k = "bench:" (i % 5) ":" i
    split("", a)
    if (i % 5 == 0) { a[1] = "SET"; a[2] = k; a[3] = "value " i }
    else if (i % 5 == 1) { a[1] = "HSET"; a[2] = k; a[3] = "f"; a[4] = i }
    else if (i % 5 == 2) { a[1] = "RPUSH"; a[2] = k; a[3] = i }
    else if (i % 5 == 3) { a[1] = "SADD"; a[2] = k; a[3] = i }
    else { a[1] = "ZADD"; a[2] = k; a[3] = i; a[4] = "m" }
    cmd(a)
    if (i % 10 == 0) { split("", a); a[1] = "EXPIRE"; a[2] = k; a[3] = 86400; cmd(a) }
  }
}' | rcli --pipe >/dev/null
[[ $(rcli DBSIZE) == "$keys" ]] || { echo "expected $keys keys, found $(rcli DBSIZE)" >&2; exit 1; }

# ------------------------------------------------------------------ lumio
start_lumio "$lumio" "$tmp" warn
id=$(connection redis LUMIO_TEST_REDIS_)
req=$(jq -nc --argjson db "$db" '{scope: "redis-keys", format: "csv", pattern: "*", db: $db}')

download() {
  local url
  url=$(api POST "/connections/$id/export" "$req" | jq -r '.data.url')
  curl -sS -f -o "$tmp/out" "http://127.0.0.1:$port$url"
}
scan_run() { rcli --scan >"$tmp/scan"; }

rss_before=$(hwm)
t_lumio=$(ms download)
rss_after=$(hwm)
lines=$(($(wc -l <"$tmp/out") - 1))
[[ $lines == "$keys" ]] || { echo "the CSV lists $lines keys, expected $keys" >&2; exit 1; }
t_scan=$(ms scan_run)
echo "key list, $keys keys (CSV with type and TTL): lumio ${t_lumio} ms, redis-cli --scan ${t_scan} ms," \
  "lumio speed / scan speed = $(ratio "$t_scan" "$t_lumio") (target >= 0.5)"
echo "lumio peak RSS ${rss_before} KiB before, ${rss_after} KiB after the export"
