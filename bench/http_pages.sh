#!/usr/bin/env bash
# Throughput of the command server's fixed pages / and /Help, measured with wrk over loopback against
# nginx serving the same body bytes as static files. Both close the connection after every answer.
# Prints, for both round orders (nginx first, kelvora first), the medians of requests per second
# and of the CPU time (user + system, ms) each server spent per 1,000 answers, and the ratios
# kelvora/nginx.
#
# Usage: bench/http_pages.sh [build folder]   (default: build; use an optimised build)
# Environment: DURATION (wrk -d, default 5s), CONNECTIONS (wrk -c, default 32), THREADS (wrk -t, default 2),
# ROUNDS (default 5): the two servers are measured in turn this many times per order; the medians are
# compared, so that a burst of other work on the machine does not decide the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
duration=${DURATION:-5s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
rounds=${ROUNDS:-5}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_pages: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$exe" ] || { echo "http_pages: $exe not found; build the target kelvora first" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
bench_name=http_pages
source bench/lib.sh
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

kelvora_port=$(free_port)
mkdir -p "$work/data"
printf '[Wunderlist]\r\nPort=%s\r\nLogSize=14\r\n' "$kelvora_port" >"$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" &
kelvora_pid=$!
pids+=("$kelvora_pid")
wait_for "http://127.0.0.1:$kelvora_port/" "$kelvora_pid"

# nginx serves the very bytes the service sends.
mkdir -p "$work/www"
curl -s -o "$work/www/alive.txt" "http://127.0.0.1:$kelvora_port/"
curl -s -o "$work/www/help.txt" "http://127.0.0.1:$kelvora_port/Help"
start_nginx / alive.txt /Help help.txt
wait_for "http://127.0.0.1:$nginx_port/" "${pids[-1]}"

for page in / /Help; do
  same_bodies "$page" || fail "nginx and kelvora answer $page with different bodies"
done

echo "requests/s and CPU ms per 1,000 answers (medians of $rounds rounds of $duration, $connections" \
  "connections, $threads wrk threads, Connection: close):"
compare_header 6
for page in / /Help; do
  compare_page "$page" 6
done
