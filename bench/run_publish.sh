#!/usr/bin/env bash
# What Redis pays for a fenced publish beside a bare one, in one run: the
# node publishes through a script that checks its registration token and
# keeps the message in the room's backlog (a row without the backlog shows
# its share). Every row sends the same 100-byte message from one pipelined
# connection; the figure is Redis's CPU per message.
#   bench/run_publish.sh [MESSAGES]     default 1000000
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_tools.sh redis-server
messages=${1:-1000000}
port=$((20000 + RANDOM % 20000))
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no >/dev/null &
redis=$!
trap 'kill "$redis" 2>/dev/null; wait "$redis" 2>/dev/null' EXIT
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
# The publish script as the node sends it (the build leaves comment lines
# out), its generation current in the room.
lua() { grep -v '^[[:space:]]*--' "server/cluster/lua/$1.lua"; }
script=$(printf '\n%s\n%s\n' "$(lua room_fence)" "$(lua publish)")
# The same without the room's backlog: the fence, then the publish.
unkept=$(lua room_fence
  printf '%s\n' "if not admitted(KEYS[1], ARGV[1], ARGV[2], false) then return fencedReply end" \
    "return redis.call(ARGV[8], ARGV[3], ARGV[4])")
redis-cli -p "$port" hset 'gocl:{rr}:tokens' n0 1 >/dev/null
message=$(printf 'm%.0s' $(seq 100))
redis_cpu() { awk '{ print $14 + $15 }' "/proc/$redis/stat"; }
row() {  # label, then the command
  local label=$1 before after
  shift
  before=$(redis_cpu)
  redis-benchmark -p "$port" -n "$messages" -P 64 -c 1 -q "$@" >/dev/null
  after=$(redis_cpu)
  local ticks=$((after - before)) hz
  hz=$(getconf CLK_TCK)
  awk -v l="$label" -v t="$ticks" -v hz="$hz" -v n="$messages" \
    'BEGIN { printf "%-16s %8.3f us of Redis CPU per message\n", l, t / hz / n * 1e6 }'
  echo "$ticks"
}
echo "Redis CPU per message, $messages messages each, pipelined 64 deep (replies read here; the node leaves them out):"
redis-cli -p "$port" hset 'gocl:{rr}:connections' n0 1 >/dev/null
keys=(4 'gocl:{rr}:tokens' 'gocl:{rr}:backlog' 'gocl:{rr}:backlog-bytes' 'gocl:{rr}:connections')
arguments=(n0 1 'gocl:{rr}:chat' "$message" 512 262144 30000 PUBLISH)
bare=$(row "PUBLISH" PUBLISH 'gocl:{rr}:chat' "$message" | tee /dev/stderr | tail -1)
plain=$(row "fenced, no backlog" EVAL "$unkept" "${keys[@]}" "${arguments[@]}" | tee /dev/stderr | tail -1)
fenced=$(row "fenced EVAL" EVAL "$script" "${keys[@]}" "${arguments[@]}" | tee /dev/stderr | tail -1)
sha=$(redis-cli -p "$port" script load "$script")
cached=$(row "fenced EVALSHA" EVALSHA "$sha" "${keys[@]}" "${arguments[@]}" | tee /dev/stderr | tail -1)
awk -v b="$bare" -v p="$plain" -v f="$fenced" -v c="$cached" \
  'BEGIN { if (b > 0) printf "no backlog / PUBLISH: %.2fx   EVAL / PUBLISH: %.2fx   EVALSHA / PUBLISH: %.2fx\n", p / b, f / b, c / b }'
