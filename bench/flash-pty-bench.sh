#!/usr/bin/env bash
# flash-pty-bench.sh <build-dir>: wall time of the real ZELVIK_CAN_Flasher
# flashing drive 12 through skelda-sim over a pty (no added latency), start-up
# of the adapter object included. Runs inside the private /dev launcher.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: $0 <build-dir>}" && pwd) || exit 2
if [ "${ZELVIK_BENCH_INSIDE:-}" != 1 ]; then
    ZELVIK_BENCH_INSIDE=1 exec "$here/../tests/support/devns" bash "$here/flash-pty-bench.sh" "$build"
fi
out=$(mktemp /tmp/zelvik-bench.XXXXXX)
"$build/sim/skelda-sim" --link /dev/ttyACM0 --drive 12 >"$out" 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q "skelda-sim ready" "$out" && break; sleep 0.1; done
for run in 1 2 3; do
    start=$(date +%s%N)
    "$build/app/ZELVIK_CAN_Flasher" --id 12 --baud 1M >/dev/null
    status=$?
    stop=$(date +%s%N)
    echo "flash-pty-bench: run $run status $status: $(((stop - start) / 1000000)) ms"
done
kill "$sim"; wait "$sim"
rm -f "$out"
