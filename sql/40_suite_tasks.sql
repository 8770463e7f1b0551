-- The suite side of the maintenance tasks: the system schema "$mirvalt$" of the suite
-- database `ostrolen` with its companies' EET and settings tables, and the ARES download in
-- `postgres`. Idempotent.
\connect ostrolen
set client_min_messages = warning;
\ir suite/tasks_db.sql
select "$mirvalt$".zaloz_firmu('firma1');
select "$mirvalt$".zaloz_firmu('firma2');

\connect postgres
set client_min_messages = warning;
-- ARES download of register data. The download itself belongs to the suite; here each call
-- is recorded in public.aresvolani, and a row in public.aresselhani makes it fail with the
-- row's message.
create table if not exists public.aresvolani (
    id       bigserial primary key,
    kdy      timestamptz not null default clock_timestamp(),
    databaze text not null default current_database(),
    relace   text not null default current_setting('application_name')
);
create table if not exists public.aresselhani (
    zprava text not null default 'Stažení dat ARES selhalo na přání zkoušky'
);
create or replace function public.aresbaliky() returns bigint
    language plpgsql as
$$
declare
    v_zprava text;
    v_id bigint;
begin
    select s.zprava into v_zprava from public.aresselhani s limit 1;
    if found then
        raise exception '%', v_zprava;
    end if;
    insert into public.aresvolani default values returning id into v_id;
    return v_id;
end
$$;
