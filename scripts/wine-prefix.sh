#!/usr/bin/env bash
# Makes the project's own Wine prefix (build/wineprefix) once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
# A prefix whose wineboot was cut short (seen on a busy machine) has no
# services: no network interfaces, no socket table, no RPC. It is made again.
complete() { grep -qF '[System\\CurrentControlSet\\Services\\nsiproxy]' "$WINEPREFIX/system.reg" 2>/dev/null; }
for _ in 1 2 3; do
  complete && break
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot --init
  /usr/lib/wine/wineserver -w
done
if ! complete; then
  echo "wine-prefix: wineboot --init left $WINEPREFIX without Wine's services three times;" \
    "see its output above, remove the folder and run this script again" >&2
  exit 1
fi
# This Wine looks for its own fonts (MS Sans Serif among them, from
# fonts-wine) only in the prefix's Fonts folder, which it leaves empty: link
# them in.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
for font in /usr/share/wine/fonts/*; do
  [ -e "$fonts/$(basename "$font")" ] || ln -s "$font" "$fonts/"
done
# The dialog tests' virtual display runs no window manager: Wine draws the
# windows' captions and frames itself, as Windows would.
if ! grep -q '"Decorated"="N"' "$WINEPREFIX/user.reg"; then
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
  /usr/lib/wine/wineserver -w
fi
