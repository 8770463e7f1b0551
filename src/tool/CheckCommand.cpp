// check: the state of the agent's backups as a monitoring check in the usual plugin
// conventions: one status line "OSTROLEN OK|WARNING|CRITICAL|UNKNOWN - ..." with performance
// data after "|", and the exit status 0, 1, 2 or 3 to match. Every failure of the check itself
// (bad arguments, a server that cannot be reached) is UNKNOWN, never a false OK.
#include "dbaccess/OVConnection.hpp"
#include "tool/TaskStatus.hpp"
#include "tool/ToolCommands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

namespace ostrolen::tool {

namespace {

// The values equal the plugin exit codes and rise with severity, so std::max and the sort below
// compare them directly.
enum TState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* StateName(TState s) {
    static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    return names[s];
}

// '|' becomes '/' and line breaks become spaces, so the only '|' on the line is the one that
// starts the performance data. The state is returned as the exit code.
int Report(TState s, const std::string& text, const std::string& perf = "") {
    std::string line = std::string("OSTROLEN ") + StateName(s) + " - " + text;
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '|') c = c == '|' ? '/' : ' ';
    if (!perf.empty()) line += " |" + perf;
    std::puts(line.c_str());
    std::fflush(stdout);
    return s;
}

// By default, warning comes after 26 h, critical after 50 h, and the database is postgres. An
// empty Tasks means all backup tasks; an unset MinFreeMB means no free-space threshold.
struct TCheckOptions {
    double WarningHours = 26, CriticalHours = 50;
    std::vector<long> Tasks;
    std::optional<double> MinFreeMB;
    std::string Database = "postgres";
};

// Accepts only a whole, finite, non-negative number. "1.5" passes; "", "12h", "-1", "inf" and
// "nan" are usage errors. strtod skips leading blanks.
double Number(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
    const std::string& v = args[++i];
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(d) || d < 0)
        throw UsageError{args[i - 1] + " takes a number, not '" + v + "'"};
    return d;
}

TCheckOptions Parse(const std::vector<std::string>& args) {
    TCheckOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--warning-age" || a == "-w")
            o.WarningHours = Number(args, i);
        else if (a == "--critical-age" || a == "-c")
            o.CriticalHours = Number(args, i);
        else if (a == "--min-free")
            o.MinFreeMB = Number(args, i);
        else if (a == "--task") {
            const double id = Number(args, i);
            // Ids go through the same number check, so "7" is accepted and "7.5" is rejected.
            if (id != std::floor(id)) throw UsageError{"--task takes a task id"};
            o.Tasks.push_back(static_cast<long>(id));
        } else if (a == "--dbname") {
            if (i + 1 >= args.size()) throw UsageError{"--dbname needs a value"};
            o.Database = args[++i];
        } else
            throw UsageError{"unknown argument '" + a + "'"};
    }
    // Equal thresholds are allowed, and then the warning band is empty.
    if (o.WarningHours > o.CriticalHours) throw UsageError{"--warning-age is above --critical-age"};
    return o;
}

std::string Hours(int64_t seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f h", static_cast<double>(seconds) / 3600.0);
    return buf;
}

// Every failure before the evaluation returns UNKNOWN with its reason instead of throwing.
int Check(const std::vector<std::string>& args) {
    TCheckOptions o;
    try {
        o = Parse(args);
    } catch (const UsageError& e) {
        return Report(Unknown, e.Message);
    }
    std::vector<TTaskState> tasks;
    try {
        TOVConnection c;
        // Connection errors are caught on their own, so the message names the step that failed.
        try {
            ConnectForStatus(c, o.Database);
        } catch (const std::exception& e) {
            return Report(Unknown, std::string("cannot connect to the server: ") + e.what());
        }
        tasks = ReadTaskStates(c, o.Tasks);
    } catch (const std::exception& e) {
        return Report(Unknown, std::string("cannot read the plan or the log: ") + e.what());
    }
    // One requested id missing from the states read makes the whole check UNKNOWN.
    for (long id : o.Tasks)
        if (std::none_of(tasks.begin(), tasks.end(), [&](const TTaskState& t) { return t.TaskId == id; }))
            return Report(Unknown, "task " + std::to_string(id) + " is not in the plan");
    // Without --task the backups are checked; a task named is checked whatever it does.
    if (o.Tasks.empty())
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const TTaskState& t) { return !t.Backup; }),
                    tasks.end());
    if (tasks.empty()) return Report(Unknown, "no backup task in the plan");

    const std::time_t now = std::time(nullptr);
    const auto warnAge = static_cast<int64_t>(o.WarningHours * 3600),
               critAge = static_cast<int64_t>(o.CriticalHours * 3600);
    TState worst = Ok;
    std::vector<std::pair<TState, std::string>> problems;
    std::string perf;
    auto problem = [&](TState s, const TTaskState& t, const std::string& text) {
        problems.emplace_back(s, "task " + std::to_string(t.TaskId) + " (" + t.Name + "): " + text);
        worst = std::max(worst, s);
    };
    for (const auto& t : tasks) {
        const std::string id = std::to_string(t.TaskId);
        // A failed or interrupted last run is CRITICAL for any task; a task that is not a backup
        // is checked for nothing else.
        if (t.Last.Result == TLastRun::TResult::Failed || t.Last.Result == TLastRun::TResult::Interrupted)
            problem(Critical, t,
                    std::string("last run ") + ResultName(t.Last.Result) +
                        (t.Last.Reason.empty() ? "" : ": " + t.Last.Reason));
        if (!t.Backup) continue;
        if (t.Target.empty()) {
            problem(Critical, t, "no backup definition");
            continue;
        }
        const TBackupProbe& p = t.Probe;
        if (!p.Exists)
            problem(Critical, t, "backup missing: " + t.Target);
        else if (!p.Error.empty())
            problem(Critical, t, "backup not readable (" + p.Error + "): " + t.Target);
        else {
            // With the defaults, warnAge is 93600 s and critAge is 180000 s. A backup made 30 h
            // ago is 108000 s old, above warnAge only, so the task gets WARNING "backup 30.0 h
            // old".
            const int64_t age = now - p.MadeAt();
            if (age > critAge)
                problem(Critical, t, "backup " + Hours(age) + " old");
            else if (age > warnAge)
                problem(Warning, t, "backup " + Hours(age) + " old");
            // Follows the plugin form label=value;warn;crit, for example "
            // age_7=108000s;93600;180000".
            perf += " age_" + id + "=" + std::to_string(age) + "s;" + std::to_string(warnAge) + ";" +
                    std::to_string(critAge);
        }
        // Size is reported whenever the file exists, even when it could not be read.
        if (p.Exists) perf += " size_" + id + "=" + std::to_string(p.Size) + "B";
        if (t.FreeBytes) {
            perf += " free_" + id + "=" + std::to_string(*t.FreeBytes) + "B";
            if (o.MinFreeMB) {
                // One MB is 1048576 bytes here. The threshold becomes the warn field of the free_
                // value. Below it the task gets WARNING, with the free space in whole MB (integer
                // division).
                const auto min = static_cast<int64_t>(*o.MinFreeMB * 1048576.0);
                perf += ";" + std::to_string(min);
                if (*t.FreeBytes < min)
                    problem(Warning, t,
                            std::to_string(*t.FreeBytes / 1048576) + " MB free beside " + t.Target);
            }
        }
    }
    // The stable sort keeps the task order among problems of equal state.
    std::string text;
    // The worst first: a status line cut short by the monitoring system keeps what matters.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [s, m] : problems)
        text += (text.empty() ? "" : "; ") + m;
    // With no problems, the text counts the tasks checked: "1 task OK" or "3 tasks OK".
    if (text.empty()) text = std::to_string(tasks.size()) + (tasks.size() == 1 ? " task" : " tasks") + " OK";
    return Report(worst, text, perf);
}

// Registered at static initialization under the name check.
const ToolCommandRegistrar reg{
    {"check", "[--warning-age HOURS] [--critical-age HOURS] [--task ID]... [--min-free MB] [--dbname DB]",
     "monitoring check of the backups: exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN, one status line "
     "with performance data",
     &Check}};

} // namespace

} // namespace ostrolen::tool
