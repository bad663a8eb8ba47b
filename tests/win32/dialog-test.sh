#!/bin/sh
# Runs a dialog test under Wine on the display DISPLAY names, then turns the
# screenshot it left beside itself into a PNG.
# Usage: dialog-test.sh PROGRAM.exe SCREENSHOT.png [TEST-ARGUMENTS...]
program=$1
png=$2
bmp="$(dirname "$program")/setup-windows.bmp"
rm -f "$bmp"
shift 2
"$(dirname "$0")/../../cmake/wine-run.sh" --display "$program" "$@"
status=$?
if [ -f "$bmp" ]; then
  convert "$bmp" "$png" && echo "screenshot: $png"
fi
exit $status
