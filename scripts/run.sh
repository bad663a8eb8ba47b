#!/usr/bin/env bash
# The main job: builds the native plug-in and host if needed, then starts the
# host listening on 127.0.0.1:9876 (or what udp.ini beside the plug-in says).
# Any arguments go to talvex-host (--json, --count N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! [ -d /usr/src/googletest ]; then
  scripts/install-deps.sh
fi
[ -f build/linux/CMakeCache.txt ] || cmake --preset linux >/dev/null
cmake --build --preset linux --target talvex-host Talvex Mirvo >/dev/null
exec build/linux/bin/talvex-host "$@"
