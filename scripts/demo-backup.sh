#!/usr/bin/env bash
# The backup part of `make demo`: the agent makes a logical backup (task type 2) of a demo
# database with several companies and a base backup of the server (task type 1), as the
# scheduler would start it, and `ostrolen-tool backup verify` vouches for both results.
#   scripts/demo-backup.sh [STATE_FILE]   (default build/pgcluster-demo.env; started when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
state="${1:-$PWD/build/pgcluster-demo.env}"
agent="$PWD/build/ostrolen-agent"
tool="$PWD/build/ostrolen-tool"

scripts/pgcluster.sh start --port 5501 --state "$state" >/dev/null
set -a; . "$state"; set +a
psql() { "$OSTROLEN_PGBIN/psql" -X -v ON_ERROR_STOP=1 "$@"; }

# Backups go where the server's user can list them too (public.getdirsize).
out="${OSTROLEN_DEMO_BACKUPS:-/tmp/ostrolen-demo-zalohy}"
mkdir -p "$out"
chmod 755 "$out"

echo "=== demo database zalohy_demo with four companies"
psql -qAt -d postgres -c "drop database if exists zalohy_demo" -c "create database zalohy_demo" >/dev/null
psql -qAt -d zalohy_demo >/dev/null <<'SQL'
create table public.nastaveni(klic text primary key, hodnota text);
insert into public.nastaveni values ('verze', '1');
do $$
declare f text;
begin
    foreach f in array array['firma1', 'firma2', 'Velka$Firma', 'obchod'] loop
        execute format('create schema %I', f);
        execute format('create table %I.faktury(id int primary key, datum date, castka numeric(12,2), text text)', f);
        execute format('insert into %I.faktury select g, date ''2026-01-01'' + g %% 300, g * 3.5, ''faktura č. '' || g
                        from generate_series(1, 2000) g', f);
    end loop;
end $$;
SQL

echo "=== plan: chain 8, task 81 = logical backup (type 2, 2 companies a run), task 82 = base backup (type 1)"
psql -qAt -d postgres >/dev/null <<SQL
insert into timetable.base_task (task_id, name) values (81, 'demo-zaloha-db'), (82, 'demo-zaloha-server')
on conflict (task_id) do update set name = excluded.name;
delete from timetable.task_chain where chain_id = 8;
insert into timetable.task_chain (chain_id, task_id) values (8, 81), (8, 82);
insert into public.zalohy (nazev, typzalohy, adresar) values
    ('demo-zaloha-db', 0, '$out/zalohy_demo.backup'),
    ('demo-zaloha-server', 0, '$out/server')
on conflict (nazev) do update set typzalohy = excluded.typzalohy, adresar = excluded.adresar;
insert into public.plan (nazev, tt_task_id, typulohy, databaze, predpis) values
    ('demo-zaloha-db', 81, 2, 'zalohy_demo', 'demo-zaloha-db'),
    ('demo-zaloha-server', 82, 1, 'postgres', 'demo-zaloha-server')
on conflict (nazev) do update set tt_task_id = excluded.tt_task_id, typulohy = excluded.typulohy,
    databaze = excluded.databaze, predpis = excluded.predpis;
update public.kc set pocetfirem = 2 where veta = 1;
SQL

export LANG=${LANG:-cs_CZ.UTF-8}
locale -a 2>/dev/null | grep -qi '^cs_CZ.utf-\?8$' && export LC_ALL=cs_CZ.UTF-8
status=0
for task in 81 82; do
    echo
    echo "=== ostrolen-agent -a $task -b 8 -u 1"
    "$agent" -a "$task" -b 8 -u 1 -p "$PGPORT" || status=1
done

echo
echo "=== ostrolen-tool backup verify $out/zalohy_demo.backup"
"$tool" backup verify "$out/zalohy_demo.backup" || status=1
echo
echo "=== ostrolen-tool backup verify $out/server"
"$tool" backup verify "$out/server" || status=1
exit $status
