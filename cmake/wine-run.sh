#!/bin/sh
# Runs a Windows program under Wine in the project's own prefix, quietly.
# The prefix is made by scripts/wine-prefix.sh (wineboot --init).
# Usage: wine-run.sh [--display] PROGRAM [ARGUMENTS...]
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ "$1" = "--display" ]; then
  # A program that shows windows: it runs on the display DISPLAY names.
  shift
  if [ -z "$DISPLAY" ]; then
    echo "$(basename "$1"): needs an X display; run it as scripts/with-xvfb.sh ctest --preset win64" >&2
    exit 1
  fi
else
  # Without a display an error box fails at once instead of waiting for a click.
  unset DISPLAY WAYLAND_DISPLAY
fi
exec /usr/lib/wine/wine64 "$@"
