#!/usr/bin/env bash
# Restores of real dumps: a table of 2,000,000 rows (about 150 MB as COPY text)
# dumped with `pg_dump` and with `mysqldump` (default options, files used as
# the tools wrote them), each restored into a fresh database by the official
# client (`psql -f`, `mariadb < file`) and through lumio's execute endpoint
# (POST /api/v1/connections/:id/sql-file/execute, one curl upload reading the
# whole event stream) with and without a transaction, in the same run on the
# same file; prints the wall times, the ratios lumio / official client, and
# lumio's peak growth of anonymous memory (RssAnon sampled every 50 ms during
# each upload and run, against its value before).
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/script_restore.sh <path to lumio> [rows]
#
# Starts the executable in a temporary directory on a free loopback port with
# max_upload_mb = 4096, makes a scratch source database and a restore target
# on each server and drops them at the end (also on failure or Ctrl-C). Prints
# figures only; it checks that every restore holds every row, nothing else.
# Run by hand, never by ctest.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [rows (default 2000000)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
lumio=$(realpath "$1")
rows=${2:-2000000}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
if ! [[ $rows =~ ^[1-9][0-9]{0,8}$ ]]; then usage; fi

need_test_servers MYSQL PG
need_tools curl jq psql pg_dump mariadb mysqldump

db="lumio_bench_$(random_suffix)"
target="${db}_r"
tmp=$(mktemp -d)
sampler=""
targets_made=0

cleanup() {
  set +e
  if [[ -n $sampler ]]; then kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null; fi
  stop_lumio
  if ((targets_made)); then
    pg -d postgres -c "DROP DATABASE IF EXISTS $target WITH (FORCE)" >/dev/null
    my -e "DROP DATABASE IF EXISTS \`$target\`"
  fi
  drop_scratch_databases
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The same rows on both servers: id, a number, 32 hex digits, a time.
echo "creating $db with $rows rows in table big on both servers" >&2
create_pg_database "$db"
pg -d "$db" >/dev/null <<SQL
CREATE TABLE big (id bigint PRIMARY KEY, k integer NOT NULL, v text NOT NULL, at timestamp NOT NULL);
INSERT INTO big SELECT g, (g::bigint * 7919) % 1000003, md5(g::text), timestamp '2024-01-01' + g * interval '1 second'
  FROM generate_series(1, $rows) g;
SQL
create_my_database "$db"
my "$db" <<SQL
CREATE TABLE big (id bigint PRIMARY KEY, k int NOT NULL, v varchar(32) NOT NULL, at datetime NOT NULL) ENGINE=InnoDB;
CREATE TABLE digits (d int PRIMARY KEY);
INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
SQL
# A million rows per statement, from six tables of digits.
for ((from = 0; from < rows; from += 1000000)); do
  my "$db" -e "INSERT INTO big
    SELECT n, (n * 7919) % 1000003, md5(n), '2024-01-01' + INTERVAL n SECOND
    FROM (SELECT $from + 1 + a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d + 100000 * g.d AS n
          FROM digits a, digits b, digits c, digits e, digits f, digits g) s
    WHERE n <= $rows"
done
my "$db" -e "DROP TABLE digits"

# The dumps, with the tools' default options.
pg_file=$tmp/pg_dump.sql
my_file=$tmp/mysqldump.sql
PGPASSWORD=$LUMIO_TEST_PG_PASSWORD pg_dump -h "$LUMIO_TEST_PG_HOST" -p "$LUMIO_TEST_PG_PORT" -U "$LUMIO_TEST_PG_USER" \
  -d "$db" -f "$pg_file"
MYSQL_PWD=$LUMIO_TEST_MYSQL_PASSWORD mysqldump --no-defaults --protocol=tcp -h "$LUMIO_TEST_MYSQL_HOST" \
  -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" "$db" >"$my_file"
copy_mb=$(pg -d "$db" -c "COPY big TO STDOUT" | wc -c | awk '{ printf "%.1f", $1 / 1048576 }')

# ------------------------------------------------------------------ lumio
start_lumio "$lumio" "$tmp" warn "max_upload_mb = 4096"
targets_made=1
pg -d postgres -c "CREATE DATABASE $target" >/dev/null
my -e "CREATE DATABASE \`$target\` CHARACTER SET utf8mb4"
pg_id=$(connection postgres LUMIO_TEST_PG_ "$target")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$target")

# A fresh target before each restore: the dumps create their table.
fresh_target() { # <postgres|mysql>
  if [[ $1 == postgres ]]; then
    pg -d "$target" -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS big" >/dev/null
  else
    my "$target" -e "DROP TABLE IF EXISTS big"
  fi
}
restored_rows() { # <postgres|mysql>
  if [[ $1 == postgres ]]; then pg -d "$target" -At -c "SELECT count(*) FROM big"; else my "$target" -N -e "SELECT count(*) FROM big"; fi
}
expect_rows() { # <postgres|mysql> <what>
  local n
  n=$(restored_rows "$1")
  [[ $n == "$rows" ]] || { echo "$2: $n rows restored, expected $rows" >&2; exit 1; }
}

anon() { awk '/^RssAnon:/ { print $2 }' "/proc/$lumio_pid/status"; } # lumio's anonymous memory now, KiB

# lumio_run <id> <transaction true|false> <file>: uploads and reads the whole
# stream while a sampler notes lumio's anonymous memory; fails unless its
# "done" event says every statement succeeded. Sets peak_growth (KiB).
peak_growth=0
lumio_run() {
  local done_line base_anon
  base_anon=$(anon)
  (
    max=0
    while kill -0 "$lumio_pid" 2>/dev/null; do
      a=$(anon) || break
      if ((a > max)); then max=$a; echo "$max" >"$tmp/anon.max"; fi
      sleep 0.05
    done
  ) &
  sampler=$!
  echo "$base_anon" >"$tmp/anon.max"
  curl -sS -N -f -X POST "$base/connections/$1/sql-file/execute" -H "Authorization: Bearer $token" \
    -F "database=$target" -F "transaction=$2" -F "file=@$3;filename=$(basename "$3")" >"$tmp/stream"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  sampler=""
  peak_growth=$(($(cat "$tmp/anon.max") - base_anon))
  done_line=$(grep -A1 '^event: done$' "$tmp/stream" | sed -n 's/^data: //p')
  if [[ $(jq -r '.failed == 0 and .succeeded == .total' <<<"$done_line" 2>/dev/null) != true ]]; then
    echo "lumio run on connection $1 did not succeed: ${done_line:-no done event}" >&2
    grep -m1 '"error"' "$tmp/stream" >&2 || true
    exit 1
  fi
}

psql_file() { pg -d "$target" -f "$pg_file" >/dev/null; }
mariadb_file() { my "$target" <"$my_file"; }

echo "$rows rows, about $copy_mb MiB as COPY text; pg_dump $(du -h "$pg_file" | cut -f1), mysqldump $(du -h "$my_file" | cut -f1); one restore each into a fresh table:"
for engine in postgres mysql; do
  if [[ $engine == postgres ]]; then
    id=$pg_id; file=$pg_file; peer=psql_file; peer_name="psql -f"
  else
    id=$my_id; file=$my_file; peer=mariadb_file; peer_name="mariadb < file"
  fi
  fresh_target $engine; peer_ms=$(ms $peer); expect_rows $engine "$peer_name"
  fresh_target $engine; start=$(date +%s%N); lumio_run "$id" false "$file"; plain_ms=$((($(date +%s%N) - start) / 1000000))
  plain_mem=$peak_growth; expect_rows $engine "lumio $engine, no transaction"
  fresh_target $engine; start=$(date +%s%N); lumio_run "$id" true "$file"; tx_ms=$((($(date +%s%N) - start) / 1000000))
  tx_mem=$peak_growth; expect_rows $engine "lumio $engine, transaction"
  printf '  %-8s %-22s %8d ms\n' "$engine" "$peer_name" "$peer_ms"
  printf '  %-8s %-22s %8d ms   ratio %s   anon peak growth %d KiB\n' "$engine" "lumio, no transaction" "$plain_ms" \
    "$(ratio "$plain_ms" "$peer_ms")" "$plain_mem"
  printf '  %-8s %-22s %8d ms   ratio %s   anon peak growth %d KiB\n' "$engine" "lumio, transaction" "$tx_ms" \
    "$(ratio "$tx_ms" "$peer_ms")" "$tx_mem"
done
echo "lumio peak RSS (VmHWM) over the whole run: $(hwm) KiB"
