-- Company data for the query component: an invoice header with its lines and a view joining
-- them, keys of every shape (composite declared out of column order, unique constraints only,
-- none at all), names that need quoting (mixed case, Czech letters, an apostrophe), NULLs in
-- sort columns and a role that may only read. Loaded into the suite database; idempotent.
\connect ostrolen
create schema if not exists firma7;
create schema if not exists firma8;
create schema if not exists "firma'9";

create table if not exists firma7.faktury (
    id int primary key,
    cislo text not null,
    odberatel text,
    datum date,
    castka numeric(12,2));
insert into firma7.faktury values
    (1, 'F2024001', 'Novák s.r.o.', '2024-01-15', 1210.00),
    (2, 'F2024002', 'Dvořák a syn', '2024-02-03', 605.50),
    (3, 'F2024003', null, '2024-02-28', 0)
on conflict do nothing;

-- The key lists radek before faktura, the columns stand the other way round.
create table if not exists firma7.polozky (
    faktura int not null references firma7.faktury (id),
    radek int not null,
    popis text,
    mnozstvi numeric(12,3),
    cena numeric(12,2),
    primary key (radek, faktura));
insert into firma7.polozky values
    (1, 1, 'Šroubky', 100, 2.10), (1, 2, 'Matice', 100, 1.00), (2, 1, 'Podložky', 50, 12.11)
on conflict do nothing;

create or replace view firma7.faktury_polozky as
    select f.id, f.cislo, p.radek, p.popis, p.mnozstvi * p.cena as celkem
    from firma7.faktury f join firma7.polozky p on p.faktura = f.id;

-- Unique constraints only: the first by name (ciselnik_a_zkratka) is the key.
create table if not exists firma7.ciselnik (
    kod text constraint ciselnik_b_kod unique,
    zkratka text constraint ciselnik_a_zkratka unique,
    nazev text);
insert into firma7.ciselnik values ('K1', 'A', 'první'), ('K2', 'B', 'druhý')
on conflict do nothing;

-- No key at all.
create table if not exists firma7.poznamky (text text, kdy date);

-- Written unquoted in mixed case by the applications (Faktury2 is the server's faktury2).
create table if not exists firma7.faktury2 (id int primary key, cislo text);
insert into firma7.faktury2 values (1, 'X1') on conflict do nothing;

-- Names that need quoting.
create table if not exists firma7."Účty Ostatní" ("Číslo" int primary key, "Název" text);
insert into firma7."Účty Ostatní" values (311, 'Odběratelé'), (321, 'Dodavatelé') on conflict do nothing;
create table if not exists firma7."Sklad" ("ID" int primary key, "Zboží" text);
insert into firma7."Sklad" values (1, 'Hřebíky') on conflict do nothing;

create table if not exists "firma'9"."o'brien" (id int primary key, jmeno text);
insert into "firma'9"."o'brien" values (1, 'O''Brien') on conflict do nothing;
create or replace view "firma'9"."pohled'x" as select id, jmeno from "firma'9"."o'brien";

-- NULLs in the sort columns.
create table if not exists firma7.razeni (id int primary key, a int, b text);
insert into firma7.razeni values (1, 2, 'b'), (2, null, 'a'), (3, 1, null), (4, null, null), (5, 3, 'c')
on conflict do nothing;

-- A role that may only read the company's tables.
do $$
begin
    if not exists (select from pg_roles where rolname = 'ctenar') then
        create role ctenar login password 'ctenar';
    end if;
end
$$;
grant connect on database ostrolen to ctenar;
grant usage on schema firma7 to ctenar;
grant select on all tables in schema firma7 to ctenar;
\connect postgres
