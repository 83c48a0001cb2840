#!/usr/bin/env bash
# Requests per second of lumio's GET /api/v1/health beside nginx serving a
# static JSON file of the same size, with wrk, in one run on the same
# machine, and the ratio lumio / nginx. nginx runs as the current user on a
# free loopback port with a temporary configuration (one worker per core, as
# lumio may use every core), access log on like lumio's "http" records.
#
#   bash scripts/deps.sh --bench                     # wrk and nginx
#   bash bench/health_vs_nginx.sh <path to lumio> [seconds (10)] [connections (32)] [rounds (3)]
#
# The two servers are measured in turns, `rounds` times each, and the best
# round of each is compared, so a busy moment on the machine does not decide
# the ratio. lumio logs at its default info level into a file, as installed.
# Run by hand, never by ctest.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 <path to lumio> [seconds (10)] [connections (32)] [rounds (3)]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 4 ]] || usage
lumio=$(realpath "$1")
seconds=${2:-10}
connections=${3:-32}
rounds=${4:-3}
[[ -x $lumio ]] || { echo "not an executable: $1" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ && $connections =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || usage
for tool in curl wrk nginx; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is not installed (bash scripts/deps.sh --bench)" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
nginx_started=0
cleanup() {
  set +e
  if ((nginx_started)); then "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -s stop 2>/dev/null; fi
  stop_lumio
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------------ lumio
lumio_log_file="$tmp/server.log" start_lumio "$lumio" "$tmp" info
lumio_port=$port
nginx_port=$(free_port)

# ------------------------------------------------------------------ nginx
# The same answer lumio gives, as a file.
mkdir -p "$tmp/nginx/html/api/v1" "$tmp/nginx/logs"
curl -sS "http://127.0.0.1:$lumio_port/api/v1/health" >"$tmp/nginx/html/api/v1/health.json"
# Started by root, nginx would hand its workers to another user, who cannot
# read the temporary directory: keep them with the caller.
user_line=""
(($(id -u) == 0)) && user_line="user $(id -un) $(id -gn);"
cat >"$tmp/nginx/nginx.conf" <<NGINX
$user_line
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
daemon on;
events { worker_connections 1024; }
http {
  access_log $tmp/nginx/logs/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/html;
    location = /api/v1/health {
      default_type "application/json; charset=utf-8";
      try_files /api/v1/health.json =404;
    }
  }
}
NGINX
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
nginx_started=1
for i in $(seq 50); do
  if curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/api/v1/health" 2>/dev/null; then break; fi
  ((i < 50)) || { echo "nginx did not answer on $nginx_port" >&2; cat "$tmp/nginx/logs/error.log" >&2; exit 1; }
  sleep 0.1
done

# CPU time (clock ticks, user + system) used so far by the given processes.
ticks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { local m; m=$(cat "$tmp/nginx/nginx.pid"); echo "$m" $(pgrep -P "$m"); }
hz=$(getconf CLK_TCK)

# run <url> <pids...>: "<requests/s> <requests> <cpu ticks>" of one wrk run (errors fail the script).
run() {
  local url=$1 out t0 t1
  shift
  t0=$(ticks "$@")
  out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "$url")
  t1=$(ticks "$@")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "wrk reported errors for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$(awk '/Requests\/sec:/ { print $2 }' <<<"$out") $(awk '/requests in/ { print $1 }' <<<"$out") $((t1 - t0))"
}

echo "wrk: ${seconds}s per round, $connections connections, 2 threads, $rounds rounds each, in turns" >&2
best_lumio=0 best_nginx=0
lumio_requests=0 lumio_ticks=0 nginx_requests=0 nginx_ticks=0
for ((r = 1; r <= rounds; r++)); do
  read -r l lr lt <<<"$(run "http://127.0.0.1:$lumio_port/api/v1/health" "$lumio_pid")"
  read -r n nr nt <<<"$(run "http://127.0.0.1:$nginx_port/api/v1/health" $(nginx_pids))"
  echo "round $r: lumio $l req/s, nginx $n req/s" >&2
  best_lumio=$(awk -v a="$best_lumio" -v b="$l" 'BEGIN { print (b > a ? b : a) }')
  best_nginx=$(awk -v a="$best_nginx" -v b="$n" 'BEGIN { print (b > a ? b : a) }')
  lumio_requests=$((lumio_requests + lr)) lumio_ticks=$((lumio_ticks + lt))
  nginx_requests=$((nginx_requests + nr)) nginx_ticks=$((nginx_ticks + nt))
done
# On a machine shared with other work, requests/s follow the scheduler's
# shares as much as the servers; CPU time per request does not.
awk -v l="$best_lumio" -v n="$best_nginx" -v lr="$lumio_requests" -v lt="$lumio_ticks" \
    -v nr="$nginx_requests" -v nt="$nginx_ticks" -v hz="$hz" 'BEGIN {
  lc = lt / hz / lr * 1e6; nc = nt / hz / nr * 1e6
  printf "GET /api/v1/health  lumio %.0f req/s  nginx (static file) %.0f req/s  ratio lumio/nginx = %.2f\n", l, n, l / n
  printf "CPU per request     lumio %.1f us  nginx %.1f us  ratio nginx/lumio = %.2f (above 1: lumio spends less)\n", lc, nc, nc / lc
}'
