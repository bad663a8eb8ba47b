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
while read -r name command; do
  echo "=== $name"
  work=$(mktemp -d /tmp/program.XXXXXX)
  start=$(date +%s)
  # Into a file, not a pipe: Wine's own processes, which a program starts,
  # keep its output open until the server ends them, some seconds after it.
  (cd "$work" && exec timeout --kill-after=10 "$limit" sh -c "$command") \
    </dev/null >"$results/$name.out" 2>&1 &
  program=$!
  tail -n +1 -f --pid=$program "$results/$name.out" &
  wait $program
  echo $? >"$results/$name.exit"
  wait
  echo $(($(date +%s) - start)) >"$results/$name.seconds"
  rm -rf "$work"
done <"$list"
# Wine's server ends some seconds after the last program.
/usr/lib/wine/wineserver -w
