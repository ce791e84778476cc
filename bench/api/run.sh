#!/usr/bin/env bash
# Load tests of the node's JSON-RPC front with wrk, all on loopback:
#   1. relayed eth_blockNumber through the node vs the same call straight to anvil (ratio);
#   2. a local method (tarn_syncing on a stub handler, whitelisted) vs bench/http's trivial
#      route (ratio);
#   3. flood: tarn_call from one address (refusals must hold), then random X-Forwarded-For
#      addresses and random "eth_" names (the bucket count must stay at its cap; RSS and
#      threads are printed before and after);
#   4. callgrind (not in the default PARTS): the node's instructions per relayed
#      eth_blockNumber, which a loaded machine does not blur as it does the rates. The node runs
#      under callgrind, wrk relays through it with one thread over CONNECTIONS connections, and
#      after a warm-up of 3 s the counts of one run of DURATION are divided by the answers;
#      then the batches the relay posted and the allocations (malloc) per call. CALLGRIND_OUT
#      keeps the profile in a file (for callgrind_annotate --inclusive=yes); CALLGRIND_CORES
#      are the node's CPUs there (default CORES). As CI measures it:
#        CORES=0 CALLGRIND_CORES=1 WRK_CORES=2 CONNECTIONS=16 PARTS=callgrind bench/api/run.sh
#   5. ws (not in the default PARTS): WebSocket load (bench/api/ws_load.js) on a node of its own
#      whose WebSocket limits fit the load: WS_CLIENTS (200) clients x WS_SUBS (10) newHeads
#      subscriptions held for WS_HOLD (30) seconds, WS_PER_ADDRESS (16, the node's per-address
#      cap) clients per forwarded address, opened at WS_RAMP (500) per second; the node's threads
#      and RSS idle, at peak and after, subscribe latency, heads missed, notification delay, early
#      closes and errors; the ramp and the subscribes get WS_ESTABLISH (120) seconds. The
#      forwarded addresses (198.18.0.0/15) are on the rate limiter's whitelist, so that subscribes
#      are not refused by the eth_ rate (50 per second per address).
#      The node gets WS_MAX_CONNS (the larger of 1024 and WS_CLIENTS), WS_MAX_CONNS_PER_IP (16),
#      WS_MAX_SUBS (the larger of 32 and WS_SUBS) and WS_PING_INTERVAL_MS (unset: 30 s); a
#      watchdog kills it past WS_MAX_THREADS (20000) threads or WS_MAX_RSS_MB (4096) of RSS.
#      WS_PROCS (1) load processes share the clients (ws_load.js --procs); the node has
#      WS_IO_THREADS (4, the node's own default on a machine of 4 or more hardware threads)
#      socket tasks. The node's chain side counts into the node's own metrics sink (WS_METRICS
#      prometheus, the default) or into the test recorder (WS_METRICS=recorder).
#      anvil mines a block every second when this part runs. WS_CHECK=1: fails unless every
#      subscription got every head (the CTest smoke run). Exits 77 (skipped) when anvil or the
#      ws package is missing. WS_DIRECT=1 starts no node: the same clients and subscriptions
#      open straight on anvil (ws_load.js --direct), the floor that anvil's own fan-out and the
#      load processes give; anvil's CPU in the hold is reported in both modes. Pinning of this
#      part: ANVIL_CORES (anvil), WS_NODE_CORES (the node) and WS_LOAD_CORES (the load
#      processes), each defaulting to CORES (anvil, the node) or WRK_CORES (the load), e.g.
#        ANVIL_CORES=0-1 WS_NODE_CORES=2-3 WS_LOAD_CORES=4-5 WS_PROCS=4 WS_CLIENTS=1000 WS_SUBS=32 \
#          PARTS=ws bench/api/run.sh
#
#   bench/api/run.sh [build dir]   (default build/default; build tw_api_bench_node and
#                                   tw_http_bench_server first)
# Pairs run in alternating rounds (ROUNDS, 3) and are compared by their medians, as the machine
# may be shared. PARTS (relay,local,flood; or callgrind, ws, probe) picks what runs.
#   6. probe (alone, not in the default PARTS): bench/api/probe.cpp, what one public client can
#      take from a validator node's duties (docs/http.md): PARTS=probe bench/api/run.sh; CORES
#      pins the whole probe (its node, anvil, the stand-ins and the measuring client) and
#      WRK_CORES the loading client's threads, e.g. CORES=4-5 WRK_CORES=6-7
# Knobs: DURATION (10s), CONNECTIONS (64), WRK_THREADS (2), MAX_BUCKETS (10000, for 3),
# HANDLER_THREADS (the node's handler tasks, 8 as in the node), RELAY (async: relayed calls hold
# no task while the chain answers and calls that come meanwhile go out merged; blocking: each
# holds a handler task for its round trip), RELAY_IN_FLIGHT (4: batches in flight, async),
# POOL_ROUTE (1: the relay rounds also run a second node whose POST / is an ordinary route on
# the handler pool, as before it was a quick route, alternated with the other two), CORES (the
# CPUs of anvil, the nodes and the trivial server, e.g. 0,1; ANVIL_CORES, when set, for anvil)
# and WRK_CORES (wrk's, e.g. 2); both unset: no pinning. BEFORE=<an older tw_api_bench_node>
# adds it to the relay rounds.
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
cores=${CORES:-}
wrk_cores=${WRK_CORES:-}
anvil_cores=${ANVIL_CORES:-$cores}
ws_direct=${WS_DIRECT:-0}
pinned() {  # CPUs (may be empty: not pinned) command...
  local on=$1
  shift
  if [ -n "$on" ]; then taskset -c "$on" "$@"; else "$@"; fi
}
# The same for a server started in the background: the command replaces the subshell that runs
# this, so that $! is the server's own pid and the clean-up ends the server, not only the subshell.
pinned_bg() {  # CPUs command...
  local on=$1
  shift
  if [ -n "$on" ]; then exec taskset -c "$on" "$@"; else exec "$@"; fi
}

has_part() { [[ ,$parts, == *,$1,* ]]; }
# The probe runs alone, on a network of its own (tw_api_probe; PROBE_ARGS are its options).
if has_part probe; then
  probe_bin="$build/bench/api/tw_api_probe"
  [ -x "$probe_bin" ] || { echo "run.sh: $probe_bin not built (ninja -C $build tw_api_probe)" >&2; exit 1; }
  echo "probe: CPUs ${cores:-any}, the load's ${wrk_cores:-${cores:-any}}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  probe_args=()
  if [ -n "$wrk_cores" ]; then probe_args+=(--load-cores "$wrk_cores"); fi
  # shellcheck disable=SC2086
  pinned_bg "$cores" "$probe_bin" "${probe_args[@]}" ${PROBE_ARGS:-}
fi
# The node and the trivial server of the relay, local and callgrind parts.
wrk_parts=0
for p in relay local callgrind; do has_part $p && wrk_parts=1; done

for peer in "$anvil_bin" test/peers/node_modules/ws; do
  [ -e "$peer" ] || { echo "run.sh: skipped: $peer is missing (scripts/bootstrap installs it)" >&2; exit 77; }
done
tools=(curl python3 "$node_bin")
if [ "$wrk_parts" = 1 ] || has_part flood; then tools+=(wrk "$trivial_bin"); fi
if has_part callgrind; then tools+=(valgrind callgrind_control); fi
if has_part ws; then tools+=(node); fi
for tool in "${tools[@]}"; do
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
await_listening() {  # output file [tries of 50 ms, 200] -> prints the address
  for _ in $(seq "${2:-200}"); do grep -q '^listening ' "$1" && break; sleep 0.05; done
  local addr
  addr=$(sed -n 's/^listening //p' "$1")
  [ -n "$addr" ] || { echo "run.sh: did not start: $(cat "$1")" >&2; exit 1; }
  echo "$addr"
}
rps() { sed -n 's/^Requests\/sec: *//p' "$1"; }
p99() { sed -n 's/^ *99% *//p' "$1"; }
run_wrk() {  # name url body [script]
  BODY="$3" pinned "$wrk_cores" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "${4:-bench/api/post.lua}" "$2" >"$tmp/$1.wrk"
  printf '%-22s %10s req/s  p99 %-9s %s\n' "$1" "$(rps "$tmp/$1.wrk")" "$(p99 "$tmp/$1.wrk")" "$(grep '^answers' "$tmp/$1.wrk" || true)"
}
ratio() { python3 -c "print(f'{float(\"$1\")/float(\"$2\"):.2f}')"; }

anvil_port=$(free_port)
# Its own home: anvil leaves the states it pages out under $HOME/.foundry.
anvil_args=(--port "$anvil_port" --silent)
if has_part ws; then anvil_args+=(--block-time 1); fi  # heads for the subscriptions
HOME="$tmp" pinned_bg "$anvil_cores" "$anvil_bin" "${anvil_args[@]}" >"$tmp/anvil.out" 2>&1 &
anvil_pid=$!
pids+=($anvil_pid)
for _ in $(seq 200); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data '{"jsonrpc":"2.0","method":"eth_chainId","id":1}' \
    "http://127.0.0.1:$anvil_port/" && break
  sleep 0.05
done

if [ "$wrk_parts" = 1 ]; then
  pinned_bg "$cores" "$node_bin" "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" >"$tmp/node.out" 2>&1 &
  pids+=($!)
  node_addr=$(await_listening "$tmp/node.out")
  pinned_bg "$cores" "$trivial_bin" 127.0.0.1:0 2 4 >"$tmp/trivial.out" 2>&1 &
  pids+=($!)
  trivial_addr=$(await_listening "$tmp/trivial.out")
fi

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
echo "CPUs: servers ${cores:-any}, anvil ${anvil_cores:-any}, wrk ${wrk_cores:-any}"
if [ "$wrk_parts" = 1 ] || has_part flood; then
  echo "wrk: $wrk_threads threads, $connections connections, $duration each, $rounds rounds; node handler tasks: $handler_threads, relay $relay_mode ($relay_in_flight in flight); load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi
if has_part ws; then
  ws_clients=${WS_CLIENTS:-200}
  ws_subs=${WS_SUBS:-10}
  ws_hold=${WS_HOLD:-30}
  ws_ramp=${WS_RAMP:-500}
  ws_max_threads=${WS_MAX_THREADS:-20000}
  ws_max_rss_kb=$((${WS_MAX_RSS_MB:-4096} * 1024))
  # Descriptors: the node and the load client each hold one per client, and some.
  want_fds=$((ws_clients + 1024))
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
    ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  fi
  ws_node_cores=${WS_NODE_CORES:-$cores}
  ws_load_cores=${WS_LOAD_CORES:-$wrk_cores}
  ws_target="node socket tasks ${WS_IO_THREADS:-4}, metrics ${WS_METRICS:-prometheus}"
  if [ "$ws_direct" = 1 ]; then ws_target="straight on anvil (no node)"; fi
  echo "ws: $ws_clients clients x $ws_subs subscriptions, hold ${ws_hold} s, ${WS_PROCS:-1} load process(es), $ws_target; CPUs: anvil ${anvil_cores:-any}, node ${ws_node_cores:-any}, load ${ws_load_cores:-any}; open files $(ulimit -n); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ws_node_pid=
  ws_to=(--direct)
  if [ "$ws_direct" != 1 ]; then
    TW_WS_MAX_CONNS=${WS_MAX_CONNS:-$((ws_clients > 1024 ? ws_clients : 1024))} \
      TW_WS_MAX_CONNS_PER_IP=${WS_MAX_CONNS_PER_IP:-16} \
      TW_WS_MAX_SUBS_PER_CONN=${WS_MAX_SUBS:-$((ws_subs > 32 ? ws_subs : 32))} \
      TW_WS_PING_INTERVAL_MS=${WS_PING_INTERVAL_MS:-0} \
      TW_IO_THREADS=${WS_IO_THREADS:-4} \
      TW_METRICS=${WS_METRICS:-prometheus} \
      pinned_bg "$ws_node_cores" "$node_bin" "$anvil_port" 198.18.0.0/15 0 "$handler_threads" >"$tmp/ws-node.out" 2>&1 &
    ws_node_pid=$!
    pids+=($ws_node_pid)
    ws_to=(--node "$(await_listening "$tmp/ws-node.out")")
    # The watchdog: the node past its bounds is killed (SIGKILL: a node of that many threads may
    # take long to stop), and the load client then reports what it saw.
    (
      while [ -r "/proc/$ws_node_pid/status" ]; do
        threads=$(awk '/^Threads:/ {print $2}' "/proc/$ws_node_pid/status" 2>/dev/null || true)
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$ws_node_pid/status" 2>/dev/null || true)
        if [ "${threads:-0}" -gt "$ws_max_threads" ] || [ "${rss:-0}" -gt "$ws_max_rss_kb" ]; then
          kill -KILL "$ws_node_pid" 2>/dev/null || true
          echo "watchdog: killed the node at $threads threads, RSS $((rss / 1024)) MiB" >"$tmp/watchdog.out"
          break
        fi
        sleep 0.25
      done
    ) &
    pids+=($!)
  fi
  ws_check=()
  if [ "${WS_CHECK:-0}" = 1 ]; then ws_check=(--check); fi
  # Bounded: the time to establish (WS_ESTABLISH, 120 s), the hold, the delivery wait, the
  # settling and some.
  ws_establish=${WS_ESTABLISH:-120}
  ws_limit=$((ws_establish + ws_hold + 10 + 30 + 60))
  ws_rc=0
  pinned "$ws_load_cores" timeout -k 10 "$ws_limit" node bench/api/ws_load.js "${ws_to[@]}" --anvil "127.0.0.1:$anvil_port" \
    --anvil-pid "$anvil_pid" --clients "$ws_clients" --subs "$ws_subs" --hold "$ws_hold" --ramp "$ws_ramp" \
    --establish "$ws_establish" --per-address "${WS_PER_ADDRESS:-16}" --procs "${WS_PROCS:-1}" "${ws_check[@]}" || ws_rc=$?
  if [ -s "$tmp/watchdog.out" ]; then cat "$tmp/watchdog.out"; fi
  if [ -n "$ws_node_pid" ]; then kill "$ws_node_pid" 2>/dev/null || true; fi
  if [ "$ws_rc" != 0 ]; then echo "run.sh: the ws load failed ($ws_rc)" >&2; exit "$ws_rc"; fi
fi
if has_part callgrind; then
  (pinned_bg "${CALLGRIND_CORES:-$cores}" valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$node_bin" \
    "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" >"$tmp/cg-node.out" 2>"$tmp/valgrind.err") &
  cg_pid=$!
  pids+=($cg_pid)
  cg_addr=$(await_listening "$tmp/cg-node.out" 1200)  # valgrind starts slowly
  cg_wrk() {  # duration output
    BODY="$block" pinned "$wrk_cores" wrk -t1 -c"$connections" -d"$1" -s bench/api/post.lua "http://$cg_addr/" >"$2"
  }
  cg_wrk 3s /dev/null
  callgrind_control -z "$cg_pid" >/dev/null 2>&1
  cg_wrk "$duration" "$tmp/cg.wrk"
  callgrind_control -d "$cg_pid" >/dev/null 2>&1
  cg_dump=$(ls "$tmp"/cg.out.*1)
  requests=$(awk '/requests in/ {print $1}' "$tmp/cg.wrk")
  instructions=$(awk '/^summary:/ {print $2}' "$cg_dump")
  echo "callgrind: requests $requests instructions $instructions per-call $((instructions / requests))"
  # From the profile's call counts.
  python3 - "$cg_dump" "$requests" <<'PY'
import re, sys
names, calls, callee = {}, {}, None
for line in open(sys.argv[1]):
    m = re.match(r'c?fn=\((\d+)\)(?: (.*))?', line.rstrip('\n'))
    if m:
        if m.group(2): names[m.group(1)] = m.group(2)
        if line.startswith('cfn='): callee = names.get(m.group(1), '')
    elif line.startswith('calls='):
        calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
n = int(sys.argv[2])
sends = sum(c for f, c in calls.items() if f.startswith('tw::processor::MergingRelay::State::Send(') and 'lambda' not in f)
print(f"callgrind: batches per call {sends / n:.3f}, allocations per call {calls.get('malloc', 0) / n:.1f}")
PY
  if [ -n "${CALLGRIND_OUT:-}" ]; then cp "$cg_dump" "$CALLGRIND_OUT"; fi
fi
if has_part relay; then
  # Every target in each round, the order turning from round to round; medians, and each
  # node's ratio to anvil.
  targets=(anvil-direct node-relay)
  declare -A url_of=([anvil-direct]="http://127.0.0.1:$anvil_port/" [node-relay]="http://$node_addr/")
  if [ "$pool_route" = 1 ]; then
    pinned_bg "$cores" "$node_bin" "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" pool >"$tmp/pool.out" 2>&1 &
    pids+=($!)
    url_of[node-relay-pool]="http://$(await_listening "$tmp/pool.out")/"
    targets+=(node-relay-pool)
  fi
  if [ -n "${BEFORE:-}" ]; then
    pinned_bg "$cores" "$BEFORE" "$anvil_port" 127.0.0.1 0 "$handler_threads" "$relay_mode" "$relay_in_flight" >"$tmp/before.out" 2>&1 &
    pids+=($!)
    url_of[node-relay-before]="http://$(await_listening "$tmp/before.out")/"
    targets+=(node-relay-before)
  fi
  declare -A runs_of
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#targets[@]}; k++)); do
      t=${targets[$(((k + r) % ${#targets[@]}))]}
      run_wrk "$t-$r" "${url_of[$t]}" "$block"
      runs_of[$t]+=" $(rps "$tmp/$t-$r.wrk")"
    done
  done
  ma=$(median ${runs_of[anvil-direct]})
  line="relay (goal >= 0.8): medians anvil-direct $ma"
  for t in "${targets[@]:1}"; do
    m=$(median ${runs_of[$t]})
    line+=", $t $m ($(ratio "$m" "$ma"))"
  done
  echo "$line req/s"
  echo "node threads after the relay: $(curl -s "http://$node_addr/stats")"
fi
if has_part local; then
  pair "local" trivial-route "http://$trivial_addr/" node-local "http://$node_addr/" "$syncing"
fi
has_part flood || exit 0

# The flood, on a node without a whitelist.
pinned_bg "$cores" "$node_bin" "$anvil_port" - "$max_buckets" "$handler_threads" >"$tmp/flood.out" 2>&1 &
pids+=($!)
flood_addr=$(await_listening "$tmp/flood.out")
echo "flood node before: $(curl -s "http://$flood_addr/stats")"
run_wrk flood-one-address "http://$flood_addr/" '{"jsonrpc":"2.0","method":"tarn_call","params":[],"id":1}'
echo "  (tarn_call allows 2 per second per address: everything past that must be refused)"
run_wrk flood-random "http://$flood_addr/" "" bench/api/flood.lua
echo "flood node after:  $(curl -s "http://$flood_addr/stats")   (buckets <= $max_buckets)"
