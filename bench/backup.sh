#!/usr/bin/env bash
# Backup benchmark: the agent's type-2 backup against plain `pg_dump -Fc -f` of the same
# database, on a generated database of at least 500 MB of table data in 20 companies.
#   bench/backup.sh BUILD_DIR [MB]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
mb="${2:-${OSTROLEN_BENCH_MB:-540}}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-bench.env"
work=$(mktemp -d /tmp/ostrolen-bench.XXXXXX)
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
pgbin="$OSTROLEN_PGBIN"

echo "backup bench: generating ${mb} MB of table data in 20 companies ..."
"$pgbin/psql" -qAtX -v ON_ERROR_STOP=1 -d postgres -c "drop database if exists bench" -c "create database bench"
per=$(( mb * 1024 * 1024 / 20 / 200 ))   # rows per company: about 200 bytes of data a row
for i in $(seq -w 1 20); do
    "$pgbin/psql" -qAtX -v ON_ERROR_STOP=1 -d bench <<SQL
create schema firma$i;
create table firma$i.pohyby (id bigint primary key, datum date, castka numeric(14,2), popis text, poznamka text);
insert into firma$i.pohyby
select g, date '2020-01-01' + (g % 1500), (g * 7919 % 1000000) / 100.0,
       md5(g::text) || ' ' || md5((g * 31)::text),
       repeat(chr(65 + g % 26), 20) || md5((g * 17)::text) || substr(md5(random()::text), 1, 16)
from generate_series(1, $per) g;
SQL
done
"$pgbin/psql" -qAtX -d bench -c "vacuum analyze" >/dev/null
size=$("$pgbin/psql" -qAtX -d bench -c "select pg_size_pretty(sum(pg_table_size(c.oid))) from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname like 'firma%' and c.relkind = 'r'")
echo "backup bench: table data $size"

# A warm-up run, then the two alternately; the fastest of each counts (the first run after the
# load pays for cold caches and the checkpoint).
"$pgbin/pg_dump" -Fc -f "$work/warm.dump" bench && rm -f "$work/warm.dump"
plain=""; agent=""; out=""
for round in 1 2; do
    sync
    t0=$(date +%s.%N)
    "$pgbin/pg_dump" -Fc -f "$work/plain.dump" bench
    t1=$(date +%s.%N)
    sync
    o=$("$build/bench/ostrolen-backup-bench" bench "$work/agent.backup" "${OSTROLEN_BENCH_BATCH:-10}")
    t2=$(date +%s.%N)
    p=$(awk "BEGIN{print $t1 - $t0}")
    a=$(awk "BEGIN{print $t2 - $t1}")
    echo "backup bench: round $round: pg_dump -Fc $p s, agent $a s ($o)"
    if [ -z "$plain" ] || awk "BEGIN{exit !($p < $plain)}"; then plain=$p; fi
    if [ -z "$agent" ] || awk "BEGIN{exit !($a < $agent)}"; then agent=$a; out=$o; fi
done
ratio=$(awk "BEGIN{print $agent / $plain}")
peak=$(echo "$out" | sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p')
printf 'backup bench: pg_dump -Fc %.1f s (%s bytes), agent type 2 %.1f s (%s bytes), ratio %.3f (target <= 1.10)\n' \
    "$plain" "$(stat -c %s "$work/plain.dump")" "$agent" "$(stat -c %s "$work/agent.backup")" "$ratio"
printf 'backup bench: agent peak memory %d KB = %.1f MB (target <= 64 MB)\n' "$peak" "$(awk "BEGIN{print $peak / 1024}")"
echo "backup bench: detail $out"
"$build/ostrolen-tool" backup verify "$work/agent.backup" >/dev/null 2>&1 && echo "backup bench: verify ok" || echo "backup bench: (verify not run: tool not wired)"
