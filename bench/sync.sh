#!/usr/bin/env bash
# A Sync of 500 lists with 20 tasks each against kelvora-cloudsim, timed in the same run as curl
# fetching the same 1,002 URLs (token exchange, lists, open and completed tasks of every list) over
# one reused connection with the same headers, and by curl's own parallel mode over up to four
# connections, as many as the client opens (it reads the tasks over several at once): the best curl
# makes of the same work on this machine. A fourth side makes only the client's task requests, its
# answers not read: the client's transport beside curl's. Every side is timed as a whole process;
# beside the wall time, the CPU time (user + system) of the process and of the simulator while it
# served it: the wall time moves with the load on the machine, the CPU time hardly. Then the
# resident memory of a client holding 100,000 cached tasks.
# Usage: bench/sync.sh [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, RUNS to 7)
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-7}
BENCH="$BUILD/bench/bench_sync"
SIM="$BUILD/tools/cloudsim/kelvora-cloudsim"
LISTS=500
TASKS=20
CLIENT_ID=0123456789abcdef0123
SECRET=abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345
CODE=benchcode

for f in "$BENCH" "$SIM"; do
  [[ -x $f ]] || { echo "missing $f (build bench_sync and kelvora-cloudsim first)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

WORK=$(mktemp -d)
SIM_PIDS=()
cleanup() {
  for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the simulator on a seed; sets PORT and CONTROL_PORT.
start_sim() {
  local seed=$1 name=$2
  "$SIM" --port 0 --control-port 0 --seed "$seed" --cert-out "$WORK/$name.pem" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SIM_PIDS+=($!)
  for _ in $(seq 1 300); do
    grep -qx ready "$WORK/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx ready "$WORK/$name.out" || { echo "kelvora-cloudsim did not start:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
  PORT=$(sed -n 's/^port=//p' "$WORK/$name.out")
  CONTROL_PORT=$(sed -n 's/^control-port=//p' "$WORK/$name.out")
}

# The CPU time in ms (user + system) that process $1 has spent so far.
cpu_ms() {
  local stat fields
  stat=$(cat "/proc/$1/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $(((fields[11] + fields[12]) * 1000 / $(getconf CLK_TCK)))
}

# Runs a command; appends to file $1 its wall time, its user + system time (ms) and the CPU time
# the simulator spent meanwhile.
timed() {
  local file=$1 sim_before times
  shift
  sim_before=$(cpu_ms "${SIM_PIDS[0]}")
  times=$( { TIMEFORMAT='%3R %3U %3S'; time "$@" >>"$WORK/out" 2>"$WORK/err"; } 2>&1) ||
    { echo "$* failed: $(cat "$WORK/err")" >&2; exit 1; }
  awk -v t="$times" -v s=$(($(cpu_ms "${SIM_PIDS[0]}") - sim_before)) 'BEGIN {
    split(t, v, " "); printf "%.1f %.1f %d\n", v[1] * 1000, (v[2] + v[3]) * 1000, s }' >>"$file"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$BENCH" seed "$WORK/seed.json" "$LISTS" "$TASKS"
start_sim "$WORK/seed.json" sim
BASE="https://127.0.0.1:$PORT"
TOKEN_BODY="{\"client_id\":\"$CLIENT_ID\",\"client_secret\":\"$SECRET\",\"code\":\"$CODE\"}"

headers() {
  cat <<CFG
silent
show-error
globoff
http1.1
cacert = "$WORK/sim.pem"
header = "Accept: application/json; charset=UTF-8"
header = "Accept-Encoding: deflate, identity"
header = "Content-Type: application/json; charset=UTF-8"
header = "X-Access-Token: $1"
header = "X-Client-ID: $CLIENT_ID"
CFG
}

# The client sends the previous token with the exchange and the new one afterwards; curl sends a
# token issued beforehand with the rest, which the service accepts just the same.
TOKEN=$(curl -s --cacert "$WORK/sim.pem" -H "Content-Type: application/json; charset=UTF-8" \
  -H "X-Client-ID: $CLIENT_ID" --data-binary "$TOKEN_BODY" "$BASE/oauth/access_token" |
  sed -n 's/.*"access_token":"\([0-9a-f]*\)".*/\1/p')
[[ -n $TOKEN ]] || { echo "no access token from kelvora-cloudsim" >&2; exit 1; }
{
  headers -
  echo "data-binary = \"${TOKEN_BODY//\"/\\\"}\""
  echo "url = \"$BASE/oauth/access_token\""
  echo "next"
  headers "$TOKEN"
  echo "url = \"$BASE/api/v1/lists\""
  for ((l = 0; l < LISTS; l++)); do
    echo "url = \"$BASE/api/v1/tasks?list_id=$((1000 + l))&completed=false\""
    echo "url = \"$BASE/api/v1/tasks?list_id=$((1000 + l))&completed=true\""
  done
} >"$WORK/curl.cfg"

control() { curl -s -X "$1" "http://127.0.0.1:$CONTROL_PORT$2"; }

CURL_PARALLEL=(--parallel --parallel-max 4)
SIDES=(curl curl-parallel client fetch)

# Runs one side: curl over one connection, curl in parallel, the client's whole Sync, or only the
# client's task requests (GetEach, the answers not read: its transport beside curl's).
run_side() {
  case $1 in
    curl) curl -K "$WORK/curl.cfg" ;;
    curl-parallel) curl "${CURL_PARALLEL[@]}" -K "$WORK/curl.cfg" ;;
    client) "$BENCH" sync "127.0.0.1:$PORT" "$WORK/sim.pem" "$LISTS" "$TASKS" ;;
    fetch) "$BENCH" fetch "127.0.0.1:$PORT" "$WORK/sim.pem" "$LISTS" "$TOKEN" ;;
  esac
}

# One trial of each side, checked: 1,002 requests (the task requests alone: 1,000), curl's over a
# single TLS connection, the others over at most four.
for side in "${SIDES[@]}"; do
  control DELETE /stats >/dev/null
  control DELETE /requests >/dev/null
  run_side "$side" >/dev/null
  requests=$(control GET /requests | grep -o '"method"' | wc -l)
  connections=$(control GET /stats | sed -n 's/.*"tls_connections":\([0-9]*\).*/\1/p')
  echo "$side: $requests requests over $connections TLS connection(s)"
  most=4 expected=$((2 + 2 * LISTS))
  [[ $side == curl ]] && most=1
  [[ $side == fetch ]] && expected=$((2 * LISTS))
  [[ $requests -eq $expected && $connections -ge 1 && $connections -le $most ]] ||
    { echo "unexpected request pattern" >&2; exit 1; }
done

for side in "${SIDES[@]}"; do : >"$WORK/$side.times"; done
: >"$WORK/out"
for ((run = 0; run < RUNS; run++)); do
  for side in "${SIDES[@]}"; do
    timed "$WORK/$side.times" run_side "$side"
    [[ $side == client ]] && cat "$WORK/out" >>"$WORK/client.sync"
    : >"$WORK/out"
  done
done
column_median() { awk -v c="$1" '{ print $c }' "$2" | median; }
wall() { column_median 1 "$WORK/$1.times"; }
SYNC_MS=$(median <"$WORK/client.sync" | awk '{ printf "%.1f", $1 * 1000 }')
echo "Sync of $LISTS lists x $TASKS tasks, $((2 + 2 * LISTS)) requests, medians of $RUNS runs (ms):"
printf '  %-30s %10s %10s %14s\n' "" wall cpu "simulator cpu"
for side in "${SIDES[@]}"; do
  case $side in
    curl) label="curl (process)" ;;
    curl-parallel) label="curl --parallel-max 4" ;;
    client) label="TWunderlist (process)" ;;
    fetch) label="GetEach alone (process)" ;;
  esac
  printf '  %-30s %10.1f %10.1f %14.1f\n' "$label" \
    "$(wall "$side")" "$(column_median 2 "$WORK/$side.times")" "$(column_median 3 "$WORK/$side.times")"
done
echo "  (of which the client's Sync itself: $SYNC_MS ms wall)"
awk -v cw="$(wall client)" -v kw="$(wall curl)" -v pw="$(wall curl-parallel)" -v fw="$(wall fetch)" \
  -v cc="$(column_median 2 "$WORK/client.times")" -v kc="$(column_median 2 "$WORK/curl.times")" 'BEGIN {
  printf "  ratio client/curl:                  wall %.2f, cpu %.2f (target: wall <= 0.70)\n", cw / kw, cc / kc
  printf "  curl in parallel/curl:              wall %.2f (what four connections give curl itself)\n", pw / kw
  printf "  GetEach alone/curl in parallel:     wall %.2f (the two transports side by side)\n", fw / pw }'

"$BENCH" seed "$WORK/big.json" 1000 100
start_sim "$WORK/big.json" big
echo "Resident memory of a client holding 100,000 cached tasks:"
"$BENCH" rss "127.0.0.1:$PORT" "$WORK/big.pem" | sed 's/^/  /'
