-- The suite database: its system schema "$mirvalt$" and companies (one schema each).
select 'create database ostrolen' where not exists (select from pg_database where datname = 'ostrolen') \gexec
\connect ostrolen
create schema if not exists "$mirvalt$";
create schema if not exists firma1;
create schema if not exists firma2;
create table if not exists firma1.protokol (id serial primary key, text text, kdy timestamp default now());
create table if not exists firma2.protokol (id serial primary key, text text, kdy timestamp default now());
\connect postgres
