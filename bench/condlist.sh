#!/usr/bin/env bash
# Condition-list benchmark: membership, navigation and marking on 10,000 / 100,000 / 200,000
# rows on a private cluster of its own.
#   bench/condlist.sh BUILD_DIR [ROWS...]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
shift || true
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-condlistbench.env"
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true' EXIT
"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
"$build/bench/ostrolen-condlist-bench" "$@"
