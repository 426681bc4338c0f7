#!/usr/bin/env bash
# Static checks: clang-tidy over the client, the server and their common
# code, and the format of every C++ file. Expects the dev build's compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh clang-tidy clang-format
[ -f build/dev/compile_commands.json ] || { cmake --preset dev >/dev/null; }

echo "=== clang-tidy"
run-clang-tidy -quiet -p build/dev -extra-arg=-Wno-unknown-warning-option 'client/tcp/.*\.cpp$|server/.*\.cpp$|common/.*\.cpp$' \
  >build/dev/clang-tidy.log 2>&1 || { grep -E 'warning:|error:' build/dev/clang-tidy.log | sort -u; exit 1; }
echo "no findings"

echo "=== clang-format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
echo "formatted"
