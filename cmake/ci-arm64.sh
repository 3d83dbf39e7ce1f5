#!/usr/bin/env bash
# The 64-bit Arm build: cross compiled with Debian's aarch64 toolchain, its
# whole test suite run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."

# googletest (the sources) comes with libgtest-dev.
bash cmake/install-deps.sh g++-aarch64-linux-gnu qemu-user

# The benchmarks are measured on the machine they run on, not under qemu.
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DZELVIK_BUILD_BENCH=OFF
cmake --build build-arm64
ctest --test-dir build-arm64 --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-4}"
