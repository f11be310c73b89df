#!/usr/bin/env bash
# Throughput of the command server's fixed pages / and /Help, measured with wrk over loopback against
# nginx serving the same body bytes as static files. Both close the connection after every answer.
# Prints requests per second and the ratio kelvora/nginx per page.
#
# Usage: bench/http_pages.sh [build folder]   (default: build; use an optimised build)
# Environment: DURATION (wrk -d, default 5s), CONNECTIONS (wrk -c, default 32), THREADS (wrk -t, default 2),
# ROUNDS (default 3): the two servers are measured in turn this many times; the medians are compared,
# so that a burst of other work on the machine does not decide the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
duration=${DURATION:-5s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_pages: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$exe" ] || { echo "http_pages: $exe not found; build the target kelvora first" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
kelvora_pid=
nginx_pid=
cleanup() {
  [ -n "$kelvora_pid" ] && kill "$kelvora_pid" 2>/dev/null && wait "$kelvora_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on right now, below the range of the system's ephemeral ports so
# that no client connection of the measurements holds it.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_for() {
  local url=$1
  for _ in $(seq 100); do
    curl -s -o /dev/null "$url" && return 0
    sleep 0.1
  done
  echo "http_pages: $url does not answer" >&2
  exit 1
}

kelvora_port=$(free_port)
mkdir -p "$work/data"
printf '[Wunderlist]\r\nPort=%s\r\nLogSize=14\r\n' "$kelvora_port" >"$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" &
kelvora_pid=$!
wait_for "http://127.0.0.1:$kelvora_port/"

# nginx serves the very bytes the service sends.
mkdir -p "$work/www"
curl -s -o "$work/www/alive.txt" "http://127.0.0.1:$kelvora_port/"
curl -s -o "$work/www/help.txt" "http://127.0.0.1:$kelvora_port/Help"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*.txt

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type text/plain;
  charset utf-8;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = / { try_files /alive.txt =404; }
    location = /Help { try_files /help.txt =404; }
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/"

for page in / /Help; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$kelvora_port$page") <(curl -s "http://127.0.0.1:$nginx_port$page"); then
    echo "http_pages: nginx and kelvora answer $page with different bodies" >&2
    exit 1
  fi
done

# Requests per second of one wrk run; failed requests are reported on standard error.
measure() {
  local url=$1 out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "Connection: close" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s|^|http_pages: $url: |" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-6s %14s %14s %8s\n' page kelvora nginx ratio
for page in / /Help; do
  ks=()
  ns=()
  for _ in $(seq "$rounds"); do
    ks+=("$(measure "http://127.0.0.1:$kelvora_port$page")")
    ns+=("$(measure "http://127.0.0.1:$nginx_port$page")")
  done
  k=$(printf '%s\n' "${ks[@]}" | median)
  n=$(printf '%s\n' "${ns[@]}" | median)
  printf '%-6s %14s %14s %8s\n' "$page" "$k" "$n" "$(awk -v k="$k" -v n="$n" 'BEGIN { printf "%.2f", k / n }')"
done
