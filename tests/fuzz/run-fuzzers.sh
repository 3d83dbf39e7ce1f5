#!/usr/bin/env bash
# Runs every fuzz target of a -DZELVIK_FUZZ=ON build from its seed corpus for
# a bounded time, as many at once as there are processors, and fails on any
# crash or violated property.
# usage: tests/fuzz/run-fuzzers.sh <build-dir> [seconds per target]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-6}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
mkdir -p "$work/artifacts"

# One target; its log and its outcome's line stay in the work folder.
fuzz_one() {
  local name=$1 seeds=$here/corpus/$1 log=$work/$1.log
  mkdir -p "$work/$name"
  # New inputs go to the work folder; the checked-in seeds stay as they are.
  if "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" "$work/$name" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no failure" >"$work/$name.outcome"
  else
    { echo "fuzz_$name FAILED (log $log):"; tail -n 30 "$log"; } >"$work/$name.outcome"
    return 1
  fi
}

names=()
for seeds in "$here"/corpus/*/; do names+=("$(basename "$seeds")"); done
jobs=$(nproc)
failed=0
running=0
for name in "${names[@]}"; do
  fuzz_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
for name in "${names[@]}"; do cat "$work/$name.outcome"; done
exit "$failed"
