/*
 * Reads the agent's database and the backup targets on disk to build what the status commands
 * print. ReadTaskStates runs the plan query once and builds a TTaskState for each row, skipping
 * ids the caller did not ask for. For backup rows that have a definition it probes the target, its
 * generations and the free space beside it, then runs the last-run query once for each kept task.
 * ReadServerState reads the disk figures from public.kc in a separate query, and IsoTime formats
 * times for both outputs. The connection must already be opened by ConnectForStatus before either
 * reader runs.
 */
#include "tool/TaskStatus.hpp"

#include "agent/BackupTarget.hpp"
#include "agent/OstrolenA.hpp"
#include "backup/Generations.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Disk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <libpq-fe.h>

namespace ostrolen::tool {

namespace {

// The plan rows as the agent reads them (both tables), each with the directory of its backup
// definition (the row's PREDPIS names it).
const char* const kPlanSql =
    "select p.tt_task_id, p.nazev, p.src, p.typulohy, p.databaze, p.firma, z.adresar "
    "from (select tt_task_id, nazev, typulohy, databaze, firma, predpis, 'plan' as src from public.plan "
    "union all select tt_task_id, nazev, typulohy, databaze, firma, predpis, 'plan2' from public.plan2) p "
    "left join public.zalohy z on z.nazev = p.predpis where p.tt_task_id is not null "
    "order by p.tt_task_id, p.nazev, p.src";

// The last run of task $1: the newest agent session whose chain check named the task, from
// its "Start modulu" row to its closing row. Failed when it closed with a non-zero value or
// refused or failed the task; running while that session is still on the server.
const char* const kLastRunSql =
    "with m as (select pid, ts from timetable.log where client_name = 'Ostrolen Agent' and "
    "(message like 'Lze spustit ulohu [' || $1 || ']%' or message like 'Nelze spustit ulohu [' || $1 || "
    "']%') "
    "order by ts desc limit 1), "
    "s as (select coalesce((select max(l.ts) from timetable.log l where l.pid = m.pid and l.ts <= m.ts "
    "and l.message = 'Start modulu'), m.ts) as ts, m.pid from m), "
    "e as (select l.ts, l.message from timetable.log l, s where l.pid = s.pid and l.ts >= s.ts "
    "and l.message like 'Ukoncena prace modulu s navratovou hodnotou %' order by l.ts limit 1), "
    "w as (select l.* from timetable.log l, s where l.pid = s.pid and l.ts >= s.ts "
    "and l.ts <= coalesce((select ts from e), 'infinity')) "
    "select extract(epoch from s.ts)::float8, extract(epoch from (select ts from e))::float8, "
    "(select regexp_replace(message, '^.* ', '') from e), "
    "exists (select 1 from pg_stat_activity a where a.pid = s.pid and a.application_name like 'Ostrolen "
    "Agent%'), "
    "exists (select 1 from w where message like 'Neprovedena uloha % [' || $1 || ']%' or "
    "message like 'Nelze provest ulohu [' || $1 || ']%' or message like 'Nelze spustit ulohu [' || $1 || "
    "']%' "
    "or message = 'Nenalezena uloha [' || $1 || ']' or message like 'Neosetrena vyjimka: %'), "
    "(select string_agg(message, ' | ' order by ts) from w where log_level = 'ERROR' or "
    "message like 'Neosetrena vyjimka: %') "
    "from s";

// Turns a SQL NULL into nullopt. PQgetvalue returns an empty string for NULL, so this is the only
// way callers can tell NULL apart from an empty value.
std::optional<std::string> Value(PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return std::nullopt;
    return std::string(PQgetvalue(r, row, col));
}

// Reads row 0 only. The query returns the epoch as float8 text, which is rounded to the nearest
// second, e.g. "12.6" becomes 13.
std::optional<std::time_t> Seconds(PGresult* r, int col) {
    auto v = Value(r, 0, col);
    if (!v) return std::nullopt;
    return static_cast<std::time_t>(std::llround(std::strtod(v->c_str(), nullptr)));
}

// With no row, no session ever named the task, so Result stays Never. A missing end means Running
// while the session is still connected, otherwise Interrupted. A finished run is Failed when it
// was refused or its exit status is non-zero or absent (value_or(1)), e.g. "3" gives Failed and
// "0" with no refusal gives Success.
TLastRun ReadLastRun(TOVConnection& c, long taskId) {
    TLastRun run;
    auto r = c.Execute(kLastRunSql, {std::to_string(taskId)});
    if (PQntuples(r.get()) == 0) return run;
    run.Start = Seconds(r.get(), 0);
    run.End = Seconds(r.get(), 1);
    if (auto code = Value(r.get(), 0, 2)) run.ExitStatus = std::atoi(code->c_str());
    // libpq sends booleans as the text "t" or "f"; a NULL counts as false.
    const bool alive = Value(r.get(), 0, 3).value_or("f") == "t";
    const bool refused = Value(r.get(), 0, 4).value_or("f") == "t";
    run.Reason = Value(r.get(), 0, 5).value_or("");
    if (!run.End)
        run.Result = alive ? TLastRun::TResult::Running : TLastRun::TResult::Interrupted;
    else if (refused || run.ExitStatus.value_or(1) != 0)
        run.Result = TLastRun::TResult::Failed;
    else
        run.Result = TLastRun::TResult::Success;
    return run;
}

// Probes the target and every generation that ListGenerations reports. Free space is measured at
// the target itself, or at its parent directory when the target is missing: "/srv/b/db.backup"
// gives "/srv/b", "/db.backup" gives "/" and "db.backup" gives ".".
void ReadBackup(TTaskState& t) {
    t.Probe = ProbeBackup(t.Target);
    for (const auto& g : ListGenerations(t.Target))
        t.Generations.push_back({g, ProbeBackup(g)});
    // The free space beside the target (its directory when the target itself is missing).
    std::string where = t.Target;
    if (!t.Probe.Exists) {
        const auto slash = where.find_last_of('/');
        where = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
    }
    int64_t freeBytes = 0, totalBytes = 0;
    // When disk::Space fails, both fields stay empty and print as null or "-".
    if (disk::Space(where, freeBytes, totalBytes)) {
        t.FreeBytes = freeBytes;
        t.TotalBytes = totalBytes;
    }
}

} // namespace

// "unknown" is returned only for a value outside the five enumerators.
const char* ResultName(TLastRun::TResult r) {
    switch (r) {
    case TLastRun::TResult::Never:
        return "never";
    case TLastRun::TResult::Running:
        return "running";
    case TLastRun::TResult::Success:
        return "success";
    case TLastRun::TResult::Failed:
        return "failed";
    case TLastRun::TResult::Interrupted:
        return "interrupted";
    }
    return "unknown";
}

// Types 5 and 6 share one name, and any type not listed here, including 0, gives "none".
const char* TaskTypeName(int typ) {
    switch (typ) {
    case 1:
        return "base backup";
    case 2:
        return "database backup";
    case 3:
        return "company backup";
    case 4:
        return "company data backup";
    case 22:
        return "database backup by company";
    case 5:
    case 6:
        return "vacuum";
    case 7:
        return "reindex";
    case 8:
        return "sql command";
    case 9:
        return "korvelt";
    case 10:
        return "e-mail";
    case 11:
        return "eet";
    case 12:
        return "tarvo";
    case 13:
        return "ares";
    case 14:
        return "sql trace";
    case 15:
        return "orphan cleanup";
    default:
        return "none";
    }
}

// The aOnly filter is applied to the rows after the query runs, so a requested id that is not in
// the plan produces no row. An id present in both plan and plan2 produces two states, and each one
// gets its own last-run query.
std::vector<TTaskState> ReadTaskStates(TOVConnection& c, const std::vector<long>& aOnly) {
    std::vector<TTaskState> tasks;
    auto r = c.Execute(kPlanSql, {});
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        TTaskState t;
        t.TaskId = std::atol(PQgetvalue(r.get(), i, 0));
        if (!aOnly.empty() && std::find(aOnly.begin(), aOnly.end(), t.TaskId) == aOnly.end()) continue;
        t.Name = PQgetvalue(r.get(), i, 1);
        t.Table = PQgetvalue(r.get(), i, 2);
        t.Type = std::atoi(PQgetvalue(r.get(), i, 3));
        t.Database = Value(r.get(), i, 4).value_or("");
        t.Company = Value(r.get(), i, 5).value_or("");
        t.Backup = IsBackupType(t.Type);
        // A backup row with no database is given "postgres".
        if (t.Backup && t.Database.empty()) t.Database = "postgres";
        if (t.Backup) {
            // A target is set only when the joined zalohy row has a non-empty directory. Otherwise
            // Target stays empty, no probe runs, and both printers report "no backup definition".
            if (auto adresar = Value(r.get(), i, 6); adresar && !adresar->empty()) {
                t.Target = BackupTargetOf(*adresar);
                ReadBackup(t);
            }
        }
        tasks.push_back(std::move(t));
    }
    // Last runs are read only after every plan row has been handled, with one query for each kept
    // task.
    for (auto& t : tasks)
        t.Last = ReadLastRun(c, t.TaskId);
    return tasks;
}

TServerState ReadServerState(TOVConnection& c) {
    TServerState s;
    auto r = c.Execute("select diskmisto::bigint, diskcelkem::bigint from public.kc where veta = 1", {});
    // public.kc holds whole GiB, which are scaled to bytes here, e.g. 12 becomes 12884901888.
    constexpr int64_t GiB = int64_t{1} << 30;
    if (PQntuples(r.get()) > 0) {
        if (auto v = Value(r.get(), 0, 0)) s.DatabaseFreeBytes = std::atoll(v->c_str()) * GiB;
        if (auto v = Value(r.get(), 0, 1)) s.DatabaseTotalBytes = std::atoll(v->c_str()) * GiB;
    }
    return s;
}

// Uses the process's local time zone through localtime_r. The size check only guards the insert
// when strftime produced a short string.
std::string IsoTime(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    // +0100 -> +01:00
    if (s.size() >= 5) s.insert(s.size() - 2, ":");
    return s;
}

// The database and the prompt flag must be set before Connect, which opens the session.
void ConnectForStatus(TOVConnection& c, const std::string& aDatabase) {
    c.SetDatabase(aDatabase);
    c.SetLoginPrompt(false);
    c.Connect();
}

} // namespace ostrolen::tool
