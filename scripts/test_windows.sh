#!/usr/bin/env bash
# Cross-builds the Windows programs, checks that they need only system DLLs,
# runs the unit tests and the client's whole end-to-end suite under wine, and
# the server's suites against the emulated server with native clients.
# Expects the native dev build to exist (scripts/test.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh g++-mingw-w64-x86-64-posix wine wine64 tmux

echo "=== windows"
cmake --preset windows >/dev/null
cmake --build --preset windows

for program in client/tcp/gocl.exe server/gocl-server.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "build/windows/$program" | sed -n 's/.*DLL Name: //p')
  echo "$program imports: $(echo $imports)"
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll|msvcrt.dll|ws2_32.dll|mswsock.dll|bcrypt.dll|secur32.dll|crypt32.dll|user32.dll|advapi32.dll|ntdll.dll|ucrtbase.dll|api-ms-win-*) ;;
      *) echo "$program needs a non-system DLL: $dll"; exit 1 ;;
    esac
  done
done

export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
unset DISPLAY
# One persistent wineserver, started before any other emulated program, must
# serve every test. A server that a test's program starts itself ends with it,
# and its helper processes inherit that test's pipes and hold them open while
# other tests keep the server busy. So: end any server left on this prefix,
# start the persistent one, and let it boot the prefix, every stream on
# /dev/null.
mkdir -p "$WINEPREFIX"
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1 || true
wine build/windows/client/tcp/gocl.exe </dev/null >/dev/null 2>&1 || true

ctest --preset windows -j2
GOCL_CLIENT_COMMAND="wine $PWD/build/windows/client/tcp/gocl.exe" ctest --preset dev -L e2e -j2
# The Windows client against a server that stops reading in the middle of the chat.
GOCL_CLIENT_COMMAND="wine $PWD/build/windows/client/tcp/gocl.exe" ctest --preset dev -R 'StuckServer.*/plain'
echo "=== windows server, native clients"
GOCL_SERVER_COMMAND="wine $PWD/build/windows/server/gocl-server.exe" ctest --preset dev -L server -j2
echo "=== windows client over TLS, native server"
python3 tests/windows/secured_client_test.py "$PWD/build/windows/client/tcp/gocl.exe" "$PWD/build/dev/server/gocl-server" \
  "$PWD/build/dev/client/tcp/gocl"
python3 tests/windows/handshake_test.py "$PWD/build/windows/client/tcp/gocl.exe"
echo "=== windows console"
python3 tests/console/windows_console_test.py "$PWD/build/windows/client/tcp/gocl.exe" "$PWD/build/dev/server/gocl-server" \
  "$PWD/build/windows/tests/with_console_mode.exe"
