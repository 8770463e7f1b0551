#!/usr/bin/env bash
# Backup benchmark: the agent's type-2 backup against pg_dump -Fc of the same schemas, and the
# tool's restore against pg_restore of the pg_dump -Fc file, on a generated database of 20
# companies with ROWS rows each (an int, two 32-character texts, a numeric and a timestamp per
# row; the default 250,000 rows make about 570 MB of table data).
#   bench/backup.sh BUILD_DIR
# OSTROLEN_BENCH_ROWS makes the database smaller for a quick run. ROUNDS (2) alternating rounds
# of the dumps, RESTORE_ROUNDS (2) of the restores; the fastest run of each variant counts.
#
# Three figures of the agent: the dump job alone (bench/BackupBench.cpp, the toolkit as the task
# configures it), the whole ostrolen-agent process started as the scheduler starts it (its
# connections, admission, the server-side size check and the bookkeeping rows on top), and that
# process in the installed layout: the agent in a directory beside Debian's pg_dump, pg_restore
# and psql (/usr/bin, the pg_wrapper script), which the agent then takes. That last one is what an
# independent measurement of the installed package times. Before pg_dump wrote to a pipe, the
# programs beside the agent (version unknown) ran without --no-sync, so every batch's dump was
# fsynced before it was read back, and each started through the Perl wrapper: the bench of the
# dump job alone said 0.96x where the installed agent took 1.13x.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
rows="${OSTROLEN_BENCH_ROWS:-250000}"
rounds="${ROUNDS:-2}"
restoreRounds="${RESTORE_ROUNDS:-2}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
state="$build/pgcluster-bench.env"
work=$(mktemp -d /tmp/ostrolen-bench.XXXXXX)
chmod 755 "$work" # the server's size helper lists the agent's target directory
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
set -a; . "$state"; set +a
pgbin="$OSTROLEN_PGBIN"
psql() { "$pgbin/psql" -qAtX -v ON_ERROR_STOP=1 "$@"; }

echo "backup bench: generating 20 companies of $rows rows ..."
psql -d postgres -c "drop database if exists bench" -c "create database bench"
for i in $(seq -w 1 20); do
    psql -d bench <<SQL
create schema firma$i;
create table firma$i.pohyby (id int, kod text, popis text, castka numeric(14,2), cas timestamp);
insert into firma$i.pohyby
select g, md5(g::text), md5((g * 7 + $i)::text), (g::bigint * 7919 % 10000000) / 100.0,
       timestamp '2020-01-01' + g * interval '17 seconds'
from generate_series(1, $rows) g;
SQL
done
psql -d bench -c "vacuum analyze" >/dev/null
size=$(psql -d bench -c "select pg_size_pretty(sum(pg_table_size(c.oid))) from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname like 'firma%' and c.relkind = 'r'")
echo "backup bench: table data $size in 20 companies, $rounds alternating rounds"

# The agent's plan row for the whole-process run: type 2, batches of 10 (public.kc).
psql -d postgres <<SQL
insert into timetable.base_task (task_id, name) values (8811, 'bench-zaloha') on conflict (task_id) do update set name = excluded.name;
delete from timetable.task_chain where chain_id = 881;
insert into timetable.task_chain (chain_id, task_id) values (881, 8811);
insert into public.zalohy (nazev, typzalohy, adresar) values ('bench-zaloha', 0, '$work/process.backup')
on conflict (nazev) do update set typzalohy = excluded.typzalohy, adresar = excluded.adresar;
insert into public.plan (nazev, tt_task_id, typulohy, databaze, predpis) values ('bench-zaloha', 8811, 2, 'bench', 'bench-zaloha')
on conflict (nazev) do update set tt_task_id = excluded.tt_task_id, typulohy = excluded.typulohy, databaze = excluded.databaze, predpis = excluded.predpis;
update public.kc set pocetfirem = 10 where veta = 1;
SQL

declare -A best detail
now() { date +%s.%N; }
record() { # variant seconds [detail]
    if [ -z "${best[$1]:-}" ] || awk "BEGIN{exit !($2 < ${best[$1]})}"; then best[$1]=$2; detail[$1]="${3:-}"; fi
}
driver() { # batch jobs target
    "$build/bench/ostrolen-backup-bench" bench "$3" "$1" "$2"
}
process() { # agent: the whole agent as the scheduler starts it; prints its peak RSS
    local f; f=$(mktemp)
    /usr/bin/time -f "%M" -o "$f" "$1" -a 8811 -b 881 -u 1 -p "$PGPORT" >"$work/process.out" 2>&1 ||
        { echo "agent failed:"; cat "$work/process.out"; }
    echo "peak_kb=$(cat "$f")"
    rm -f "$f"
}

# The installed layout: the agent beside Debian's client programs (when they are there).
installed=""
if [ -x /usr/bin/pg_dump ] && [ -x /usr/bin/pg_restore ] && [ -x /usr/bin/psql ]; then
    installed="$work/usr-bin"
    mkdir -p "$installed"
    cp "$build/ostrolen-agent" "$installed/"
    for p in pg_dump pg_restore psql; do ln -s "/usr/bin/$p" "$installed/$p"; done
fi

# A warm-up run (the first one after the load pays for cold caches and the checkpoint).
"$pgbin/pg_dump" -Fc -Z0 -f "$work/warm.dump" bench && rm -f "$work/warm.dump"
variants=("pg_dump -Fc" "agent b10 j1" "agent b10 j2" "agent process b10 j1" "pg_dump -Fc -Z0 -f")
[ -n "$installed" ] && variants+=("installed agent b10 j1")
for round in $(seq 1 "$rounds"); do
    for v in "${variants[@]}"; do
        sync
        o=""
        t0=$(now)
        case "$v" in
        "pg_dump -Fc") "$pgbin/pg_dump" -Fc -f "$work/plain.dump" bench ;;
        "pg_dump -Fc -Z0 -f") "$pgbin/pg_dump" -Fc -Z0 -f "$work/z0.dump" bench ;;
        "agent b10 j1") o=$(driver 10 1 "$work/agent.backup") ;;
        "agent b10 j2") o=$(driver 10 2 "$work/agent2.backup") ;;
        "agent process b10 j1") o=$(OSTROLEN_DUMP_JOBS=1 process "$build/ostrolen-agent") ;;
        "installed agent b10 j1") o=$(OSTROLEN_DUMP_JOBS=1 process "$installed/ostrolen-agent") ;;
        esac
        t=$(awk "BEGIN{print $(now) - $t0}")
        printf 'backup bench: round %d: %-22s %6.2f s %s\n' "$round" "$v" "$t" "$o"
        record "$v" "$t" "$o"
    done
done
rm -f "$work/z0.dump" "$work/agent2.backup"

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
base=${best["pg_dump -Fc"]}
echo "backup bench: best of $rounds, ratio to pg_dump -Fc of the same schemas"
for v in "${variants[@]}"; do
    printf 'backup bench: %-22s %6.2f s  ratio %s  %s\n' "$v" "${best[$v]}" "$(ratio "${best[$v]}" "$base")" "${detail[$v]}"
done
peak=0
for v in "agent b10 j1" "agent b10 j2" "agent process b10 j1" ${installed:+"installed agent b10 j1"}; do
    k=$(echo "${detail[$v]}" | sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p')
    [ -n "$k" ] && [ "$k" -gt "$peak" ] && peak=$k
done
spooled=$(echo "${detail["agent b10 j2"]}" | sed -n 's/.*spooled=\([0-9]*\).*/\1/p')
plainSize=$(stat -c %s "$work/plain.dump")
agentSize=$(stat -c %s "$work/agent.backup")
"$build/ostrolen-tool" backup verify "$work/agent.backup" >"$work/verify.out" 2>&1 && echo "backup bench: verify ok: $(tail -n 1 "$work/verify.out")" || { echo "backup bench: VERIFY FAILED"; cat "$work/verify.out"; }

# Restores of the same data into an empty database.
restores=("pg_restore" "tool restore" "pg_restore -j 2" "tool restore --jobs 2")
for round in $(seq 1 "$restoreRounds"); do
    for v in "${restores[@]}"; do
        psql -d postgres -c "drop database if exists bench_r" -c "create database bench_r"
        sync
        t0=$(now)
        case "$v" in
        "pg_restore") "$pgbin/pg_restore" --exit-on-error -d bench_r "$work/plain.dump" ;;
        "pg_restore -j 2") "$pgbin/pg_restore" --exit-on-error -j 2 -d bench_r "$work/plain.dump" ;;
        "tool restore") "$build/ostrolen-tool" backup restore "$work/agent.backup" --dbname bench_r >/dev/null ;;
        "tool restore --jobs 2") "$build/ostrolen-tool" backup restore "$work/agent.backup" --dbname bench_r --jobs 2 >/dev/null ;;
        esac
        t=$(awk "BEGIN{print $(now) - $t0}")
        printf 'backup bench: restore round %d: %-22s %6.2f s\n' "$round" "$v" "$t"
        record "$v" "$t"
    done
done
psql -d postgres -c "drop database if exists bench_r"

echo "backup bench: ---- targets (ratios of this run; the machine is shared, figures are noisy) ----"
printf 'backup bench: backup b10, one job:  %s x pg_dump -Fc (target <= 0.40); whole agent process %s x; installed layout %s x\n' \
    "$(ratio "${best["agent b10 j1"]}" "$base")" "$(ratio "${best["agent process b10 j1"]}" "$base")" \
    "$([ -n "$installed" ] && ratio "${best["installed agent b10 j1"]}" "$base" || echo n/a)"
printf 'backup bench: backup b10, two jobs: %s x pg_dump -Fc (target <= 0.35)\n' "$(ratio "${best["agent b10 j2"]}" "$base")"
printf 'backup bench: file size:            %s x pg_dump -Fc file (%s / %s bytes, target <= 1.00)\n' \
    "$(ratio "$agentSize" "$plainSize")" "$agentSize" "$plainSize"
printf 'backup bench: restore, one job:     %s x pg_restore (target <= 1.00)\n' \
    "$(ratio "${best["tool restore"]}" "${best["pg_restore"]}")"
printf 'backup bench: restore --jobs 2:     %s x pg_restore -j 2 (target <= 0.90)\n' \
    "$(ratio "${best["tool restore --jobs 2"]}" "${best["pg_restore -j 2"]}")"
printf 'backup bench: agent peak RSS %.1f MB (target <= 32 MB); temporary disk: none with one job, at most %s bytes of spooled entries with two\n' \
    "$(awk "BEGIN{print $peak / 1024}")" "${spooled:-0}"
