// status: one row per plan task of the agent's database: its last run, and for a backup the
// file at its target, the earlier generations and the free space beside it; --json prints the
// same as one JSON object for scripts (the keys are listed in ostrolen-tool(1)).
#include "dbaccess/OVConnection.hpp"
#include "tool/TaskStatus.hpp"
#include "tool/ToolCommands.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace ostrolen::tool {

namespace {

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (ch < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}

// An empty optional becomes null, a string is quoted, and a number is written with to_string, e.g.
// 42 becomes 42.
template <class T> std::string JsonOr(const std::optional<T>& v) {
    if (!v) return "null";
    if constexpr (std::is_same_v<T, std::string>)
        return Json(*v);
    else
        return std::to_string(*v);
}

std::optional<std::string> Iso(std::optional<std::time_t> t) {
    if (!t) return std::nullopt;
    return IsoTime(*t);
}

std::optional<std::string> NonEmpty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// A duration exists only when both start and end are known. A running or interrupted run has no
// end, so its duration prints as null or "-".
std::optional<int64_t> Duration(const TLastRun& r) {
    if (!r.Start || !r.End) return std::nullopt;
    return static_cast<int64_t>(*r.End - *r.Start);
}

// Emits the probe's keys without braces so the caller can merge them into a target object or a
// generation object. Size, kind and modified time appear only for an existing path. Age needs no
// probe error and a non-zero MadeAt, e.g. a backup made an hour ago gives 3600.
std::string ProbeJson(const TBackupProbe& p, std::time_t now) {
    std::optional<int64_t> size, age;
    std::optional<std::time_t> modified;
    if (p.Exists) {
        size = static_cast<int64_t>(p.Size);
        if (p.Modified) modified = p.Modified;
        if (p.Error.empty() && p.MadeAt()) age = static_cast<int64_t>(now - p.MadeAt());
    }
    return std::string("\"exists\": ") + (p.Exists ? "true" : "false") +
           ", \"kind\": " + (p.Exists ? (p.Directory ? "\"directory\"" : "\"file\"") : "null") +
           ", \"size_bytes\": " + JsonOr(size) + ", \"modified\": " + JsonOr(Iso(modified)) +
           ", \"header_time\": " + JsonOr(Iso(p.HeaderTime)) + ", \"age_seconds\": " + JsonOr(age) +
           ", \"error\": " + JsonOr(NonEmpty(p.Error));
}

// Builds the whole document in one string and writes it with a single fputs, so output that fails
// partway never leaves a half-built object. Server figures come from public.kc, not from the
// backup targets.
void PrintJson(const std::vector<TTaskState>& tasks, const TServerState& server, std::time_t now) {
    std::string out = "{\n  \"format\": 1,\n  \"generated\": " + Json(IsoTime(now)) +
                      ",\n  \"server\": {\"database_free_bytes\": " + JsonOr(server.DatabaseFreeBytes) +
                      ", \"database_total_bytes\": " + JsonOr(server.DatabaseTotalBytes) +
                      "},\n  \"tasks\": [";
    bool first = true;
    for (const auto& t : tasks) {
        // Puts a comma before every task except the first, so the array stays valid JSON.
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"task_id\": " + std::to_string(t.TaskId) + ", \"name\": " + Json(t.Name) +
               ", \"table\": " + Json(t.Table) + ", \"type\": " + std::to_string(t.Type) +
               ", \"type_name\": " + Json(TaskTypeName(t.Type)) + ", \"database\": " + Json(t.Database) +
               ", \"company\": " + Json(t.Company) +
               ",\n     \"last_run\": {\"result\": " + Json(ResultName(t.Last.Result)) +
               ", \"start\": " + JsonOr(Iso(t.Last.Start)) + ", \"end\": " + JsonOr(Iso(t.Last.End)) +
               ", \"duration_seconds\": " + JsonOr(Duration(t.Last)) +
               ", \"exit_status\": " + JsonOr(t.Last.ExitStatus) +
               ", \"failure_reason\": " + JsonOr(NonEmpty(t.Last.Reason)) + "},\n     \"backup\": ";
        // A task that is not a backup gets "backup": null, and its object is closed at that point.
        if (!t.Backup) {
            out += "null}";
            continue;
        }
        if (t.Target.empty()) {
            // Every key of a backup, so that a script finds the same shape.
            TBackupProbe none;
            none.Error = "no backup definition";
            out += "{\"target\": null, " + ProbeJson(none, now) +
                   ", \"free_bytes\": null, \"total_bytes\": null,\n      \"generations\": []}}";
            continue;
        }
        out += "{\"target\": " + Json(t.Target) + ", " + ProbeJson(t.Probe, now) +
               ", \"free_bytes\": " + JsonOr(t.FreeBytes) + ", \"total_bytes\": " + JsonOr(t.TotalBytes) +
               ",\n      \"generations\": [";
        for (size_t g = 0; g < t.Generations.size(); ++g) {
            const auto& gen = t.Generations[g];
            // The generation number is whatever follows the last dot of the path, inserted
            // unquoted, e.g. "/b/db.backup.2" gives 2.
            const auto dot = gen.Path.rfind('.');
            out += (g ? ", " : "") + std::string("{\"number\": ") + gen.Path.substr(dot + 1) +
                   ", \"path\": " + Json(gen.Path) + ", " + ProbeJson(gen.Probe, now) + "}";
        }
        out += "]}}";
    }
    // An empty task list closes as "tasks": [] on the same line.
    out += tasks.empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
}

std::string Or(const std::optional<std::string>& v) {
    return v ? *v : "-";
}

// Shows hours and zero-padded minutes and drops the seconds: 3725 gives "1h02m". Hours are never
// folded into days, so 90000 gives "25h00m".
std::string Age(int64_t s) {
    return std::to_string(s / 3600) + "h" + (s % 3600 / 60 < 10 ? "0" : "") + std::to_string(s % 3600 / 60) +
           "m";
}

// Writes tab-separated rows that each fill all 15 header columns, using "-" for unknown values.
// Generation lines start with a tab so they sit under their task.
void PrintText(const std::vector<TTaskState>& tasks, std::time_t now) {
    std::puts(
        "TASK\tNAME\tTYPE\tDATABASE\tCOMPANY\tRESULT\tSTART\tEND\tDURATION\tTARGET\tSIZE\tBACKUP-TIME\tAGE\t"
        "FREE\tREMARK");
    for (const auto& t : tasks) {
        std::string line = std::to_string(t.TaskId) + "\t" + t.Name + "\t" + std::to_string(t.Type) + " " +
                           TaskTypeName(t.Type) + "\t" + t.Database + "\t" + Or(NonEmpty(t.Company)) + "\t" +
                           ResultName(t.Last.Result) + "\t" + Or(Iso(t.Last.Start)) + "\t" +
                           Or(Iso(t.Last.End)) + "\t" +
                           (Duration(t.Last) ? std::to_string(*Duration(t.Last)) + "s" : "-") + "\t";
        std::string remark = t.Last.Reason;
        if (!t.Backup) {
            line += "-\t-\t-\t-\t-";
        } else if (t.Target.empty()) {
            line += "-\t-\t-\t-\t-";
            // The backup remark comes first and is joined to the run's failure reason with " | ",
            // e.g. "no backup definition | <reason>".
            remark = "no backup definition" + (remark.empty() ? "" : " | " + remark);
        } else {
            const auto& p = t.Probe;
            // SIZE appears whenever the file exists, but the backup time and age appear only when
            // the probe also reported no error.
            const bool good = p.Exists && p.Error.empty();
            line += t.Target + "\t" + (p.Exists ? std::to_string(p.Size) : "-") + "\t" +
                    (good ? IsoTime(p.MadeAt()) : "-") + "\t" + (good ? Age(now - p.MadeAt()) : "-") + "\t" +
                    (t.FreeBytes ? std::to_string(*t.FreeBytes) : "-");
            if (!p.Error.empty()) remark = "backup " + p.Error + (remark.empty() ? "" : " | " + remark);
        }
        line += "\t" + Or(NonEmpty(remark));
        std::puts(line.c_str());
        for (const auto& g : t.Generations) {
            std::string gl = "\tgeneration " + g.Path.substr(g.Path.rfind('.') + 1) + ": " + g.Path + " " +
                             std::to_string(g.Probe.Size) + " bytes";
            if (g.Probe.Error.empty())
                gl += ", made " + IsoTime(g.Probe.MadeAt());
            else
                gl += ", " + g.Probe.Error;
            std::puts(gl.c_str());
        }
    }
}

// Moves i past the value. strtol with base 10 plus the end check rejects empty or trailing text:
// "12" passes and "12a" fails.
long TaskId(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
    const std::string& v = args[++i];
    char* end = nullptr;
    const long id = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') throw UsageError{"invalid task id '" + v + "'"};
    return id;
}

int Status(const std::vector<std::string>& args) {
    bool json = false;
    std::string dbname = "postgres";
    // --task may be repeated; an empty list means every task.
    std::vector<long> only;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json")
            json = true;
        else if (args[i] == "--dbname") {
            if (i + 1 >= args.size()) throw UsageError{"--dbname needs a value"};
            dbname = args[++i];
        } else if (args[i] == "--task")
            only.push_back(TaskId(args, i));
        else
            throw UsageError{"unknown argument '" + args[i] + "'"};
    }
    TOVConnection c;
    // If the server cannot be reached this raises, and main reports the message and exits with 1.
    ConnectForStatus(c, dbname);
    const auto tasks = ReadTaskStates(c, only);
    const std::time_t now = std::time(nullptr);
    // The server's disk state is queried only for JSON, because the text table has no column for
    // it.
    if (json)
        PrintJson(tasks, ReadServerState(c), now);
    else
        PrintText(tasks, now);
    // Exits with 1 when flushing stdout fails, e.g. on a closed pipe or a full disk.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const ToolCommandRegistrar reg{
    {"status", "[--json] [--task ID]... [--dbname DB]",
     "one row per plan task: last run, result and reason, backup file, its age and generations, free "
     "space; --json for scripts (server from PGHOST, PGPORT, PGUSER, PGPASSWORD)",
     &Status}};

} // namespace

} // namespace ostrolen::tool
