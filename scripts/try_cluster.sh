#!/usr/bin/env bash
# Starts a cluster on this machine: a Redis kept in memory and two gocl-server
# nodes sharing one address, each connection landing on either node. Run
# gocl against that address from two or more terminals; Ctrl-C stops all.
#   --sentinel       Redis as a primary, a replica and three sentinels that
#                    fail over to the replica when the primary dies
#   --redis-cluster  a Redis Cluster of three primaries with a replica each;
#                    rooms spread over the three, and a replica takes over
#                    when its primary dies
#   GOCL_ADDRESS     the nodes' shared address (default 127.0.0.1:7451)
#   GOCL_REDIS_PORT  the loopback port for Redis (default 7452; with
#                    --sentinel the replica and the sentinels take the next four,
#                    with --redis-cluster the other Redis take the next five and
#                    their cluster buses the six after)
#   GOCL_BUILD       a build folder to take gocl-server from instead of
#                    building the release preset
set -euo pipefail
cd "$(dirname "$0")/.."

topology=single
case "${1:-}" in
  --sentinel) topology=sentinel ;;
  --redis-cluster) topology=cluster ;;
  "") ;;
  *)
    echo "usage: $0 [--sentinel | --redis-cluster]" >&2
    exit 2
    ;;
esac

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

# Waits until `file` holds `text`, or the process `pid` has ended; up to 30 s,
# since a replica syncing on a busy machine (the sanitizer builds) takes longer.
wait_for() {
  local pid=$1 file=$2 text=$3
  for _ in $(seq 600); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "failed to start; its output:" >&2
  cat "$file" >&2
  return 1
}

# A Redis kept in memory on `port`; further options are passed on.
start_redis() {
  local port=$1 name=$2
  shift 2
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$logs" "$@" >"$logs/$name" 2>&1 &
  pids+=($!)
  wait_for $! "$logs/$name" "Ready to accept connections"
}

# A sentinel on `port` that watches the primary as "gocl" and, with another
# sentinel agreeing, fails over a second after the primary stops answering.
start_sentinel() {
  local port=$1 config=$logs/sentinel$1.conf
  cat >"$config" <<CONFIG
port $port
bind 127.0.0.1
sentinel monitor gocl 127.0.0.1 $redis_port 2
sentinel down-after-milliseconds gocl 1000
sentinel failover-timeout gocl 5000
CONFIG
  redis-server "$config" --sentinel >"$logs/sentinel$port" 2>&1 &
  pids+=($!)
  wait_for $! "$logs/sentinel$port" "Sentinel ID is"
}

# Six Redis in cluster mode, made into three shards of a primary and a
# replica; ready once every node says the cluster is whole.
start_redis_cluster() {
  local nodes=() port
  for port in $(seq "$redis_port" $((redis_port + 5))); do
    start_redis "$port" "redis$port" --cluster-enabled yes --cluster-config-file "$logs/nodes$port.conf" \
      --cluster-port $((port + 6)) --cluster-node-timeout 1000 --repl-diskless-load on-empty-db
    nodes+=("127.0.0.1:$port")
  done
  redis-cli --cluster create "${nodes[@]}" --cluster-replicas 1 --cluster-yes >"$logs/create" 2>&1 || {
    echo "failed to make the cluster:" >&2
    cat "$logs/create" >&2
    return 1
  }
  for port in $(seq "$redis_port" $((redis_port + 5))); do
    for _ in $(seq 600); do
      redis-cli -p "$port" CLUSTER INFO 2>/dev/null | grep -q "cluster_state:ok" && break
      sleep 0.05
    done
  done
}

if [ "$topology" = cluster ]; then
  start_redis_cluster
  redis_option="cluster://127.0.0.1:$redis_port,127.0.0.1:$((redis_port + 1)),127.0.0.1:$((redis_port + 2))"
  where="rooms spread over a Redis Cluster on 127.0.0.1:$redis_port-$((redis_port + 5)), three primaries
with a replica each (stop a primary to see its replica take over)"
else
  start_redis "$redis_port" redis
  redis_option=127.0.0.1:$redis_port
  where="rooms kept in Redis on 127.0.0.1:$redis_port"
fi
if [ "$topology" = sentinel ]; then
  # Kept in memory too: what it takes from the primary never touches the disk.
  start_redis $((redis_port + 1)) replica --replicaof 127.0.0.1 "$redis_port" --repl-diskless-load on-empty-db
  wait_for "${pids[-1]}" "$logs/replica" "sync: Finished with success"
  sentinels=()
  for port in $((redis_port + 2)) $((redis_port + 3)) $((redis_port + 4)); do
    start_sentinel "$port"
    sentinels+=("127.0.0.1:$port")
  done
  redis_option="sentinel://$(
    IFS=,
    echo "${sentinels[*]}"
  )/gocl"
  where="rooms kept by the primary on 127.0.0.1:$redis_port, replicated to 127.0.0.1:$((redis_port + 1)),
watched by sentinels on ${sentinels[*]} (stop the primary to see the failover)"
fi

for node in 1 2; do
  "$server" "$address" --redis "$redis_option" >"$logs/node$node" 2>&1 &
  pids+=($!)
  wait_for $! "$logs/node$node" "listening"
  echo "node $node (pid $!): $(head -1 "$logs/node$node")"
done

echo "Cluster ready on $address, $where."
echo "In two or more terminals run: $build/client/tcp/gocl $address"
echo "Each connection lands on one of the two nodes; to see which: ss -tnp state established '( sport = :${address##*:} )'"
echo "Ctrl-C stops the nodes and Redis."
while :; do
  sleep 1 &
  wait $! || true
done
