#!/usr/bin/env bash
# Builds the client and the room server, starts the server on loopback in the
# background, and runs the client against it. The server stops when the
# client ends. With an address argument, runs the client against that
# server instead and starts none.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh
cmake --preset release >/dev/null
cmake --build --preset release --target gocl gocl-server >/dev/null

client=build/release/client/tcp/gocl
if [ $# -gt 0 ]; then
  exec "$client" "$1"
fi

address=127.0.0.1:7451
log=$(mktemp)
build/release/server/gocl-server "$address" >"$log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 50); do
  grep -q listening "$log" && break
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$log"
    echo "Is another server already on $address? Then join it with: $client $address"
    exit 1
  fi
  sleep 0.1
done
echo "Room server running on $address; others join with: $client $address"
echo
"$client" "$address"
