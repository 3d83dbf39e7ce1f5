#!/usr/bin/env bash
# Runs each seed driver over its corpus: run-seed-corpora.sh <driver> <corpus> ...
# A cross build's emulator comes in ZELVIK_EMULATOR.
set -uo pipefail
failed=0
while (($# >= 2)); do
  # The driver names each input on the error stream, before it runs it.
  if ! errors=$(${ZELVIK_EMULATOR:-} "$1" "$2" 2>&1 >/dev/null); then
    echo "FAILED: $(basename "$1") on $2"
    tail -n 5 <<<"$errors"
    failed=1
  fi
  shift 2
done
exit "$failed"
