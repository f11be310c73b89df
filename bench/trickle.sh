#!/usr/bin/env bash
# Many slow clients from other addresses against the real service: CONNECTIONS connections from
# ADDRESSES loopback addresses (127.0.0.2, 127.0.0.3, ...) each trickle a request header, a byte
# every INTERVAL seconds, and are replaced when the service ends them. Meanwhile IP-Symcon's
# address, 127.0.0.1, asks for /Lists PROBE_RATE times a second. The probe's latencies are measured
# first alone (BASELINE seconds) and then during the trickle (DURATION seconds); prints for both the
# probes answered with 200, the median and the maximum in milliseconds, and the ratio of the medians
# (target: every probe answered, the median during the trickle within 2 x the one alone).
#
# Usage: bench/trickle.sh [build folder]   (default: build; the target kelvora)
# Environment: CONNECTIONS (default 1000), ADDRESSES (default 8), DURATION (default 60),
# BASELINE (default 10), INTERVAL (default 1), PROBE_RATE (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
connections=${CONNECTIONS:-1000}
addresses=${ADDRESSES:-8}
duration=${DURATION:-60}
baseline=${BASELINE:-10}
interval=${INTERVAL:-1}
probe_rate=${PROBE_RATE:-10}

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
bench_name=trickle
source bench/lib.sh
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in python3 curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -x "$exe" ] || fail "$exe not found; build the target kelvora first"
# Every trickling connection is a descriptor of the client's.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt "$((connections + 100))" ] ||
  fail "only $(ulimit -n) open files allowed; $connections connections need more"

kelvora_port=$(free_port)
mkdir -p "$work/data"
printf '[Wunderlist]\r\nPort=%s\r\nLogSize=14\r\n' "$kelvora_port" >"$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" >"$work/kelvora.out" 2>&1 &
kelvora_pid=$!
pids+=("$kelvora_pid")
wait_for "http://127.0.0.1:$kelvora_port/" "$kelvora_pid"

# Prints "answered probes median max" of a probe output.
summary() {
  local answered probes median max
  answered=$(awk '$2 == 200' "$1" | wc -l)
  probes=$(wc -l <"$1")
  median=$(awk '{ print $1 }' "$1" | median)
  max=$(awk '{ print $1 }' "$1" | sort -g | tail -n 1)
  echo "$answered $probes $median $max"
}

echo "kelvora on port $kelvora_port; $connections trickling connections from $addresses addresses," \
  "a byte every $interval s; /Lists from 127.0.0.1 $probe_rate times a second"
python3 bench/trickle.py probe "$kelvora_port" "$baseline" "$probe_rate" >"$work/alone.txt"

python3 bench/trickle.py trickle "$kelvora_port" "$connections" "$addresses" "$((duration + 2))" "$interval" \
  >"$work/trickle.txt" 2>&1 &
trickle_pid=$!
pids+=("$trickle_pid")
sleep 2 # the connections are open before the first probe
python3 bench/trickle.py probe "$kelvora_port" "$duration" "$probe_rate" >"$work/during.txt"
wait "$trickle_pid" || fail "the trickling clients failed: $(cat "$work/trickle.txt")"
kill -0 "$kelvora_pid" 2>/dev/null || fail "kelvora exited during the trickle"

read -r a_ok a_all a_med a_max < <(summary "$work/alone.txt")
read -r d_ok d_all d_med d_max < <(summary "$work/during.txt")
printf '%-16s %8s %8s %11s %9s\n' probe answered probes "median ms" "max ms"
printf '%-16s %8s %8s %11s %9s\n' alone "$a_ok" "$a_all" "$a_med" "$a_max"
printf '%-16s %8s %8s %11s %9s\n' "during trickle" "$d_ok" "$d_all" "$d_med" "$d_max"
echo "median during / alone: $(awk -v d="$d_med" -v a="$a_med" 'BEGIN { printf "%.2f", d / a }')"
echo "trickling clients: $(cat "$work/trickle.txt")"
echo "  target: every probe answered; the median during the trickle within 2 x the one alone"
