#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a copy of its seed corpus.
# A crash leaves its input in build/fuzz/crashes/ and fails the run, with the
# fuzzer's whole report: add the input to the seed corpus (fuzz/corpus/<name>/)
# as a regression case once fixed. A clean run shows only its final figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1 seconds=${2:-30}
name=${target%_fuzz}
work="$root/build/fuzz/run-$name"
crashes="$root/build/fuzz/crashes"
rm -rf "$work" && mkdir -p "$work" "$crashes"
log="$work.log"
cp "$root/fuzz/corpus/$name/"* "$work/"
if "$root/build/fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$crashes/$name-" "$work" >"$log" 2>&1; then
  tail -n 12 "$log"
else
  status=$?
  cat "$log"
  echo "fuzz.sh: $target failed (status $status); the input is in $crashes/" >&2
  exit "$status"
fi
