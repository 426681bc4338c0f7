#!/usr/bin/env bash
# What Redis holds for a node's rooms: per idle room, per member talking
# alone with long lines, per room once its last member left.
#   bench/run_redis_memory.sh [ROOMS]     default 2000
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_tools.sh redis-server
cmake --preset release >/dev/null
cmake --build --preset release --target gocl-server >/dev/null
python3 bench/redis_memory.py build/release/server/gocl-server "${1:-2000}"
