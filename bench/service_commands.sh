#!/usr/bin/env bash
# The list and task commands with a real cache: the service runs against kelvora-cloudsim seeded with
# 20 lists and 10,000 tasks, and
#  1. /Tasks (the whole cache) and /Lists are measured with wrk over loopback against nginx serving
#     the same bytes as static files, both closing the connection after every answer; prints
#     requests per second and the ratio kelvora/nginx per page (target: at least 0.7);
#  2. /Tasks latency (p50, p99) is measured while a /Sync waits for the cloud, which stalls the
#     lists request for STALL_MS; the same load without a stall is measured first for comparison
#     (target: p99 under 20 ms during the stall).
#
# Usage: bench/service_commands.sh [build folder]   (default: build; use an optimised build with the
#        targets kelvora and kelvora-cloudsim)
# Environment: DURATION (wrk -d, default 5s), CONNECTIONS (wrk -c, default 32), THREADS (wrk -t,
# default 2), ROUNDS (default 3): the two servers are measured in turn this many times and the
# medians are compared, so that a burst of other work on the machine does not decide the ratio.
# LAT_DURATION (default 10s), LAT_CONNECTIONS (default 4), STALL_MS (default 20000): the latency
# load and how long the cloud holds the lists request; the load must end before the stall does.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
sim=$build/tools/cloudsim/kelvora-cloudsim
duration=${DURATION:-5s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}
lat_duration=${LAT_DURATION:-10s}
lat_connections=${LAT_CONNECTIONS:-4}
stall_ms=${STALL_MS:-20000}
lists=20
tasks=10000

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
bench_name=service_commands
source bench/lib.sh
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in wrk nginx curl php; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -x "$exe" ] || fail "$exe not found; build the target kelvora first"
[ -x "$sim" ] || fail "$sim not found; build the target kelvora-cloudsim first"

# The seed: credentials, 20 lists and 10,000 tasks spread unevenly over them (about 330 or 670 a
# list), with titles of the kind people write, umlauts, quotes and apostrophes included. The same
# seed every run, so every run serves the same bytes.
client_id=4b1d7e9a2c6f3085d1e7
client_secret=8e2a5c9f1b7d4e0a6c3f8b2d5e9a1c7f4b0d6e3a9c5f2b8d1e7a4c0f6b3d
auth_code=5a9c2e7f1d4b8e3a6c0f
php -- "$work/seed.json" "$client_id" "$client_secret" "$auth_code" "$lists" "$tasks" <<'PHP'
<?php
[$file, $clientID, $secret, $code, $listCount, $taskCount] = array_slice($argv, 1);
$listTitles = ["Einkaufen", "Haushalt & Technik", "Urlaub \"Südtirol\"", "Büro", "Garten", "Auto",
  "Gesundheit", "Finanzen & Steuern", "Geschenke", "Kinder", "Renovierung Bad", "Bücher", "Filme",
  "Sport", "Verein", "Behördengänge", "Küche", "Keller & Dachboden", "Hochzeit Müller", "Tom's Projekte"];
$things = ["Milch", "Brötchen", "Käse vom Markt", "Äpfel & Birnen", "Kaffeebohnen \"Crema\"",
  "Heizungsthermostat im Bad", "Rauchmelder", "Stromzähler", "Rollladen Wohnzimmer", "Müll",
  "Pässe", "Hotel in Meran", "Präsentation für Q3", "Angebot an O'Brien", "Drucker-Toner",
  "Gießkanne", "Fahrradschloss", "Steuererklärung", "Glühbirnen (E27)", "Kühlschrank",
  "Zahnarzttermin", "Winterreifen", "Geburtstagskarte für Jürgen", "Überweisung Miete",
  "Blumenerde", "Schlüssel für Frau Schröder", "Wäscheständer", "Tickets für das Konzert"];
$verbs = ["kaufen", "prüfen", "abholen", "reparieren", "bestellen", "ablesen", "erledigen",
  "reinigen", "tauschen", "vorbereiten", "zurückgeben", "besorgen", "bezahlen"];
$notes = ["", "", "", " – bis Freitag", " (dringend)", " für Sonntag", " – max. 12 €",
  " im Büro", " nach Rücksprache mit Björn", " (≈ 89 €)", " vor dem Urlaub"];
$seed = ["client_id" => $clientID, "client_secret" => $secret, "codes" => [$code], "lists" => [], "tasks" => []];
for ($l = 0; $l < $listCount; $l++)
  $seed["lists"][] = ["id" => 278745101 + $l, "title" => $listTitles[$l % count($listTitles)],
    "revision" => 1 + $l % 5];
for ($t = 0; $t < $taskCount; $t++)
  $seed["tasks"][] = ["id" => 1934570001 + $t,
    "created_at" => sprintf("2016-%02d-%02dT%02d:%02d:00.000Z", 1 + $t % 12, 1 + $t % 28, $t % 24, $t % 60),
    "title" => $things[$t % count($things)] . " " . $verbs[$t % count($verbs)] . $notes[$t % count($notes)],
    "list_id" => 278745101 + ($t * 7 + intdiv($t, 3)) % $listCount,
    "starred" => $t % 7 == 0, "completed" => $t % 3 == 0, "revision" => 1 + $t % 4];
file_put_contents($file, json_encode($seed, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES));
PHP

"$sim" --port 0 --control-port 0 --seed "$work/seed.json" --cert-out "$work/cloud.pem" \
  >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 300); do
  grep -qx ready "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -qx ready "$work/sim.out" || fail "kelvora-cloudsim did not start: $(cat "$work/sim.err")"
cloud_port=$(sed -n 's/^port=//p' "$work/sim.out")
control_port=$(sed -n 's/^control-port=//p' "$work/sim.out")
control() { curl -sf -X "$1" "http://127.0.0.1:$control_port$2" "${@:3}"; }

kelvora_port=$(free_port)
mkdir -m 0750 "$work/data"
printf '[Wunderlist]\r\nPort=%s\r\nAuthCode=%s\r\nLogSize=14\r\n[Purgelot]\r\nMode=0\r\n[Cloud]\r\nClientID=%s\r\nClientSecret=%s\r\nAPIHost=127.0.0.1:%s\r\nAuthHost=127.0.0.1:%s\r\nAuthorizeHost=127.0.0.1:%s\r\nRedirectURI=http://localhost/kelvora\r\nCAFile=%s\r\n' \
  "$kelvora_port" "$auth_code" "$client_id" "$client_secret" "$cloud_port" "$cloud_port" "$cloud_port" \
  "$work/cloud.pem" >"$work/data/Settings.cfg"
chmod 0600 "$work/data/Settings.cfg"
KELVORA_DATA_DIR=$work/data "$exe" >"$work/kelvora.out" 2>&1 &
kelvora_pid=$!
pids+=("$kelvora_pid")
# Commands wait until the start with its two synchronisations is over, so the first answer already
# comes from the full cache.
wait_for "http://127.0.0.1:$kelvora_port/Lists" "$kelvora_pid"

# nginx serves the very bytes the service sends.
mkdir -p "$work/www"
curl -s -o "$work/www/tasks.txt" "http://127.0.0.1:$kelvora_port/Tasks"
curl -s -o "$work/www/lists.txt" "http://127.0.0.1:$kelvora_port/Lists"
rows() { tail -n +4 "$1" | grep -c "^'"; }
[ "$(rows "$work/www/tasks.txt")" -eq "$tasks" ] ||
  fail "/Tasks shows $(rows "$work/www/tasks.txt") tasks, not $tasks; the service's log: $(tr -d '\r' <"$work/data/Kelvora.log")"
[ "$(rows "$work/www/lists.txt")" -eq "$lists" ] || fail "/Lists shows $(rows "$work/www/lists.txt") lists, not $lists"
start_nginx /Tasks tasks.txt /Lists lists.txt
wait_for "http://127.0.0.1:$nginx_port/Lists" "${pids[-1]}"

for page in /Tasks /Lists; do
  same_bodies "$page" || fail "nginx and kelvora answer $page with different bodies"
done

echo "Cache: $lists lists, $tasks tasks; /Tasks answer $(wc -c <"$work/www/tasks.txt") bytes," \
  "/Lists answer $(wc -c <"$work/www/lists.txt") bytes"
echo "Throughput, requests/s (median of $rounds rounds of $duration, $connections connections," \
  "$threads wrk threads, Connection: close):"
printf '%-7s %12s %12s %7s\n' page kelvora nginx ratio
for page in /Tasks /Lists; do
  compare_page "$page" 7
done
echo "  target: ratio at least 0.70"

# p50 and p99 of a wrk --latency run in milliseconds, with its requests per second; nothing when wrk
# gave no figures.
latency() {
  run_wrk "http://127.0.0.1:$kelvora_port/Tasks" --latency -t1 -c"$lat_connections" -d"$lat_duration" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      return v * 1000
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { if (p99 != "") printf "%.2f %.2f %s\n", p50, p99, rps }'
}

echo "/Tasks latency, ms ($lat_duration, $lat_connections connections, Connection: close):"
printf '%-28s %8s %8s %10s\n' "" p50 p99 requests/s
read -r p50 p99 rps < <(latency) || fail "wrk gave no latency figures"
printf '%-28s %8s %8s %10s\n' "no synchronisation" "$p50" "$p99" "$rps"

# The cloud holds the next lists request; a /Sync sent now waits for it with the client locked.
control DELETE /requests >/dev/null
control POST /faults -H 'Content-Type: application/json' \
  -d "{\"method\":\"GET\",\"path\":\"/api/v1/lists\",\"stall_ms\":$stall_ms}" >/dev/null
sync_start=$(date +%s%N)
curl -s -o "$work/sync.txt" -w '%{http_code}' "http://127.0.0.1:$kelvora_port/Sync" >"$work/sync.code" &
sync_pid=$!
pids+=("$sync_pid")
lists_requested() { grep -q '"target":"/api/v1/lists"' <<<"$(control GET /requests || true)"; }
for _ in $(seq 100); do
  lists_requested && break
  sleep 0.05
done
lists_requested || fail "the /Sync did not reach the lists request"
read -r p50 p99 rps < <(latency) || fail "wrk gave no latency figures"
kill -0 "$sync_pid" 2>/dev/null || fail "the /Sync ended before the measurement did; raise STALL_MS or lower LAT_DURATION"
printf '%-28s %8s %8s %10s\n' "during a stalled /Sync" "$p50" "$p99" "$rps"
echo "  target: p99 under 20 ms during the stall"

wait "$sync_pid" || true
running=()
for pid in "${pids[@]}"; do
  [ "$pid" = "$sync_pid" ] || running+=("$pid")
done
pids=("${running[@]}")
sync_ms=$((($(date +%s%N) - sync_start) / 1000000))
[ "$(cat "$work/sync.code")" = 200 ] || fail "/Sync answered $(cat "$work/sync.code")"
echo "The stalled /Sync took $sync_ms ms and answered: $(tail -n 1 "$work/sync.txt" | tr -d '\r')"
same_bodies /Tasks || fail "/Tasks changed after the /Sync, though the cloud's data did not"
