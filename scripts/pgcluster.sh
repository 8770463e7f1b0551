#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests and the demo.
#
#   pgcluster.sh start [--port N] [--state FILE]   initdb, start, create the agent role, load sql/
#   pgcluster.sh env   [--state FILE]              print the settings a client needs (KEY=VALUE)
#   pgcluster.sh stop  [--state FILE]              stop the server and remove its directory
#
# The data directory lives in a fresh directory under /tmp (the checkout may sit below a
# directory only root can enter). initdb and the server never run as root: when started by
# root they run as the `postgres` system user through runuser.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
cmd="${1:-}"; shift || true
port=""
state="${OSTROLEN_PGSTATE:-$repo/build/pgcluster.env}"
while [ $# -gt 0 ]; do
    case "$1" in
        --port) port="$2"; shift 2 ;;
        --state) state="$2"; shift 2 ;;
        *) echo "pgcluster.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

ROLE=velmoran
ROLEPW=brunifeld

pgbin() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$d/initdb" ] || { echo "pgcluster.sh: no PostgreSQL server found (run scripts/install-deps.sh)" >&2; exit 1; }
    echo "$d"
}

as_pg() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
    local p="$1"
    while ! port_free "$p"; do p=$((p + 1)); done
    echo "$p"
}

load_state() {
    [ -f "$state" ] || { echo "pgcluster.sh: no cluster recorded in $state" >&2; exit 1; }
    # shellcheck disable=SC1090
    . "$state"
}

case "$cmd" in
start)
    if [ -f "$state" ]; then
        . "$state"
        if [ -n "${OSTROLEN_PGDATA:-}" ] && as_pg "$OSTROLEN_PGBIN/pg_ctl" -D "$OSTROLEN_PGDATA" status >/dev/null 2>&1; then
            echo "pgcluster.sh: cluster already running on port $PGPORT"
            exit 0
        fi
        rm -f "$state"
    fi
    bin=$(pgbin)
    if [ -z "$port" ]; then
        port=$(pick_port $((20000 + RANDOM % 20000)))
    else
        port=$(pick_port "$port")
    fi
    dir=$(mktemp -d /tmp/ostrolen-pg.XXXXXX)
    chmod 755 "$dir"
    mkdir -p "$dir/data" "$dir/run"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$dir"; fi
    chmod 700 "$dir/data"
    pwfile="$dir/run/pw"
    echo "$ROLEPW" > "$pwfile"
    [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
    as_pg "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 >"$dir/run/initdb.log" 2>&1 \
        || { cat "$dir/run/initdb.log" >&2; exit 1; }
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/run'
max_connections = 60
wal_level = replica
max_wal_senders = 5
fsync = off
synchronous_commit = off
full_page_writes = off
log_min_messages = warning
CONF
    cat >"$dir/data/pg_hba.conf" <<HBA
local   all          all                     trust
local   replication  all                     trust
host    all          all      127.0.0.1/32   scram-sha-256
host    replication  all      127.0.0.1/32   scram-sha-256
HBA
    as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -t 60 start >/dev/null \
        || { cat "$dir/run/server.log" >&2; exit 1; }
    as_pg "$bin/psql" -h "$dir/run" -p "$port" -U postgres -d postgres -qAtX -v ON_ERROR_STOP=1 \
        -c "create role $ROLE login superuser replication password '$ROLEPW'" >/dev/null
    rm -f "$pwfile"
    mkdir -p "$(dirname "$state")"
    cat >"$state" <<ENV
PGHOST=127.0.0.1
PGPORT=$port
PGUSER=$ROLE
PGPASSWORD=$ROLEPW
PGDATABASE=postgres
OSTROLEN_PGDIR=$dir
OSTROLEN_PGDATA=$dir/data
OSTROLEN_PGBIN=$bin
OSTROLEN_PGSOCKET=$dir/run
ENV
    # The server side the agent relies on, loaded in file-name order.
    for f in "$repo"/sql/*.sql; do
        [ -f "$f" ] || continue
        PGHOST=127.0.0.1 PGPORT=$port PGUSER=$ROLE PGPASSWORD=$ROLEPW PGOPTIONS='-c client_min_messages=warning' \
            "$bin/psql" -d postgres -qAtX -v ON_ERROR_STOP=1 -f "$f" >/dev/null \
            || { echo "pgcluster.sh: loading $f failed" >&2; exit 1; }
    done
    echo "pgcluster.sh: cluster running on 127.0.0.1:$port (data in $dir/data)"
    ;;
env)
    load_state
    cat "$state"
    ;;
stop)
    [ -f "$state" ] || exit 0
    load_state
    as_pg "$OSTROLEN_PGBIN/pg_ctl" -D "$OSTROLEN_PGDATA" -m immediate -w stop >/dev/null 2>&1 || true
    case "$OSTROLEN_PGDIR" in /tmp/ostrolen-pg.*) rm -rf "$OSTROLEN_PGDIR" ;; esac
    rm -f "$state"
    echo "pgcluster.sh: cluster on port $PGPORT stopped"
    ;;
*)
    echo "usage: pgcluster.sh start|env|stop [--port N] [--state FILE]" >&2
    exit 2
    ;;
esac
