#!/usr/bin/env bash
# Backup benchmark: the agent's type-2 backup against pg_dump of the same database, and the
# tool's restore against pg_restore, on a generated database of at least 500 MB of table data
# in 20 companies.
#   bench/backup.sh BUILD_DIR [MB]
# ROUNDS (2) alternating rounds of the dumps, RESTORE_ROUNDS (2) of the restores; the fastest
# run of each variant counts.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
mb="${2:-${OSTROLEN_BENCH_MB:-540}}"
rounds="${ROUNDS:-2}"
restoreRounds="${RESTORE_ROUNDS:-2}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-bench.env"
work=$(mktemp -d /tmp/ostrolen-bench.XXXXXX)
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
pgbin="$OSTROLEN_PGBIN"
psql() { "$pgbin/psql" -qAtX -v ON_ERROR_STOP=1 "$@"; }

echo "backup bench: generating ${mb} MB of table data in 20 companies ..."
psql -d postgres -c "drop database if exists bench" -c "create database bench"
per=$(( mb * 1024 * 1024 / 20 / 200 ))   # rows per company: about 200 bytes of data a row
for i in $(seq -w 1 20); do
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
size=$(psql -d bench -c "select pg_size_pretty(sum(pg_table_size(c.oid))) from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname like 'firma%' and c.relkind = 'r'")
echo "backup bench: table data $size, $rounds alternating rounds"

declare -A best detail
now() { date +%s.%N; }
record() { # variant seconds [detail]
    if [ -z "${best[$1]:-}" ] || awk "BEGIN{exit !($2 < ${best[$1]})}"; then best[$1]=$2; detail[$1]="${3:-}"; fi
}
agent() { # batch jobs target
    "$build/bench/ostrolen-backup-bench" bench "$3" "$1" "$2"
}

# A warm-up run (the first one after the load pays for cold caches and the checkpoint).
"$pgbin/pg_dump" -Fc -f "$work/warm.dump" bench && rm -f "$work/warm.dump"
variants=("pg_dump -Fc" "pg_dump -Fd -j 2" "agent b10 j1" "agent b10 j2" "agent b20 j1" "agent b20 j2")
for round in $(seq 1 "$rounds"); do
    for v in "${variants[@]}"; do
        sync
        rm -rf "$work/plain.dir"
        o=""
        t0=$(now)
        case "$v" in
        "pg_dump -Fc") "$pgbin/pg_dump" -Fc -f "$work/plain.dump" bench ;;
        "pg_dump -Fd -j 2") "$pgbin/pg_dump" -Fd -j 2 -f "$work/plain.dir" bench ;;
        "agent b10 j1") o=$(agent 10 1 "$work/agent.backup") ;;
        *) set -- $v; o=$(agent "${2#b}" "${3#j}" "$work/other.backup") ;;
        esac
        t=$(awk "BEGIN{print $(now) - $t0}")
        printf 'backup bench: round %d: %-18s %6.2f s %s\n' "$round" "$v" "$t" "$o"
        record "$v" "$t" "$o"
    done
done

base=${best["pg_dump -Fc"]}
echo "backup bench: best of $rounds, ratio to pg_dump -Fc (targets: b10 j1 <= 1.00, b10 j2 <= 0.70)"
for v in "${variants[@]}"; do
    printf 'backup bench: %-18s %6.2f s  ratio %.3f  %s\n' "$v" "${best[$v]}" "$(awk "BEGIN{print ${best[$v]} / $base}")" "${detail[$v]}"
done
peak=0
for v in "${variants[@]}"; do
    k=$(echo "${detail[$v]}" | sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p')
    [ -n "$k" ] && [ "$k" -gt "$peak" ] && peak=$k
done
printf 'backup bench: agent peak memory %d KB = %.1f MB (target <= 32 MB)\n' "$peak" "$(awk "BEGIN{print $peak / 1024}")"
printf 'backup bench: sizes: pg_dump -Fc %s bytes, agent %s bytes\n' "$(stat -c %s "$work/plain.dump")" "$(stat -c %s "$work/agent.backup")"
"$build/ostrolen-tool" backup verify "$work/agent.backup" >/dev/null 2>&1 && echo "backup bench: verify ok" || echo "backup bench: VERIFY FAILED"

# Restores: the tool with --jobs 2 against pg_restore -j 2 of the plain custom dump.
for round in $(seq 1 "$restoreRounds"); do
    for v in "pg_restore -j 2" "tool restore --jobs 2"; do
        psql -d postgres -c "drop database if exists bench_r" -c "create database bench_r"
        sync
        t0=$(now)
        case "$v" in
        "pg_restore -j 2") "$pgbin/pg_restore" --exit-on-error -j 2 -d bench_r "$work/plain.dump" ;;
        *) "$build/ostrolen-tool" backup restore "$work/agent.backup" --dbname bench_r --jobs 2 >/dev/null ;;
        esac
        t=$(awk "BEGIN{print $(now) - $t0}")
        printf 'backup bench: restore round %d: %-22s %6.2f s\n' "$round" "$v" "$t"
        record "$v" "$t"
    done
done
psql -d postgres -c "drop database if exists bench_r"
printf 'backup bench: restore best of %d: pg_restore -j 2 %.2f s, tool restore --jobs 2 %.2f s, ratio %.3f (target <= 1.10)\n' \
    "$restoreRounds" "${best["pg_restore -j 2"]}" "${best["tool restore --jobs 2"]}" \
    "$(awk "BEGIN{print ${best["tool restore --jobs 2"]} / ${best["pg_restore -j 2"]}}")"
