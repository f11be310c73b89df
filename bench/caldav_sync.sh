#!/usr/bin/env bash
# Kelvora's CalDAV Sync against python3-caldav on Radicale (TLS, a password): 50 lists of 200 tasks.
# Each run times, inside each process, Kelvora's first Sync (discovery, every list read whole, IDs
# handed out and written) and its second Sync with nothing changed, and python3-caldav fetching the
# same todos (principal, calendars, every calendar's todos, each todo read). The runs alternate; the
# medians are compared. Targets: first Sync <= 0.8 of python3-caldav, second <= 0.5 of the first.
# Usage: bench/caldav_sync.sh [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, RUNS to 5)
set -euo pipefail

bench_name=caldav_sync
BUILD=${1:-build}
RUNS=${2:-5}
LISTS=50
TASKS=200
BENCH="$BUILD/bench/bench_caldav_sync"
PEER="$(dirname "$0")/../tests/caldav/caldav_peer.py"
work=$(mktemp -d)
. "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

[[ -x $BENCH ]] || fail "missing $BENCH (build bench_caldav_sync first)"
command -v radicale >/dev/null || fail "radicale is not installed (scripts/setup)"
/usr/bin/python3 -c 'import caldav' 2>/dev/null || fail "python3-caldav is not installed (scripts/setup)"

USER_NAME=bench
PASSWORD=bench-password
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
echo "$USER_NAME:$PASSWORD" >"$work/users"

# The collections are written straight into Radicale's storage before it starts.
/usr/bin/python3 - "$work/collections/collection-root/$USER_NAME" "$LISTS" "$TASKS" <<'PY'
import json, os, sys
root, lists, tasks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for l in range(lists):
    folder = os.path.join(root, "list%02d" % l)
    os.makedirs(folder)
    with open(os.path.join(folder, ".Radicale.props"), "w") as f:
        json.dump({"tag": "VCALENDAR", "D:displayname": "List %02d" % l,
                   "C:supported-calendar-component-set": "VTODO"}, f)
    for t in range(tasks):
        uid = "task-%02d-%03d" % (l, t)
        lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Bench//EN", "BEGIN:VTODO", "UID:" + uid,
                 "DTSTAMP:20260101T080000Z", "SUMMARY:Task %d of list %d" % (t, l),
                 "DESCRIPTION:Some words to make the task a task of ordinary size",
                 "DUE;VALUE=DATE:20270101", "PRIORITY:%d" % (t % 10),
                 "STATUS:%s" % ("COMPLETED" if t % 4 == 0 else "NEEDS-ACTION"), "END:VTODO", "END:VCALENDAR"]
        with open(os.path.join(folder, uid + ".ics"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
PY

port=$(free_port)
cat >"$work/config" <<CONF
[server]
hosts = 127.0.0.1:$port
ssl = True
certificate = $work/cert.pem
key = $work/key.pem
[auth]
type = htpasswd
htpasswd_filename = $work/users
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = $work/collections
[web]
type = none
[logging]
level = warning
CONF
radicale -C "$work/config" 2>"$work/radicale.log" &
pids+=($!)
URL="https://127.0.0.1:$port/"
for _ in $(seq 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/cert.pem" -u "$USER_NAME:$PASSWORD" \
    -X PROPFIND -H 'Depth: 0' "$URL$USER_NAME/" || true)
  [ "$code" = 207 ] && break
  sleep 0.1
done
[ "$code" = 207 ] || fail "Radicale does not answer: $(cat "$work/radicale.log")"

peer() { /usr/bin/python3 "$PEER" "$URL" "$USER_NAME" "$PASSWORD" "$work/cert.pem" fetch-all; }
kelvora() {
  rm -f "$work/ids" "$work/ids.lock"
  "$BENCH" "$URL" "$USER_NAME" "$PASSWORD" "$work/cert.pem" "$work/ids" $((LISTS * TASKS))
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Radicale builds its item cache on the first read; neither side is timed on that.
warm=$(peer)
[[ $warm == *"tasks=$((LISTS * TASKS))"* ]] || fail "python3-caldav fetched: $warm"
kelvora >/dev/null

: >"$work/peer" ; : >"$work/first" ; : >"$work/second"
for ((run = 0; run < RUNS; run++)); do
  out=$(kelvora)
  echo "$out" | field first >>"$work/first"
  echo "$out" | field second >>"$work/second"
  peer | field seconds >>"$work/peer"
done
PEER_S=$(median <"$work/peer")
FIRST_S=$(median <"$work/first")
SECOND_S=$(median <"$work/second")
echo "CalDAV Sync on Radicale $(radicale --version), $LISTS lists x $TASKS tasks, median of $RUNS runs:"
awk -v p="$PEER_S" -v f="$FIRST_S" -v s="$SECOND_S" 'BEGIN {
  printf "  python3-caldav, every todo:      %8.1f ms\n", p * 1000
  printf "  Kelvora, first Sync:             %8.1f ms\n", f * 1000
  printf "  Kelvora, second Sync, unchanged: %8.1f ms\n", s * 1000
  printf "  first / python3-caldav:  %.3f (target <= 0.8)\n", f / p
  printf "  second / first:          %.3f (target <= 0.5)\n", s / f
}'
