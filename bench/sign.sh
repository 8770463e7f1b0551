#!/usr/bin/env bash
# Record-signing benchmark: signatures per second (including the UPDATE of each row) and
# verifications per second over 10,000 signed rows, on a private cluster.
#   bench/sign.sh BUILD_DIR [ROWS]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
rows="${2:-${OSTROLEN_BENCH_SIGN_ROWS:-10000}}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-signbench.env"
work=$(mktemp -d /tmp/ostrolen-signbench.XXXXXX)
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -out "$work/c.pem" -days 30 \
    -subj "/CN=Sign Bench" 2>/dev/null
openssl pkcs12 -export -inkey "$work/k.pem" -in "$work/c.pem" -passout pass:bench -out "$work/c.pfx"
"$build/bench/ostrolen-sign-bench" postgres "$work/c.pfx" bench "$rows" | sed 's/^/sign bench: /'
