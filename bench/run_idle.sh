#!/usr/bin/env bash
# What an idle node costs: CPU a second and memory per member while N
# members sit joined and nobody talks, each size on a fresh server.
#   bench/run_idle.sh [SECONDS] [--talk RATE,...] [MEMBERS ...]     default 10 s; 1000 10000
# --talk: also CPU per delivery at each rate of lines a second, per size.
# BASELINE_SERVER=PATH measures another build of the server first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target gocl-server >/dev/null
seconds="${1:-10}"
shift || true
if [ -n "${BASELINE_SERVER:-}" ]; then
  echo "baseline $BASELINE_SERVER:"
  python3 bench/idle_cpu.py "$BASELINE_SERVER" "$seconds" "$@"
  echo "this build:"
fi
python3 bench/idle_cpu.py build/release/server/gocl-server "$seconds" "$@"
