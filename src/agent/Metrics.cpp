/*
 * Writes the outcome of one agent run as gauges in the Prometheus text format, into a file named
 * after the task in the directory given by the OSTROLEN_METRICS_DIR setting. Without that setting
 * nothing is written. WriteRunMetrics reads the task's plan rows and this session's refusal
 * messages through the run's open connection, labels one series per row, adds backup-file figures
 * for backup rows with a known target, builds the text with TPromText and replaces the file
 * atomically. The run's start is the process start, taken once at static initialisation.
 */
#include "agent/Metrics.hpp"

#include "agent/BackupTarget.hpp"
#include "agent/OstrolenA.hpp"
#include "backup/BackupProbe.hpp"
#include "backup/Generations.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Disk.hpp"
#include "platform/Settings.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

// One agent process makes one run: the process start is the run's start.
const auto kRunStarted = std::chrono::system_clock::now();

// Fractional seconds since the epoch. Number keeps three decimals of them.
double UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// One plan row of the task, as its series are labelled.
struct TSeries {
    std::string Labels;
    bool Backup = false;
    std::string Target;
};

// Escapes backslash, double quote and newline as label values require. For example, the company
// A"B becomes A\"B.
std::string LabelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Labels(const std::string& task, const std::string& type, const std::string& database,
                   const std::string& company) {
    return "{task=\"" + LabelValue(task) + "\",type=\"" + LabelValue(type) + "\",database=\"" +
           LabelValue(database) + "\",company=\"" + LabelValue(company) + "\"}";
}

// For example, 1.5 becomes "1.500".
std::string Number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The plan rows of task A and whether the run carried them out: the rows are there and no row
// of this session refused or failed the task.
bool ReadRows(TOVConnection& db, const std::string& A, const std::string& naz, std::vector<TSeries>& rows) {
    // Rows come from both plan tables. Column 3, predpis, names the backup definition.
    auto plan = db.Execute("select typulohy::text, coalesce(databaze, ''), coalesce(firma, ''), predpis "
                           "from public.plan where tt_task_id = $1::bigint union all "
                           "select typulohy::text, coalesce(databaze, ''), coalesce(firma, ''), predpis "
                           "from public.plan2 where tt_task_id = $1::bigint",
                           {A});
    const int n = PQntuples(plan.get());
    // A task without plan rows counts as failed, and the caller then labels a single series by the
    // task alone.
    if (n == 0) return false;
    // One backup definition serves the run: the one named on the command line, else the first
    // row's.
    std::string key = naz;
    // The command-line name wins, and only a missing one falls back to the first row's predpis.
    if (key.empty() && !PQgetisnull(plan.get(), 0, 3)) key = PQgetvalue(plan.get(), 0, 3);
    std::string adresar;
    if (!key.empty()) {
        auto z = db.Execute("select adresar from public.zalohy where nazev = $1", {key});
        if (PQntuples(z.get()) > 0 && !PQgetisnull(z.get(), 0, 0)) adresar = PQgetvalue(z.get(), 0, 0);
    }
    for (int i = 0; i < n; ++i) {
        TSeries s;
        const std::string type = PQgetvalue(plan.get(), i, 0);
        std::string database = PQgetvalue(plan.get(), i, 1);
        // IsIntegerText guards atoi, so a type that is not a number is never taken as a backup.
        s.Backup = IsIntegerText(type) && IsBackupType(std::atoi(type.c_str()));
        // The same default database as BackupRow uses, so the labels name what was backed up.
        if (s.Backup && database.empty()) database = "postgres";
        s.Labels = Labels(A, type, database, PQgetvalue(plan.get(), i, 2));
        // A backup row gets a target only when its definition's directory was found.
        if (s.Backup && !adresar.empty()) s.Target = BackupTargetOf(adresar);
        rows.push_back(std::move(s));
    }
    // Looks for any log row from this same backend since its connection began whose message starts
    // like the refusal or failure texts. One such row marks the whole run as failed.
    auto refused = db.Execute(
        "select exists (select 1 from timetable.log where pid = pg_backend_pid() and ts >= (select "
        "backend_start "
        "from pg_stat_activity where pid = pg_backend_pid()) and (message like 'Nelze spustit ulohu [%' or "
        "message like 'Nelze provest ulohu [%' or message like 'Neprovedena uloha %'))",
        {});
    // "t" is libpq's text form of a true boolean.
    return std::string(PQgetvalue(refused.get(), 0, 0)) != "t";
}

class TPromText {
public:
    // Starts a metric block and sets the name that the following Sample calls use, so samples must
    // come after their family.
    void Family(const char* name, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
        name_ = name;
    }
    void Sample(const std::string& labels, const std::string& value) {
        text_ += name_ + labels + " " + value + "\n";
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_, name_;
};

// Writes aText as aDir/aName: a new file beside it, flushed, then renamed over the name.
void WriteAtomically(const std::string& aDir, const std::string& aName, const std::string& aText) {
    // A hidden temporary name in the same directory keeps the later rename within one filesystem.
    // mkostemp fills in the XXXXXX.
    std::string tmpl = aDir + "/." + aName + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) throw std::runtime_error(std::strerror(errno));
    bool placed = false;
    // Deletes the temporary file on any throw that comes before the rename succeeds.
    struct Cleanup {
        const std::string& path;
        bool& placed;
        ~Cleanup() {
            if (!placed) ::unlink(path.c_str());
        }
    } cleanup{tmpl, placed};
    struct stat mine {
    }, named{};
    // Readable by the exporter, which often runs as a user of its own.
    if (::fchmod(fd.Get(), 0644) != 0 || !WriteAll(fd.Get(), aText.data(), aText.size()) ||
        ::fsync(fd.Get()) != 0 || ::fstat(fd.Get(), &mine) != 0)
        throw std::runtime_error(std::strerror(errno));
    // The device and inode behind the name must equal those of the open descriptor, otherwise the
    // rename could move some other file into place.
    if (::lstat(tmpl.c_str(), &named) != 0 || named.st_ino != mine.st_ino || named.st_dev != mine.st_dev)
        throw std::runtime_error("the temporary file was replaced");
    if (::rename(tmpl.c_str(), (aDir + "/" + aName).c_str()) != 0)
        throw std::runtime_error(std::strerror(errno));
    placed = true;
    // Syncing the directory makes the rename itself durable. A failure to open it is ignored.
    UniqueFd dfd(::open(aDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.Get());
}

} // namespace

std::string MetricsDirSetting() {
    // An unset setting gives an empty text, which turns metrics off.
    return settings::Lookup("OSTROLEN_METRICS_DIR").value_or("");
}

void WriteRunMetrics(TOstrolenA& agent, const std::string& naz, int32_t aECode) {
    const std::string dir = MetricsDirSetting();
    if (dir.empty()) return;
    TAgentRun& r = agent.Run();
    const std::string& A = r.pauto;
    // A goes into both the file name and the bigint query parameter, so only integer text is
    // accepted.
    if (!IsIntegerText(A)) return; // no task, no file name
    const auto ended = std::chrono::system_clock::now();
    std::vector<TSeries> rows;
    // A nonzero exit code or a lost connection marks the run as failed without any query.
    bool success = aECode == 0 && r.DatabaseSK && r.DatabaseSK->Connected();
    if (success) {
        try {
            success = ReadRows(*r.DatabaseSK, A, naz, rows);
        } catch (const std::exception&) {
            // A session that broke during the run: the run failed, its rows are unknown.
            success = false;
            rows.clear();
        }
    }
    // Every family then has at least one sample, labelled by the task only.
    if (rows.empty()) rows.push_back({Labels(A, "", "", ""), false, ""});

    TPromText p;
    p.Family("ostrolen_task_last_start_seconds", "Start of the last run of the task (Unix time).");
    for (const auto& s : rows)
        p.Sample(s.Labels, Number(UnixSeconds(kRunStarted)));
    p.Family("ostrolen_task_last_end_seconds", "End of the last run of the task (Unix time).");
    for (const auto& s : rows)
        p.Sample(s.Labels, Number(UnixSeconds(ended)));
    p.Family("ostrolen_task_last_duration_seconds", "Duration of the last run of the task.");
    for (const auto& s : rows)
        p.Sample(s.Labels, Number(UnixSeconds(ended) - UnixSeconds(kRunStarted)));
    p.Family("ostrolen_task_last_success", "1 when the last run carried the task out, 0 when it failed.");
    for (const auto& s : rows)
        p.Sample(s.Labels, success ? "1" : "0");

    struct TBackup {
        const TSeries* Series;
        TBackupProbe Probe;
        size_t Generations;
        int64_t Free = -1, Total = -1;
    };
    std::vector<TBackup> backups;
    for (const auto& s : rows) {
        if (s.Target.empty()) continue;
        TBackup b{&s, ProbeBackup(s.Target), ListGenerations(s.Target).size()};
        const auto slash = s.Target.find_last_of('/');
        // The directory part of the target, for disk::Space. For example, "/b/x.dump" gives "/b",
        // "/x.dump" gives "/" and "x.dump" gives ".".
        const std::string where = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : s.Target.substr(0, slash);
        disk::Space(where, b.Free, b.Total);
        backups.push_back(std::move(b));
    }
    if (!backups.empty()) {
        p.Family("ostrolen_backup_readable",
                 "1 when the file at the target is a readable backup of the agent.");
        for (const auto& b : backups)
            p.Sample(b.Series->Labels, b.Probe.Exists && b.Probe.Error.empty() ? "1" : "0");
        p.Family("ostrolen_backup_size_bytes", "Size of the backup at the target.");
        // Size needs only an existing file. The header time also needs a probe without error.
        for (const auto& b : backups)
            if (b.Probe.Exists) p.Sample(b.Series->Labels, std::to_string(b.Probe.Size));
        p.Family("ostrolen_backup_time_seconds",
                 "When the backup at the target was made: the time in its header (Unix time).");
        for (const auto& b : backups)
            if (b.Probe.Exists && b.Probe.Error.empty())
                p.Sample(b.Series->Labels, std::to_string(static_cast<long long>(b.Probe.MadeAt())));
        p.Family("ostrolen_backup_generations", "Earlier backups kept beside the target.");
        for (const auto& b : backups)
            p.Sample(b.Series->Labels, std::to_string(b.Generations));
        p.Family("ostrolen_backup_free_bytes", "Free space of the filesystem that holds the target.");
        for (const auto& b : backups)
            if (b.Free >= 0) p.Sample(b.Series->Labels, std::to_string(b.Free));
    }
    // A write failure is reported and stops here, so it never reaches the caller.
    try {
        WriteAtomically(dir, "ostrolen_task_" + A + ".prom", p.Text());
    } catch (const std::exception& e) {
        agent.ReportReason("Nelze zapsat metriky do " + dir + ": " + e.what());
    }
}

} // namespace ostrolen
