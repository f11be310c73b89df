# Shared parts of the whole-program benchmarks; sourced after `bench_name` and `work` are set.
# Every started process goes into `pids`, which `bench_cleanup` stops.

pids=()

fail() {
  echo "$bench_name: $*" >&2
  exit 1
}

# Stops what the script started, by process id, and removes its files.
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# Stops one process that the script started and takes it off `pids`.
stop_process() {
  local pid=$1 kept=() other
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for other in "${pids[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  pids=("${kept[@]}")
}

# A loopback port nobody listens on right now, below the range of the system's ephemeral ports so
# that no client connection of the measurements holds it.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits until the URL answers 200; a server that exits meanwhile ends the wait at once.
wait_for() {
  local url=$1 pid=$2
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the server for $url has exited"
    sleep 0.1
  done
  fail "$url does not answer"
}

# Starts nginx on a free port serving files of $work/www at fixed paths, closing every connection
# after its answer. Arguments: pairs of path and file name. Sets nginx_port and nginx_pid (the master).
start_nginx() {
  local locations=""
  while [ $# -ge 2 ]; do
    locations+="    location = $1 { try_files /$2 =404; }"$'\n'
    shift 2
  done
  chmod 755 "$work" "$work/www"
  chmod 644 "$work/www/"*
  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type text/plain;
  charset utf-8;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
$locations  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# Prints the wrk output of one run; failed requests are reported on standard error.
run_wrk() {
  local url=$1 out
  shift
  out=$(wrk "$@" -H "Connection: close" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s|^|$bench_name: $url: |" >&2
  fi
  printf '%s\n' "$out"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

clock_ticks=$(getconf CLK_TCK)

# The CPU time (user + system, in clock ticks) that the given processes have spent so far, all
# their threads together.
cpu_ticks() {
  local pid stat fields total=0
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat") || fail "process $pid has gone"
    # The fields after the command name, which is in parentheses and may hold blanks.
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# nginx's processes: the master and its workers.
nginx_processes() {
  echo "$nginx_pid" $(pgrep -P "$nginx_pid")
}

# One wrk run against a page of one server; prints its requests per second and the CPU time in ms
# that the server's processes spent per 1,000 answers during the run.
measure_page() {
  local url=$1 procs=$2 before after out
  before=$(cpu_ticks $procs)
  out=$(run_wrk "$url" -t"$threads" -c"$connections" -d"$duration")
  after=$(cpu_ticks $procs)
  awk -v used=$((after - before)) -v hz="$clock_ticks" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { if (n > 0) printf "%s %.1f\n", rps, used / hz * 1000 / (n / 1000) }' <<<"$out"
}

# Measures a page of kelvora (process $kelvora_pid) and of nginx in both orders (nginx first in
# every round, then kelvora first), `rounds` rounds each with wrk (`threads`, `connections`,
# `duration`). Prints one line per order: the medians of requests per second and of the CPU time
# per 1,000 answers of both servers, and their ratios kelvora/nginx.
compare_page() {
  local page=$1 width=$2 order k n kr nr kc nc ks kcs ns ncs
  for order in nginx-first kelvora-first; do
    ks=() kcs=() ns=() ncs=()
    for _ in $(seq "$rounds"); do
      if [ "$order" = nginx-first ]; then
        read -r nr nc < <(measure_page "http://127.0.0.1:$nginx_port$page" "$(nginx_processes)") || fail "wrk gave no figures for $page"
        read -r kr kc < <(measure_page "http://127.0.0.1:$kelvora_port$page" "$kelvora_pid") || fail "wrk gave no figures for $page"
      else
        read -r kr kc < <(measure_page "http://127.0.0.1:$kelvora_port$page" "$kelvora_pid") || fail "wrk gave no figures for $page"
        read -r nr nc < <(measure_page "http://127.0.0.1:$nginx_port$page" "$(nginx_processes)") || fail "wrk gave no figures for $page"
      fi
      ks+=("$kr") kcs+=("$kc") ns+=("$nr") ncs+=("$nc")
    done
    k=$(printf '%s\n' "${ks[@]}" | median)
    n=$(printf '%s\n' "${ns[@]}" | median)
    kc=$(printf '%s\n' "${kcs[@]}" | median)
    nc=$(printf '%s\n' "${ncs[@]}" | median)
    awk -v p="$page" -v w="$width" -v o="$order" -v k="$k" -v n="$n" -v kc="$kc" -v nc="$nc" 'BEGIN {
      printf "%-*s %-13s %10.0f %10.0f %6.2f %10.1f %10.1f %6.2f\n", w, p, o, k, n, k / n, kc, nc, kc / nc }'
  done
}

# The header of compare_page's lines.
compare_header() {
  printf "%-*s %-13s %10s %10s %6s %10s %10s %6s\n" "$1" page order kelvora/s nginx/s ratio kelv_cpu nginx_cpu ratio
}

same_bodies() {
  local page=$1
  cmp -s <(curl -s "http://127.0.0.1:$kelvora_port$page") <(curl -s "http://127.0.0.1:$nginx_port$page")
}
