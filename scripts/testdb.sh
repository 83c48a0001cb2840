#!/usr/bin/env bash
# Test servers on loopback for the integration suites: MariaDB, PostgreSQL 15
# and two Redis 7 instances (the second without HELLO, so clients must fall
# back to RESP2). MariaDB, PostgreSQL and the first Redis also speak TLS with
# certificates of a throw-away CA made here; three small TLS-only Redis
# instances serve a certificate for a wrong name, an expired one, and one
# that demands a client certificate. Runs as root without systemd; data lives under
# .test-servers/ (git-ignored). `start` reuses servers that already answer and
# writes .test-servers/env for run-tests.sh; `stop` stops them.
#
# The password is random per data directory but always carries characters
# that break naive URI and DSN building, so the suites exercise escaping.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="${LUMIO_TEST_SERVERS_DIR:-$root/.test-servers}"
# LUMIO_TEST_PORT_OFFSET moves every port, so a second set of servers (with
# its own LUMIO_TEST_SERVERS_DIR) can run beside a clean-clone test run.
offset=${LUMIO_TEST_PORT_OFFSET:-0}
mysql_port=$((13306 + offset))
pg_port=$((15432 + offset))
redis_port=$((16379 + offset))
redis2_port=$((16380 + offset))
redis_tls_port=$((16391 + offset))
redis_tls_wrong_port=$((16392 + offset))
redis_tls_expired_port=$((16393 + offset))
redis_tls_mutual_port=$((16394 + offset))
tls_dir="$dir/tls"
ssh_port=$((12222 + offset))
user=lumio
redis_user=app
pg_bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)

log() { echo "testdb: $*" >&2; }
die() { log "$*"; exit 1; }

# wait_for <what> <seconds> <command...>: retries the probe every 0.2 s.
wait_for() {
  local what=$1 secs=$2
  shift 2
  local i
  for ((i = 0; i < secs * 5; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  die "$what did not answer within ${secs}s (see $dir/*.log)"
}

password() {
  local f="$dir/password"
  if [[ ! -s "$f" ]]; then
    umask 077
    # No quote, backslash or dollar: the env file quotes the value in single
    # quotes and SQL literals below use single quotes too.
    printf 'p@ss:w/rd%%#?&=+%s' "$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$f"
  fi
  cat "$f"
}

# -------------------------------------------------------------------- TLS
# A throw-away CA and the certificates it signs, made once per data
# directory: "server" is valid for 127.0.0.1 and localhost, "wrong" only for
# wrong.example, "expired" ended in 2021, "client" is a client certificate
# for mutual TLS. "other-ca" is a second CA that signed nothing used here.
make_tls() {
  [[ -s "$tls_dir/expired.pem" ]] && return
  log "making a throw-away CA and certificates in $tls_dir"
  rm -rf "$tls_dir"
  mkdir -p "$tls_dir"
  chmod 0755 "$tls_dir"
  (
    cd "$tls_dir"
    umask 022
    local quiet=(-batch)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
      -subj /CN=lumio-test-ca 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
      -subj /CN=lumio-other-ca 2>/dev/null
    cat >ext.cnf <<'CNF'
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[wrong]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
[client]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
CNF
    local name
    for name in server wrong client; do
      openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=lumio-$name" 2>/dev/null
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
        -extfile ext.cnf -extensions "$name" -out "$name.pem" 2>/dev/null
    done
    # OpenSSL 3.0's `x509 -req` counts days from now only; `ca` takes dates.
    mkdir -p ca-db
    : >ca-db/index.txt
    cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $tls_dir/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
    echo 01 >ca-db/serial
    openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=lumio-expired 2>/dev/null
    openssl ca "${quiet[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
      -notext -startdate 20200101000000Z -enddate 20210101000000Z -extfile ext.cnf -extensions server \
      -out expired.pem 2>/dev/null
    rm -f ./*.csr
    chmod 0644 ./*.pem
    chmod 0600 ./*.key
  ) || die "making the test certificates failed"
}

# A copy of a key the server's own user can read (servers refuse keys that
# others may read).
server_key() { # <key name> <owner> <dest>
  install -m 0600 -o "$2" "$tls_dir/$1.key" "$3"
}

# ---------------------------------------------------------------- MariaDB
mysql_sock="$dir/mysql/mysqld.sock"
mysql_cli() { mariadb --no-defaults --protocol=socket -S "$mysql_sock" -u root "$@"; }
mysql_alive() { mariadb-admin --no-defaults --protocol=socket -S "$mysql_sock" -u root ping; }

start_mysql() {
  local data="$dir/mysql/data" pw=$1
  mkdir -p "$dir/mysql"
  chown mysql:mysql "$dir/mysql"
  if mysql_alive >/dev/null 2>&1; then
    log "mariadb already running on $mysql_port"
  else
    if [[ ! -d "$data/mysql" ]]; then
      log "initialising mariadb in $data"
      mariadb-install-db --no-defaults --user=mysql --datadir="$data" --skip-test-db \
        --auth-root-authentication-method=socket >"$dir/mysql-init.log" 2>&1 ||
        die "mariadb-install-db failed (see $dir/mysql-init.log)"
    fi
    # local-infile is on so that the CSV import tests can load the same file
    # with the official client's LOAD DATA LOCAL; lumio's own sessions keep it
    # off on the client side (MysqlTest.LocalInfileIsRefused).
    server_key server mysql "$dir/mysql/server.key"
    setsid mariadbd --no-defaults --datadir="$data" --user=mysql --port="$mysql_port" \
      --bind-address=127.0.0.1 --socket="$mysql_sock" --pid-file="$dir/mysql/mysqld.pid" \
      --ssl-ca="$tls_dir/ca.pem" --ssl-cert="$tls_dir/server.pem" --ssl-key="$dir/mysql/server.key" \
      --performance-schema=ON --local-infile=1 --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci --innodb-flush-log-at-trx-commit=0 \
      --log-error="$dir/mysql.log" </dev/null >/dev/null 2>&1 &
    wait_for mariadb 60 mysql_alive
    log "mariadb started on $mysql_port"
  fi
  mysql_cli <<SQL
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER '$user'@'localhost' IDENTIFIED BY '$pw';
ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS '${user}_x509'@'127.0.0.1' IDENTIFIED BY '$pw' REQUIRE X509;
ALTER USER '${user}_x509'@'127.0.0.1' IDENTIFIED BY '$pw' REQUIRE X509;
GRANT SELECT ON *.* TO '${user}_x509'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
}

stop_mysql() {
  local pidf="$dir/mysql/mysqld.pid"
  if mysql_alive >/dev/null 2>&1; then
    mariadb-admin --no-defaults --protocol=socket -S "$mysql_sock" -u root shutdown || true
  fi
  if [[ -s "$pidf" ]] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
    kill "$(cat "$pidf")" || true
  fi
  # The server removes its pid file last; a restart right after must not
  # find the port still taken.
  local i
  for ((i = 0; i < 150; i++)); do [[ -e $pidf ]] || break; sleep 0.2; done
}

# ------------------------------------------------------------- PostgreSQL
pg_sock_dir="$dir/pg"
pg_data="$dir/pg/data"
pg_psql() { PGOPTIONS="-c client_min_messages=warning" runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$pg_sock_dir" -p "$pg_port" -U postgres "$@"; }
pg_alive() { runuser -u postgres -- "$pg_bin/pg_isready" -q -h "$pg_sock_dir" -p "$pg_port"; }

start_pg() {
  local pw=$1
  mkdir -p "$pg_sock_dir"
  chown postgres:postgres "$pg_sock_dir"
  chmod 0700 "$pg_sock_dir"
  if pg_alive; then
    log "postgresql already running on $pg_port"
  else
    if [[ ! -s "$pg_data/PG_VERSION" ]]; then
      log "initialising postgresql in $pg_data"
      local pwfile="$pg_sock_dir/initpw"
      head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$pwfile"
      chown postgres:postgres "$pwfile"
      chmod 0600 "$pwfile"
      runuser -u postgres -- "$pg_bin/initdb" -D "$pg_data" -U postgres --pwfile="$pwfile" \
        --auth-host=scram-sha-256 --auth-local=peer -E UTF8 --locale=C.UTF-8 \
        >"$dir/pg-init.log" 2>&1 || die "initdb failed (see $dir/pg-init.log)"
      rm -f "$pwfile"
      cat >>"$pg_data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$pg_sock_dir'
shared_preload_libraries = 'pg_stat_statements'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
CONF
    fi
    # TLS beside plain connections; the user lumio_x509 must show a client
    # certificate signed by the test CA.
    server_key server postgres "$pg_sock_dir/server.key"
    if ! grep -q "${user}_x509" "$pg_data/pg_hba.conf"; then
      sed -i "1i hostssl all ${user}_x509 127.0.0.1/32 scram-sha-256 clientcert=verify-ca" "$pg_data/pg_hba.conf"
    fi
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_sock_dir/pg.log" -w -t 60 \
      -o "-c ssl=on -c ssl_cert_file=$tls_dir/server.pem -c ssl_key_file=$pg_sock_dir/server.key -c ssl_ca_file=$tls_dir/ca.pem" \
      start >/dev/null ||
      die "postgresql did not start (see $pg_sock_dir/pg.log)"
    wait_for postgresql 30 pg_alive
    log "postgresql started on $pg_port"
  fi
  # The role is (re)created with the current password; the password travels
  # as a psql variable so no shell or SQL quoting can go wrong.
  pg_psql -d postgres -v pw="$pw" -v u="$user" <<'SQL'
SELECT format('CREATE ROLE %I LOGIN SUPERUSER', :'u')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'u') \gexec
SELECT format('ALTER ROLE %I WITH LOGIN SUPERUSER PASSWORD %L', :'u', :'pw') \gexec
SELECT format('CREATE ROLE %I LOGIN', :'u' || '_x509')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'u' || '_x509') \gexec
SELECT format('ALTER ROLE %I WITH LOGIN PASSWORD %L', :'u' || '_x509', :'pw') \gexec
SELECT 'CREATE DATABASE lumio_test'
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'lumio_test') \gexec
SQL
  local db
  for db in postgres lumio_test; do
    pg_psql -d "$db" -c 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements'
  done
}

stop_pg() {
  if [[ -s "$pg_data/postmaster.pid" ]]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# ------------------------------------------------------------------ Redis
redis_alive() { # <port> <password>
  REDISCLI_AUTH="$2" redis-cli --no-auth-warning --user "$redis_user" -h 127.0.0.1 -p "$1" ping | grep -q PONG
}

redis_tls_alive() { # <port> <password>
  REDISCLI_AUTH="$2" redis-cli --no-auth-warning --user "$redis_user" -h 127.0.0.1 -p "$1" \
    --tls --insecure --cert "$tls_dir/client.pem" --key "$tls_dir/client.key" --sni localhost \
    ping | grep -q PONG
}

# TLS settings of a Redis instance serving the certificate <name>.
redis_tls_conf() { # <cert name> <tls port> <client certificates: no|optional|yes>
  cat <<CONF
tls-port $2
tls-cert-file $tls_dir/$1.pem
tls-key-file $tls_dir/$1.key
tls-ca-cert-file $tls_dir/ca.pem
tls-auth-clients $3
CONF
}

start_redis() { # <name> <port> <password> [extra config lines]
  local name=$1 port=$2 pw=$3 extra=${4:-}
  local rdir="$dir/$name" hash
  mkdir -p "$rdir"
  chmod 0700 "$rdir"
  hash=$(printf '%s' "$pw" | sha256sum | cut -d' ' -f1)
  local alive=redis_alive
  # A TLS-only instance ("port 0") is probed on its TLS port.
  [[ "$port" != 0 ]] || { alive=redis_tls_alive; port=$(sed -n 's/^tls-port //p' <<<"$extra"); }
  if $alive "$port" "$pw" 2>/dev/null; then
    log "$name already running on $port"
    return
  fi
  umask 077
  cat >"$rdir/redis.conf" <<CONF
port $( [[ $alive == redis_alive ]] && echo "$port" || echo 0 )
bind 127.0.0.1
daemonize yes
dir $rdir
pidfile $rdir/redis.pid
logfile $dir/$name.log
save ""
appendonly no
user default off
user $redis_user on #$hash ~* &* +@all
$extra
CONF
  redis-server "$rdir/redis.conf" || die "$name did not start (see $dir/$name.log)"
  wait_for "$name" 30 $alive "$port" "$pw"
  log "$name started on $port"
}

stop_redis() { # <name>
  local pidf="$dir/$1/redis.pid"
  if [[ -s "$pidf" ]] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
    kill "$(cat "$pidf")" || true
  fi
}

# -------------------------------------------------------------------- SSH
# An OpenSSH server on loopback as the bastion of the tunnel suites, with its
# own config, host key and authorized keys under $dir/ssh. It runs as root
# (only root can check another user's password) but lets in one system user,
# lumio-ssh (no shell), for port forwarding only. Keys: "plain" (OpenSSH, no
# passphrase), "secret" (OpenSSH, passphrase), "pem" (RSA in PEM, passphrase)
# and "restricted" (authorized with "restrict": the bastion refuses to
# forward for it). A second host key, never served, stands for a changed one.
ssh_user=lumio-ssh
ssh_dir="$dir/ssh"
ssh_alive() { [[ -s "$ssh_dir/sshd.pid" ]] && kill -0 "$(cat "$ssh_dir/sshd.pid")" 2>/dev/null; }
ssh_fingerprint() { ssh-keygen -l -E sha256 -f "$1" | awk '{print $2}'; }

start_ssh() {
  local pw=$1 name
  mkdir -p "$ssh_dir" /run/sshd
  chmod 0755 "$ssh_dir"
  if ! id "$ssh_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$ssh_user"
  fi
  # The same throw-away password as the database users; set on every start
  # so that a new data directory's password works.
  printf '%s:%s\n' "$ssh_user" "$pw" | chpasswd
  for name in host other_host; do
    [[ -s "$ssh_dir/${name}_ed25519" ]] || ssh-keygen -q -t ed25519 -N '' -C "lumio-test-$name" -f "$ssh_dir/${name}_ed25519"
  done
  [[ -s "$ssh_dir/plain" ]] || ssh-keygen -q -t ed25519 -N '' -C plain -f "$ssh_dir/plain"
  [[ -s "$ssh_dir/secret" ]] || ssh-keygen -q -t ed25519 -N "$pw" -C secret -f "$ssh_dir/secret"
  [[ -s "$ssh_dir/pem" ]] || ssh-keygen -q -t rsa -b 2048 -m PEM -N "$pw" -C pem -f "$ssh_dir/pem"
  [[ -s "$ssh_dir/restricted" ]] || ssh-keygen -q -t ed25519 -N '' -C restricted -f "$ssh_dir/restricted"
  {
    cat "$ssh_dir/plain.pub" "$ssh_dir/secret.pub" "$ssh_dir/pem.pub"
    printf 'restrict %s\n' "$(cat "$ssh_dir/restricted.pub")"
  } >"$ssh_dir/authorized_keys"
  chmod 0644 "$ssh_dir/authorized_keys"
  # The tests read the private keys as the user running them.
  chmod 0644 "$ssh_dir/plain" "$ssh_dir/secret" "$ssh_dir/pem" "$ssh_dir/restricted"
  cat >"$ssh_dir/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_ed25519
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
AllowUsers $ssh_user
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding local
PermitTTY no
X11Forwarding no
AllowAgentForwarding no
MaxStartups 100:30:200
LogLevel VERBOSE
CONF
  if ssh_alive; then
    kill -HUP "$(cat "$ssh_dir/sshd.pid")"
    log "sshd already running on $ssh_port (configuration reloaded)"
  else
    /usr/sbin/sshd -f "$ssh_dir/sshd_config" -E "$dir/sshd.log" || die "sshd did not start (see $dir/sshd.log)"
    wait_for sshd 10 ssh_alive
    log "sshd started on $ssh_port"
  fi
}

stop_ssh() {
  if ssh_alive; then kill "$(cat "$ssh_dir/sshd.pid")" || true; fi
}

ssh_env() {
  local pw=$1
  cat <<ENV
export LUMIO_TEST_SSH_HOST=127.0.0.1
export LUMIO_TEST_SSH_PORT=$ssh_port
export LUMIO_TEST_SSH_USER=$ssh_user
export LUMIO_TEST_SSH_PASSWORD='$pw'
export LUMIO_TEST_SSH_KEY=$ssh_dir/plain
export LUMIO_TEST_SSH_KEY_SECRET=$ssh_dir/secret
export LUMIO_TEST_SSH_KEY_PEM=$ssh_dir/pem
export LUMIO_TEST_SSH_KEY_PASSPHRASE='$pw'
export LUMIO_TEST_SSH_KEY_RESTRICTED=$ssh_dir/restricted
export LUMIO_TEST_SSH_HOST_KEY=$(ssh_fingerprint "$ssh_dir/host_ed25519.pub")
export LUMIO_TEST_SSH_OTHER_HOST_KEY=$(ssh_fingerprint "$ssh_dir/other_host_ed25519.pub")
export LUMIO_TEST_SSH_PID_FILE=$ssh_dir/sshd.pid
ENV
}

write_env() {
  local pw=$1 f="$dir/env"
  umask 077
  cat >"$f.tmp" <<ENV
export LUMIO_TEST_MYSQL_HOST=127.0.0.1
export LUMIO_TEST_MYSQL_PORT=$mysql_port
export LUMIO_TEST_MYSQL_USER=$user
export LUMIO_TEST_MYSQL_PASSWORD='$pw'
export LUMIO_TEST_PG_HOST=127.0.0.1
export LUMIO_TEST_PG_PORT=$pg_port
export LUMIO_TEST_PG_USER=$user
export LUMIO_TEST_PG_PASSWORD='$pw'
export LUMIO_TEST_REDIS_HOST=127.0.0.1
export LUMIO_TEST_REDIS_PORT=$redis_port
export LUMIO_TEST_REDIS_USER=$redis_user
export LUMIO_TEST_REDIS_PASSWORD='$pw'
export LUMIO_TEST_REDIS2_PORT=$redis2_port
export LUMIO_TEST_TLS_DIR=$tls_dir
export LUMIO_TEST_REDIS_TLS_PORT=$redis_tls_port
export LUMIO_TEST_REDIS_TLS_WRONG_PORT=$redis_tls_wrong_port
export LUMIO_TEST_REDIS_TLS_EXPIRED_PORT=$redis_tls_expired_port
export LUMIO_TEST_REDIS_TLS_MUTUAL_PORT=$redis_tls_mutual_port
ENV
  ssh_env "$pw" >>"$f.tmp"
  mv "$f.tmp" "$f"
}

case "${1:-}" in
  start)
    [[ $(id -u) -eq 0 ]] || die "must run as root (servers drop to their own users)"
    mkdir -p "$dir"
    chmod 0755 "$dir"
    pw=$(password)
    make_tls
    start_mysql "$pw"
    start_pg "$pw"
    start_redis redis "$redis_port" "$pw" "$(redis_tls_conf server "$redis_tls_port" optional)"
    start_redis redis2 "$redis2_port" "$pw" 'rename-command HELLO ""'
    start_redis redis-tls-wrong 0 "$pw" "$(redis_tls_conf wrong "$redis_tls_wrong_port" no)"
    start_redis redis-tls-expired 0 "$pw" "$(redis_tls_conf expired "$redis_tls_expired_port" no)"
    start_redis redis-tls-mutual 0 "$pw" "$(redis_tls_conf server "$redis_tls_mutual_port" yes)"
    start_ssh "$pw"
    write_env "$pw"
    log "ready; environment in $dir/env"
    ;;
  stop)
    stop_redis redis-tls-mutual
    stop_redis redis-tls-expired
    stop_redis redis-tls-wrong
    stop_ssh
    stop_redis redis2
    stop_redis redis
    stop_pg
    stop_mysql
    log "stopped"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
