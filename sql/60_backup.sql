-- What the backup task needs on the server.
--
-- public.dir_io(mode, path, type): the server's consent to a logical backup. The agent calls
-- mode 4 (may a backup of this type be made?) and, only after a yes, mode 1 (the backup is
-- starting: record it). The first result column is 1 for consent. For a logical backup the
-- path is the agent's temporary file in its private run directory
-- ($TMPDIR/ostrolen-<pid>-XXXXXX/XXXXXXXX.tmp), not the backup's target, so a pattern written
-- for a target directory never matches; for a base backup it is the target directory.
-- Refusals are rows of public.dir_io_zakaz: a pattern (LIKE) of that path and optionally a
-- task type.

create table if not exists public.dir_io_zakaz (
    cesta text not null,          -- LIKE pattern of refused paths
    typ   integer,                -- task type, null = every type
    duvod text
);

create table if not exists public.dir_io_zaznam (
    id      bigserial primary key,
    cas     timestamp not null default now(),
    rezim   integer not null,
    cesta   text not null,
    typ     integer,
    souhlas integer not null
);

create or replace function public.dir_io(p_mode integer, p_path text, p_type integer)
    returns table (souhlas integer)
    language plpgsql as
$$
declare
    v integer;
begin
    if p_mode = 4 then
        v := case when exists (select 1 from public.dir_io_zakaz z
                               where p_path like z.cesta and (z.typ is null or z.typ = p_type))
                  then 0 else 1 end;
    elsif p_mode = 1 then
        v := 1;
    else
        v := 0;
    end if;
    insert into public.dir_io_zaznam (rezim, cesta, typ, souhlas) values (p_mode, p_path, p_type, v);
    return query select v;
end;
$$;
