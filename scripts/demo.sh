#!/usr/bin/env bash
# Runs the agent as the scheduler would for the tasks of the demo plan, on a private cluster
# on 127.0.0.1:5501 (or the next free port), and shows what it printed and logged.
set -euo pipefail
cd "$(dirname "$0")/.."
state="$PWD/build/pgcluster-demo.env"
agent="$PWD/build/ostrolen-agent"

scripts/pgcluster.sh start --port 5501 --state "$state"
set -a; . "$state"; set +a
psql() { "$OSTROLEN_PGBIN/psql" -X -v ON_ERROR_STOP=1 "$@"; }
psql -qAt -d postgres -f sql/demo/plan.sql >/dev/null
for f in sql/demo/*.sql; do
    [ "$f" = sql/demo/plan.sql ] || psql -qAt -d postgres -f "$f" >/dev/null
done

since=$(psql -qAt -d postgres -c "select now()")
export LANG=${LANG:-cs_CZ.UTF-8}
locale -a 2>/dev/null | grep -qi '^cs_CZ.utf-\?8$' && export LC_ALL=cs_CZ.UTF-8

run() {
    echo
    echo "=== ostrolen-agent $* ==="
    "$agent" "$@" -p "$PGPORT" || true
}
for task in $(psql -qAt -d postgres -c "select task_id from timetable.task_chain where chain_id = 7 order by task_id"); do
    run -a "$task" -b 7 -u 1
done

echo
echo "=== backups: the agent's logical and base backups, verified by ostrolen-tool ==="
scripts/demo-backup.sh "$state"

echo
echo "=== timetable.log (rows of this demo) ==="
psql -d postgres -c "select to_char(ts, 'HH24:MI:SS') as ts, pid, log_level, message from timetable.log where ts >= '$since' order by ts, ctid"
echo
echo "The demo server keeps running on 127.0.0.1:$PGPORT (user $PGUSER, password $PGPASSWORD)."
echo "Stop it with: make demo-stop"
