-- The suite's own tables and functions in the server's `postgres` database that the agent
-- core relies on: the plan, the backup definitions, the server card, the list of running
-- maintenance jobs, the file tables, and the directory/disk helper.

-- The plan. public.plan2 has the same columns in the same order: the agent reads both with
-- a union of whole rows. username and password hold values of the field encryptor.
create table if not exists public.plan (
    nazev      text primary key,
    tt_task_id bigint,
    typulohy   integer,
    databaze   text,
    firma      text,
    predpis    text,
    txt        text,
    adresar    text,
    server     text,
    username   bytea,
    password   bytea,
    typzalohy  integer,
    provedeno  timestamp
);
create table if not exists public.plan2 (like public.plan including all);

-- Last completion of a plan entry, and where it is kept.
create or replace function public.cas(p_nazev text) returns timestamp
    language sql stable as
$$ select provedeno from public.plan where nazev = p_nazev $$;

create or replace function public.casp(p_nazev text) returns text
    language sql stable as
$$ select case when exists (select 1 from public.plan where nazev = p_nazev) then 'plan'
               when exists (select 1 from public.plan2 where nazev = p_nazev) then 'plan2' end $$;

-- Backup definitions; the agent writes the directory figures back.
create table if not exists public.zalohy (
    nazev           text primary key,
    typzalohy       integer,
    adresar         text,
    cassouboru      timestamp,
    adresardat1     text,
    adresardat2     text,
    adresarsoubory1 text,
    pocet           integer
);

-- The server card: exactly one row with veta = 1.
create table if not exists public.kc (
    veta       integer primary key,
    restartmin integer,
    port       integer,
    cesta      text,
    cestadb    text,
    cislo1     integer,
    datum1     date,
    diskmisto  integer,
    diskcelkem integer,
    pocetfirem integer
);
insert into public.kc (veta, restartmin, port, cesta, cestadb, cislo1, datum1, pocetfirem)
select 1, 0, current_setting('port')::integer, '/', current_setting('data_directory'), 0, current_date, 0
where not exists (select 1 from public.kc where veta = 1);

-- Running maintenance jobs, one row per database and job label.
create table if not exists public.seznam (
    databaze text not null,
    firma    text not null,
    verze    text,
    razitko  timestamp,
    primary key (databaze, firma)
);

-- File tables whose columns hold large-object ids.
create table if not exists public.fileexe (id serial primary key, nazev text, soubor_exe oid);
create table if not exists public.fileares (id serial primary key, nazev text, soubor_ares oid);
create table if not exists public.filesym (id serial primary key, nazev text, soubor_sym oid);
create table if not exists public.filehelp (id serial primary key, nazev text, soubor_help oid);
create table if not exists public.filesql (id serial primary key, nazev text, soubor_sql oid);

-- Size in bytes of a directory tree and the newest file in it (modification time, size).
create or replace function public.dirtree(p_path text,
                                          out total bigint, out newest timestamptz, out newest_size bigint)
    language plpgsql as
$$
declare
    e text;
    st record;
    sub record;
begin
    total := 0;
    begin
        perform pg_ls_dir(p_path, true, false) limit 1;
    exception when others then
        return; -- a directory the server may not read counts as empty
    end;
    for e in select pg_ls_dir(p_path, true, false) loop
        st := pg_stat_file(p_path || '/' || e, true);
        continue when st is null;
        if st.isdir then
            sub := public.dirtree(p_path || '/' || e);
            total := total + sub.total;
            if sub.newest is not null and (newest is null or sub.newest > newest) then
                newest := sub.newest;
                newest_size := sub.newest_size;
            end if;
        else
            total := total + st.size;
            if newest is null or st.modification > newest then
                newest := st.modification;
                newest_size := st.size;
            end if;
        end if;
    end loop;
end
$$;

-- Free and total megabytes of the filesystem that holds a path (df, as the server's user).
create or replace function public.diskspace(p_path text, out free_mb bigint, out total_mb bigint)
    language plpgsql as
$$
declare
    line text;
begin
    create temporary table if not exists _df (l text) on commit drop;
    truncate _df;
    execute format('copy _df from program %L', 'df -Pm ''' || replace(p_path, '''', '''\''''') || ''' | tail -n 1');
    select l into line from _df limit 1;
    drop table if exists _df;
    if line is null then
        return;
    end if;
    -- Filesystem 1M-blocks Used Available Capacity Mounted-on
    total_mb := split_part(regexp_replace(line, '\s+', ' ', 'g'), ' ', 2)::bigint;
    free_mb := split_part(regexp_replace(line, '\s+', ' ', 'g'), ' ', 4)::bigint;
end
$$;

-- Directory and disk figures in the text form the agent parses:
--   flag false (a backup directory):  <tree MB>,<free MB>/<newest file MB>><dd-mm-yyyy>;<hh:mi:ss>
--       (no ">" part when the directory holds no file)
--   flag true (the database directory): <tree MB>,<free MB>/<total MB>;<mount size note>
create or replace function public.getdirsize(p_path text, p_flag boolean) returns text
    language plpgsql as
$$
declare
    t record;
    d record;
    mb constant bigint := 1048576;
begin
    d := public.diskspace(p_path);
    if p_flag then
        t := public.dirtree(p_path);
        return coalesce(t.total / mb, 0) || ',' || coalesce(d.free_mb, 0) || '/' || coalesce(d.total_mb, 0)
               || ';' || p_path;
    end if;
    if pg_stat_file(p_path, true) is null then
        return '0,' || coalesce(d.free_mb, 0) || '/0';
    end if;
    t := public.dirtree(p_path);
    if t.newest is null then
        return (t.total / mb) || ',' || coalesce(d.free_mb, 0) || '/0';
    end if;
    return (t.total / mb) || ',' || coalesce(d.free_mb, 0) || '/' || (t.newest_size / mb) || '>'
           || to_char(t.newest, 'DD-MM-YYYY') || ';' || to_char(t.newest, 'HH24:MI:SS');
end
$$;
