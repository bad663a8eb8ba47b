#!/usr/bin/env bash
# Builds the Debian package in build/deb: prefix /usr, Debian's own build
# flags (hardening included), dependencies from the binaries, binaries
# stripped with their debug information in a separate talvex-dbgsym package.
# Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/deb

flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTALVEX_TESTS=OFF -DTALVEX_WERROR=ON \
  -DCMAKE_C_FLAGS="$(flag CPPFLAGS) $(flag CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flag CPPFLAGS) $(flag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flag LDFLAGS)" >/dev/null
cmake --build "$build" -j2 >&2
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B package >/dev/null)
ls "$root/$build"/package/talvex_*.deb
