#!/usr/bin/env bash
# link-bench.sh <build-dir>: the link benchmark (bench/link-bench of the
# build) inside a private /dev with the stand-in udevadm and setserial; it
# starts skelda-sim on /dev/ttyACM0 itself.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <build-dir>"; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "link-bench: no build directory '$1'"; exit 2; }
[ -x "$build/bench/link-bench" ] || { echo "link-bench: $build/bench/link-bench is missing; build first"; exit 2; }
if [ "${ZELVIK_BENCH_INSIDE:-}" != 1 ]; then
    ZELVIK_BENCH_INSIDE=1 exec "$here/../tests/support/devns" bash "$here/link-bench.sh" "$build"
fi
exec "$build/bench/link-bench" "$build"
