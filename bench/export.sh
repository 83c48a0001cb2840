#!/usr/bin/env bash
# Export speed and memory: lumio's download URL beside the servers' own dump
# tools on the same tables in the same run, with the ratios printed.
#   - CSV of a PostgreSQL table of ROWS rows (default 1,000,000) vs
#     psql "\copy (SELECT * FROM t) TO STDOUT WITH CSV HEADER";
#   - SQL INSERT lines of that table vs pg_dump --data-only --inserts -t t, and
#     of a MariaDB table of the same rows vs mysqldump --skip-extended-insert;
#   - peak resident memory of lumio (VmHWM) around a CSV export of a table of
#     BIG rows (default 10,000,000; 0 skips it).
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/export.sh <path to lumio> [ROWS] [BIG]
#
# Each side of a pair is timed RUNS times (environment, default 3), the two
# sides in turn, and its fastest run counts, so that a burst of other load on
# the machine does not decide a ratio.
#
# Temporary databases on both servers and the executable are removed at the
# end (also on failure or Ctrl-C). Run by hand, never by ctest; no target is
# asserted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [rows (default 1000000)] [big rows (default 10000000, 0 skips)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
lumio=$(realpath "$1")
rows=${2:-1000000}
big=${3:-10000000}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
runs=${RUNS:-3}
[[ $rows =~ ^[1-9][0-9]*$ && $big =~ ^[0-9]+$ && $runs =~ ^[1-9][0-9]*$ ]] || usage


need_test_servers MYSQL PG
need_tools curl jq psql mariadb pg_dump mysqldump


db="lumio_bench_export_$(random_suffix)"
tmp=$(mktemp -d)

cleanup() {
  set +e
  stop_lumio
  drop_scratch_databases
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------ test tables
echo "creating $db with table t ($rows rows) on both servers" >&2
create_pg_database "$db"
pg -d "$db" >/dev/null <<SQL
CREATE TABLE t (id integer PRIMARY KEY, qty integer, amount numeric(12,2), ratio double precision,
  name varchar(64), note text, active boolean, stamp timestamp);
INSERT INTO t SELECT n, n % 997, n * 1.25, n / 7.0, 'name ' || n, 'note, "quoted" ' || n, n % 2 = 0,
  timestamp '2024-01-01 00:00:00' + n * interval '1 minute' FROM generate_series(1, $rows) AS n;
ANALYZE t;
SQL
if ((big > 0)); then
  echo "creating table big ($big rows)" >&2
  pg -d "$db" -c "CREATE TABLE big AS SELECT n AS id, 'row ' || n AS label, n * 0.5 AS half FROM generate_series(1, $big) AS n" >/dev/null
fi
create_my_database "$db"
my "$db" >/dev/null <<SQL
CREATE TABLE t (id int PRIMARY KEY, qty int, amount decimal(12,2), ratio double,
  name varchar(64), note text, active boolean, stamp datetime);
SET SESSION max_recursive_iterations = $rows + 1;
INSERT INTO t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
SELECT n, n % 997, n * 1.25, n / 7.0, CONCAT('name ', n), CONCAT('note, "quoted" ', n), n % 2 = 0,
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL n MINUTE FROM s;
SQL

# ------------------------------------------------------------------ lumio
start_lumio "$lumio" "$tmp" warn "max_rows = 10000"
pg_id=$(connection postgres LUMIO_TEST_PG_ "$db")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$db")


# download <id> <json request>: the file through a fresh ticket, into $tmp/out.
download() {
  local url
  url=$(api POST "/connections/$1/export" "$2" | jq -r '.data.url')
  curl -sS -f -o "$tmp/out" "http://127.0.0.1:$port$url"
  if grep -q -- '-- 导出中断: ' <(tail -c 4096 "$tmp/out"); then echo "export interrupted: $(tail -n 1 "$tmp/out")" >&2; exit 1; fi
}

csv_req='{"scope":"table","format":"csv","table":"t"}'
sql_req='{"scope":"table","format":"sql","table":"t","include_data":true}'

download "$pg_id" "$csv_req"  # warms the pool, checks the shape
lines=$(wc -l <"$tmp/out")
[[ $lines == $((rows + 1)) ]] || { echo "CSV has $lines lines, expected $((rows + 1))" >&2; exit 1; }

copy_run() { pg -d "$db" -c '\copy (SELECT * FROM t) TO STDOUT WITH CSV HEADER' >"$tmp/copy"; }
pg_dump_run() {
  PGPASSWORD=$LUMIO_TEST_PG_PASSWORD pg_dump --data-only --inserts -t t -h "$LUMIO_TEST_PG_HOST" \
    -p "$LUMIO_TEST_PG_PORT" -U "$LUMIO_TEST_PG_USER" "$db" >"$tmp/dump"
}
mysqldump_run() {
  MYSQL_PWD=$LUMIO_TEST_MYSQL_PASSWORD mysqldump --no-defaults --protocol=tcp --skip-extended-insert --no-create-info \
    -h "$LUMIO_TEST_MYSQL_HOST" -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" "$db" t >"$tmp/dump"
}
lumio_pg_csv() { download "$pg_id" "$csv_req"; }
lumio_pg_sql() { download "$pg_id" "$sql_req"; }
lumio_my_sql() { download "$my_id" "$sql_req"; }

pair lumio_pg_csv copy_run
echo "CSV, $rows rows (PostgreSQL): lumio ${t_lumio} ms, psql \\copy ${t_peer} ms, lumio speed / COPY speed = $(ratio "$t_peer" "$t_lumio") (target >= 0.8)"

pair lumio_pg_sql pg_dump_run
echo "INSERT lines, $rows rows (PostgreSQL): lumio ${t_lumio} ms, pg_dump --inserts ${t_peer} ms, speed ratio = $(ratio "$t_peer" "$t_lumio") (target >= 1.2)"

lumio_my_sql
pair lumio_my_sql mysqldump_run
echo "INSERT lines, $rows rows (MariaDB): lumio ${t_lumio} ms, mysqldump --skip-extended-insert ${t_peer} ms, speed ratio = $(ratio "$t_peer" "$t_lumio") (target >= 1.2)"
echo "lumio peak RSS after these exports: $(hwm) KiB"

if ((big > 0)); then
  before=$(hwm)
  t_big=$(ms download "$pg_id" '{"scope":"table","format":"csv","table":"big"}')
  after=$(hwm)
  echo "CSV, $big rows (PostgreSQL): ${t_big} ms, $(stat -c %s "$tmp/out") bytes; lumio peak RSS ${before} KiB before, ${after} KiB after (target < 51200 KiB)"
fi
