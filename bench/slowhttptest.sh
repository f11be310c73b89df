#!/usr/bin/env bash
# Slow clients against the real service: slowhttptest (Debian's package) runs in turn in its three
# modes, slow headers (-H), slow body (-B) and slow read (-X), each with CONNECTIONS connections
# against the service, which serves the demo data of kelvora-cloudsim. Meanwhile a probe fetches
# /Lists once a second (curl, at most PROBE_TIMEOUT seconds). Prints per mode how many probes were
# answered with 200 and slowhttptest's last count of the connections it held
# (target: every probe answered).
#
# Usage: bench/slowhttptest.sh [build folder]   (default: build; the targets kelvora and
#        kelvora-cloudsim)
# Environment: CONNECTIONS (default 5000), RATE (new connections a second, default 1000),
# DURATION (seconds a mode, default 60), INTERVAL (seconds between a slow client's pieces, default
# 10), PROBE_TIMEOUT (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
sim=$build/tools/cloudsim/kelvora-cloudsim
connections=${CONNECTIONS:-5000}
rate=${RATE:-1000}
duration=${DURATION:-60}
interval=${INTERVAL:-10}
probe_timeout=${PROBE_TIMEOUT:-5}

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
bench_name=slowhttptest
source bench/lib.sh
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in slowhttptest curl php; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -x "$exe" ] || fail "$exe not found; build the target kelvora first"
[ -x "$sim" ] || fail "$sim not found; build the target kelvora-cloudsim first"
# Every slow connection is a descriptor of slowhttptest's.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt "$((connections + 100))" ] ||
  fail "only $(ulimit -n) open files allowed; $connections connections need more"

"$sim" --port 0 --cert-out "$work/cloud.pem" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 300); do
  grep -qx ready "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -qx ready "$work/sim.out" || fail "kelvora-cloudsim did not start: $(cat "$work/sim.err")"
cloud_port=$(sed -n 's/^port=//p' "$work/sim.out")

# The demo credentials and authorization code are the seed's own.
seed=tools/cloudsim/demo-seed.json
json() { php -r '$s = json_decode(file_get_contents($argv[1]), true); echo $argv[2] === "code" ? $s["codes"][0] : $s[$argv[2]];' "$seed" "$1"; }
kelvora_port=$(free_port)
mkdir -m 0750 "$work/data"
printf '[Wunderlist]\r\nPort=%s\r\nAuthCode=%s\r\nLogSize=14\r\n[Purgelot]\r\nMode=0\r\n[Cloud]\r\nClientID=%s\r\nClientSecret=%s\r\nAPIHost=127.0.0.1:%s\r\nAuthHost=127.0.0.1:%s\r\nAuthorizeHost=127.0.0.1:%s\r\nRedirectURI=http://localhost/kelvora\r\nCAFile=%s\r\n' \
  "$kelvora_port" "$(json code)" "$(json client_id)" "$(json client_secret)" "$cloud_port" "$cloud_port" \
  "$cloud_port" "$work/cloud.pem" >"$work/data/Settings.cfg"
chmod 0600 "$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" >"$work/kelvora.out" 2>&1 &
kelvora_pid=$!
pids+=("$kelvora_pid")
wait_for "http://127.0.0.1:$kelvora_port/Lists" "$kelvora_pid"
url=http://127.0.0.1:$kelvora_port

# A probe starts every second for `duration` seconds, whether the one before has finished or not,
# so a probe that waits until its time-out does not stretch the measurement; prints "answered total".
probe() {
  local mode=$1 i probes=()
  for i in $(seq "$duration"); do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time "$probe_timeout" "$url/Lists" >"$work/probe-$mode-$i" &
    probes+=($!)
    sleep 1
  done
  wait "${probes[@]}" || true
  cat "$work/probe-$mode-"* | awk '$1 == 200 { a++ } { t++ } END { print a + 0, t }'
}

# slowhttptest's last status report: the connections it held, and what its own probe found.
last_count() {
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" | awk -F: '
    /^(connected|closed|error): / { gsub(/ /, "", $2); v[$1] = $2 }
    /^service available:/ { gsub(/ /, "", $2); a = $2 }
    END { printf "connected %s, closed %s, error %s; its own probe: %s", v["connected"], v["closed"], v["error"], a }'
}

echo "kelvora on port $kelvora_port; $connections connections a mode at $rate a second, $duration s each," \
  "a probe of /Lists every second (time-out $probe_timeout s)"
printf '%-14s %8s %8s %13s  %s\n' mode answered probes availability "slowhttptest at its end"
for mode in H B X; do
  case $mode in
  H) name="slow headers" args=(-H -i "$interval" -u "$url/Lists") ;;
  B) name="slow body" args=(-B -i "$interval" -s 8192 -u "$url/Lists") ;;
  X) name="slow read" args=(-X -k 1 -n 1 -w 1 -y 512 -z 5 -u "$url/Help") ;;
  esac
  slowhttptest "${args[@]}" -c "$connections" -r "$rate" -l "$duration" -p "$probe_timeout" \
    >"$work/slow-$mode.out" 2>&1 &
  slow_pid=$!
  pids+=("$slow_pid")
  read -r answered total < <(probe "$mode")
  wait "$slow_pid" || true
  kill -0 "$kelvora_pid" 2>/dev/null || fail "kelvora exited during the $name test"
  last=$(last_count "$work/slow-$mode.out")
  printf '%-14s %8s %8s %12s%%  %s\n' "$name" "$answered" "$total" \
    "$(awk -v a="$answered" -v t="$total" 'BEGIN { printf "%.1f", 100 * a / t }')" "$last"
  # The slow clients of one mode are gone before the next begins.
  sleep "$probe_timeout"
done
echo "  target: 100% in every mode"
