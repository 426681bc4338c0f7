#!/usr/bin/env bash
# Builds the Debian packages gocl (the client) and gocl-server (the server
# and its service) and the Windows archive into build/packages, then checks
# them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh dpkg-dev lintian g++-mingw-w64-x86-64-posix systemd

# The programs and what the packages hold beside them; the tests of either
# build are not needed here.
for preset in release windows; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  targets=(gocl gocl-server)
  [ "$preset" = release ] && targets+=(compressed_docs)
  cmake --build --preset "$preset" --target "${targets[@]}"
done

packages="$PWD/build/packages"
rm -rf "$packages"
mkdir -p "$packages"
cpack --config build/release/CPackConfig.cmake -G DEB -B "$packages"
cpack --config build/windows/CPackConfig.cmake -G ZIP -B "$packages"
rm -rf "$packages/_CPack_Packages"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
python3 tests/package/check_packages.py "$version" "$packages/gocl_${version}_amd64.deb" \
  "$packages/gocl-server_${version}_amd64.deb" "$packages/gocl-${version}-win64.zip"
