#!/usr/bin/env bash
# The main job: builds the native plug-in and host if needed, then starts the
# host listening on 127.0.0.1:9876 (or what udp.ini beside the plug-in says).
# Any arguments go to talvex-host (--json, --count N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Exactly what this job builds with; scripts/test.sh installs the rest.
scripts/install-deps.sh --main >&2
targets=(--target talvex-host Talvex Mirvo)
# The build speaks on stderr, so that stdout carries the events alone; it
# speaks only when there is something to build (a first run takes minutes).
if [ ! -f build/linux/CMakeCache.txt ]; then
  echo "run.sh: configuring the linux build" >&2
  cmake --preset linux >&2
fi
if ! cmake --build --preset linux "${targets[@]}" -- -n | grep '^ninja: no work to do' >/dev/null; then
  cmake --build --preset linux "${targets[@]}" >&2
fi
exec build/linux/bin/talvex-host "$@"
