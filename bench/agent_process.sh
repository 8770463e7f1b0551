#!/usr/bin/env bash
# Whole-process figures of the agent against a private local server: wall time, CPU time and
# peak memory of runs that end early (connection refused, chain not found) and of a vacuum of an
# empty database.
set -euo pipefail
build="${1:-build}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
agent="$repo/$build/ostrolen-agent"
state="$repo/$build/pgcluster-bench.env"
runs="${RUNS:-20}"

"$repo/scripts/pgcluster.sh" start --state "$state" >/dev/null
trap '"$repo/scripts/pgcluster.sh" stop --state "$state" >/dev/null' EXIT
set -a; . "$state"; set +a
psql() { "$OSTROLEN_PGBIN/psql" -qAtX -v ON_ERROR_STOP=1 -d postgres "$@"; }

psql -c "set client_min_messages=warning" -c "drop database if exists bench_empty" -c "create database bench_empty"
psql -c "insert into timetable.base_task (task_id, name) values (8801, 'bench-vacuum') on conflict do nothing;
         insert into timetable.task_chain (chain_id, task_id) values (880, 8801);
         insert into public.plan (nazev, tt_task_id, typulohy, databaze) values ('bench-vacuum', 8801, 6, 'bench_empty')
         on conflict (nazev) do nothing"

measure() { # label, runs, agent args...
    local label="$1" n="$2"; shift 2
    local f; f=$(mktemp)
    local port="${AGENT_PORT:-$PGPORT}"
    local cpu
    if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
        # CPU of the agent process alone, the mean over the runs (perf's task-clock).
        cpu=$(perf stat -x, -e task-clock -r "$n" "$agent" "$@" -p "$port" 2>&1 >/dev/null |
            awk -F, '$3 == "task-clock" {print $1}' || true)
    else
        # Without perf: user + system time of the children, summed over the runs.
        local TIMEFORMAT="%U %S"
        cpu=$( { time (for _ in $(seq "$n"); do "$agent" "$@" -p "$port" >/dev/null 2>&1 || true; done) ; } 2>&1 |
            awk -v n="$n" '{print ($1 + $2) * 1000 / n}')
    fi
    for _ in $(seq "$n"); do
        /usr/bin/time -q -f "%e %M" -a -o "$f" "$agent" "$@" -p "$port" >/dev/null 2>&1 || true
    done
    local wall rss
    wall=$(awk '{print $1}' "$f" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    rss=$(awk '{print $2}' "$f" | sort -n | tail -n 1)
    printf "%-28s runs %3d  wall median %6.3f s  agent CPU %6.1f ms/run  peak RSS %6.1f MB\n" \
        "$label" "$n" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN {print k/1024}')"
    rm -f "$f"
}

echo "agent whole-process figures (server on 127.0.0.1:$PGPORT)"
# Port 1 on the loopback: nobody listens, the connection is refused at once.
AGENT_PORT=1 measure "connection refused" "$runs" -a 8899 -b 8899 -u 1 -h 127.0.0.1
measure "chain not found" "$runs" -a 8899 -b 8899 -u 1
measure "vacuum of an empty database" 5 -a 8801 -b 880 -u 1
