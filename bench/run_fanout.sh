#!/usr/bin/env bash
# Fan-out of gocl-server beside a generic relay broker (ncat --broker),
# beside a cluster of two gocl-server nodes behind one address with Redis, and
# beside the same two nodes on a Redis Cluster of three primaries, in the
# same run: delivered messages per second, p50 and p99 delivery latency,
# the servers' CPU time per 1,000 deliveries (nodes, and Redis apart) and
# their peak memory; then memory per idle connection over 10,000
# connections. The table is drawn as bench/fanout.png too.
#   bench/run_fanout.sh [SECONDS_PER_SCENARIO]     default 5
# BASELINE_SERVER=PATH adds rows for another build of the server (one that
# still answered a claimed name with "ok": BASELINE_CLAIM_REPLY_LENGTH=2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

bash scripts/ensure_tools.sh ncat redis-server gnuplot-nox
cmake --preset release >/dev/null
cmake --build --preset release --target fanout gocl-server >/dev/null
fanout=build/release/bench/fanout
server_bin=build/release/server/gocl-server

peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
# User and system CPU of a process so far, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
tick_ms=$((1000 / $(getconf CLK_TCK)))
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
# Waits until something accepts on 127.0.0.1:$1, for at most 10 s, rather
# than guessing how long a start takes on a loaded machine.
await_listener() {
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Starts what serves one scenario on `port`: sets `servers` (the pids whose
# CPU counts as the server's) and `helpers` (Redis, counted apart).
start_servers() {
  local kind=$1 port=$2
  servers=() helpers=()
  case "$kind" in
    gocl) "$server_bin" "127.0.0.1:$port" --max-per-address 0 --connect-rate 0 >/dev/null & servers=($!) ;;
    baseline) "$BASELINE_SERVER" "127.0.0.1:$port" --max-per-address 0 --connect-rate 0 >/dev/null & servers=($!) ;;
    broker) ncat --broker --max-conns 2000 -l 127.0.0.1 "$port" >/dev/null 2>&1 & servers=($!) ;;
    cluster2)
      local redis_port=$((port + 1))
      redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >/dev/null &
      helpers=($!)
      await_listener "$redis_port"
      for _ in 1 2; do
        "$server_bin" "127.0.0.1:$port" --redis "127.0.0.1:$redis_port" --max-per-address 0 --connect-rate 0 >/dev/null &
        servers+=($!)
      done ;;
    shards3)
      # Three primaries and no replicas, so that Redis's CPU compares with
      # the one Redis above, which has none either.
      local nodes=() redis_port
      for redis_port in $((port + 1)) $((port + 2)) $((port + 3)); do
        redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --cluster-enabled yes \
          --cluster-config-file "$shard_dir/nodes$redis_port.conf" --cluster-port $((redis_port + 3)) >/dev/null &
        helpers+=($!)
        nodes+=("127.0.0.1:$redis_port")
      done
      for redis_port in $((port + 1)) $((port + 2)) $((port + 3)); do await_listener "$redis_port"; done
      redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes >/dev/null
      for redis_port in $((port + 1)) $((port + 2)) $((port + 3)); do
        for _ in $(seq 200); do
          redis-cli -p "$redis_port" CLUSTER INFO | grep -q "cluster_state:ok" && break
          sleep 0.05
        done
      done
      local seeds
      seeds=$(IFS=,; echo "${nodes[*]}")
      for _ in 1 2; do
        "$server_bin" "127.0.0.1:$port" --redis "cluster://$seeds" --max-per-address 0 --connect-rate 0 >/dev/null &
        servers+=($!)
      done ;;
  esac
  await_listener "$port"
  # Every node of a cluster is listening, not only the first.
  sleep 0.2
}

total_ticks() { local sum=0 pid; for pid in "$@"; do sum=$((sum + $(cpu_ticks "$pid"))); done; echo "$sum"; }
largest_peak() { local most=0 pid; for pid in "$@"; do most=$(( $(peak_kib "$pid") > most ? $(peak_kib "$pid") : most )); done; echo "$most"; }
per_thousand() { awk -v ticks="$1" -v ms="$tick_ms" -v n="$2" 'BEGIN { printf "%.3f", (n > 0 ? ticks * ms * 1000 / n : 0) }'; }

# Ports are drawn below the kernel's range for outgoing connections
# (32768 and up), where a connection made meanwhile could hold one.
# Runs one scenario against freshly started servers; prints one table row.
# $1 label, $2 kind (gocl|baseline|broker|cluster2|shards3), $3 rooms, $4 members, $5 rate per member.
scenario() {
  local port=$((20000 + RANDOM % 12000)) result protocol=gocl claim_length=4
  [ "$2" = broker ] && protocol=broker
  [ "$2" = baseline ] && claim_length=${BASELINE_CLAIM_REPLY_LENGTH:-4}
  start_servers "$2" "$port"
  local before helper_before=0
  before=$(total_ticks "${servers[@]}")
  [ ${#helpers[@]} -gt 0 ] && helper_before=$(total_ticks "${helpers[@]}")
  local shard_befores=() pid
  for pid in "${helpers[@]}"; do shard_befores+=("$(cpu_ticks "$pid")"); done
  result=$(GOCL_CLAIM_REPLY_LENGTH=$claim_length "$fanout" "$protocol" "127.0.0.1:$port" "$3" "$4" "$5" "$seconds")
  local spent helper_spent=0 peak shares=""
  spent=$(( $(total_ticks "${servers[@]}") - before ))
  [ ${#helpers[@]} -gt 0 ] && helper_spent=$(( $(total_ticks "${helpers[@]}") - helper_before ))
  # Each shard's part of Redis's CPU.
  if [ "$2" = shards3 ]; then
    local i
    for i in "${!helpers[@]}"; do shares+="$(( $(cpu_ticks "${helpers[$i]}") - shard_befores[i] )) "; done
  fi
  peak=$(largest_peak "${servers[@]}")
  kill "${servers[@]}"; wait "${servers[@]}" 2>/dev/null || true
  if [ ${#helpers[@]} -gt 0 ]; then kill "${helpers[@]}"; wait "${helpers[@]}" 2>/dev/null || true; fi
  read -r _ sent _ delivered _ per_second _ p50 _ p99 <<<"$result"
  local offered=$(( sent * ($4 - 1) )) nodes_cpu redis_cpu="-"
  nodes_cpu=$(per_thousand "$spent" "$delivered")
  [ ${#helpers[@]} -gt 0 ] && redis_cpu=$(per_thousand "$helper_spent" "$delivered")
  printf '%-12s %-9s %10s %12s %12s %9s %9s %12s %12s %10s\n' "$1" "$2" "$sent" "$delivered/$offered" "$per_second" \
    "$p50" "$p99" "$nodes_cpu" "$redis_cpu" "$peak"
  echo "$1 $2 $per_second $p99 $nodes_cpu $peak $delivered $offered $p50" >>"$rows"
  if [ -n "$shares" ]; then
    # shellcheck disable=SC2086 # the ticks, as words
    printf '%-12s %-9s Redis ms/1000 per shard: %s\n' "" "" \
      "$(for t in $shares; do printf '%s ' "$(per_thousand "$t" "$delivered")"; done)"
  fi
}

rows=$(mktemp)
shard_dir=$(mktemp -d)
trap 'rm -rf "$rows" "$shard_dir"' EXIT
kinds=(gocl)
[ -n "${BASELINE_SERVER:-}" ] && kinds+=(baseline)
printf '%-12s %-9s %10s %12s %12s %9s %9s %12s %12s %10s\n' scenario server sent "delivered/offered" "deliv/s" \
  "p50 ms" "p99 ms" "CPU ms/1000" "Redis ms/1000" "peak KiB"
for load in "1x10@1000:1 10 1000" "1x100@100:1 100 100" "1x500@20:1 500 20"; do
  label=${load%%:*}; read -r r m rate <<<"${load#*:}"
  for kind in "${kinds[@]}" cluster2 shards3 broker; do scenario "$label" "$kind" "$r" "$m" "$rate"; done
done
for kind in "${kinds[@]}" cluster2 shards3; do
  scenario "100x10@50" "$kind" 100 10 50
  scenario "1x1000@2" "$kind" 1 1000 2
done
# Many rooms: the shards share the work.
for kind in gocl cluster2 shards3; do scenario "1000x10@1" "$kind" 1000 10 1; done

echo
echo "ratios in the same run (delivered/s, p99, CPU per delivery):"
awk '{ rate[$2, $1]=$3; p99[$2, $1]=$4; cpu[$2, $1]=$5; labels[$1]=1; kinds[$2]=1 }
     END {
       for (l in labels) if (("cluster2", l) in rate && ("gocl", l) in rate)
         printf "  %-10s cluster2  vs one node: %.2fx  %.2fx  %.2fx\n", l, rate["cluster2", l] / rate["gocl", l],
                p99["cluster2", l] / p99["gocl", l], (cpu["gocl", l] > 0 ? cpu["cluster2", l] / cpu["gocl", l] : 0)
       for (l in labels) if (("cluster2", l) in rate && ("shards3", l) in rate)
         printf "  %-10s shards3   vs cluster2: %.2fx  %.2fx  %.2fx\n", l, rate["shards3", l] / rate["cluster2", l],
                p99["shards3", l] / p99["cluster2", l],
                (cpu["cluster2", l] > 0 ? cpu["shards3", l] / cpu["cluster2", l] : 0)
       for (l in labels) for (k in kinds) if (k != "broker" && k != "cluster2" && (k, l) in rate) {
         if (("broker", l) in rate)
           printf "  %-10s %-9s vs broker:   %.2fx  %.2fx  %.2fx\n", l, k, rate[k, l] / rate["broker", l],
                  p99[k, l] / p99["broker", l], (cpu["broker", l] > 0 ? cpu[k, l] / cpu["broker", l] : 0)
         if (k == "gocl" && ("baseline", l) in rate)
           printf "  %-10s gocl      vs baseline: %.2fx  %.2fx  %.2fx\n", l, rate[k, l] / rate["baseline", l],
                  p99[k, l] / p99["baseline", l], (cpu["baseline", l] > 0 ? cpu[k, l] / cpu["baseline", l] : 0)
       } }' "$rows"

# A busy room on one node beside a quiet room across two: the busy room's
# eight members, all on node A, each say RATE lines a second, while the
# quiet room's two members, one on each node, say 10 a second each. What the
# quiet room lost, and how often Redis dropped a node's subscription (a node
# says so on standard error), are what a busy room must not cause.
busy_room() {
  local rate=$1 port=$((20000 + RANDOM % 12000)) logs redis a b quiet
  local redis_port=$((port + 2))
  logs=$(mktemp -d)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >/dev/null &
  redis=$!
  await_listener "$redis_port"
  "$server_bin" "127.0.0.1:$port" --redis "127.0.0.1:$redis_port" --max-per-address 0 --connect-rate 0 >/dev/null 2>"$logs/a" &
  a=$!
  "$server_bin" "127.0.0.1:$((port + 1))" --redis "127.0.0.1:$redis_port" --max-per-address 0 --connect-rate 0 >/dev/null 2>"$logs/b" &
  b=$!
  await_listener "$port"
  await_listener "$((port + 1))"
  GOCL_ROOM_PREFIX=quiet "$fanout" gocl "127.0.0.1:$port,127.0.0.1:$((port + 1))" 1 2 10 "$seconds" >"$logs/quiet" &
  quiet=$!
  GOCL_ROOM_PREFIX=busy "$fanout" gocl "127.0.0.1:$port" 1 8 "$rate" "$seconds" >"$logs/busy"
  wait "$quiet"
  kill "$a" "$b"; wait "$a" "$b" 2>/dev/null || true
  kill "$redis"; wait "$redis" 2>/dev/null || true
  local busy_sent busy_delivered quiet_sent quiet_delivered quiet_p99 dropped losses
  read -r _ busy_sent _ busy_delivered _ _ _ _ _ _ <"$logs/busy"
  read -r _ quiet_sent _ quiet_delivered _ _ _ _ _ quiet_p99 <"$logs/quiet"
  dropped=$(cat "$logs/a" "$logs/b" | grep -c "lost Redis (subscriptions)" || true)
  losses=$(cat "$logs/a" "$logs/b" | grep -c "never reached this node" || true)
  printf '%-16s %21s %21s %13s %14s %13s\n' "8x@$rate on A" "$busy_delivered/$((busy_sent * 7))" \
    "$quiet_delivered/$quiet_sent" "$quiet_p99" "$dropped" "$losses"
  rm -rf "$logs"
}

echo
echo "a busy room on node A beside a quiet room across nodes A and B:"
printf '%-16s %21s %21s %13s %14s %13s\n' "busy room" "busy deliv/offered" "quiet deliv/offered" "quiet p99 ms" \
  "subs dropped" "loss notices"
for rate in 1000 5000 20000; do busy_room "$rate"; done

# The table as a chart: p99 latency and CPU per 1,000 deliveries for each
# scenario, one bar per server; its data is kept beside it.
draw_chart() {
  local data=bench/fanout.dat chart=bench/fanout.png
  awk '{ p99[$1, $2]=$4; cpu[$1, $2]=$5; if (!($1 in seen)) { seen[$1]=1; order[++n]=$1 } }
       END {
         print "# scenario, p99 ms (one node, two nodes + Redis, broker), CPU ms per 1000 deliveries (same order)"
         split("gocl cluster2 broker", kinds, " ")
         for (i = 1; i <= n; i++) {
           line = order[i]
           for (k = 1; k <= 3; k++) line = line " " ((order[i], kinds[k]) in p99 ? p99[order[i], kinds[k]] : "?")
           for (k = 1; k <= 3; k++) line = line " " ((order[i], kinds[k]) in cpu ? cpu[order[i], kinds[k]] : "?")
           print line
         } }' "$1" >"$data"
  gnuplot <<PLOT
set terminal pngcairo size 1200,450 font ",10" noenhanced
set output "$chart"
set datafile missing "?"
set multiplot layout 1,2 title "gocl-server fan-out in one run ($seconds s per scenario; no bar: not run)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right
set xtics font ",8"
set grid ytics
set title "p99 delivery latency, ms (log scale, lower is better)"
set logscale y
set yrange [0.1:*]
plot "$data" using 2:xtic(1) title "one node", "" using 3 title "two nodes + Redis", "" using 4 title "ncat --broker"
set title "server CPU per 1,000 deliveries, ms (lower is better; Redis not counted)"
unset logscale y
set yrange [0:*]
plot "$data" using 5:xtic(1) title "one node", "" using 6 title "two nodes + Redis", "" using 7 title "ncat --broker"
unset multiplot
PLOT
  echo "chart: $chart"
}

if command -v gnuplot >/dev/null; then draw_chart "$rows"; fi

# Memory per idle connection: 10,000 connections in 1,000 rooms, held.
idle_memory() {
  local port=$((20000 + RANDOM % 12000)) pid before during holder
  # shellcheck disable=SC2086 # the options, as words
  "$1" "127.0.0.1:$port" ${4:-} >/dev/null &
  pid=$!
  await_listener "$port"
  before=$(rss_kib "$pid")
  GOCL_CLAIM_REPLY_LENGTH=$2 "$fanout" idle "127.0.0.1:$port" 10000 >/dev/null &
  holder=$!
  sleep 2.5
  during=$(rss_kib "$pid")
  wait "$holder" || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$3: 10000 idle connections in 1000 rooms: server RSS ${before} KiB -> ${during} KiB," \
       "$(( (during - before) * 1024 / 10000 )) bytes per idle connection"
}

echo
idle_memory "$server_bin" 4 gocl "--max-per-address 0 --connect-rate 0"  # idle_memory splits the options into words
[ -n "${BASELINE_SERVER:-}" ] && idle_memory "$BASELINE_SERVER" "${BASELINE_CLAIM_REPLY_LENGTH:-4}" baseline
exit 0
