#!/usr/bin/env bash
# Starts a cluster on this machine: a Redis kept in memory and two gocl-server
# nodes sharing one address, each connection landing on either node. Run
# gocl against that address from two or more terminals; Ctrl-C stops all.
#   GOCL_ADDRESS     the nodes' shared address (default 127.0.0.1:7451)
#   GOCL_REDIS_PORT  the loopback port for Redis (default 7452)
#   GOCL_BUILD       a build folder to take gocl-server from instead of
#                    building the release preset
set -euo pipefail
cd "$(dirname "$0")/.."

address=${GOCL_ADDRESS:-127.0.0.1:7451}
redis_port=${GOCL_REDIS_PORT:-7452}
build=${GOCL_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/ensure_tools.sh redis-server
  cmake --preset release >/dev/null
  cmake --build --preset release --target gocl gocl-server >/dev/null
  build=build/release
fi
server=$build/server/gocl-server

logs=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Waits until `file` holds `text`, or the process `pid` has ended.
wait_for() {
  local pid=$1 file=$2 text=$3
  for _ in $(seq 100); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "failed to start; its output:" >&2
  cat "$file" >&2
  return 1
}

redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >"$logs/redis" 2>&1 &
pids+=($!)
wait_for $! "$logs/redis" "Ready to accept connections"

for node in 1 2; do
  "$server" "$address" --redis "127.0.0.1:$redis_port" >"$logs/node$node" 2>&1 &
  pids+=($!)
  wait_for $! "$logs/node$node" "listening"
  echo "node $node (pid $!): $(head -1 "$logs/node$node")"
done

echo "Cluster ready on $address, rooms kept in Redis on 127.0.0.1:$redis_port."
echo "In two or more terminals run: $build/client/tcp/gocl $address"
echo "Each connection lands on one of the two nodes; to see which: ss -tnp state established '( sport = :${address##*:} )'"
echo "Ctrl-C stops the nodes and Redis."
while :; do
  sleep 1 &
  wait $! || true
done
