#!/usr/bin/env bash
# TLS beside plain, in one run: the server's CPU per delivery and handshakes
# per second, the client's CPU downloading a stream against the plain floor
# and against openssl s_client. See bench/run_tls.py.
#   bench/run_tls.sh [SECONDS_PER_SERVER_ROW]     default 5
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_tools.sh
cmake --preset release >/dev/null
cmake --build --preset release --target fanout gocl gocl-server >/dev/null
python3 bench/run_tls.py build/release "${1:-5}"
