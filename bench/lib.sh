# shellcheck shell=bash
# Sourced by the benchmark scripts (after `set -euo pipefail`): the checks of
# their surroundings, the test servers' own clients, and one lumio started on
# a free loopback port with a temporary configuration, driven through its API.
# A script keeps its own temporary directory and cleanup trap, and calls
# stop_lumio from that trap.

password=bench-pass
lumio_pid=""
port=""
base=""
token=""

need_env() { # <variable...>: each set, or the hint to start the test servers
  local v
  for v in "$@"; do
    if [[ -z ${!v:-} ]]; then
      echo "$v is not set: run \`bash scripts/testdb.sh start\` and \`source .test-servers/env\`" >&2
      exit 2
    fi
  done
}

need_test_servers() { # <MYSQL|PG|REDIS...>: the LUMIO_TEST_<name>_* variables of scripts/testdb.sh
  local s
  for s in "$@"; do need_env "LUMIO_TEST_${s}_HOST" "LUMIO_TEST_${s}_PORT" "LUMIO_TEST_${s}_USER" "LUMIO_TEST_${s}_PASSWORD"; done
}

need_tools() { # <tool...>
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$t is not installed (bash scripts/deps.sh --test / --bench)" >&2; exit 2; }
  done
}

# The clients read the passwords from the environment, never the command line.
# redis-cli on the test Redis server and the script's logical database $db.
# shellcheck disable=SC2154
rcli() { REDISCLI_AUTH=$LUMIO_TEST_REDIS_PASSWORD redis-cli --no-auth-warning -h "$LUMIO_TEST_REDIS_HOST" \
  -p "$LUMIO_TEST_REDIS_PORT" --user "$LUMIO_TEST_REDIS_USER" -n "$db" "$@"; }

# An awk function cmd(a) that prints the array a[1..n] as one RESP command,
# for key loaders piped into `rcli --pipe`: awk "$awk_resp"' BEGIN { ... }'.
# shellcheck disable=SC2016,SC2034
awk_resp='function cmd(a, i, s) { s = "*" length(a) "\r\n"; for (i = 1; i <= length(a); i++) s = s "$" length(a[i]) "\r\n" a[i] "\r\n"; printf "%s", s }'

pg() {
  PGPASSWORD=$LUMIO_TEST_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$LUMIO_TEST_PG_HOST" \
    -p "$LUMIO_TEST_PG_PORT" -U "$LUMIO_TEST_PG_USER" "$@"
}
my() {
  MYSQL_PWD=$LUMIO_TEST_MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h "$LUMIO_TEST_MYSQL_HOST" \
    -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" "$@"
}

random_suffix() { head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# A scratch database of the same name on both servers; the cleanup trap calls
# drop_scratch_databases, which drops only what was made (tables go with it).
scratch_db=""
pg_made=0
my_made=0
create_pg_database() { scratch_db=$1; pg -d postgres -c "CREATE DATABASE $1" >/dev/null; pg_made=1; }
create_my_database() { scratch_db=$1; my -e "CREATE DATABASE \`$1\` CHARACTER SET utf8mb4"; my_made=1; }
drop_scratch_databases() {
  if ((pg_made)); then pg -d postgres -c "DROP DATABASE IF EXISTS $scratch_db WITH (FORCE)" >/dev/null; fi
  if ((my_made)); then my -e "DROP DATABASE IF EXISTS \`$scratch_db\`" >/dev/null; fi
  return 0
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() { # prints a loopback port nobody listens on
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  return 1
}

# start_lumio <executable> <directory> <log level> [more [server] lines]:
# writes <directory>/config/main.toml, starts lumio there with its output in
# <directory>/lumio.log (its log records in the file lumio_log_file instead,
# when that is set), waits until it answers, and logs in. Sets lumio_pid,
# port, base (the API root) and token.
start_lumio() {
  port=$(free_port)
  mkdir -p "$2/config"
  cat >"$2/config/main.toml" <<TOML
[server]
listen = "127.0.0.1:$port"
data_dir = "$2/data"
${4:-}

[auth]
password = "$password"

[log]
level = "$3"
file = "${lumio_log_file:-}"
TOML
  (cd "$2" && exec "$1" -c "$2/config/main.toml" >"$2/lumio.log" 2>&1) &
  lumio_pid=$!
  base="http://127.0.0.1:$port/api/v1"
  local i
  for i in $(seq 100); do
    if curl -s -o /dev/null "$base/health" 2>/dev/null; then break; fi
    kill -0 "$lumio_pid" 2>/dev/null || { echo "lumio exited:" >&2; cat "$2/lumio.log" >&2; exit 1; }
    ((i < 100)) || { echo "lumio did not answer on $port" >&2; cat "$2/lumio.log" >&2; exit 1; }
    sleep 0.1
  done
  token=$(api POST /auth/login "$(jq -nc --arg p "$password" '{password: $p}')" | jq -r '.data.token')
}

stop_lumio() { # TERM, then KILL after five seconds; for the cleanup trap
  if [[ -n $lumio_pid ]] && kill -0 "$lumio_pid" 2>/dev/null; then
    kill -TERM "$lumio_pid"
    for _ in $(seq 50); do kill -0 "$lumio_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$lumio_pid" 2>/dev/null && kill -KILL "$lumio_pid"
    wait "$lumio_pid" 2>/dev/null
  fi
  return 0
}

api() { # <method> <path> [json body]: prints the body; fails unless code is 0
  local out
  out=$(curl -sS -X "$1" "$base$2" -H 'Content-Type: application/json' ${token:+-H "Authorization: Bearer $token"} \
    ${3:+--data-binary "$3"})
  if [[ $(jq -r '.code' <<<"$out" 2>/dev/null) != 0 ]]; then
    echo "$1 $2 failed: ${out:0:500}" >&2
    return 1
  fi
  printf '%s' "$out"
}

connection() { # <engine> <prefix of the environment variables> [database]: saves one, prints its id
  local h="${2}HOST" p="${2}PORT" u="${2}USER" w="${2}PASSWORD"
  api POST /connections "$(jq -nc --arg e "$1" --arg h "${!h}" --argjson p "${!p}" --arg u "${!u}" \
    --arg w "${!w}" --arg d "${3:-}" --arg n "bench $1" \
    '{name: $n, engine: $e, host: $h, port: $p, username: $u, password: $w, database: $d}')" | jq -r '.data.id'
}

ms() { # <command...>: milliseconds of one run
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# pair <lumio command> <peer command>: each run $runs times, in turn, so that
# bursts of other load fall on both; sets t_lumio and t_peer to the fastest.
pair() {
  t_lumio='' t_peer=''
  local t i
  for ((i = 0; i < runs; i++)); do
    t=$(ms "$1")
    if [[ -z $t_lumio ]] || ((t < t_lumio)); then t_lumio=$t; fi
    t=$(ms "$2")
    if [[ -z $t_peer ]] || ((t < t_peer)); then t_peer=$t; fi
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; } # <a> <b>: a / b, two decimals

hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$lumio_pid/status"; } # lumio's peak resident memory, KiB
