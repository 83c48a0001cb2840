#!/usr/bin/env bash
# Key detail of oversized values: a string of STRING_MB MiB (default 100) and
# a hash of FIELDS fields (default 1,000,000), each read once through lumio's
# key detail; prints the time of each answer, its size, and lumio's peak
# resident memory before and after. The answers are capped (1 MiB of a
# string, 1000 fields of a hash), so the peak should barely move.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/redis_detail.sh <path to lumio> [STRING_MB] [FIELDS] [DB]
#
# The keys go into logical database DB (default 9), which must be empty; it is
# flushed at the end (also on failure or Ctrl-C). Run by hand, never by ctest;
# no target is asserted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [string MiB (default 100)] [fields (default 1000000)] [db (default 9)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 4 ]] || usage
lumio=$(realpath "$1")
string_mb=${2:-100}
fields=${3:-1000000}
db=${4:-9}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $string_mb =~ ^[1-9][0-9]*$ && $fields =~ ^[1-9][0-9]*$ && $db =~ ^[0-9]+$ ]] || usage

need_test_servers REDIS
need_tools curl jq redis-cli head

rcli() { REDISCLI_AUTH=$LUMIO_TEST_REDIS_PASSWORD redis-cli --no-auth-warning -h "$LUMIO_TEST_REDIS_HOST" \
  -p "$LUMIO_TEST_REDIS_PORT" --user "$LUMIO_TEST_REDIS_USER" -n "$db" "$@"; }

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

echo "writing a $string_mb MiB string and a hash of $fields fields into database $db" >&2
filled=1
head -c $((string_mb << 20)) /dev/zero | tr '\0' 's' | rcli -x SET bench:big >/dev/null
awk -v n="$fields" 'BEGIN {
  for (i = 0; i < n; i += 10000) {
    m = (n - i < 10000) ? n - i : 10000
    printf "*%d\r\n$4\r\nHSET\r\n$10\r\nbench:hash\r\n", 2 + 2 * m
    for (j = i; j < i + m; j++) { f = "f" j; printf "$%d\r\n%s\r\n$1\r\nv\r\n", length(f), f }
  }
}' | rcli --pipe >/dev/null

start_lumio "$lumio" "$tmp" warn
id=$(connection redis LUMIO_TEST_REDIS_)

detail() { # <key>: the answer into $tmp/out
  curl -sS -f -o "$tmp/out" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "$(jq -nc --arg k "$1" --argjson db "$db" '{db: $db, key: $k}')" \
    "http://127.0.0.1:$port/api/v1/connections/$id/redis/key/detail"
}

printf '%-28s %10s %12s %12s %12s %10s\n' key ms answer_B length peak_KiB_0 peak_KiB_1
for key in bench:big bench:hash; do
  before=$(hwm)
  t=$(ms detail "$key")
  after=$(hwm)
  printf '%-28s %10s %12s %12s %12s %10s\n' "$key" "$t" "$(stat -c %s "$tmp/out")" \
    "$(jq -r '.data.length' "$tmp/out")" "$before" "$after"
done
