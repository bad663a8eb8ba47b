#!/bin/sh
# Runs each program of a list inside the 32-bit root, one after the other,
# started by scripts/i686.sh. A line is "NAME COMMAND", the command run by sh
# in a fresh directory. Prints each program's output as it goes and leaves it
# in RESULTS/NAME.out, its exit status in RESULTS/NAME.exit and its seconds in
# RESULTS/NAME.seconds. A program still running after LIMIT seconds is ended
# (exit status 124).
# Usage: job.sh LIST RESULTS LIMIT
list=$1 results=$2 limit=$3
mkdir -p "$results"
export WINEPREFIX=/root/wineprefix WINEDEBUG=-all
# One Wine server for the whole list, instead of one started per program.
/usr/lib/wine/wineserver -p
while read -r name command; do
  echo "=== $name"
  work=$(mktemp -d /tmp/program.XXXXXX)
  start=$(date +%s)
  {
    (cd "$work" && exec timeout --kill-after=10 "$limit" sh -c "$command") </dev/null 2>&1
    echo $? >"$results/$name.exit"
  } | tee "$results/$name.out"
  echo $(($(date +%s) - start)) >"$results/$name.seconds"
  rm -rf "$work"
done <"$list"
/usr/lib/wine/wineserver -k 2>/dev/null
/usr/lib/wine/wineserver -w
