#!/usr/bin/env bash
# Checks a release archive the way an operator meets it, on a machine where
# none of the build's libraries exist:
#   1. unpacks it into an empty directory inside a minimal root that holds
#      glibc's files and nothing else (plus /bin/sh and a stand-in systemctl
#      for the installer), entered with unshare (a private mount namespace
#      for /proc and /dev) and chroot; runs as root;
#   2. lists what the loader resolves for the executable, every bundled
#      library and plugin: glibc from the root, everything else from the
#      archive's lib/, nothing missing; on the build machine too, where the
#      system copies exist, the archive's copies must win;
#   3. starts the executable, sets the password through the API, and queries
#      MariaDB (a user of the ed25519 authentication plugin, which only the
#      bundled plugin directory provides), PostgreSQL and Redis;
#   4. installs it into /opt/lumio of the root with lumio-setup, checks the
#      installed copy and its libraries, is refused (nothing created) from an
#      unpacked archive that lacks a library, and uninstalls.
#
# Usage: scripts/dist-check.sh [dist/lumio-<version>-linux-x86_64.tar.gz]
# (default: the newest archive in dist/). The test servers' variables
# (LUMIO_TEST_MYSQL_*, LUMIO_TEST_PG_*, LUMIO_TEST_REDIS_*) must be set:
# source .test-servers/env after scripts/testdb.sh start.
set -euo pipefail

root_dir="$(cd "$(dirname "$0")/.." && pwd)"
archive="${1:-$(ls -t "$root_dir"/dist/lumio-*-linux-x86_64.tar.gz 2>/dev/null | head -n1)}"
[[ -n "$archive" && -f "$archive" ]] || { echo "dist-check: no archive (run make dist)" >&2; exit 1; }
archive=$(readlink -f "$archive")
[[ $(id -u) -eq 0 ]] || { echo "dist-check: needs root (chroot, mount namespace)" >&2; exit 1; }
for v in LUMIO_TEST_MYSQL_HOST LUMIO_TEST_MYSQL_PORT LUMIO_TEST_MYSQL_USER LUMIO_TEST_MYSQL_PASSWORD \
  LUMIO_TEST_PG_HOST LUMIO_TEST_PG_PORT LUMIO_TEST_PG_USER LUMIO_TEST_PG_PASSWORD \
  LUMIO_TEST_REDIS_HOST LUMIO_TEST_REDIS_PORT LUMIO_TEST_REDIS_USER LUMIO_TEST_REDIS_PASSWORD; do
  [[ -n "${!v:-}" ]] || { echo "dist-check: $v is not set (source the test servers' env)" >&2; exit 1; }
done
for tool in unshare chroot mount curl jq tar sha256sum mariadb dpkg-query ss; do
  command -v "$tool" >/dev/null || { echo "dist-check: $tool not found" >&2; exit 1; }
done
MOUNT=$(command -v mount)
CHROOT=$(command -v chroot)

glibc_names=" linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libmvec.so.1 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 libutil.so.1 libanl.so.1 libnsl.so.1 libBrokenLocale.so.1 libc_malloc_debug.so.0 libthread_db.so.1 "

work=$(mktemp -d /tmp/lumio-dist-check.XXXXXX)
root="$work/root"
server_pid=""
ed_user=""
failures=0
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n "$ed_user" ]] && mysql_exec "DROP USER IF EXISTS '$ed_user'@'127.0.0.1'" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "dist-check: ok: $*"; }
bad() {
  echo "dist-check: FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "dist-check: FAIL: $*" >&2
  exit 1
}
mysql_exec() {
  MYSQL_PWD="$LUMIO_TEST_MYSQL_PASSWORD" mariadb --protocol=tcp -h "$LUMIO_TEST_MYSQL_HOST" \
    -P "$LUMIO_TEST_MYSQL_PORT" -u "$LUMIO_TEST_MYSQL_USER" -N -e "$1"
}

# Runs a command inside the root: a private mount namespace gets /proc and
# the few device nodes bound in, then chroot. Without -f and a pid namespace
# the command keeps the process id of the shell that enters it (exec all the
# way down), so a server started with `enter_root ... &` is stopped by $!.
in_root() { (enter_root "$@"); }
enter_root() {
  exec env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 unshare -m /bin/sh -c '
    r=$1; shift
    '"$MOUNT"' -t proc proc "$r/proc"
    for d in null zero random urandom; do '"$MOUNT"' --bind "/dev/$d" "$r/dev/$d"; done
    exec '"$CHROOT"' "$r" "$@"' sh "$root" "$@"
}

# --- the minimal root: glibc, /bin/sh, a stand-in systemctl -----------------
mkdir -p "$root"/{proc,dev,tmp,app,srv,etc,bin,usr/bin,var/log,run/systemd/system,root}
chmod 1777 "$root/tmp"
for d in null zero random urandom; do : >"$root/dev/$d"; done
while IFS= read -r f; do
  [[ -e "$f" || -L "$f" ]] || continue
  [[ -d "$f" && ! -L "$f" ]] && continue
  case "$f" in *.so | *.so.*) ;; *) continue ;; esac
  mkdir -p "$root$(dirname "$f")"
  cp -a "$f" "$root$f"
done < <(dpkg-query -L libc6)
[[ -e "$root/lib64/ld-linux-x86-64.so.2" ]] || die "the root has no /lib64/ld-linux-x86-64.so.2 (libc6's file list)"
cp "$(readlink -f /bin/dash)" "$root/bin/sh"
cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/systemctl.calls
EOF
chmod 0755 "$root/usr/bin/systemctl"
ok "minimal root: $(find "$root" -type f -name '*.so*' | wc -l) glibc files, /bin/sh, a stand-in systemctl"

# --- unpack ------------------------------------------------------------------
tar -C "$root/app" -xzf "$archive"
name=$(ls "$root/app")
[[ $(echo "$name" | wc -l) -eq 1 ]] || die "the archive holds more than one top directory: $name"
app="/app/$name"
host_app="$root$app"
for f in lumio lumio-setup README lib/SHA256SUMS; do
  [[ -e "$host_app/$f" ]] || bad "the archive lacks $f"
done
[[ "$(readlink "$host_app/lumio-setup")" == "lumio" ]] || bad "lumio-setup is not a link to lumio"
[[ -n "$(ls "$host_app/licenses")" ]] || bad "the archive has no licence notices"
if readelf -S "$host_app/lumio" | grep -q '\.debug_info'; then bad "the executable still carries debug information"; fi
(cd "$host_app/lib" && sha256sum --quiet -c SHA256SUMS) || bad "lib/SHA256SUMS does not match the files"
ok "unpacked $name ($(du -sh "$archive" | cut -f1) archive)"

# --- what the loader resolves -------------------------------------------------
check_resolution() {
  local where=$1 file=$2 listing=$3 line soname path
  while IFS= read -r line; do
    [[ "$line" == *"not found"* ]] && { bad "$where: $file: $(echo "$line" | xargs)"; continue; }
    [[ "$line" == *" => "* ]] || continue
    soname=$(echo "$line" | awk '{print $1}')
    path=$(echo "$line" | awk '{print $3}')
    if [[ "$glibc_names" == *" $soname "* ]]; then
      [[ "$path" == "$4"* ]] && bad "$where: $file: glibc's $soname resolved inside the archive"
    elif [[ "$path" != "$4"/lib/* ]]; then
      bad "$where: $file: $soname resolved to $path, outside the archive"
    fi
  done <<<"$listing"
  # The loop's last test may have been false; that is no failure of the check.
  return 0
}
mapfile -t elf_files < <(echo lumio; cd "$host_app" && find lib -type f -name '*.so*' | sort)
# The executable finds lib/ through its own run path. A library or plugin
# listed on its own has no run path: the process's lookup (the executable's
# run path serves its libraries' dependencies, and a plugin's libcrypto is
# already loaded) is what --library-path stands for.
for f in "${elf_files[@]}"; do
  if [[ "$f" == lumio ]]; then
    check_resolution "minimal root" "$f" "$(in_root /lib64/ld-linux-x86-64.so.2 --list "$app/$f" 2>&1)" "$app"
  else
    check_resolution "minimal root" "$f" \
      "$(in_root /lib64/ld-linux-x86-64.so.2 --library-path "$app/lib" --list "$app/$f" 2>&1)" "$app"
  fi
done
# On the build machine the system's copies exist; the run path must win.
check_resolution "build machine" lumio "$(ldd "$host_app/lumio" 2>&1)" "$host_app"
ok "loader: ${#elf_files[@]} files resolve to glibc and the archive's lib/ only"

version=$(in_root "$app/lumio" -v) || die "lumio -v failed in the minimal root"
echo "$version" | grep -q '^version: ' || bad "lumio -v printed no version line"
echo "$version" | grep -q '^vcs.revision: ' || bad "lumio -v printed no commit"
ok "lumio -v: $(echo "$version" | sed -n 's/^version: //p')"

# --- run it and talk to the three servers ---------------------------------------
port=""
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 20000))
  if ! ss -ltnH "sport = :$p" | grep -q .; then port=$p; break; fi
done
[[ -n "$port" ]] || die "no free port"
mkdir -p "$root/srv/data"
printf '[server]\nlisten = "127.0.0.1:%s"\ndata_dir = "/srv/data"\n' "$port" >"$root/srv/main.toml"
enter_root "$app/lumio" -c /srv/main.toml >"$work/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port/api/v1"
for _ in $(seq 1 100); do
  curl -fsS "$base/health" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; die "lumio ended at start"; }
  sleep 0.1
done
curl -fsS "$base/health" >/dev/null || { cat "$work/server.log" >&2; die "lumio did not answer $base/health"; }
index=$(curl -fsS "http://127.0.0.1:$port/") || bad "the web client is not served"
[[ "$index" == *"<html"* || "$index" == *"<!doctype"* || "$index" == *"<!DOCTYPE"* ]] || bad "/ is not the web client's page"

api() {  # method path [body]: prints the data member; fails on anything else
  local out
  out=$(curl -sS -X "$1" -H "Authorization: Bearer ${token:-}" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "$base$2") || return 1
  if [[ "$(echo "$out" | jq -r '.code // empty')" != "0" ]]; then
    echo "$1 $2: $out" >&2
    return 1
  fi
  echo "$out" | jq -c '.data'
}
password="dist-$RANDOM-$RANDOM"
token=$(api POST /auth/setup "$(jq -nc --arg p "$password" '{password:$p}')" | jq -r '.token') ||
  die "setting the password failed"
ok "password set through the API"

connect() {  # engine host port user password database
  api POST /connections "$(jq -nc --arg e "$1" --arg h "$2" --argjson p "$3" --arg u "$4" --arg w "$5" --arg d "$6" \
    --arg n "dist-$1-$RANDOM" '{name:$n,engine:$e,host:$h,port:$p,username:$u,password:$w,database:$d}')" | jq -r '.id'
}
query() {  # id sql: the first value of the first row
  api POST "/connections/$1/query" "$(jq -nc --arg s "$2" '{sql:$s}')" | jq -r '.rows[0][0]'
}

# MariaDB through a user of the ed25519 plugin: the client side of that
# plugin is a file of the client library that only lib/mariadb/plugin holds.
if ! mysql_exec "SELECT 1 FROM information_schema.PLUGINS WHERE PLUGIN_NAME='ed25519' AND PLUGIN_STATUS='ACTIVE'" | grep -q 1; then
  mysql_exec "INSTALL SONAME 'auth_ed25519'" || die "the MariaDB server cannot load auth_ed25519"
fi
ed_user="lumio_dist_$RANDOM"
ed_password="ed-$RANDOM-$RANDOM"
mysql_exec "CREATE USER '$ed_user'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('$ed_password')"
id=$(connect mysql "$LUMIO_TEST_MYSQL_HOST" "$LUMIO_TEST_MYSQL_PORT" "$ed_user" "$ed_password" "") || die "saving the MariaDB connection failed"
got=$(query "$id" "SELECT CONCAT(CURRENT_USER(), ' ', 6*7)") || true
if [[ "$got" == "$ed_user@127.0.0.1 42" ]]; then ok "MariaDB (ed25519 plugin): $got"; else bad "MariaDB query gave '$got'"; fi

id=$(connect postgres "$LUMIO_TEST_PG_HOST" "$LUMIO_TEST_PG_PORT" "$LUMIO_TEST_PG_USER" "$LUMIO_TEST_PG_PASSWORD" postgres) ||
  die "saving the PostgreSQL connection failed"
got=$(query "$id" "SELECT current_setting('server_version_num')::int > 0 AND 6*7 = 42") || true
if [[ "$got" == "true" ]]; then ok "PostgreSQL: query answered"; else bad "PostgreSQL query gave '$got'"; fi

id=$(connect redis "$LUMIO_TEST_REDIS_HOST" "$LUMIO_TEST_REDIS_PORT" "$LUMIO_TEST_REDIS_USER" "$LUMIO_TEST_REDIS_PASSWORD" "") ||
  die "saving the Redis connection failed"
got=$(api POST "/connections/$id/redis/command" '{"db":0,"args":["PING"]}' | jq -r '.rows[0][0]') || true
if [[ "$got" == "PONG" ]]; then ok "Redis: PING answered"; else bad "Redis PING gave '$got'"; fi

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

# --- the installer -------------------------------------------------------------
# An archive that lost a file is refused before anything is created: a
# plugin (loaded only when a server asks for it) by the installer's check of
# lib/SHA256SUMS, a library the executable links by the loader itself, which
# names it and stops the installer before its first instruction.
refused() {  # label removed-file expected-exit expected-text
  rm -rf "$root/app/broken"
  cp -a "$host_app" "$root/app/broken"
  rm "$root/app/broken/$2"
  local err code
  set +e
  err=$(in_root /app/broken/lumio-setup install -d /opt/broken -y 2>&1 >/dev/null)
  code=$?
  set -e
  if [[ $code -eq $3 && "$err" == *"$4"* && ! -e "$root/opt/broken" && ! -e "$root/var/log/systemctl.calls" ]]; then
    ok "install from an archive without $2 refused ($1): $err"
  else
    bad "install from an archive without $2: exit $code, '$err'"
  fi
}
refused installer lib/mariadb/plugin/caching_sha2_password.so 1 "缺少 /app/broken/lib/mariadb/plugin/caching_sha2_password.so"
refused loader lib/libpq.so.5 127 "libpq.so.5: cannot open shared object file"
rm -rf "$root/app/broken"

out=$(in_root "$app/lumio-setup" install -d /opt/lumio -y 2>&1) || { echo "$out" >&2; die "lumio-setup install failed"; }
[[ -f "$root/etc/systemd/system/lumio.service" ]] || bad "no unit written"
[[ "$(cat "$root/var/log/systemctl.calls" 2>/dev/null)" == $'daemon-reload\nenable lumio\nrestart lumio' ]] ||
  bad "systemctl calls: $(cat "$root/var/log/systemctl.calls" 2>/dev/null)"
cmp -s "$host_app/lumio" "$root/opt/lumio/lumio" || bad "the installed executable differs from the archive's"
cmp -s "$host_app/lib/SHA256SUMS" "$root/opt/lumio/lib/SHA256SUMS" || bad "the installed library list differs"
(cd "$root/opt/lumio/lib" && sha256sum --quiet -c SHA256SUMS) || bad "the installed libraries do not match their list"
check_resolution "installed" lumio "$(in_root /lib64/ld-linux-x86-64.so.2 --list /opt/lumio/lumio 2>&1)" /opt/lumio
installed_version=$(in_root /opt/lumio/lumio -v | sed -n 's/^version: //p')
[[ "$installed_version" == "$(echo "$version" | sed -n 's/^version: //p')" ]] || bad "the installed lumio -v says '$installed_version'"
ok "installed into /opt/lumio with $(grep -c . "$root/opt/lumio/lib/SHA256SUMS") libraries; its lumio -v works"

: >"$root/var/log/systemctl.calls"
out=$(in_root "$app/lumio-setup" uninstall -d /opt/lumio 2>&1) || { echo "$out" >&2; die "lumio-setup uninstall failed"; }
[[ ! -e "$root/opt/lumio" && ! -e "$root/etc/systemd/system/lumio.service" ]] || bad "uninstall left files behind"
grep -q '^disable --now lumio$' "$root/var/log/systemctl.calls" || bad "uninstall did not disable the service"
ok "uninstalled: /opt/lumio and the unit removed"

if ((failures)); then
  echo "dist-check: $failures check(s) failed" >&2
  exit 1
fi
echo "dist-check: every check passed"
