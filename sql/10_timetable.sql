-- The job scheduler's tables the agent reads and writes (a subset of its schema).
create schema if not exists timetable;

create table if not exists timetable.base_task (
    task_id bigserial primary key,
    name    text not null unique,
    kind    text not null default 'PROGRAM',
    script  text
);

create table if not exists timetable.task_chain (
    chain_elem_id bigserial primary key,
    chain_id      bigint not null,
    task_id       bigint not null references timetable.base_task (task_id) on delete cascade,
    parent_id     bigint,
    run_uid       text
);

create table if not exists timetable.log (
    ts           timestamptz not null default now(),
    pid          integer not null,
    log_level    text not null check (log_level in ('DEBUG', 'NOTICE', 'INFO', 'LOG', 'ERROR', 'PANIC', 'USER')),
    client_name  text,
    message      text,
    message_data jsonb
);
create index if not exists log_pid_ts on timetable.log (pid, ts);
