#!/usr/bin/env bash
# Load test of the HTTP server against nginx, both on loopback, with wrk.
#
#   bench/http/run.sh [build dir]        (default: build/default; build tw_http_bench_server first)
#
# Each server answers a fixed 30-byte JSON body on 127.0.0.1 at a free port. All servers are
# pinned to the same CPUs (CORES, default 0,1) and wrk to the others (WRK_CORES). ROUNDS
# rounds (default 5) each run wrk for DURATION (default 5s) against every server in turn, the
# order rotating from round to round; the script prints each server's median requests per
# second and p99 latency, the ratios of the medians ours/nginx, and with perf at hand the
# system calls and context switches per request; then it stops the servers. Ours runs twice:
# with its handler pool (the node's setting): "ours" on a route run by the pool, "ours-quick"
# on a quick route (run on the socket task, as the JSON-RPC route is); and with handlers on
# the socket tasks ("ours-inline", handler threads 0).
# BEFORE=<an older tw_http_bench_server> adds it, both ways, as "before" and "before-inline".
# Knobs: DURATION, ROUNDS, CONNECTIONS (64), WRK_THREADS (2), SERVER_THREADS (2: nginx workers
# and our socket tasks), HANDLER_THREADS (4: our handler tasks), CORES, WRK_CORES, PERF (1:
# count system calls when perf can).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
server_bin="$build/bench/http/tw_http_bench_server"
duration=${DURATION:-5s}
rounds=${ROUNDS:-5}
cores=${CORES:-0,1}
wrk_cores=${WRK_CORES:-2-$(($(nproc) - 1))}
use_perf=${PERF:-1}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
handler_threads=${HANDLER_THREADS:-4}
body='{"jsonrpc":"2.0","result":"1"}'

for tool in wrk /usr/sbin/nginx python3 taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "run.sh: $server_bin not built (cmake --build --preset default --target tw_http_bench_server)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

declare -A pid_of addr_of
# Runs in this shell (not in a command substitution), so that the cleanup knows its pid.
start_ours() {  # handler threads, name[, binary] -> sets pid_of[name], addr_of[name]
  taskset -c "$cores" "${3:-$server_bin}" 127.0.0.1:0 "$server_threads" "$1" >"$tmp/$2.out" 2>&1 &
  pids+=($!)
  pid_of[$2]=$!
  for _ in $(seq 100); do grep -q '^listening ' "$tmp/$2.out" && break; sleep 0.05; done
  addr_of[$2]=$(sed -n 's/^listening //p' "$tmp/$2.out")
  [ -n "${addr_of[$2]}" ] || { echo "run.sh: bench server did not start: $(cat "$tmp/$2.out")" >&2; exit 1; }
}

# Our server, with its handler pool and with handlers inline (and the older binary, if given).
names=(ours ours-quick ours-inline nginx)
declare -A path_of=([ours-quick]=/quick)
start_ours "$handler_threads" ours
pid_of[ours-quick]=${pid_of[ours]}
addr_of[ours-quick]=${addr_of[ours]}
start_ours 0 ours-inline
if [ -n "${BEFORE:-}" ]; then
  start_ours "$handler_threads" before "$BEFORE"
  start_ours 0 before-inline "$BEFORE"
  # An older binary may have no quick route: "before" runs on its pool.
  names+=(before before-inline)
fi

# nginx with a configuration of its own in the temporary folder.
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
taskset -c "$cores" /usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)
pid_of[nginx]=$!
addr_of[nginx]=127.0.0.1:$nginx_port
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break
  sleep 0.05
done

# Both must answer the same body before we measure.
for addr in "${addr_of[@]}"; do
  got=$(curl -fs "http://$addr/")
  [ "$got" = "$body" ] || { echo "run.sh: http://$addr/ answered '$got'" >&2; exit 1; }
done

to_ms() {  # wrk latency text (e.g. 1.23ms, 850.00us, 1.01s) -> milliseconds
  python3 -c '
import re, sys
m = re.match(r"([0-9.]+)(us|ms|s)$", sys.argv[1])
v, u = float(m.group(1)), m.group(2)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[u]
print("%.3f" % (v * scale))' "$1"
}

if [ "$use_perf" = 1 ] && ! perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then use_perf=0; fi


measure() {  # name round -> appends "rps p99ms syscalls/req switches/req" to $tmp/<name>.runs
  local name=$1 out perf_pid="" rps p99 reqs sc=0 cs=0
  if [ "$use_perf" = 1 ]; then
    # nginx's workers are children of its master: count them all.
    local targets
    targets=$( (echo "${pid_of[$name]}"; pgrep -P "${pid_of[$name]}" || true) | paste -sd,)
    perf stat -e raw_syscalls:sys_enter,context-switches -p "$targets" -o "$tmp/$name.perf" -- sleep "${duration%s}" &
    perf_pid=$!
  fi
  out=$(taskset -c "$wrk_cores" timeout 120 wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "http://${addr_of[$name]}${path_of[$name]:-/}")
  [ -n "$perf_pid" ] && wait "$perf_pid"
  echo "$out" >"$tmp/$name.$2.wrk"
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ -n "$perf_pid" ]; then
    sc=$(awk '/raw_syscalls/ {gsub(",", "", $1); print $1}' "$tmp/$name.perf")
    cs=$(awk '/context-switches/ {gsub(",", "", $1); print $1}' "$tmp/$name.perf")
  fi
  python3 -c 'import sys; r = max(float(sys.argv[3]), 1); print(sys.argv[1], sys.argv[2], "%.2f" % (float(sys.argv[4]) / r), "%.2f" % (float(sys.argv[5]) / r))' \
    "$rps" "$(to_ms "$p99")" "$reqs" "${sc:-0}" "${cs:-0}" >>"$tmp/$name.runs"
}

for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    measure "${names[$(((k + r) % ${#names[@]}))]}" "$r"
  done
done

median() {  # file column -> median of that column
  python3 -c 'import statistics, sys; print(statistics.median(float(l.split()[int(sys.argv[2])]) for l in open(sys.argv[1]) if l.strip()))' "$1" "$2"
}

printf '%-12s %14s %12s %14s %14s\n' server "requests/s" "p99 (ms)" "syscalls/req" "switches/req"
declare -A rps_of p99_of
for name in "${names[@]}"; do
  rps_of[$name]=$(median "$tmp/$name.runs" 0)
  p99_of[$name]=$(median "$tmp/$name.runs" 1)
  if [ "$use_perf" = 1 ]; then
    printf '%-12s %14.0f %12.3f %14.2f %14.2f\n' "$name" "${rps_of[$name]}" "${p99_of[$name]}" "$(median "$tmp/$name.runs" 2)" "$(median "$tmp/$name.runs" 3)"
  else
    printf '%-12s %14.0f %12.3f %14s %14s\n' "$name" "${rps_of[$name]}" "${p99_of[$name]}" - -
  fi
done
ratio() {
  python3 -c 'import sys; o, n, op, np_ = map(float, sys.argv[2:]); print(f"ratio {sys.argv[1]}/nginx (medians): throughput {o / n:.2f}, p99 latency {op / np_:.2f}")' "$@"
}
ratio ours "${rps_of[ours]}" "${rps_of[nginx]}" "${p99_of[ours]}" "${p99_of[nginx]}"
ratio ours-quick "${rps_of[ours-quick]}" "${rps_of[nginx]}" "${p99_of[ours-quick]}" "${p99_of[nginx]}"
ratio ours-inline "${rps_of[ours-inline]}" "${rps_of[nginx]}" "${p99_of[ours-inline]}" "${p99_of[nginx]}"
if [ -n "${BEFORE:-}" ]; then
  ratio before "${rps_of[before]}" "${rps_of[nginx]}" "${p99_of[before]}" "${p99_of[nginx]}"
  ratio before-inline "${rps_of[before-inline]}" "${rps_of[nginx]}" "${p99_of[before-inline]}" "${p99_of[nginx]}"
fi
echo "settings: $rounds rounds of $duration, $connections connections, $wrk_threads wrk threads on CPUs $wrk_cores, servers on CPUs $cores, $server_threads server threads (+$handler_threads handler tasks for ours), load average $(cut -d' ' -f1 /proc/loadavg)"
