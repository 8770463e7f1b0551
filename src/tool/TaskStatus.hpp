#pragma once
// The state of every plan task of the agent's database, as the agent left it: the plan rows,
// the last run found in timetable.log, and for backups the file (or base backup directory) at
// the target with its header, its earlier generations and the free space beside it. Read by
// `ostrolen-tool status` and `ostrolen-tool check`.
#include "backup/BackupProbe.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ostrolen {
class TOVConnection;
}

namespace ostrolen::tool {

// The last run of a task, from its rows in timetable.log.
struct TLastRun {
    enum class TResult { Never, Running, Success, Failed, Interrupted };
    TResult Result = TResult::Never;
    std::optional<std::time_t> Start, End;
    std::optional<int> ExitStatus; // the agent's return value in its closing row
    std::string Reason;            // the run's ERROR rows and its unhandled error, " | " between them
};
const char* ResultName(TLastRun::TResult r);

struct TTaskState {
    long TaskId = 0;
    std::string Name;  // plan row name (nazev)
    std::string Table; // plan or plan2
    int Type = 0;      // typulohy
    std::string Database, Company;
    TLastRun Last;
    // Backups only (types 1-4 and 22).
    bool Backup = false;
    std::string Target; // empty: no backup definition found
    TBackupProbe Probe;
    struct TGeneration {
        std::string Path;
        TBackupProbe Probe;
    };
    std::vector<TGeneration> Generations;
    std::optional<int64_t> FreeBytes, TotalBytes; // the filesystem of the target
};

// The disk of the database directory as the agent last recorded it in public.kc (whole GiB).
struct TServerState {
    std::optional<int64_t> DatabaseFreeBytes, DatabaseTotalBytes;
};

// Every plan row bound to a scheduler task (tt_task_id set), ordered by task id and name; only
// the tasks named in aOnly when it is not empty.
std::vector<TTaskState> ReadTaskStates(TOVConnection& c, const std::vector<long>& aOnly = {});
TServerState ReadServerState(TOVConnection& c);

// A readable name of a task type ("database backup", "vacuum", ...).
const char* TaskTypeName(int typ);

// Unix seconds as ISO 8601 local time with its offset (2026-12-13T07:30:00+01:00).
std::string IsoTime(std::time_t t);

// The session of the status commands: libpq's environment (PGHOST, PGPORT, PGUSER,
// PGPASSWORD), database aDatabase. Raises when the server cannot be reached.
void ConnectForStatus(TOVConnection& c, const std::string& aDatabase);

} // namespace ostrolen::tool
