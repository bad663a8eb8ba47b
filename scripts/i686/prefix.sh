#!/bin/sh
# Makes the Wine prefix of the 32-bit root (/root/wineprefix) once, as
# scripts/wine-prefix.sh makes the 64-bit one on the machine itself. Runs
# inside the root, started by scripts/i686.sh.
set -e
export WINEPREFIX=/root/wineprefix WINEDEBUG=-all
wine=/usr/lib/wine/wine
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init
  /usr/lib/wine/wineserver -w
fi
# This Wine looks for its own fonts (MS Sans Serif among them, from
# fonts-wine) only in the prefix's Fonts folder: link them in.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
for font in /usr/share/wine/fonts/*; do
  [ -e "$fonts/$(basename "$font")" ] || ln -s "$font" "$fonts/"
done
# A display here runs no window manager: Wine draws the windows' captions and
# frames itself, as Windows would.
if ! grep -q '"Decorated"="N"' "$WINEPREFIX/user.reg"; then
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
  /usr/lib/wine/wineserver -w
fi
# A program that crashes prints its backtrace and ends, instead of waiting on
# a display for someone to close Wine's crash dialog.
if ! grep -q '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg"; then
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  /usr/lib/wine/wineserver -w
fi
echo "the 32-bit Wine prefix is ready: $(du -sh "$WINEPREFIX" | cut -f1)"
