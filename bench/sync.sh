#!/usr/bin/env bash
# A Sync of 500 lists with 20 tasks each against kelvora-cloudsim, timed in the same run as curl
# fetching the same 1,002 URLs (token exchange, lists, open and completed tasks of every list) over
# one reused connection with the same headers. Both sides are timed as whole processes, each making
# one TLS connection. Then the resident memory of a client holding 100,000 cached tasks.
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

now_ns() { date +%s%N; }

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

# One trial of each side, checked: 1,002 requests over a single TLS connection.
for side in curl client; do
  control DELETE /stats >/dev/null
  control DELETE /requests >/dev/null
  if [[ $side == curl ]]; then
    curl -K "$WORK/curl.cfg" >/dev/null
  else
    "$BENCH" sync "127.0.0.1:$PORT" "$WORK/sim.pem" "$LISTS" "$TASKS" >/dev/null
  fi
  requests=$(control GET /requests | grep -o '"method"' | wc -l)
  connections=$(control GET /stats | sed -n 's/.*"tls_connections":\([0-9]*\).*/\1/p')
  echo "$side: $requests requests over $connections TLS connection(s)"
  [[ $requests -eq $((2 + 2 * LISTS)) && $connections -eq 1 ]] || { echo "unexpected request pattern" >&2; exit 1; }
done

: >"$WORK/curl.times"
: >"$WORK/client.times"
for ((run = 0; run < RUNS; run++)); do
  start=$(now_ns)
  curl -K "$WORK/curl.cfg" >/dev/null
  echo $(( $(now_ns) - start )) >>"$WORK/curl.times"
  start=$(now_ns)
  "$BENCH" sync "127.0.0.1:$PORT" "$WORK/sim.pem" "$LISTS" "$TASKS" >>"$WORK/client.sync"
  echo $(( $(now_ns) - start )) >>"$WORK/client.times"
done
CURL_MS=$(median <"$WORK/curl.times" | awk '{ printf "%.1f", $1 / 1e6 }')
CLIENT_MS=$(median <"$WORK/client.times" | awk '{ printf "%.1f", $1 / 1e6 }')
SYNC_MS=$(median <"$WORK/client.sync" | awk '{ printf "%.1f", $1 * 1000 }')
echo "Sync of $LISTS lists x $TASKS tasks, $((2 + 2 * LISTS)) requests, median of $RUNS runs:"
echo "  curl (process):          $CURL_MS ms"
echo "  TWunderlist (process):   $CLIENT_MS ms   (of which the Sync itself: $SYNC_MS ms)"
awk -v c="$CLIENT_MS" -v k="$CURL_MS" 'BEGIN { printf "  ratio client/curl:       %.2f (target <= 1.25)\n", c / k }'

"$BENCH" seed "$WORK/big.json" 1000 100
start_sim "$WORK/big.json" big
echo "Resident memory of a client holding 100,000 cached tasks:"
"$BENCH" rss "127.0.0.1:$PORT" "$WORK/big.pem" | sed 's/^/  /'
