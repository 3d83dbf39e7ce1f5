#!/usr/bin/env bash
# Runs every fuzz target of a -DZELVIK_FUZZ=ON build from its seed corpus for
# a bounded time, and fails on any crash or violated property.
# usage: tests/fuzz/run-fuzzers.sh <build-dir> [seconds per target]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-6}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
mkdir -p "$work/artifacts"
failed=0
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  mkdir -p "$work/$name"
  log=$work/$name.log
  # New inputs go to the work folder; the checked-in seeds stay as they are.
  if "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" "$work/$name" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "fuzz_$name FAILED (log $log):"
    tail -n 30 "$log"
    failed=1
  fi
done
exit "$failed"
