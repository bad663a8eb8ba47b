#!/usr/bin/env bash
# Makes the project's own Wine prefix (build/wineprefix) once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot --init
  /usr/lib/wine/wineserver -w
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
