#!/usr/bin/env bash
# Fan-out of gocl-server beside a generic relay broker (ncat --broker), in
# the same run: delivered messages per second, p50 and p99 delivery latency,
# the server's peak memory; then memory per idle connection over 10,000
# connections.
#   bench/run_fanout.sh [SECONDS_PER_SCENARIO]     default 5
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

bash scripts/ensure_tools.sh ncat
cmake --preset release >/dev/null
cmake --build --preset release --target fanout gocl-server >/dev/null
fanout=build/release/bench/fanout
server_bin=build/release/server/gocl-server

peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }

# Runs one scenario against a freshly started server; prints one table row.
# $1 label, $2 kind (gocl|broker), $3 rooms, $4 members, $5 rate per member.
scenario() {
  local port=$((20000 + RANDOM % 20000)) pid result
  if [ "$2" = gocl ]; then
    "$server_bin" "127.0.0.1:$port" >/dev/null &
  else
    ncat --broker --max-conns 2000 -l 127.0.0.1 "$port" >/dev/null 2>&1 &
  fi
  pid=$!
  sleep 0.5
  result=$("$fanout" "$2" "127.0.0.1:$port" "$3" "$4" "$5" "$seconds")
  local peak
  peak=$(peak_kib "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  read -r _ sent _ delivered _ per_second _ p50 _ p99 <<<"$result"
  printf '%-28s %-14s %10s %12s %12s %9s %9s %10s\n' "$1" "$2" "$sent" "$delivered" "$per_second" "$p50" "$p99" "$peak"
  echo "$1 $2 $per_second $p99 $peak" >>"$rows"
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
printf '%-28s %-14s %10s %12s %12s %9s %9s %10s\n' scenario server sent delivered "deliv/s" "p50 ms" "p99 ms" "peak KiB"
for load in "1x10@1000:1 10 1000" "1x100@100:1 100 100" "1x500@20:1 500 20"; do
  label=${load%%:*}; read -r r m rate <<<"${load#*:}"
  scenario "$label" gocl "$r" "$m" "$rate"
  scenario "$label" broker "$r" "$m" "$rate"
done
scenario "100 rooms x10@50" gocl 100 10 50
scenario "1x1000@2" gocl 1 1000 2

echo
echo "ratios, gocl-server against ncat --broker in the same run:"
awk '{ key=$1; if ($2=="gocl") { g[key]=$3; gp[key]=$4 } else { b[key]=$3; bp[key]=$4 } }
     END { for (k in b) if (k in g) printf "  %-12s delivered/s %.2fx   p99 %.2fx\n", k, g[k]/b[k], gp[k]/bp[k] }' "$rows"

echo
port=$((20000 + RANDOM % 20000))
"$server_bin" "127.0.0.1:$port" >/dev/null &
pid=$!
sleep 0.3
before=$(rss_kib "$pid")
"$fanout" idle "127.0.0.1:$port" 10000 >/dev/null &
holder=$!
sleep 2.5
during=$(rss_kib "$pid")
wait "$holder" || true
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "10000 idle connections in 1000 rooms: server RSS ${before} KiB -> ${during} KiB," \
     "$(( (during - before) * 1024 / 10000 )) bytes per idle connection"
