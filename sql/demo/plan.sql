-- The demo plan: one scheduled task per task type the agent runs, all in chain 7.
insert into timetable.base_task (task_id, name) values
    (41, 'demo-vacuum'), (42, 'demo-prikaz'), (43, 'demo-trace')
on conflict (task_id) do update set name = excluded.name;
select setval(pg_get_serial_sequence('timetable.base_task', 'task_id'), greatest(100, (select max(task_id) from timetable.base_task)));

delete from timetable.task_chain where chain_id = 7;
insert into timetable.task_chain (chain_id, task_id) values (7, 41), (7, 42), (7, 43);

insert into public.plan (nazev, tt_task_id, typulohy, databaze, firma, txt) values
    ('demo-vacuum', 41, 5, 'ostrolen', null, null),
    ('demo-prikaz', 42, 8, 'ostrolen', 'firma1', 'insert into protokol(text) values (''automatický příkaz'')'),
    ('demo-trace', 43, 14, null, null, '3')
on conflict (nazev) do update set tt_task_id = excluded.tt_task_id, typulohy = excluded.typulohy,
    databaze = excluded.databaze, firma = excluded.firma, txt = excluded.txt;
