#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test: native,
# sanitized (address + undefined, thread), fuzzed for a short bounded time,
# and the Windows build under Wine. Exits non-zero on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
scripts/install-deps.sh

for preset in linux asan tsan fuzz win32 win64; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

# The dialog's tests need a display: a virtual one, started and stopped here.
for preset in linux asan tsan; do
  step "test $preset"
  scripts/with-xvfb.sh ctest --preset "$preset"
done
step "test win32"
ctest --preset win32

step "package win32"
(cd build/win32 && cpack -G ZIP -B package >/dev/null)
# The name CPack gives this version's archive, not an older one left there.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
archive="build/win32/package/Talvex-$version-win32.zip"
[ -f "$archive" ] || { echo "cpack made no $archive"; exit 1; }
listing=$(python3 -m zipfile -l "$archive")
for file in Talvex.dll Mirvo.exe udp.ini ReadMe.txt LICENSE.txt talvex.h; do
  grep -q "/$file " <<<"$listing" || { echo "$archive lacks $file"; exit 1; }
done
echo "$archive holds the plug-in, the sender, udp.ini, ReadMe.txt, LICENSE.txt and talvex.h"
scripts/package-test.sh

step "fuzz (30 s per target)"
for target in parser_fuzz settings_fuzz; do
  scripts/fuzz.sh "$target" 30
done

step "test win64 (under Wine)"
scripts/wine-prefix.sh
# The dialog tests open real windows: a virtual display of their own.
scripts/with-xvfb.sh ctest --preset win64

step "all passed"
