#!/usr/bin/env bash
# Load tests of the node's JSON-RPC front with wrk, all on loopback:
#   1. relayed eth_blockNumber through the node vs the same call straight to anvil (ratio);
#   2. a local method (tarn_syncing on a stub handler, whitelisted) vs bench/http's trivial
#      route (ratio);
#   3. flood: tarn_call from one address (refusals must hold), then random X-Forwarded-For
#      addresses and random "eth_" names (the bucket count must stay at its cap; RSS and
#      threads are printed before and after).
#
#   bench/api/run.sh [build dir]   (default build/default; build tw_api_bench_node and
#                                   tw_http_bench_server first)
# Pairs run in alternating rounds (ROUNDS, 3) and are compared by their medians, as the machine
# may be shared. PARTS (relay,local,flood) picks what runs.
# Knobs: DURATION (10s), CONNECTIONS (64), WRK_THREADS (2), MAX_BUCKETS (10000, for 3),
# HANDLER_THREADS (the node's handler tasks, 8 as in the node), RELAY (async: relayed calls hold
# no task while the chain answers and calls that come meanwhile go out merged; blocking: each
# holds a handler task for its round trip), RELAY_IN_FLIGHT (4: batches in flight, async),
# POOL_ROUTE (1: the relay rounds also run a second node whose POST / is an ordinary route on
# the handler pool, as before it was a quick route, alternated with the other two).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
node_bin="$build/bench/api/tw_api_bench_node"
trivial_bin="$build/bench/http/tw_http_bench_server"
anvil_bin=test/peers/node_modules/.bin/anvil
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
max_buckets=${MAX_BUCKETS:-10000}
handler_threads=${HANDLER_THREADS:-8}
rounds=${ROUNDS:-3}
relay_mode=${RELAY:-async}        # async (merging, no task held) or blocking (the chain client's calls)
relay_in_flight=${RELAY_IN_FLIGHT:-4}
pool_route=${POOL_ROUTE:-1}
parts=${PARTS:-relay,local,flood}

for tool in wrk curl python3 "$anvil_bin" "$node_bin" "$trivial_bin"; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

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
await_listening() {  # output file -> prints the address
  for _ in $(seq 200); do grep -q '^listening ' "$1" && break; sleep 0.05; done
  local addr
  addr=$(sed -n 's/^listening //p' "$1")
  [ -n "$addr" ] || { echo "run.sh: did not start: $(cat "$1")" >&2; exit 1; }
  echo "$addr"
}
rps() { sed -n 's/^Requests\/sec: *//p' "$1"; }
p99() { sed -n 's/^ *99% *//p' "$1"; }
run_wrk() {  # name url body [script]
  BODY="$3" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "${4:-bench/api/post.lua}" "$2" >"$tmp/$1.wrk"
  printf '%-22s %10s req/s  p99 %-9s %s\n' "$1" "$(rps "$tmp/$1.wrk")" "$(p99 "$tmp/$1.wrk")" "$(grep '^answers' "$tmp/$1.wrk" || true)"
}
ratio() { python3 -c "print(f'{float(\"$1\")/float(\"$2\"):.2f}')"; }

anvil_port=$(free_port)
# Its own home: anvil leaves the states it pages out under $HOME/.foundry.
HOME="$tmp" "$anvil_bin" --port "$anvil_port" --silent >"$tmp/anvil.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data '{"jsonrpc":"2.0","method":"eth_chainId","id":1}' \
    "http://127.0.0.1:$anvil_port/" && break
  sleep 0.05
done

"$node_bin" "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" >"$tmp/node.out" 2>&1 &
pids+=($!)
node_addr=$(await_listening "$tmp/node.out")
"$trivial_bin" 127.0.0.1:0 2 4 >"$tmp/trivial.out" 2>&1 &
pids+=($!)
trivial_addr=$(await_listening "$tmp/trivial.out")

block='{"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1}'
syncing='{"jsonrpc":"2.0","method":"tarn_syncing","params":[],"id":1}'
median() { python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' "$@"; }
pair() {  # label nameA urlA nameB urlB body: alternating rounds, ratio of the medians (B/A)
  local a=() b=()
  for r in $(seq "$rounds"); do
    run_wrk "$2-$r" "$3" "$6"; a+=("$(rps "$tmp/$2-$r.wrk")")
    run_wrk "$4-$r" "$5" "$6"; b+=("$(rps "$tmp/$4-$r.wrk")")
  done
  local ma mb
  ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
  echo "$1: medians $2 $ma, $4 $mb req/s; ratio ($4/$2) $(ratio "$mb" "$ma")"
}
echo "wrk: $wrk_threads threads, $connections connections, $duration each, $rounds rounds; node handler tasks: $handler_threads, relay $relay_mode ($relay_in_flight in flight); load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ ,$parts, == *,relay,* ]]; then
  if [ "$pool_route" = 1 ]; then
    "$node_bin" "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" pool >"$tmp/pool.out" 2>&1 &
    pids+=($!)
    pool_addr=$(await_listening "$tmp/pool.out")
    a=() b=() c=()
    for r in $(seq "$rounds"); do
      run_wrk "anvil-direct-$r" "http://127.0.0.1:$anvil_port/" "$block"; a+=("$(rps "$tmp/anvil-direct-$r.wrk")")
      run_wrk "node-relay-$r" "http://$node_addr/" "$block"; b+=("$(rps "$tmp/node-relay-$r.wrk")")
      run_wrk "node-relay-pool-$r" "http://$pool_addr/" "$block"; c+=("$(rps "$tmp/node-relay-pool-$r.wrk")")
    done
    ma=$(median "${a[@]}"); mb=$(median "${b[@]}"); mc=$(median "${c[@]}")
    echo "relay (goal >= 0.8): medians anvil-direct $ma, node-relay (quick route) $mb, node-relay-pool (route on the pool) $mc req/s; ratios $(ratio "$mb" "$ma") / $(ratio "$mc" "$ma")"
  else
    pair "relay (goal >= 0.8)" anvil-direct "http://127.0.0.1:$anvil_port/" node-relay "http://$node_addr/" "$block"
  fi
  echo "node threads after the relay: $(curl -s "http://$node_addr/stats")"
fi
if [[ ,$parts, == *,local,* ]]; then
  pair "local" trivial-route "http://$trivial_addr/" node-local "http://$node_addr/" "$syncing"
fi
[[ ,$parts, == *,flood,* ]] || exit 0

# The flood, on a node without a whitelist.
"$node_bin" "$anvil_port" - "$max_buckets" "$handler_threads" >"$tmp/flood.out" 2>&1 &
pids+=($!)
flood_addr=$(await_listening "$tmp/flood.out")
echo "flood node before: $(curl -s "http://$flood_addr/stats")"
run_wrk flood-one-address "http://$flood_addr/" '{"jsonrpc":"2.0","method":"tarn_call","params":[],"id":1}'
echo "  (tarn_call allows 2 per second per address: everything past that must be refused)"
run_wrk flood-random "http://$flood_addr/" "" bench/api/flood.lua
echo "flood node after:  $(curl -s "http://$flood_addr/stats")   (buckets <= $max_buckets)"
