#!/usr/bin/env bash
# Milliseconds per run of `SELECT * FROM t` (5000 rows × 10 columns) through
# lumio's query endpoint (POST /api/v1/connections/:id/query, one curl per
# run), beside the servers' own command-line clients on the same query in the
# same run (`psql -c`, `mariadb -e`, one process per run as well), and the
# ratio, for PostgreSQL and MariaDB.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/query_endpoint.sh <path to lumio> [runs]
#
# The script starts the executable in a temporary directory on a free loopback
# port, logs in, saves one connection per engine, creates a scratch database
# holding the table on each server, and at the end drops both databases and
# stops the executable (also on failure or Ctrl-C). Run by hand, never by ctest.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [runs (default 20)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
lumio=$(realpath "$1")
runs=${2:-20}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage

rows=5000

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

# ------------------------------------------------------------ test tables
# Ten columns of the usual kinds: integers, decimals, floats, short and longer
# texts, a boolean, a date and a timestamp.
echo "creating $db with table t ($rows rows × 10 columns) on both servers" >&2
create_pg_database "$db"
pg -d "$db" >/dev/null <<SQL
CREATE TABLE t (
  id integer PRIMARY KEY, qty integer, amount numeric(12,2), ratio double precision,
  code varchar(16), name varchar(64), note text, active boolean, day date, stamp timestamp);
INSERT INTO t
SELECT n, n % 997, n * 1.25, n / 7.0, 'C' || lpad(n::text, 6, '0'), 'name ' || n,
       repeat('note ' || n || ' ', 4), n % 2 = 0, date '2024-01-01' + n % 365,
       timestamp '2024-01-01 00:00:00' + n * interval '1 minute'
  FROM generate_series(1, $rows) AS n;
ANALYZE t;
SQL

create_my_database "$db"
my "$db" >/dev/null <<SQL
CREATE TABLE t (
  id int PRIMARY KEY, qty int, amount decimal(12,2), ratio double,
  code varchar(16), name varchar(64), note text, active boolean, day date, stamp datetime);
SET SESSION max_recursive_iterations = $rows + 1;
INSERT INTO t
WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
SELECT n, n % 997, n * 1.25, n / 7.0, CONCAT('C', LPAD(n, 6, '0')), CONCAT('name ', n),
       REPEAT(CONCAT('note ', n, ' '), 4), n % 2 = 0, DATE '2024-01-01' + INTERVAL (n % 365) DAY,
       TIMESTAMP '2024-01-01 00:00:00' + INTERVAL n MINUTE
  FROM s;
ANALYZE TABLE t;
SQL

# ------------------------------------------------------------------ lumio
start_lumio "$lumio" "$tmp" warn "max_rows = 10000"
pg_id=$(connection postgres LUMIO_TEST_PG_ "$db")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$db")

query_body=$(jq -nc --argjson m "$rows" '{sql: "SELECT * FROM t", max_rows: $m}')

# One request through the endpoint; the body is read in full and thrown away.
endpoint() {
  curl -sS -f -o /dev/null -X POST "$base/connections/$1/query" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" --data-binary "$query_body"
}

# Checks the shape once (and warms the saved connection's pool) before timing.
check() { # <id> <engine>
  local out n c
  out=$(api POST "/connections/$1/query" "$query_body")
  n=$(jq '.data.rows | length' <<<"$out")
  c=$(jq '.data.columns | length' <<<"$out")
  if [[ $n != "$rows" || $c != 10 ]]; then
    echo "$2: the endpoint returned $n rows × $c columns, expected $rows × 10" >&2
    exit 1
  fi
  printf '%s' "$out" | wc -c
}
pg_bytes=$(check "$pg_id" postgres)
my_bytes=$(check "$my_id" mysql)

psql_run() { pg -d "$db" -c "SELECT * FROM t" >/dev/null; }
mariadb_run() { my "$db" -e "SELECT * FROM t" >/dev/null; }
[[ $(pg -d "$db" -At -c "SELECT count(*) FROM t") == "$rows" ]]
[[ $(my "$db" -N -e "SELECT count(*) FROM t") == "$rows" ]]

# time_runs <command...>: prints the mean milliseconds per run over $runs runs.
time_runs() {
  local start end
  start=$(date +%s%N)
  for ((r = 0; r < runs; r++)); do "$@"; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

report() { # <engine> <client name> <lumio ms> <client ms> <bytes>
  awk -v e="$1" -v c="$2" -v l="$3" -v k="$4" -v r="$rows" -v b="$5" 'BEGIN {
    printf "%-10s lumio endpoint %8.2f ms/run %9.0f rows/s  (%d bytes of JSON)\n", e, l, r / (l / 1000), b
    printf "%-10s %-14s %8.2f ms/run %9.0f rows/s\n", e, c, k, r / (k / 1000)
    printf "%-10s ratio lumio/%s = %.2f\n", e, c, l / k
  }'
}

echo "timing $runs runs each of SELECT * FROM t ($rows rows × 10 columns)" >&2
# Interleaved by engine, so a slow patch on the machine hits both sides alike.
pg_lumio=$(time_runs endpoint "$pg_id")
pg_cli=$(time_runs psql_run)
my_lumio=$(time_runs endpoint "$my_id")
my_cli=$(time_runs mariadb_run)

echo "runs: $runs, rows per run: $rows, columns: 10; each run is one new client process"
report postgres psql "$pg_lumio" "$pg_cli" "$pg_bytes"
report mariadb mariadb "$my_lumio" "$my_cli" "$my_bytes"
