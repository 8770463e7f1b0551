#!/usr/bin/env bash
# Cost of OSTROLEN_VERIFY_BACKUP: the agent's type-2 backup with and without reading the new
# file back before it replaces the old one, on a generated database in 10 companies.
#   bench/verify.sh BUILD_DIR [MB]
# ROUNDS (3) alternating rounds; the fastest run of each variant counts. The ratio printed is
# the extra time of the check divided by the time of the backup without it.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
mb="${2:-${OSTROLEN_BENCH_MB:-200}}"
rounds="${ROUNDS:-3}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-bench-verify.env"
work=$(mktemp -d /tmp/ostrolen-bench-verify.XXXXXX)
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
pgbin="$OSTROLEN_PGBIN"
psql() { "$pgbin/psql" -qAtX -v ON_ERROR_STOP=1 "$@"; }

echo "verify bench: generating ${mb} MB of table data in 10 companies ..."
psql -d postgres -c "drop database if exists bench" -c "create database bench"
per=$(( mb * 1024 * 1024 / 10 / 200 ))
for i in $(seq -w 1 10); do
    psql -d bench <<SQL
create schema firma$i;
create table firma$i.pohyby (id bigint primary key, datum date, castka numeric(14,2), popis text, poznamka text);
insert into firma$i.pohyby
select g, date '2020-01-01' + (g % 1500), (g * 7919 % 1000000) / 100.0,
       md5(g::text) || ' ' || md5((g * 31)::text),
       repeat(chr(65 + g % 26), 20) || md5((g * 17)::text) || substr(md5(random()::text), 1, 16)
from generate_series(1, $per) g;
SQL
done
psql -d bench -c "vacuum analyze" >/dev/null

now() { date +%s.%N; }
declare -A best
"$pgbin/pg_dump" -Fc -f "$work/warm.dump" bench && rm -f "$work/warm.dump"
for round in $(seq 1 "$rounds"); do
    for v in plain verified; do
        sync
        t0=$(now)
        if [ "$v" = verified ]; then
            OSTROLEN_VERIFY_BACKUP=1 "$build/bench/ostrolen-backup-bench" bench "$work/$v.backup" 10 1 >/dev/null
        else
            "$build/bench/ostrolen-backup-bench" bench "$work/$v.backup" 10 1 >/dev/null
        fi
        t=$(awk "BEGIN{print $(now) - $t0}")
        printf 'verify bench: round %d: %-9s %6.2f s\n' "$round" "$v" "$t"
        if [ -z "${best[$v]:-}" ] || awk "BEGIN{exit !($t < ${best[$v]})}"; then best[$v]=$t; fi
    done
done
t0=$(now)
"$build/ostrolen-tool" backup verify "$work/plain.backup" >/dev/null
tool=$(awk "BEGIN{print $(now) - $t0}")
printf 'verify bench: file %s bytes; best of %d: backup %.2f s, backup with the check %.2f s\n' \
    "$(stat -c %s "$work/plain.backup")" "$rounds" "${best[plain]}" "${best[verified]}"
printf 'verify bench: the check costs %.2f s = %.2f of the backup (ostrolen-tool backup verify alone: %.2f s)\n' \
    "$(awk "BEGIN{print ${best[verified]} - ${best[plain]}}")" \
    "$(awk "BEGIN{print (${best[verified]} - ${best[plain]}) / ${best[plain]}}")" "$tool"
