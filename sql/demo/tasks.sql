-- Demo plan rows for the maintenance tasks (chain 7): reindex, orphan cleanup, e-mail,
-- EET resend, KORVELT, TARVO and ARES, with the company data they work on.
insert into timetable.base_task (task_id, name) values
    (51, 'demo-reindex'), (52, 'demo-sirotci'), (53, 'demo-email'), (54, 'demo-eet'),
    (55, 'demo-korvelt'), (56, 'demo-tarvo'), (57, 'demo-ares')
on conflict (task_id) do update set name = excluded.name;
select setval(pg_get_serial_sequence('timetable.base_task', 'task_id'), greatest(100, (select max(task_id) from timetable.base_task)));

delete from timetable.task_chain where chain_id = 7 and task_id between 51 and 57;
insert into timetable.task_chain (chain_id, task_id) values (7, 51), (7, 52), (7, 53), (7, 54), (7, 55), (7, 56), (7, 57);

insert into public.plan (nazev, tt_task_id, typulohy, databaze, firma) values
    ('demo-reindex', 51, 7, 'ostrolen', null),
    ('demo-sirotci', 52, 15, null, null),
    ('demo-email', 53, 10, 'ostrolen', null),
    ('demo-eet', 54, 11, 'ostrolen', 'firma1'),
    ('demo-korvelt', 55, 9, 'ostrolen', 'firma1'),
    ('demo-tarvo', 56, 12, 'ostrolen', 'firma2'),
    ('demo-ares', 57, 13, null, null)
on conflict (nazev) do update set tt_task_id = excluded.tt_task_id, typulohy = excluded.typulohy,
    databaze = excluded.databaze, firma = excluded.firma, predpis = null, txt = null;

\connect ostrolen
-- Receipts of firma1 as the registry left them: DEMO-1 refused (an error, no fiscal code),
-- DEMO-2 still waiting without an error, DEMO-3 with a fiscal code for its first submission
-- but none for a later one, and an error recorded.
delete from firma1.eeth where cislo like 'DEMO-%';
with h as (
    insert into firma1.eeth (cislo, castka, uuid_zpravy, prvni_zaslani) values
        ('DEMO-1', 1250.00, 'a0000000-0000-4000-8000-000000000001', true),
        ('DEMO-2', 99.90, 'a0000000-0000-4000-8000-000000000002', true),
        ('DEMO-3', 4200.00, 'a0000000-0000-4000-8000-000000000003', true)
    returning autoincr, cislo),
p as (
    insert into firma1.eetp (porizeno, fik)
    select autoincr, case cislo when 'DEMO-3' then 'b3c4d5e6-0000-4000-8000-00000000f1c3' end from h
    union all
    select autoincr, null from h where cislo = 'DEMO-3'
    returning porizeno)
insert into firma1.eete (porizeno, chyba)
select autoincr, 'Chyba komunikace s EET' from h where cislo in ('DEMO-1', 'DEMO-3');

-- Module passwords of the companies, stored as the suite's encryptor stores them (the demo
-- runs from the repository root, next to the built ostrolen-tool).
\set heslo1 `build/ostrolen-tool encrypt-field 'KORVELT firmy 1'`
\set heslo2 `build/ostrolen-tool encrypt-field 'TARVO firmy 2'`
insert into firma1.comparam (veta, heslo) values (1, :'heslo1'::bytea)
on conflict (veta) do update set heslo = excluded.heslo;
insert into firma2.comparam (veta, heslo) values (1, :'heslo2'::bytea)
on conflict (veta) do update set heslo = excluded.heslo;
\connect postgres
