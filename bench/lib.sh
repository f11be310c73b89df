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
# after its answer. Arguments: pairs of path and file name. Sets nginx_port.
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
  pids+=($!)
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

# Measures a page of kelvora and of nginx in turn, `rounds` times each with wrk (`threads`,
# `connections`, `duration`), and prints the medians and their ratio.
compare_page() {
  local page=$1 width=$2 ks=() ns=() k n
  for _ in $(seq "$rounds"); do
    ks+=("$(run_wrk "http://127.0.0.1:$kelvora_port$page" -t"$threads" -c"$connections" -d"$duration" |
      awk '/^Requests\/sec:/ { print $2 }')")
    ns+=("$(run_wrk "http://127.0.0.1:$nginx_port$page" -t"$threads" -c"$connections" -d"$duration" |
      awk '/^Requests\/sec:/ { print $2 }')")
  done
  k=$(printf '%s\n' "${ks[@]}" | median)
  n=$(printf '%s\n' "${ns[@]}" | median)
  printf "%-${width}s %12s %12s %7s\n" "$page" "$k" "$n" "$(awk -v k="$k" -v n="$n" 'BEGIN { printf "%.2f", k / n }')"
}

same_bodies() {
  local page=$1
  cmp -s <(curl -s "http://127.0.0.1:$kelvora_port$page") <(curl -s "http://127.0.0.1:$nginx_port$page")
}
