-- The column catalogue that the SQL analyzer asks for the common column of a NATURAL JOIN:
-- "$mirvalt$"._IV_TABLE_COLUMNS (Schema_name, Table_name, Column_name), one row per column of
-- every table, view, materialized view, foreign table and partitioned table. Connections with
-- AddSystemDir have "$mirvalt$" on their search path, so the unqualified name finds it.
select 'create database ostrolen'
 where not exists (select from pg_database where datname = 'ostrolen') \gexec

\connect ostrolen

create schema if not exists "$mirvalt$";

create or replace view "$mirvalt$"._iv_table_columns as
select n.nspname::text as schema_name,
       c.relname::text as table_name,
       a.attname::text as column_name,
       a.attnum::integer as column_no
  from pg_catalog.pg_attribute a
  join pg_catalog.pg_class c on c.oid = a.attrelid
  join pg_catalog.pg_namespace n on n.oid = c.relnamespace
 where a.attnum > 0
   and not a.attisdropped
   and c.relkind in ('r', 'v', 'm', 'f', 'p');

grant usage on schema "$mirvalt$" to public;
grant select on "$mirvalt$"._iv_table_columns to public;

\connect postgres
