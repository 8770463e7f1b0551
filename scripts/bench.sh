#!/usr/bin/env bash
# make bench: runs every benchmark script of bench/ against the given build directory.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"
for s in "$here"/bench/*.sh; do
    [ -x "$s" ] || continue
    echo "== $(basename "$s")"
    "$s" "$build"
done
