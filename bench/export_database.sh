#!/usr/bin/env bash
# A whole database (MariaDB) and a whole schema (PostgreSQL) exported as SQL by
# lumio beside the servers' dump tools in the same run, with the ratios and
# lumio's peak memory printed:
#   - the restores of tests/fixtures/scripts/pg_dump.sql and mysqldump.sql
#     (tables, views, routines, triggers) plus a table "copy_t" of ROWS rows
#     (default 2,000,000);
#   - lumio's objects export (structure and data) vs
#     pg_dump --inserts --no-owner --no-acl -n <schema> and
#     mysqldump --skip-extended-insert --routines --triggers --events;
#   - each lumio file is replayed once into an empty database with psql /
#     mariadb and its row count checked, so the figures are of files that
#     restore (above REPLAY_MAX_ROWS rows, default 300,000, its INSERT lines
#     of copy_t are counted instead: see below).
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/export_database.sh <path to lumio> [ROWS]
#
# Each side of a pair runs RUNS times (environment, default 3), in turn; the
# fastest run counts. Temporary databases are dropped at the end. Run by hand,
# never by ctest; no target is asserted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [rows (default 2000000)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
lumio=$(realpath "$1")
rows=${2:-2000000}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
runs=${RUNS:-3}
[[ $rows =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ ]] || usage
fixtures="$(dirname "$0")/../tests/fixtures/scripts"
schema=lumio_h7_fixture  # the schema of pg_dump.sql

need_test_servers MYSQL PG
need_tools curl jq psql mariadb pg_dump mysqldump
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 2; }

db="lumio_bench_dbexport_$(random_suffix)"
copy="${db}_copy"
tmp=$(mktemp -d)

cleanup() {
  set +e
  stop_lumio
  pg -d postgres -c "DROP DATABASE IF EXISTS $copy WITH (FORCE)" >/dev/null 2>&1
  my -e "DROP DATABASE IF EXISTS \`$copy\`" >/dev/null 2>&1
  drop_scratch_databases
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "restoring the dump fixtures into $db with copy_t ($rows rows) on both servers" >&2
create_pg_database "$db"
pg -d "$db" -f "$fixtures/pg_dump.sql" >/dev/null
pg -d "$db" >/dev/null <<SQL
CREATE TABLE $schema.copy_t (id integer PRIMARY KEY, qty integer, amount numeric(12,2), ratio double precision,
  name varchar(64), note text, active boolean, stamp timestamp);
INSERT INTO $schema.copy_t SELECT n, n % 997, n * 1.25, n / 7.0, 'name ' || n, 'note, "quoted" ' || n, n % 2 = 0,
  timestamp '2024-01-01 00:00:00' + n * interval '1 minute' FROM generate_series(1, $rows) AS n;
ANALYZE $schema.copy_t;
SQL
create_my_database "$db"
my "$db" <"$fixtures/mysqldump.sql"
my "$db" >/dev/null <<SQL
CREATE TABLE copy_t (id int PRIMARY KEY, qty int, amount decimal(12,2), ratio double,
  name varchar(64), note text, active boolean, stamp datetime);
SET SESSION max_recursive_iterations = $rows + 1;
INSERT INTO copy_t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
SELECT n, n % 997, n * 1.25, n / 7.0, CONCAT('name ', n), CONCAT('note, "quoted" ', n), n % 2 = 0,
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL n MINUTE FROM s;
SQL

echo "setup done in ${SECONDS} s" >&2

start_lumio "$lumio" "$tmp" warn
pg_id=$(connection postgres LUMIO_TEST_PG_ "$db")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$db")

download() { # <id> <json request>: the file through a fresh ticket, into $tmp/out
  # The timed path is what a browser does: the ticket's POST and the
  # download. The ticket is read with bash alone: a jq (and the api
  # function's own jq) started on a loaded machine took 0.4-1 s each, time
  # that is no part of the export and that mysqldump's run does not pay.
  local answer url
  answer=$(curl -sS -X POST "$base/connections/$1/export" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" --data-binary "$2")
  [[ $answer =~ \"url\":\"([^\"]+)\" ]] || { echo "no ticket: ${answer:0:500}" >&2; exit 1; }
  url=${BASH_REMATCH[1]}
  curl -sS -f -o "$tmp/out" "http://127.0.0.1:$port$url"
  if grep -q -- '-- 导出中断: ' <(tail -c 4096 "$tmp/out"); then echo "export interrupted: $(tail -n 1 "$tmp/out")" >&2; exit 1; fi
}
lumio_pg() { download "$pg_id" "{\"scope\":\"objects\",\"schema\":\"$schema\"}"; }
lumio_my() { download "$my_id" '{"scope":"objects"}'; }
pg_dump_run() {
  PGPASSWORD=$LUMIO_TEST_PG_PASSWORD pg_dump --inserts --no-owner --no-acl -n "$schema" -h "$LUMIO_TEST_PG_HOST" \
    -p "$LUMIO_TEST_PG_PORT" -U "$LUMIO_TEST_PG_USER" "$db" >"$tmp/dump"
}
mysqldump_run() { # [command prefix, e.g. /usr/bin/time …]
  MYSQL_PWD=$LUMIO_TEST_MYSQL_PASSWORD "$@" mysqldump --no-defaults --protocol=tcp --skip-extended-insert --routines \
    --triggers --events -h "$LUMIO_TEST_MYSQL_HOST" -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" "$db" \
    >"$tmp/dump"
}

# The files restore: each replayed once into an empty database. The official
# clients send one statement per round trip; on a loaded machine 2,000,000
# INSERT lines took about half an hour per engine (psql about 1,200 a
# second), far more than the benchmark. Above REPLAY_MAX_ROWS rows (default
# 300,000) the files are not replayed: their INSERT lines of copy_t are
# counted instead (the same writer wrote every line; the smaller runs and the
# integration suites replay them).
replay_max=${REPLAY_MAX_ROWS:-300000}
[[ $replay_max =~ ^[0-9]+$ ]] || usage
count_lines() { # <engine> <fixed line start>: the INSERT lines of copy_t in $tmp/out
  local n
  n=$(grep -c -F -- "$2" "$tmp/out" || true)
  [[ $n == "$rows" ]] || { echo "$1 file holds $n INSERT lines of copy_t, expected $rows" >&2; exit 1; }
}
lumio_pg
if ((rows <= replay_max)); then
  pg -d postgres -c "CREATE DATABASE $copy" >/dev/null
  pg -d "$copy" -f "$tmp/out" >/dev/null
  n=$(pg -d "$copy" -Atc "SELECT count(*) FROM $schema.copy_t")
  [[ $n == "$rows" ]] || { echo "PostgreSQL replay holds $n rows, expected $rows" >&2; exit 1; }
  pg -d postgres -c "DROP DATABASE $copy" >/dev/null
else
  count_lines PostgreSQL "INSERT INTO \"$schema\".\"copy_t\" ("
fi
lumio_my
if ((rows <= replay_max)); then
  my -e "CREATE DATABASE \`$copy\`"
  my "$copy" <"$tmp/out"
  n=$(my -N "$copy" -e "SELECT count(*) FROM copy_t")
  [[ $n == "$rows" ]] || { echo "MariaDB replay holds $n rows, expected $rows" >&2; exit 1; }
  my -e "DROP DATABASE \`$copy\`"
else
  count_lines MariaDB "INSERT INTO \`copy_t\` ("
fi
echo "both files checked, ${SECONDS} s since the start" >&2

pair lumio_pg pg_dump_run
echo "schema $schema with $rows-row copy_t (PostgreSQL): lumio ${t_lumio} ms, pg_dump --inserts --no-owner --no-acl ${t_peer} ms, speed ratio = $(ratio "$t_peer" "$t_lumio") (target >= 1.2)"
pair lumio_my mysqldump_run
echo "database with $rows-row copy_t (MariaDB): lumio ${t_lumio} ms, mysqldump --skip-extended-insert --routines --triggers --events ${t_peer} ms, speed ratio = $(ratio "$t_peer" "$t_lumio") (target >= 1.2)"
# Wall times move with the machine's other load; CPU time much less so. One
# more run of each: the CPU lumio's process spent on the export (the
# download's curl, which only writes the file, not counted) beside
# mysqldump's own user + system time. The server's share is not in either.
ticks() { awk '{ print $14 + $15 }' "/proc/$lumio_pid/stat"; }
before=$(ticks)
lumio_my
after=$(ticks)
hz=$(getconf CLK_TCK)
mysqldump_run /usr/bin/time -f '%U %S' -o "$tmp/time"
echo "MariaDB CPU time: lumio $(((after - before) * 1000 / hz)) ms, mysqldump $(awk '{ printf "%d", ($1 + $2) * 1000 }' "$tmp/time") ms"
echo "lumio peak RSS after these exports: $(hwm) KiB"
