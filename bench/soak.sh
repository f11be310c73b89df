#!/usr/bin/env bash
# The real service against kelvora-cloudsim for MINUTES minutes: 64 connections of mixed commands
# (reads, adds, edits, deletes, /Sync) while the cloud answers fast. Every 10 s it prints the
# service's resident memory, threads and open descriptors; it fails when an answer is not one of
# the described ones, when a log line is malformed, or when memory, threads or descriptors grow
# after the first minute.
#
# The settings ask for a synchronisation every 5 seconds ([Service] SyncSeconds, a setting for
# tests only, 5 at least); the load's /Sync commands synchronise a few times a second besides.
#
# Usage: bench/soak.sh MINUTES [build folder]   (default: build; the targets kelvora, kelvora-cloudsim)
# Environment: CONNECTIONS (default 64).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:?usage: bench/soak.sh MINUTES [build folder]}
build=${2:-build}
exe=$build/src/kelvora
sim=$build/tools/cloudsim/kelvora-cloudsim
connections=${CONNECTIONS:-64}

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
bench_name=soak
source bench/lib.sh
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

command -v python3 >/dev/null || fail "python3 is missing (scripts/setup installs it)"
[ -x "$exe" ] && [ -x "$sim" ] || fail "$exe or $sim not found; build the targets kelvora and kelvora-cloudsim"

cat >"$work/seed.json" <<'SEED'
{
  "client_id": "0123456789abcdef0123",
  "client_secret": "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef",
  "codes": ["soakcode"],
  "lists": [
    {"id": 1, "title": "Shopping", "list_type": "list", "type": "list", "revision": 1},
    {"id": 2, "title": "Home", "list_type": "list", "type": "list", "revision": 1},
    {"id": 3, "title": "Work", "list_type": "list", "type": "list", "revision": 1}
  ],
  "tasks": [
    {"id": 101, "created_at": "2016-11-08T15:00:46.000Z", "title": "Buy milk", "list_id": 1,
     "starred": false, "completed": false, "revision": 1, "type": "task"},
    {"id": 102, "created_at": "2016-11-08T15:01:12.000Z", "title": "Bread", "list_id": 1,
     "starred": true, "completed": true, "revision": 1, "type": "task"},
    {"id": 103, "created_at": "2016-11-08T15:02:30.000Z", "title": "Call Tom", "list_id": 2,
     "starred": false, "completed": false, "revision": 1, "type": "task"}
  ]
}
SEED
"$sim" --port 0 --cert-out "$work/cloud.pem" --seed "$work/seed.json" >"$work/sim.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  grep -q '^ready' "$work/sim.out" && break
  sleep 0.1
done
sim_port=$(sed -n 's/^port=//p' "$work/sim.out")
[ -n "$sim_port" ] || fail "kelvora-cloudsim did not start: $(cat "$work/sim.out")"

kelvora_port=$(free_port)
mkdir -p "$work/data"
host=127.0.0.1:$sim_port
printf '[Wunderlist]\r\nPort=%s\r\nAuthCode=soakcode\r\nLogSize=14\r\n[Service]\r\nSyncSeconds=5\r\n' \
  "$kelvora_port" >"$work/data/Settings.cfg"
printf '[Cloud]\r\nClientID=0123456789abcdef0123\r\nClientSecret=%s\r\nAPIHost=%s\r\nAuthHost=%s\r\nCAFile=%s\r\n' \
  abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef "$host" "$host" "$work/cloud.pem" \
  >>"$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" >"$work/kelvora.out" 2>&1 &
kelvora_pid=$!
pids+=("$kelvora_pid")
wait_for "http://127.0.0.1:$kelvora_port/Lists" "$kelvora_pid"

echo "kelvora (pid $kelvora_pid) on port $kelvora_port against kelvora-cloudsim on port $sim_port;" \
  "$connections connections for $minutes minutes"
status=0
python3 bench/soak.py "$kelvora_port" "$kelvora_pid" "$work/data/Kelvora.log" "$((minutes * 60))" \
  "$connections" || status=$?
kill -0 "$kelvora_pid" 2>/dev/null || { echo "soak: the service has exited"; status=1; }
exit "$status"
