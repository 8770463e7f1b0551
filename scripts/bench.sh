#!/usr/bin/env bash
# Runs every benchmark binary of a build directory.
#
#   scripts/bench.sh [BUILD_DIR]      (default: build; configure with -DOSTROLEN_BENCH=ON)
#
# Extra arguments for the Google Benchmark binaries can be given in $BENCH_ARGS.
set -euo pipefail

build="${1:-build}"
found=0
for b in "$build"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    # shellcheck disable=SC2086
    "$b" ${BENCH_ARGS:-}
done
if [ "$found" -eq 0 ]; then
    echo "bench.sh: no benchmarks in $build/bench (configure with -DOSTROLEN_BENCH=ON)" >&2
    exit 1
fi
