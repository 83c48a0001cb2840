#!/usr/bin/env bash
# Wall time of a script of 100,000 single-row INSERTs run through lumio's
# execute endpoint (POST /api/v1/connections/:id/sql-file/execute, one curl
# upload reading the whole event stream), with and without a transaction,
# beside the official clients on the same file in the same run (`psql -1 -f`
# and `mariadb < file`), and the ratios; then lumio's peak resident memory
# (VmHWM) around a 32 MiB script.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/script_execute.sh <path to lumio> [statements]
#
# Starts the executable in a temporary directory on a free loopback port,
# creates a scratch database on each server and drops both at the end (also
# on failure or Ctrl-C). Run by hand, never by ctest.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [statements (default 100000)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
lumio=$(realpath "$1")
statements=${2:-100000}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $statements =~ ^[1-9][0-9]*$ ]] || usage

need_test_servers MYSQL PG
need_tools curl jq psql mariadb


db="lumio_bench_$(random_suffix)"
tmp=$(mktemp -d)

cleanup() {
  set +e
  stop_lumio
  drop_scratch_databases
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "creating $db with table t on both servers" >&2
create_pg_database "$db"
pg -d "$db" -c "CREATE TABLE t (id integer PRIMARY KEY, v varchar(64) NOT NULL, note text)" >/dev/null
create_my_database "$db"
my "$db" -e "CREATE TABLE t (id int PRIMARY KEY, v varchar(64) NOT NULL, note text) ENGINE=InnoDB"

# The same file for every client: one single-row INSERT per line.
script=$tmp/inserts.sql
awk -v n="$statements" 'BEGIN { for (i = 1; i <= n; i++) printf "INSERT INTO t (id, v) VALUES (%d, '"'"'value %d'"'"');\n", i, i }' >"$script"
# About 32 MiB in rows of 1 KiB notes, for the memory measurement.
big=$tmp/big.sql
awk 'BEGIN { pad = sprintf("%1000s", ""); gsub(/ /, "x", pad); for (i = 1; i <= 32 * 1024; i++) printf "INSERT INTO t (id, v, note) VALUES (%d, '"'"'big'"'"', '"'"'%s'"'"');\n", i, pad }' >"$big"

# ------------------------------------------------------------------ lumio
start_lumio "$lumio" "$tmp" warn "max_upload_mb = 64"
pg_id=$(connection postgres LUMIO_TEST_PG_ "$db")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$db")

# lumio_run <id> <transaction true|false> <file>: uploads and reads the whole
# stream; fails unless its "done" event says every statement succeeded.
lumio_run() {
  local done_line
  curl -sS -N -f -X POST "$base/connections/$1/sql-file/execute" -H "Authorization: Bearer $token" \
    -F "database=$db" -F "transaction=$2" -F "file=@$3;filename=$(basename "$3")" >"$tmp/stream"
  done_line=$(grep -A1 '^event: done$' "$tmp/stream" | sed -n 's/^data: //p')
  if [[ $(jq -r '.failed == 0 and .succeeded == .total' <<<"$done_line" 2>/dev/null) != true ]]; then
    echo "lumio run on connection $1 did not succeed: ${done_line:-no done event}" >&2
    grep -m1 '"error"' "$tmp/stream" >&2 || true
    exit 1
  fi
}

ms_of() { # <command...>: runs it once, prints wall milliseconds
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

pg_count() { pg -d "$db" -At -c "SELECT count(*) FROM t"; }
my_count() { my "$db" -N -e "SELECT count(*) FROM t"; }
pg_clear() { pg -d "$db" -c "TRUNCATE t" >/dev/null; }
my_clear() { my "$db" -e "TRUNCATE t"; }
expect_rows() { # <count> <what>
  [[ $1 == "$statements" ]] || { echo "$2: $1 rows, expected $statements" >&2; exit 1; }
}

psql_file() { pg -d "$db" -1 -f "$script" >/dev/null; }
mariadb_file() { my "$db" <"$script"; }

echo "$statements single-row INSERTs ($(du -h "$script" | cut -f1)), one run each, same file:"
for engine in postgres mysql; do
  if [[ $engine == postgres ]]; then
    id=$pg_id; clear=pg_clear; count=pg_count; peer=psql_file; peer_name="psql -1 -f"
  else
    id=$my_id; clear=my_clear; count=my_count; peer=mariadb_file; peer_name="mariadb < file"
  fi
  $clear; peer_ms=$(ms_of $peer); expect_rows "$($count)" "$peer_name"
  $clear; tx_ms=$(ms_of lumio_run "$id" true "$script"); expect_rows "$($count)" "lumio $engine transaction"
  $clear; plain_ms=$(ms_of lumio_run "$id" false "$script"); expect_rows "$($count)" "lumio $engine no transaction"
  printf '  %-8s %-16s %7d ms\n' "$engine" "$peer_name" "$peer_ms"
  printf '  %-8s %-16s %7d ms   ratio %s\n' "$engine" "lumio, transaction" "$tx_ms" "$(ratio "$tx_ms" "$peer_ms")"
  printf '  %-8s %-16s %7d ms   ratio %s\n' "$engine" "lumio, none" "$plain_ms" "$(ratio "$plain_ms" "$peer_ms")"
done

# Peak resident memory: the high-water mark before and after a 32 MiB script.
pg_clear
before=$(hwm)
big_ms=$(ms_of lumio_run "$pg_id" true "$big")
after=$(hwm)
echo "32 MiB script ($(du -h "$big" | cut -f1), postgres, transaction, $big_ms ms): lumio peak RSS ${before} KiB before, ${after} KiB after"
