#!/usr/bin/env bash
# The packaged unit's sandbox against what the service really does: runs the service under strace
# through a start, a few commands against the simulated cloud and a stop, and checks every system
# call against the unit's SystemCallFilter= lines (as systemd-analyze expands the groups), every
# socket against RestrictAddressFamilies=, and that it writes only inside its data folder
# (ProtectSystem=strict with ReadWritePaths= of the data folder). A call the filter refuses fails
# with EPERM under systemd; this finds it without systemd.
#   unit-sandbox.sh UNIT KELVORA KELVORACTL CLOUDSIM
set -euo pipefail
unit=$1
kelvora=$2
kelvoractl=$3
cloudsim=$4

for tool in strace systemd-analyze curl php; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d /tmp/kelvora-sandbox-XXXXXX)
sim_pid=""
trace_pid=""
cleanup() {
  [ -n "$trace_pid" ] && kill -KILL "$trace_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The system calls of the filter lines: an allow list, then the groups the "~" lines take away.
expand() {
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      expand $(systemd-analyze syscall-filter "$name" | sed -e 's/#.*//' -e '1d' | tr -s ' \n' ' ')
    else
      echo "$name"
    fi
  done
}
mapfile -t allow_names < <(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit" | tr ' ' '\n')
mapfile -t deny_names < <(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit" | tr ' ' '\n')
((${#allow_names[@]})) || fail "$unit has no SystemCallFilter= allow list"
expand "${allow_names[@]}" | sort -u >"$work/allowed"
expand "${deny_names[@]}" | sort -u >"$work/denied"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
[ -n "$families" ] || fail "$unit has no RestrictAddressFamilies="

# The simulated cloud, and settings that point the service at it.
"$cloudsim" --port 0 --cert-out "$work/cloud.pem" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -qx ready "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
cloud_port=$(sed -n 's/^port=//p' "$work/sim.out")
[ -n "$cloud_port" ] || fail "the simulated cloud did not start"
seed=$(cd "$(dirname "$0")/../.." && pwd)/tools/cloudsim/demo-seed.json
json() { php -r '$s = json_decode(file_get_contents($argv[1]), true); echo $argv[2] === "code" ? $s["codes"][0] : $s[$argv[2]];' "$seed" "$1"; }
data=$work/data
mkdir -m 0750 "$data"
# The unit runs the service as a user of its own, which owns the data folder; root would make calls
# that user never makes.
account=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$work"
  chown nobody:nogroup "$data"
  account=(-u nobody)
fi
export KELVORA_DATA_DIR=$data KELVORA_SERVICE_DIR=$work/services
port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  if "$kelvoractl" test-port "$candidate" >/dev/null 2>&1; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no free port found"
"$kelvoractl" settings set "Port=$port" "ClientID=$(json client_id)" "ClientSecret=$(json client_secret)" \
  "AuthCode=$(json code)" "APIHost=127.0.0.1:$cloud_port" "AuthHost=127.0.0.1:$cloud_port" \
  "AuthorizeHost=127.0.0.1:$cloud_port" RedirectURI=http://localhost/kelvora "CAFile=$work/cloud.pem" >/dev/null 2>&1

# The program where the package puts it, beside its desktop entry; systemd's notification socket
# is a name nobody listens on, which costs the service the same calls.
install -D -m 0755 "$kelvora" "$work/usr/bin/kelvora"
install -D -m 0644 "$(dirname "$unit")/kelvora.desktop" "$work/usr/share/applications/kelvora.desktop"
# One trace file per thread: in a shared one, a call that another thread interrupts is split into an
# "unfinished" line without its result and a "resumed" one.
env -u KELVORA_SERVICE_DIR NOTIFY_SOCKET="$work/notify" strace -ff -qq "${account[@]}" -o "$work/thread" \
  "$work/usr/bin/kelvora" &
trace_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/Lists" && break
  kill -0 "$trace_pid" 2>/dev/null || fail "the service ended at start"
  sleep 0.1
done
list=$(curl -sS "http://127.0.0.1:$port/Lists" | tr -d '\r' | sed -n "s/^'\([0-9]*\)';.*/\1/p" | head -1)
[ -n "$list" ] || fail "/Lists answered no list"
for command in /Sync "/Tasks?completed=false" "/AddTask?title=Sandbox&list=$list" /Help /Cron /nothing; do
  curl -sS -o /dev/null "http://127.0.0.1:$port$command"
done
service_pid=$(ps -o pid= --ppid "$trace_pid" | tr -d ' ')
[ -n "$service_pid" ] || fail "the service's process was not found"
kill -TERM "$service_pid"
wait "$trace_pid" || fail "the service ended with exit status $?"
trace_pid=""
for file in "$work"/thread.*; do
  sed "s/^/${file##*.} /" "$file"
done >"$work/trace"

# Calls made before the program's own code ran (the exec and the loader) are the same under systemd.
grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$work/trace" | sed -E 's/^[0-9]+ +//; s/\($//' | sort -u >"$work/used"
refused=$(comm -23 "$work/used" "$work/allowed")
refused+=$'\n'$(comm -12 "$work/used" "$work/denied")
refused=$(grep -v '^$' <<<"$refused" || true)
[ -z "$refused" ] || fail "the service makes system calls that the unit's filter refuses: $(echo $refused)"

bad_sockets=$(grep -oE ' socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/ socket(//' | sort -u |
  while read -r family; do grep -qw "$family" <<<"$families" || echo "$family"; done)
[ -z "$bad_sockets" ] || fail "the service opens sockets of families the unit refuses: $bad_sockets"

# Paths the service changes: opened for writing, created, renamed, removed (a call that failed, such
# as a mkdir of a folder that exists, changed nothing). Only the data folder is writable in the
# unit's sandbox.
writes=$(grep -E ' (open|openat)\(.*O_(WRONLY|RDWR|CREAT)| (mkdir|mkdirat|rename|renameat2?|unlink|unlinkat|rmdir)\(' \
  "$work/trace" | grep -v ' = -1 E' | grep -oE '"[^"]*"' | tr -d '"' | grep -v '^/dev/null$' | sort -u)
outside=$(grep -v "^$data" <<<"$writes" || true)
[ -z "$outside" ] || fail "the service writes outside its data folder: $(echo $outside)"

echo "the service made $(wc -l <"$work/used") kinds of system call, all allowed by $(basename "$unit")"
