#!/usr/bin/env bash
# flash-demo.sh <build-dir>: flashes a simulated ZK55 drive (id 12) through a
# simulated Skelda adapter on /dev/ttyACM0 with the real ZELVIK_CAN_Flasher,
# then checks that the drive holds the embedded image byte for byte.
# Runs inside a private /dev (tests/support/devns), so nothing on the
# machine changes. ZELVIK_EMULATOR (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu")
# is put before each program of the build, for a cross build's programs.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <build-dir>"; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "flash-demo: no build directory '$1'"; exit 2; }

flasher=$build/app/ZELVIK_CAN_Flasher
dump=$build/app/zk55-image-dump
sim=$build/sim/skelda-sim
for program in "$flasher" "$dump" "$sim"; do
    [ -x "$program" ] || { echo "flash-demo: $program is missing; build first"; exit 2; }
done

if [ "${ZELVIK_DEMO_INSIDE:-}" != 1 ]; then
    ZELVIK_DEMO_INSIDE=1 exec "$here/../tests/support/devns" bash "$here/flash-demo.sh" "$build"
fi

work=$(mktemp -d /tmp/zelvik-demo.XXXXXX) || exit 1
simPid=
cleanup() {
    [ -n "$simPid" ] && kill "$simPid" 2>/dev/null && wait "$simPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "DEMO FAILED: $*"
    exit 1
}

${ZELVIK_EMULATOR:-} "$sim" --link /dev/ttyACM0 --drive "12,image-out=$work/drive12.bin" >"$work/sim.out" 2>&1 &
simPid=$!
for _ in $(seq 100); do
    grep -q "skelda-sim ready" "$work/sim.out" && break
    kill -0 "$simPid" 2>/dev/null || fail "the simulator did not start: $(cat "$work/sim.out")"
    sleep 0.1
done
grep -q "skelda-sim ready" "$work/sim.out" || fail "the simulator did not get ready"
echo "Simulated adapter on /dev/ttyACM0 -> $(head -n 1 "$work/sim.out"), drive 12"
echo "\$ ZELVIK_CAN_Flasher --id 12 --baud 1M"

timeout 60 ${ZELVIK_EMULATOR:-} "$flasher" --id 12 --baud 1M
status=$?

kill "$simPid" && wait "$simPid"
simStatus=$?
simPid=
[ "$status" -eq 0 ] || fail "ZELVIK_CAN_Flasher ended with status $status"
[ "$simStatus" -eq 0 ] || fail "the simulator ended with status $simStatus"
[ -f "$work/drive12.bin" ] || fail "the simulator wrote no image of drive 12"

${ZELVIK_EMULATOR:-} "$dump" >"$work/embedded.bin" || fail "cannot read the embedded image"
length=$(stat -c %s "$work/embedded.bin")
pages=$(((length + 2047) / 2048))
head -c $((pages * 2048 - length)) /dev/zero >>"$work/embedded.bin"
cmp -s "$work/embedded.bin" "$work/drive12.bin" ||
    fail "drive 12 does not hold the embedded image ($(cmp "$work/embedded.bin" "$work/drive12.bin" 2>&1))"
echo "DEMO PASSED: drive 12 holds the embedded image byte for byte ($length bytes, $pages pages)"
