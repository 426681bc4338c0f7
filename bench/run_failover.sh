#!/usr/bin/env bash
# A Redis failover under chat, behind sentinels and on a Redis Cluster: how
# soon newcomers are served again and how many of the lines said around it
# arrive, for a killed primary and for a planned failover. See bench/run_failover.py.
#   bench/run_failover.sh [ROUNDS]     default 3
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_tools.sh
cmake --preset release >/dev/null
cmake --build --preset release --target gocl-server >/dev/null
python3 bench/run_failover.py build/release "${1:-3}"
