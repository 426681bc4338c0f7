#!/usr/bin/env bash
# Fan-out of gocl-server beside a generic relay broker (ncat --broker), in
# the same run: delivered messages per second, p50 and p99 delivery latency,
# the server's CPU time per 1,000 deliveries and its peak memory; then memory
# per idle connection over 10,000 connections.
#   bench/run_fanout.sh [SECONDS_PER_SCENARIO]     default 5
# BASELINE_SERVER=PATH adds rows for another build of the server (one that
# still answered a claimed name with "ok": BASELINE_CLAIM_REPLY_LENGTH=2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

bash scripts/ensure_tools.sh ncat
cmake --preset release >/dev/null
cmake --build --preset release --target fanout gocl-server >/dev/null
fanout=build/release/bench/fanout
server_bin=build/release/server/gocl-server

peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
# User and system CPU of a process so far, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
tick_ms=$((1000 / $(getconf CLK_TCK)))
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }

# Runs one scenario against a freshly started server; prints one table row.
# $1 label, $2 kind (gocl|baseline|broker), $3 rooms, $4 members, $5 rate per member.
scenario() {
  local port=$((20000 + RANDOM % 20000)) pid result protocol=gocl claim_length=4
  case "$2" in
    gocl) "$server_bin" "127.0.0.1:$port" >/dev/null & ;;
    baseline) "$BASELINE_SERVER" "127.0.0.1:$port" >/dev/null & claim_length=${BASELINE_CLAIM_REPLY_LENGTH:-4} ;;
    broker) ncat --broker --max-conns 2000 -l 127.0.0.1 "$port" >/dev/null 2>&1 & protocol=broker ;;
  esac
  pid=$!
  sleep 0.5
  local before
  before=$(cpu_ticks "$pid")
  result=$(GOCL_CLAIM_REPLY_LENGTH=$claim_length "$fanout" "$protocol" "127.0.0.1:$port" "$3" "$4" "$5" "$seconds")
  local peak spent
  spent=$(( ($(cpu_ticks "$pid") - before) * tick_ms ))
  peak=$(peak_kib "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  read -r _ sent _ delivered _ per_second _ p50 _ p99 <<<"$result"
  local per_thousand
  per_thousand=$(awk -v ms="$spent" -v n="$delivered" 'BEGIN { printf "%.3f", (n > 0 ? ms * 1000 / n : 0) }')
  printf '%-28s %-14s %10s %12s %12s %9s %9s %12s %10s\n' "$1" "$2" "$sent" "$delivered" "$per_second" "$p50" "$p99" \
    "$per_thousand" "$peak"
  echo "$1 $2 $per_second $p99 $per_thousand $peak" >>"$rows"
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
kinds=(gocl)
[ -n "${BASELINE_SERVER:-}" ] && kinds+=(baseline)
printf '%-28s %-14s %10s %12s %12s %9s %9s %12s %10s\n' scenario server sent delivered "deliv/s" "p50 ms" "p99 ms" \
  "CPU ms/1000" "peak KiB"
for load in "1x10@1000:1 10 1000" "1x100@100:1 100 100" "1x500@20:1 500 20"; do
  label=${load%%:*}; read -r r m rate <<<"${load#*:}"
  for kind in "${kinds[@]}" broker; do scenario "$label" "$kind" "$r" "$m" "$rate"; done
done
for kind in "${kinds[@]}"; do
  scenario "100x10@50" "$kind" 100 10 50
  scenario "1x1000@2" "$kind" 1 1000 2
done

echo
echo "ratios in the same run (delivered/s, p99, CPU per delivery):"
awk '{ rate[$2, $1]=$3; p99[$2, $1]=$4; cpu[$2, $1]=$5; labels[$1]=1; kinds[$2]=1 }
     END {
       for (l in labels) for (k in kinds) if (k != "broker" && (k, l) in rate) {
         if (("broker", l) in rate)
           printf "  %-10s %-9s vs broker:   %.2fx  %.2fx  %.2fx\n", l, k, rate[k, l] / rate["broker", l],
                  p99[k, l] / p99["broker", l], (cpu["broker", l] > 0 ? cpu[k, l] / cpu["broker", l] : 0)
         if (k == "gocl" && ("baseline", l) in rate)
           printf "  %-10s gocl      vs baseline: %.2fx  %.2fx  %.2fx\n", l, rate[k, l] / rate["baseline", l],
                  p99[k, l] / p99["baseline", l], (cpu["baseline", l] > 0 ? cpu[k, l] / cpu["baseline", l] : 0)
       } }' "$rows"

# Memory per idle connection: 10,000 connections in 1,000 rooms, held.
idle_memory() {
  local port=$((20000 + RANDOM % 20000)) pid before during holder
  "$1" "127.0.0.1:$port" >/dev/null &
  pid=$!
  sleep 0.3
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
idle_memory "$server_bin" 4 gocl
[ -n "${BASELINE_SERVER:-}" ] && idle_memory "$BASELINE_SERVER" "${BASELINE_CLAIM_REPLY_LENGTH:-4}" baseline
exit 0
