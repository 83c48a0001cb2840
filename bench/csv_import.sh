#!/usr/bin/env bash
# CSV import of a generated file of 1,000,000 rows (id, a number, a text
# with a delimiter and quotes every tenth row, Chinese, a NULL every seventh
# row) into an empty table, by the official client (`psql \copy ... csv`,
# `mariadb` LOAD DATA LOCAL INFILE) and through lumio's import endpoint
# (POST /api/v1/connections/:id/import/csv, one curl upload reading the whole
# event stream) in one transaction and per batch, in turns on the same file;
# prints the fastest wall time and the least CPU time of each and the ratios
# lumio / official client.
#
#   bash scripts/testdb.sh start && source .test-servers/env
#   bash bench/csv_import.sh <path to lumio> [rows] [turns]
#
# Starts the executable in a temporary directory on a free loopback port with
# max_upload_mb = 4096, makes a scratch database on each server and drops it
# at the end (also on failure or Ctrl-C). Prints figures only; it checks that
# every load holds every row, nothing else. Run by hand, never by ctest.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [rows (default 1000000)] [turns (default 3)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
lumio=$(realpath "$1")
rows=${2:-1000000}
runs=${3:-3}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $rows =~ ^[1-9][0-9]{0,8}$ && $runs =~ ^[1-9]$ ]] || usage

need_test_servers MYSQL PG
need_tools curl jq psql mariadb

db="lumio_bench_csv_$(random_suffix)"
tmp=$(mktemp -d)
cleanup() {
  set +e
  stop_lumio
  drop_scratch_databases
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

file=$tmp/rows.csv
awk -v n="$rows" 'BEGIN {
  print "id,k,label,note"
  for (i = 1; i <= n; i++) {
    label = (i % 10 == 0) ? "\"say \"\"hi\"\", row " i "\"" : "行 " i
    note = (i % 7 == 0) ? "NULL" : "note-" (i * 7919 % 1000003)
    print i "," (i * 31 % 100000) "," label "," note
  }
}' >"$file"

create_pg_database "$db"
create_my_database "$db"
table_sql="CREATE TABLE big (id bigint PRIMARY KEY, k integer NOT NULL, label varchar(64) NOT NULL, note varchar(32))"
pg -d "$db" -c "$table_sql" >/dev/null
my "$db" -e "$table_sql ENGINE=InnoDB"

start_lumio "$lumio" "$tmp" warn "max_upload_mb = 4096"
pg_id=$(connection postgres LUMIO_TEST_PG_ "$db")
my_id=$(connection mysql LUMIO_TEST_MYSQL_ "$db")

empty() { # <postgres|mysql>
  if [[ $1 == postgres ]]; then pg -d "$db" -c "TRUNCATE big" >/dev/null; else my "$db" -e "TRUNCATE big"; fi
}
count() { # <postgres|mysql>
  if [[ $1 == postgres ]]; then pg -d "$db" -At -c "SELECT count(*) FROM big"; else my "$db" -N -e "SELECT count(*) FROM big"; fi
}
expect_rows() { # <postgres|mysql> <what>
  local n
  n=$(count "$1")
  [[ $n == "$rows" ]] || { echo "$2: $n rows, expected $rows" >&2; exit 1; }
}

lumio_import() { # <connection id> <transaction|batch>
  curl -sS -N -f -X POST "$base/connections/$1/import/csv" -H "Authorization: Bearer $token" \
    -F "table=big" -F "null=NULL" -F "mode=$2" -F "batch_rows=10000" -F "file=@$file;filename=rows.csv" >"$tmp/stream"
  local done_line
  done_line=$(grep -A1 '^event: done$' "$tmp/stream" | sed -n 's/^data: //p')
  if [[ $(jq -r '.rows_imported' <<<"$done_line" 2>/dev/null) != "$rows" ]]; then
    echo "lumio import on connection $1 did not import every row: ${done_line:-no done event}" >&2
    exit 1
  fi
}
psql_copy() { pg -d "$db" -c "\\copy big FROM '$file' WITH (FORMAT csv, HEADER true, NULL 'NULL')" >/dev/null; }
mariadb_load() {
  MYSQL_PWD=$LUMIO_TEST_MYSQL_PASSWORD mariadb --no-defaults --local-infile=1 --protocol=tcp -h "$LUMIO_TEST_MYSQL_HOST" \
    -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" "$db" -e "LOAD DATA LOCAL INFILE '$file' INTO TABLE big
    CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\n' IGNORE 1 LINES"
}

# CPU seconds (user + system) as hundredths: of lumio since it started, and of
# the children this shell has waited for (curl, psql, mariadb).
lumio_cpu() { awk '{ print $14 + $15 }' "/proc/$lumio_pid/stat"; }
# `times` runs in this shell (a pipe or $(...) would fork and count nothing).
children_cpu() {
  times >"$tmp/times"
  awk 'NR == 2 { split($0, f, /[ms ]+/); print int((f[1] * 60 + f[2] + f[3] * 60 + f[4]) * 100 + 0.5) }' "$tmp/times"
}

# timed <engine> <command...>: empties the table, runs, checks the rows; prints
# "<wall ms> <client tool CPU ms> <lumio CPU ms>".
timed() {
  local engine=$1 start end c0 c1 l0 l1
  shift
  empty "$engine"
  l0=$(lumio_cpu)
  children_cpu >"$tmp/c0"
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  children_cpu >"$tmp/c1"
  l1=$(lumio_cpu) c0=$(<"$tmp/c0") c1=$(<"$tmp/c1")
  expect_rows "$engine" "$*"
  echo "$(((end - start) / 1000000)) $(((c1 - c0) * 10)) $(((l1 - l0) * 10))"
}

# The fastest turn by wall time, and the least CPU over the turns.
best() { # <name> <wall> <client cpu> <lumio cpu>
  local -n b=$1
  if [[ -z ${b[0]:-} ]] || (($2 < b[0])); then b[0]=$2; fi
  if [[ -z ${b[1]:-} ]] || (($3 + $4 < b[1])); then b[1]=$(($3 + $4)); fi
}

echo "$rows rows, $(du -h "$file" | cut -f1) of CSV, into an empty table; fastest wall time of $runs turns,"
echo "least CPU (user + system of the client tool, and of lumio for its imports: curl + lumio):"
for engine in postgres mysql; do
  if [[ $engine == postgres ]]; then id=$pg_id; peer=psql_copy; peer_name='psql \copy csv'
  else id=$my_id; peer=mariadb_load; peer_name='LOAD DATA LOCAL'; fi
  best_peer=() best_tx=() best_batch=()
  for ((turn = 0; turn < runs; turn++)); do
    # shellcheck disable=SC2046
    best best_peer $(timed $engine $peer)
    # shellcheck disable=SC2046
    best best_tx $(timed $engine lumio_import "$id" transaction)
    # shellcheck disable=SC2046
    best best_batch $(timed $engine lumio_import "$id" batch)
  done
  printf '  %-8s %-26s %8d ms  CPU %6d ms\n' "$engine" "$peer_name" "${best_peer[0]}" "${best_peer[1]}"
  printf '  %-8s %-26s %8d ms  CPU %6d ms   ratio %s (CPU %s)\n' "$engine" "lumio, one transaction" "${best_tx[0]}" \
    "${best_tx[1]}" "$(ratio "${best_tx[0]}" "${best_peer[0]}")" "$(ratio "${best_tx[1]}" "${best_peer[1]}")"
  printf '  %-8s %-26s %8d ms  CPU %6d ms   ratio %s (CPU %s)\n' "$engine" "lumio, committed per batch" "${best_batch[0]}" \
    "${best_batch[1]}" "$(ratio "${best_batch[0]}" "${best_peer[0]}")" "$(ratio "${best_batch[1]}" "${best_peer[1]}")"
done
echo "lumio peak RSS (VmHWM) over the whole run: $(hwm) KiB"
