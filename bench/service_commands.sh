#!/usr/bin/env bash
# The list and task commands with a real cache: the service runs against kelvora-cloudsim seeded with
# 20 lists and 10,000 tasks in one of these shapes:
#   round-robin  tasks titled "Task number N with a title of ordinary length", spread round-robin
#                over the lists, every third completed
#   blocks       open tasks of the same titles, 500 in each list
#   mixed        titles of the kind people write (umlauts, quotes, apostrophes), spread unevenly
#                over the lists (about 330 or 670 a list), every third completed
# For each shape,
#  1. /Tasks (the whole cache) and /Lists are measured with wrk over loopback against nginx serving
#     the same bytes as static files, both closing the connection after every answer, in both round
#     orders (nginx first in every round, then kelvora first); prints per order the medians of
#     requests per second and of the CPU time (user + system, ms) each server spent per 1,000
#     answers, and the ratios kelvora/nginx (targets: at least 0.90 of nginx's requests, at most
#     1.20 x its CPU time);
# and on the first shape
#  2. /Tasks latency (p50, p99) is measured while a /Sync waits for the cloud, which stalls the
#     lists request for STALL_MS; the same load without a stall is measured first for comparison
#     (target: p99 under 20 ms during the stall).
#
# Usage: bench/service_commands.sh [build folder]   (default: build; use an optimised build with the
#        targets kelvora and kelvora-cloudsim)
# Environment: SHAPES (default "round-robin blocks"; "mixed" may be added), DURATION (wrk -d,
# default 3s), CONNECTIONS (wrk -c, default 32), THREADS (wrk -t, default 2), ROUNDS (per order,
# default 5): the medians are compared, so that a burst of other work on the machine does not
# decide the ratio. LAT_DURATION (default 10s), LAT_CONNECTIONS (default 4), STALL_MS (default
# 20000): the latency load and how long the cloud holds the lists request; the load must end before
# the stall does.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/src/kelvora
sim=$build/tools/cloudsim/kelvora-cloudsim
shapes=${SHAPES:-round-robin blocks}
duration=${DURATION:-3s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
rounds=${ROUNDS:-5}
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

for tool in wrk nginx curl php pgrep; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -x "$exe" ] || fail "$exe not found; build the target kelvora first"
[ -x "$sim" ] || fail "$sim not found; build the target kelvora-cloudsim first"

client_id=4b1d7e9a2c6f3085d1e7
client_secret=8e2a5c9f1b7d4e0a6c3f8b2d5e9a1c7f4b0d6e3a9c5f2b8d1e7a4c0f6b3d
auth_code=5a9c2e7f1d4b8e3a6c0f

# Writes the seed of a shape: credentials, the lists and the tasks. The same seed every run, so
# every run serves the same bytes.
write_seed() {
  php -- "$2" "$1" "$client_id" "$client_secret" "$auth_code" "$lists" "$tasks" <<'PHP'
<?php
[$file, $shape, $clientID, $secret, $code, $listCount, $taskCount] = array_slice($argv, 1);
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
$perList = intdiv($taskCount, $listCount);
for ($t = 0; $t < $taskCount; $t++) {
  $task = ["id" => 1934570001 + $t,
    "created_at" => sprintf("2016-%02d-%02dT%02d:%02d:00.000Z", 1 + $t % 12, 1 + $t % 28, $t % 24, $t % 60),
    "title" => "Task number " . ($t + 1) . " with a title of ordinary length",
    "list_id" => 278745101 + $t % $listCount,
    "starred" => $t % 7 == 0, "completed" => $t % 3 == 0, "revision" => 1 + $t % 4];
  if ($shape == "blocks") {
    $task["list_id"] = 278745101 + intdiv($t, $perList);
    $task["completed"] = false;
  } elseif ($shape == "mixed") {
    $task["title"] = $things[$t % count($things)] . " " . $verbs[$t % count($verbs)] . $notes[$t % count($notes)];
    $task["list_id"] = 278745101 + ($t * 7 + intdiv($t, 3)) % $listCount;
  }
  $seed["tasks"][] = $task;
}
file_put_contents($file, json_encode($seed, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES));
PHP
}

# Starts kelvora-cloudsim on the seed of a shape and kelvora against it, and waits until the
# service has its cache. Sets sim_pid, control_port, kelvora_pid and kelvora_port.
start_service() {
  local shape=$1 dir=$work/$1 cloud_port
  mkdir -m 0750 "$dir"
  write_seed "$shape" "$dir/seed.json"
  "$sim" --port 0 --control-port 0 --seed "$dir/seed.json" --cert-out "$dir/cloud.pem" \
    >"$dir/sim.out" 2>"$dir/sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 300); do
    grep -qx ready "$dir/sim.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx ready "$dir/sim.out" || fail "kelvora-cloudsim did not start: $(cat "$dir/sim.err")"
  cloud_port=$(sed -n 's/^port=//p' "$dir/sim.out")
  control_port=$(sed -n 's/^control-port=//p' "$dir/sim.out")

  kelvora_port=$(free_port)
  mkdir -m 0750 "$dir/data"
  printf '[Wunderlist]\r\nPort=%s\r\nAuthCode=%s\r\nLogSize=14\r\n[Purgelot]\r\nMode=0\r\n[Cloud]\r\nClientID=%s\r\nClientSecret=%s\r\nAPIHost=127.0.0.1:%s\r\nAuthHost=127.0.0.1:%s\r\nAuthorizeHost=127.0.0.1:%s\r\nRedirectURI=http://localhost/kelvora\r\nCAFile=%s\r\n' \
    "$kelvora_port" "$auth_code" "$client_id" "$client_secret" "$cloud_port" "$cloud_port" "$cloud_port" \
    "$dir/cloud.pem" >"$dir/data/Settings.cfg"
  chmod 0600 "$dir/data/Settings.cfg"
  KELVORA_DATA_DIR=$dir/data "$exe" >"$dir/kelvora.out" 2>&1 &
  kelvora_pid=$!
  pids+=("$kelvora_pid")
  # Commands wait until the start with its two synchronisations is over, so the first answer
  # already comes from the full cache.
  wait_for "http://127.0.0.1:$kelvora_port/Lists" "$kelvora_pid"
  log_file=$dir/data/Kelvora.log
}

control() { curl -sf -X "$1" "http://127.0.0.1:$control_port$2" "${@:3}"; }

# nginx serves the files that each shape's service answered, at the same paths; it opens them
# for every request.
mkdir -p "$work/www"
touch "$work/www/tasks.txt" "$work/www/lists.txt"
start_nginx /Tasks tasks.txt /Lists lists.txt
wait_for "http://127.0.0.1:$nginx_port/Lists" "$nginx_pid"

echo "requests/s and CPU ms per 1,000 answers: medians of $rounds rounds of $duration per order," \
  "$connections connections, $threads wrk threads, Connection: close; nginx $(nginx -v 2>&1 | sed 's|.*/||')," \
  "$(nproc) cores"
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

# /Tasks latency without and during a stalled /Sync, on the running service of shape $1.
stalled_sync_latency() {
  echo "/Tasks latency, ms ($lat_duration, $lat_connections connections, Connection: close):"
  printf '%-28s %8s %8s %10s\n' "" p50 p99 requests/s
  read -r p50 p99 rps < <(latency) || fail "wrk gave no latency figures"
  printf '%-28s %8s %8s %10s\n' "no synchronisation" "$p50" "$p99" "$rps"

  # The cloud holds the next lists request; a /Sync sent now waits for it with the client locked.
  control DELETE /requests >/dev/null
  control POST /faults -H 'Content-Type: application/json' \
    -d "{\"method\":\"GET\",\"path\":\"/api/v1/lists\",\"stall_ms\":$stall_ms}" >/dev/null
  sync_start=$(date +%s%N)
  curl -s -o "$work/$1/sync.txt" -w '%{http_code}' "http://127.0.0.1:$kelvora_port/Sync" >"$work/$1/sync.code" &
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
  stop_process "$sync_pid"
  sync_ms=$((($(date +%s%N) - sync_start) / 1000000))
  [ "$(cat "$work/$1/sync.code")" = 200 ] || fail "/Sync answered $(cat "$work/$1/sync.code")"
  echo "The stalled /Sync took $sync_ms ms and answered: $(tail -n 1 "$work/$1/sync.txt" | tr -d '\r')"
  same_bodies /Tasks || fail "/Tasks changed after the /Sync, though the cloud's data did not"
}

first=1
for shape in $shapes; do
  case $shape in
  round-robin | blocks | mixed) ;;
  *) fail "unknown shape $shape (round-robin, blocks or mixed)" ;;
  esac
  start_service "$shape"
  # nginx serves the very bytes the service sends.
  curl -s -o "$work/www/tasks.txt" "http://127.0.0.1:$kelvora_port/Tasks"
  curl -s -o "$work/www/lists.txt" "http://127.0.0.1:$kelvora_port/Lists"
  rows() { tail -n +4 "$1" | grep -c "^'"; }
  [ "$(rows "$work/www/tasks.txt")" -eq "$tasks" ] ||
    fail "/Tasks shows $(rows "$work/www/tasks.txt") tasks, not $tasks; the service's log: $(tr -d '\r' <"$log_file")"
  [ "$(rows "$work/www/lists.txt")" -eq "$lists" ] || fail "/Lists shows $(rows "$work/www/lists.txt") lists, not $lists"
  for page in /Tasks /Lists; do
    same_bodies "$page" || fail "nginx and kelvora answer $page with different bodies"
  done

  echo
  echo "Cache $shape: $lists lists, $tasks tasks; /Tasks answer $(wc -c <"$work/www/tasks.txt") bytes," \
    "/Lists answer $(wc -c <"$work/www/lists.txt") bytes"
  compare_header 7
  for page in /Tasks /Lists; do
    compare_page "$page" 7
  done
  echo "  targets: ratio of requests at least 0.90; ratio of CPU time at most 1.20"

  if [ "$first" = 1 ]; then
    stalled_sync_latency "$shape"
    first=0
  fi
  stop_process "$kelvora_pid"
  stop_process "$sim_pid"
done
