#!/usr/bin/env bash
# `make bench`: every compiled benchmark (build/bench/bench_*) and every whole-process
# benchmark script (bench/*.sh), one after the other.
set -uo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
status=0
for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "=== $(basename "$b")"
    # shellcheck disable=SC2086
    "$b" ${BENCH_ARGS:-} || status=1
done
for s in bench/*.sh; do
    [ -x "$s" ] || continue
    echo "=== $(basename "$s")"
    "$s" "$build" || status=1
done
exit $status
