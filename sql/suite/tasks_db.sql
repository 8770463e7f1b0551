-- The system schema "$mirvalt$" of one suite database as the maintenance tasks use it:
-- the view of logged-in users, the mail and module start functions, the UUID source, and a
-- helper that creates a company with its EET and settings tables. Idempotent; load it into
-- every suite database (40_suite_tasks.sql does so for `ostrolen`).
--
-- The mail and module functions do their real work elsewhere in the suite; here each call
-- is recorded with its arguments in "$mirvalt$".volani (company = the schema the caller's
-- search path starts with), so that a run can be checked afterwards. A row in
-- "$mirvalt$".selhani makes the named function fail (in one company, or in all when
-- `firma` is null) with the row's message.
create schema if not exists "$mirvalt$";

create table if not exists "$mirvalt$".volani (
    id        bigserial primary key,
    kdy       timestamptz not null default clock_timestamp(),
    funkce    text not null,
    firma     text,
    argumenty text[] not null default '{}'
);

create table if not exists "$mirvalt$".selhani (
    funkce text not null,
    firma  text,
    zprava text not null default 'Funkce selhala na přání zkoušky'
);

create or replace function "$mirvalt$"._zapis_volani(p_funkce text, p_argumenty text[]) returns bigint
    language plpgsql as
$$
declare
    v_firma text := current_schema();
    v_zprava text;
    v_id bigint;
begin
    select s.zprava into v_zprava from "$mirvalt$".selhani s
     where s.funkce = p_funkce and (s.firma is null or s.firma = v_firma)
     limit 1;
    if found then
        raise exception '%', v_zprava;
    end if;
    insert into "$mirvalt$".volani (funkce, firma, argumenty) values (p_funkce, v_firma, p_argumenty)
    returning id into v_id;
    return v_id;
end
$$;

-- Sends one mail definition: name, type, address, free text.
create or replace function "$mirvalt$".odesliemail(p_predpis text, p_typ text, p_adresa text, p_text text)
    returns bigint language sql as
$$ select "$mirvalt$"._zapis_volani('odesliemail', array[p_predpis, p_typ, p_adresa, p_text]) $$;

-- Sends the queued mail of the caller's company.
create or replace function "$mirvalt$".odesliemailauto() returns bigint
    language sql as
$$ select "$mirvalt$"._zapis_volani('odesliemailauto', '{}') $$;

-- Starts a module of the suite (KORVELT with two arguments, TARVO with three).
create or replace function "$mirvalt$".comstart(variadic p_argumenty text[]) returns bigint
    language sql as
$$ select "$mirvalt$"._zapis_volani('comstart', p_argumenty) $$;

-- A new UUID as text; only version 4 (random) is known here.
create or replace function "$mirvalt$".uuid(p_verze integer) returns text
    language plpgsql volatile as
$$
begin
    if p_verze is distinct from 4 then
        raise exception 'Nepodporovaná verze UUID: %', p_verze;
    end if;
    return gen_random_uuid()::text;
end
$$;

-- The sessions of the server as the suite lists its logged-in users: login, the database
-- the session works in (upper case, as the suite names it), the running statement and
-- whether the row is the asking session itself. Autovacuum workers are listed too: they
-- work in the database like a user.
create or replace view "$mirvalt$"._iv_logged_users as
select a.pid,
       a.usename::text            as login_name,
       upper(a.datname::text)     as sel_schema_name,
       a.query                    as proc_sql_stm,
       a.pid = pg_backend_pid()   as own_connection,
       a.application_name::text   as application_name,
       a.backend_start
  from pg_stat_activity a
 where a.datname is not null
   and a.backend_type in ('client backend', 'autovacuum worker');

-- Creates a company: its schema and the tables the EET and module tasks work with.
-- comparam.heslo and comparam.heslok hold values of the agent's field encryptor.
create or replace function "$mirvalt$".zaloz_firmu(p_firma text) returns void
    language plpgsql as
$$
begin
    execute format('create schema if not exists %I', p_firma);
    execute format($t$create table if not exists %I.eeth (
        autoincr      serial primary key,
        cislo         text,
        datum         timestamp not null default now(),
        castka        numeric(14, 2),
        uuid_zpravy   text,
        prvni_zaslani boolean not null default true)$t$, p_firma);
    execute format($t$create table if not exists %I.eetp (
        autoincr serial primary key,
        porizeno integer not null references %I.eeth (autoincr) on delete cascade,
        odeslano timestamp not null default now(),
        fik      text)$t$, p_firma, p_firma);
    execute format($t$create table if not exists %I.eete (
        autoincr serial primary key,
        porizeno integer not null references %I.eeth (autoincr) on delete cascade,
        kdy      timestamp not null default now(),
        chyba    text)$t$, p_firma, p_firma);
    execute format($t$create table if not exists %I.comparam (
        veta   integer primary key default 1,
        heslo  bytea,
        heslok bytea)$t$, p_firma);
end
$$;
