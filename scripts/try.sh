#!/usr/bin/env bash
# Builds the client and the room server, starts the server on loopback in the
# background, and runs the client against it. The server stops when the
# client ends. With an address argument, runs the client against that
# server instead and starts none.
#
# Settings, for the tests:
#   GOCL_ADDRESS  the server's address (default 127.0.0.1:7451)
#   GOCL_BUILD    a build folder to take both programs from instead of
#                 building the release preset
set -euo pipefail
cd "$(dirname "$0")/.."

build=${GOCL_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/ensure_tools.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target gocl gocl-server >/dev/null
  build=build/release
fi

client=$build/client/tcp/gocl
if [ $# -gt 0 ]; then
  exec "$client" "$1"
fi

address=${GOCL_ADDRESS:-127.0.0.1:7451}
# The server's log goes to a file, never to the chat's terminal, where its
# lines would land inside the prompts and half-typed lines; it stays after
# the run.
log=$(cd "$build" && pwd)/try-server.log
"$build/server/gocl-server" "$address" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; echo "The server'"'"'s log: $log"' EXIT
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
echo "Its log: $log"
echo
"$client" "$address"
