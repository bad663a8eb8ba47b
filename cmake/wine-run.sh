#!/bin/sh
# Runs a Windows program under Wine in the project's own prefix, quietly.
# The prefix is made by scripts/wine-prefix.sh (wineboot --init).
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Without a display an error box fails at once instead of waiting for a click.
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
