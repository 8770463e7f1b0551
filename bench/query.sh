#!/usr/bin/env bash
# Query benchmark: open, keyed Locate and filter change of a 200,000-row query on a private
# cluster of its own.
#   bench/query.sh BUILD_DIR [ROWS]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
rows="${2:-200000}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-querybench.env"
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true' EXIT
"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
"$build/bench/ostrolen-query-bench" "$rows"
