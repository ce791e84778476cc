#!/usr/bin/env bash
# Load test of the HTTP server against nginx, both on loopback, with wrk.
#
#   bench/http/run.sh [build dir]        (default: build/default; build tw_http_bench_server first)
#
# Each server answers a fixed 30-byte JSON body on 127.0.0.1 at a free port. wrk runs for
# DURATION (default 10s) against each in turn; the script prints requests per second and
# p99 latency of both and the ratio ours/nginx, then stops both servers. Ours runs twice:
# with its handler pool (the node's setting) and with handlers on the socket tasks
# ("ours-inline", handler threads 0), which shows what the hop to the pool costs. The handler
# tasks also write the answers, so with CPUs to spare the pool can pass the inline mode; on a
# busy machine it has fewer CPUs to spread over and suffers more from the noise.
# Knobs: DURATION, CONNECTIONS (64), WRK_THREADS (2), SERVER_THREADS (2: nginx workers and
# our socket tasks), HANDLER_THREADS (4: our handler tasks).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
server_bin="$build/bench/http/tw_http_bench_server"
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
handler_threads=${HANDLER_THREADS:-4}
body='{"jsonrpc":"2.0","result":"1"}'

for tool in wrk /usr/sbin/nginx python3; do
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

start_ours() {  # handler threads, output name -> sets started_addr to the bound address
  # Not run in $(...): a server started in a subshell would be missing from pids and never stopped.
  "$server_bin" 127.0.0.1:0 "$server_threads" "$1" >"$tmp/$2.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening ' "$tmp/$2.out" && break; sleep 0.05; done
  started_addr=$(sed -n 's/^listening //p' "$tmp/$2.out")
  [ -n "$started_addr" ] || { echo "run.sh: bench server did not start: $(cat "$tmp/$2.out")" >&2; exit 1; }
}

# Our server, with its handler pool and with handlers inline.
start_ours "$handler_threads" ours
ours_addr=$started_addr
start_ours 0 inline
inline_addr=$started_addr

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
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break
  sleep 0.05
done

# Both must answer the same body before we measure.
for addr in "$ours_addr" "$inline_addr" "127.0.0.1:$nginx_port"; do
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

measure() {  # name url -> "rps p99ms"
  local out
  out=$(timeout 120 wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$2")
  echo "$out" >"$tmp/$1.wrk"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $(to_ms "$p99")"
}

read -r ours_rps ours_p99 < <(measure ours "http://$ours_addr/")
read -r inline_rps inline_p99 < <(measure inline "http://$inline_addr/")
read -r nginx_rps nginx_p99 < <(measure nginx "http://127.0.0.1:$nginx_port/")

printf '%-12s %14s %12s\n' server "requests/s" "p99 (ms)"
printf '%-12s %14s %12s\n' ours "$ours_rps" "$ours_p99"
printf '%-12s %14s %12s\n' ours-inline "$inline_rps" "$inline_p99"
printf '%-12s %14s %12s\n' nginx "$nginx_rps" "$nginx_p99"
ratio() {
  python3 -c 'import sys; o, n, op, np_ = map(float, sys.argv[2:]); print(f"ratio {sys.argv[1]}/nginx: throughput {o / n:.2f}, p99 latency {op / np_:.2f}")' "$@"
}
ratio ours "$ours_rps" "$nginx_rps" "$ours_p99" "$nginx_p99"
ratio ours-inline "$inline_rps" "$nginx_rps" "$inline_p99" "$nginx_p99"
echo "settings: duration $duration, $connections connections, $wrk_threads wrk threads, $server_threads server threads (+$handler_threads handler tasks for ours), load average $(cut -d' ' -f1 /proc/loadavg)"
