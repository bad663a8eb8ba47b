#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test: native,
# sanitized (address + undefined, thread), fuzzed for a short bounded time,
# the 64-bit Windows build under Wine, and the 32-bit one under 32-bit Wine,
# natively or in an emulated 32-bit PC (scripts/i686.sh). Exits non-zero on
# the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each step with the minutes and seconds since the start.
step() { printf '\n== %s (at %dm%02ds)\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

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
# A host that restarts the plug-in from inside every event's handling: its
# threads, mappings and descriptors must stay flat (the program says "flat").
step "soak (10000 reloads)"
build/linux/bin/talvex-soak 10000
# The same while the host's own thread stops and starts in every cycle: none
# of its Stops may be followed by an event, and nothing may pile up.
step "soak (10000 reloads with host restarts)"
build/linux/bin/talvex-soak 10000 --host-restarts

step "test win32 (the binaries' tables)"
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

step "test win32 (the 32-bit programs under 32-bit Wine)"
# The dialog test leaves its screenshot beside itself.
screenshot=build/win32/bin/setup-windows.bmp
rm -f "$screenshot"
scripts/i686.sh run build/win32/i686-tests.txt
if [ -f "$screenshot" ]; then
  convert "$screenshot" build/win32/setup-windows.png && echo "screenshot: build/win32/setup-windows.png"
fi

step "all passed"
