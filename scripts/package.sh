#!/usr/bin/env bash
# Builds the Debian packages gocl (the client) and gocl-server (the server
# and its service), with Debian's hardening flags, and the Windows archive
# into build/packages, then checks them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh dpkg-dev lintian devscripts g++-mingw-w64-x86-64-posix systemd

# What Debian builds its packages with: fortified calls, stack protector,
# full RELRO with immediate binding, and its optimisation level. CMake reads
# no CPPFLAGS, so they go with the compiler's flags. The package preset has
# its own build folder, so the release build the tests drive keeps its own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# Stack clash protection, which hardening-check also looks for, is added
# where this dpkg-buildflags does not give it.
case " $cflags " in *" -fstack-clash-protection "*) ;; *) cflags+=" -fstack-clash-protection" ;; esac
case " $cxxflags " in *" -fstack-clash-protection "*) ;; *) cxxflags+=" -fstack-clash-protection" ;; esac
hardening=(
  "-DCMAKE_C_FLAGS=$cflags $cppflags"
  "-DCMAKE_CXX_FLAGS=$cxxflags $cppflags"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
)

# The programs and what the packages hold beside them; the tests of either
# build are not needed here.
for preset in package windows; do
  echo "=== $preset"
  flags=()
  [ "$preset" = package ] && flags=("${hardening[@]}")
  cmake --preset "$preset" "${flags[@]}" >/dev/null
  targets=(gocl gocl-server)
  [ "$preset" = package ] && targets+=(compressed_docs)
  cmake --build --preset "$preset" --target "${targets[@]}"
done

packages="$PWD/build/packages"
rm -rf "$packages"
mkdir -p "$packages"
cpack --config build/package/CPackConfig.cmake -G DEB -B "$packages"
cpack --config build/windows/CPackConfig.cmake -G ZIP -B "$packages"
rm -rf "$packages/_CPack_Packages"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
python3 tests/package/check_packages.py "$version" "$packages/gocl_${version}_amd64.deb" \
  "$packages/gocl-server_${version}_amd64.deb" "$packages/gocl-${version}-win64.zip"
