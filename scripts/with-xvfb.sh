#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X display of its own: starts
# Xvfb on a free display number, runs the command, stops Xvfb again. The
# dialog tests need a display; nothing else here does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
# -displayfd: Xvfb picks a free number itself and writes it once it is ready.
ready=$(mktemp "$root/build/xvfb-display.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  [ -s "$ready" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "with-xvfb: Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$ready")"
"$@"
