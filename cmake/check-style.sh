#!/usr/bin/env bash
# check-style.sh <build-dir>: the tree's one format (.clang-format) and
# clang-tidy (.clang-tidy) over the library, the flasher and the simulator,
# with the compile commands of <build-dir>. Fails on any difference or
# finding. `clang-format -i` on a file mends its format.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 <build-dir>}
[ -f "$build/compile_commands.json" ] || { echo "check-style: no $build/compile_commands.json; configure and build first"; exit 2; }

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "check-style: format clean"

git ls-files 'library/*.cpp' 'app/*.cpp' 'sim/*.cpp' |
    xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v "warnings generated" >&2)
echo "check-style: clang-tidy clean"
