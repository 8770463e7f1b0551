// The administrator's view of the agent's work against the private cluster: status and the
// monitoring check after real backup runs, the metrics a real node exporter serves, earlier
// generations kept beside the target and the check of a new backup before it replaces the old.
#include "integration/TaskTestFixture.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so `posix_spawn` can hand the test's own environment to the exporter process.
extern char** environ;

using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

// Puts the tool binary in front of `args` and runs it with the extra `env` entries through `Run`;
// the tests read its exit status, `out` and `err`.
ProcResult Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{OSTROLEN_TOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env);
}

// Plain substring test; an empty `part` is always found, because `find` of an empty string returns
// 0.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every test gets its own database `ops_<pid>` holding `firma1.faktury`, an emptied
// `dir_io_zakaz`, a fresh temporary directory and a backup definition named `Key()` that writes
// `zaloha.backup` inside that directory. TearDown deletes every definition made through `Define`
// before removing the directory.
class Operations : public TaskTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, because every query below goes through its helpers.
        TaskTest::SetUp();
        // The pid suffix keeps the database, directory and definition names apart when several
        // test processes run at once.
        const std::string pid = std::to_string(::getpid());
        db = "ops_" + pid;
        CreateDatabase(db, false);
        // Rows 1 to 200 give the dump real content. Later tests add ids such as 1000+run or 5000,
        // so a new backup differs from the one before it.
        Psql("create schema firma1; create table firma1.faktury as select g as id, 'řádek ' || g as text "
             "from generate_series(1, 200) g",
             db);
        // Clears rules left behind by an earlier test. One row in this table is enough to make a
        // backup run fail, as the generations test shows.
        Psql("delete from public.dir_io_zakaz");
        dir = fs::temp_directory_path() / ("ostrolen-ops-" + pid);
        // A leftover directory from an earlier process with the same pid is removed first. The
        // directory-listing assertions expect exactly the names the test itself creates.
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = (dir / "zaloha.backup").string();
        // The definition goes through `Define` so that TearDown deletes it again.
        Define("ops-" + pid, target);
    }
    void TearDown() override {
        // Only names recorded by `Define` are removed, including extra definitions such as the
        // `-base` one.
        for (const auto& k : definitions_)
            Psql("delete from public.zalohy where nazev = " + Lit(k));
        fs::remove_all(dir);
        TaskTest::TearDown();
    }
    // A backup definition named key that writes to path.
    void Define(const std::string& key, const std::string& path) {
        // Delete followed by insert lets the same key be defined twice without leaving two rows
        // behind, for example when a crashed run left its row.
        Psql("delete from public.zalohy where nazev = " + Lit(key) +
             "; insert into public.zalohy (nazev, typzalohy, adresar) values (" + Lit(key) + ", 0, " +
             Lit(path) + ")");
        // Remembered even if the key is already listed; a repeated delete in TearDown is harmless.
        definitions_.push_back(key);
    }
    // A backup task of db (type 2) into the definition key.
    void BackupTask(long id, const std::string& key, const std::string& database) {
        // The task name `ops-task-<id>` is the text that `check` and `status` print in parentheses
        // after the task number.
        Plan(id, "ops-task-" + std::to_string(id), 2, {{"databaze", database}, {"predpis", key}});
    }
    AgentResult RunTask(long id, const std::vector<std::string>& env = {}) {
        // `PGTZ=UTC` always comes first for the agent; the caller's entries are appended after it.
        std::vector<std::string> e{"PGTZ=UTC"};
        e.insert(e.end(), env.begin(), env.end());
        // The task id follows `-a` and the fixture's `Chain` follows `-b`.
        return RunAgent({"-a", std::to_string(id), "-b", std::to_string(Chain), "-u", "1"}, true, e);
    }
    // Same name that SetUp passes to `Define`, so a task built with it writes to `target`.
    std::string Key() const { return "ops-" + std::to_string(::getpid()); }

    // Name of this test's database, created in SetUp.
    std::string db;
    // Temporary directory holding `target`; removed in both SetUp and TearDown.
    fs::path dir;
    // Path of the file that the default definition writes to.
    std::string target;

private:
    // Every key passed to `Define`, for deletion in TearDown.
    std::vector<std::string> definitions_;
};

// A node exporter on a free loopback port that serves the textfile directory dir, stopped
// with its owner.
class NodeExporter {
public:
    // The metrics test checks this same path with `access` and skips when it is not executable.
    static constexpr const char* Program = "/usr/bin/prometheus-node-exporter";
    // Binding a loopback socket to port 0 makes the kernel pick a free port, which `getsockname`
    // then reads back. The socket is closed before the exporter starts, so the exporter can bind
    // that port itself.
    explicit NodeExporter(const std::string& dir) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        // `sin_port` is in network byte order; `ntohs` gives the number to put in the listen
        // address.
        port_ = ntohs(a.sin_port);
        ::close(s);
        // With the default collectors disabled, the textfile collector is the only node collector
        // that runs, and it reads the `.prom` files in `dir`.
        std::vector<std::string> args{Program, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                      "--collector.disable-defaults", "--collector.textfile",
                                      "--collector.textfile.directory=" + dir};
        // The pointers point into the strings of `args`, which stay alive until `posix_spawn`
        // returns because both vectors are locals.
        std::vector<char*> argv;
        for (auto& x : args)
            argv.push_back(x.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The exporter's stdout and stderr go to `/dev/null`, so its logging does not mix with the
        // test output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // When the spawn fails, `pid_ = -1` makes the destructor do nothing and makes `Scrape`
        // return "" without trying.
        if (posix_spawn(&pid_, Program, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~NodeExporter() {
        // No child was started, so there is nothing to stop or reap.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copies are forbidden: two owners would both signal and wait on the same child.
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;
    // GET /metrics, waiting for the exporter to listen; empty when it never answers.
    std::string Scrape() const {
        // Up to 100 tries, 100 ms apart, which is about 10 s plus the curl time. `-f` turns an
        // HTTP error into a nonzero exit, so an exporter that is not ready yet gets another try.
        for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
            ProcResult r =
                Run({"/usr/bin/curl", "-sf", "http://127.0.0.1:" + std::to_string(port_) + "/metrics"});
            if (r.status == 0) return r.out;
            ::usleep(100 * 1000);
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The value of the sample of `metric` whose labels include all of `labels` (exposition text).
std::optional<double> Sample(const std::string& text, const std::string& metric,
                             const std::vector<std::string>& labels) {
    // The first line that matches wins; `# HELP` and `# TYPE` lines never start with the metric
    // name. Without labels, only the unlabelled form `metric value` matches; the trailing space
    // rules out longer metric names and labelled lines.
    for (const auto& line : Lines(text)) {
        if (labels.empty() && line.rfind(metric + " ", 0) == 0)
            return std::stod(line.substr(metric.size() + 1));
        if (line.rfind(metric + "{", 0) != 0) continue;
        const auto close = line.find("} ");
        if (close == std::string::npos) continue;
        // Takes the label set from `{` through `}`. For `m{task="95104",type="2"} 1` this gives
        // `{task="95104",type="2"}`, and the value parsed after `"} "` is 1.
        const std::string set = line.substr(metric.size(), close - metric.size() + 1);
        // Each label is matched as a substring of the set. The closing quote inside a label such
        // as `task="9510"` keeps it from matching `task="95104"`.
        if (std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return Contains(set, l); }))
            return std::stod(line.substr(close + 2));
    }
    // No line carries the metric with all the requested labels.
    return std::nullopt;
}

} // namespace

TEST_F(Operations, StatusAndCheckFollowTheBackupTask) {
    constexpr long id = 95101;
    BackupTask(id, Key(), db);
    const std::vector<std::string> utc{"TZ=UTC"};
    const std::string task = std::to_string(id);

    // Before the first run there is nothing at the target.
    ProcResult c = Tool({"check", "--task", task}, utc);
    // Exit codes follow the monitoring-plugin convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
    // Before any run the target path is reported as missing.
    EXPECT_EQ(c.status, 2) << c.out << c.err;
    EXPECT_EQ(c.out.rfind("OSTROLEN CRITICAL - task " + task + " (ops-task-" + task +
                              "): backup missing: " + target,
                          0),
              0u)
        << c.out;

    const AgentResult run = RunTask(id);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(target));
    // Kept as text so it can be matched both in the JSON and in the check's `size_<id>=<n>B`
    // performance data.
    const auto size = std::to_string(fs::file_size(target));

    // The JSON is checked by substring, not parsed. `generations` is empty because no keep count
    // is set in the environment.
    ProcResult s = Tool({"status", "--json", "--task", task}, utc);
    ASSERT_EQ(s.status, 0) << s.err;
    for (const std::string& part : std::vector<std::string>{
             "\"task_id\": " + task, "\"name\": \"ops-task-" + task + "\"", "\"type\": 2",
             "\"database\": \"" + db + "\"", std::string("\"result\": \"success\""),
             std::string("\"exit_status\": 0"), "\"target\": \"" + target + "\"",
             std::string("\"exists\": true"), std::string("\"kind\": \"file\""), "\"size_bytes\": " + size,
             std::string("\"error\": null"), std::string("\"generations\": []")})
        EXPECT_TRUE(Contains(s.out, part)) << part << "\n" << s.out;
    // Times in ISO 8601 with their offset; the header's time is the server's at the start.
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\"header_time\": \"20[0-9-]{8}T[0-9:]{8}\\+00:00\"")))
        << s.out;
    // `20` followed by eight digits or dashes covers a `YYYY-MM-DD` date. The `+00:00` offset
    // comes from running the tool with `TZ=UTC`.
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\"start\": \"20[0-9-]{8}T[0-9:]{8}\\+00:00\"")))
        << s.out;
    // Only a leading run of digits is required; nothing is checked after it.
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\"duration_seconds\": [0-9]+"))) << s.out;

    ProcResult text = Tool({"status", "--task", task}, utc);
    ASSERT_EQ(text.status, 0) << text.err;
    // Tab-separated text: a heading line, then one line per task.
    ASSERT_EQ(Lines(text.out).size(), 2u) << text.out; // the heading and the task
    EXPECT_EQ(Lines(text.out)[1].rfind(
                  task + "\tops-task-" + task + "\t2 database backup\t" + db + "\t-\tsuccess\t", 0),
              0u)
        << text.out;

    // The header's time is taken as local time: in a zone 24 hours ahead the same backup is
    // 24 hours old.
    struct Case {
        std::vector<std::string> args;
        std::string tz;
        int status;
        std::string start;
    };
    const std::string named = "task " + task + " (ops-task-" + task + "): ";
    // In POSIX `TZ`, `UTC-24` is 24 hours ahead of UTC. A backup made moments ago then reads as
    // 86400 s old, which is why the age begins with 8. Ages measured against the thresholds are in
    // hours: 24 lies between 20 and 30, giving WARNING, and above 20, giving CRITICAL.
    // `--min-free` asks for 10^12 bytes free. A lone `--warning-age 60` is expected to exceed the
    // default critical age.
    const std::vector<Case> cases = {
        {{}, "UTC", 0, "OSTROLEN OK - 1 task OK | age_" + task + "="},
        {{}, "UTC-24", 0, "OSTROLEN OK - 1 task OK | age_" + task + "=8"},
        {{"--warning-age", "20", "--critical-age", "30"},
         "UTC-24",
         1,
         "OSTROLEN WARNING - " + named + "backup 24."},
        {{"--warning-age", "10", "--critical-age", "20"},
         "UTC-24",
         2,
         "OSTROLEN CRITICAL - " + named + "backup 24."},
        {{"--min-free", "1000000000000"}, "UTC", 1, "OSTROLEN WARNING - task " + task},
        {{"--task", "95999"}, "UTC", 3, "OSTROLEN UNKNOWN - task 95999 is not in the plan"},
        {{"--warning-age", "zítra"}, "UTC", 3, "OSTROLEN UNKNOWN - --warning-age takes a number"},
        {{"--warning-age", "60"}, "UTC", 3, "OSTROLEN UNKNOWN - --warning-age is above --critical-age"},
    };
    // Each case adds its arguments after `--task` and runs in its own time zone.
    for (const auto& k : cases) {
        std::vector<std::string> args{"check", "--task", task};
        args.insert(args.end(), k.args.begin(), k.args.end());
        ProcResult r = Tool(args, {"TZ=" + k.tz});
        EXPECT_EQ(r.status, k.status) << k.tz << " " << r.out;
        EXPECT_EQ(r.out.rfind(k.start, 0), 0u) << k.tz << " " << r.out;
        // UNKNOWN outputs carry no performance data. Every other status prints the backup size and
        // stays on a single line.
        if (k.status < 3) {
            EXPECT_TRUE(std::regex_search(r.out, std::regex(" size_" + task + "=" + size + "B"))) << r.out;
            EXPECT_EQ(Lines(r.out).size(), 1u) << r.out; // one status line
        }
    }
}

TEST_F(Operations, DamagedOrForeignFileAtTheTargetIsReportedNeverTrusted) {
    constexpr long id = 95102;
    BackupTask(id, Key(), db);
    ASSERT_EQ(RunTask(id).status, 0);
    const std::string good = Slurp(target);
    // More than 1024 bytes guarantees that the 64-byte prefix is a real truncation and that byte
    // 20 exists.
    ASSERT_GT(good.size(), 1024u);
    const std::string task = std::to_string(id);
    struct Case {
        const char* what;
        std::string content;
    };
    std::string flipped = good;
    // XOR with 0x40 flips one bit of byte 20, so the file keeps its length but its content
    // changes.
    flipped[20] = static_cast<char>(flipped[20] ^ 0x40);
    const std::vector<Case> cases = {
        {"a text file", "toto není záloha\n"},
        {"the first 64 bytes", good.substr(0, 64)},
        {"a byte changed in the zip header", flipped},
        {"an empty file", ""},
    };
    // Each case overwrites the file left by the previous case, so the cases stay independent.
    for (const auto& k : cases) {
        {
            // The inner block closes the stream, so the content is flushed before the tool reads
            // the file.
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << k.content;
        }
        // A file that exists but cannot be read is CRITICAL. `status` still reports `exists:
        // true`, with no header time or age and a non-null error.
        ProcResult c = Tool({"check", "--task", task});
        EXPECT_EQ(c.status, 2) << k.what << ": " << c.out;
        EXPECT_TRUE(Contains(c.out, "): backup not readable (")) << k.what << ": " << c.out;
        ProcResult s = Tool({"status", "--json", "--task", task});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(Contains(s.out, "\"exists\": true")) << s.out;
        EXPECT_TRUE(Contains(s.out, "\"header_time\": null")) << k.what << ": " << s.out;
        EXPECT_TRUE(Contains(s.out, "\"age_seconds\": null")) << k.what << ": " << s.out;
        EXPECT_FALSE(Contains(s.out, "\"error\": null")) << k.what << ": " << s.out;
    }
}

TEST_F(Operations, FailedRunIsCriticalWithItsReason) {
    constexpr long id = 95103;
    // This database is never created, so the backup run fails and the agent exits with 1.
    BackupTask(id, Key(), "ops_neni_" + std::to_string(::getpid()));
    const AgentResult run = RunTask(id);
    EXPECT_EQ(run.status, 1);
    ProcResult c = Tool({"check", "--task", std::to_string(id)});
    EXPECT_EQ(c.status, 2) << c.out;
    EXPECT_TRUE(Contains(c.out, "last run failed: ")) << c.out;
    ProcResult s = Tool({"status", "--json", "--task", std::to_string(id)});
    EXPECT_TRUE(Contains(s.out, "\"result\": \"failed\"")) << s.out;
    EXPECT_TRUE(Contains(s.out, "\"exit_status\": 1")) << s.out;
    // The reason must begin with that prefix and name the missing database on the same line;
    // `[^\n]*` stops the match at the end of the line.
    EXPECT_TRUE(
        std::regex_search(s.out, std::regex("\"failure_reason\": \"Neosetrena vyjimka: [^\n]*ops_neni_")))
        << s.out;
}

TEST_F(Operations, ServerThatCannotBeReachedIsUnknown) {
    // A port nothing listens on: refused at once.
    const std::vector<std::string> env{"PGHOST=127.0.0.1", "PGPORT=1"};
    ProcResult c = Tool({"check"}, env);
    EXPECT_EQ(c.status, 3) << c.out;
    EXPECT_EQ(c.out.rfind("OSTROLEN UNKNOWN - cannot connect to the server: ", 0), 0u) << c.out;
    EXPECT_EQ(Lines(c.out).size(), 1u) << c.out;
    // `status` reports the failure with exit 1 and stderr alone, leaving stdout empty.
    ProcResult s = Tool({"status", "--json"}, env);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(s.out.empty()) << s.out;
    EXPECT_FALSE(s.err.empty());
}

TEST_F(Operations, MetricsOfEveryRunReachTheNodeExporter) {
    // Skips rather than fails when the exporter is not installed.
    if (::access(NodeExporter::Program, X_OK) != 0)
        GTEST_SKIP() << NodeExporter::Program
                     << " is missing: scripts/install-deps.sh installs prometheus-node-exporter";
    const fs::path metrics = dir / "metrics";
    fs::create_directories(metrics);
    constexpr long good = 95104, bad = 95105;
    // Both tasks share one definition; only the good run writes `target`.
    BackupTask(good, Key(), db);
    BackupTask(bad, Key(), "ops_neni_" + std::to_string(::getpid()));
    const std::string env = "OSTROLEN_METRICS_DIR=" + metrics.string();
    const auto before = static_cast<double>(std::time(nullptr));
    ASSERT_EQ(RunTask(good, {env}).status, 0);
    ASSERT_EQ(RunTask(bad, {env}).status, 1);
    // `time()` cuts to whole seconds, so the upper bound is raised by one and the lower bounds
    // below are lowered by one or two.
    const auto after = static_cast<double>(std::time(nullptr)) + 1;
    // Only the two files: the temporary names are gone.
    std::vector<std::string> names;
    // Exactly one `ostrolen_task_<id>.prom` per run must remain in the directory.
    for (const auto& e : fs::directory_iterator(metrics))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ostrolen_task_95104.prom", "ostrolen_task_95105.prom"}));

    NodeExporter exporter(metrics.string());
    const std::string text = exporter.Scrape();
    ASSERT_FALSE(text.empty()) << "the node exporter did not answer";
    // A value of 0 means the exporter parsed both files without error.
    EXPECT_EQ(Sample(text, "node_textfile_scrape_error", {}), std::optional<double>(0)) << text;
    // The good task's full label set; `company` must be present with an empty value.
    const std::vector<std::string> ok{"task=\"95104\"", "type=\"2\"", "database=\"" + db + "\"",
                                      "company=\"\""};
    EXPECT_EQ(Sample(text, "ostrolen_task_last_success", ok), std::optional<double>(1)) << text;
    // The failed run still publishes its file, with `last_success` set to 0.
    EXPECT_EQ(Sample(text, "ostrolen_task_last_success", {"task=\"95105\""}), std::optional<double>(0))
        << text;
    // The size equals the file left by the good run, because the failed run wrote no backup.
    EXPECT_EQ(Sample(text, "ostrolen_backup_size_bytes", ok), std::optional<double>(fs::file_size(target)));
    EXPECT_EQ(Sample(text, "ostrolen_backup_readable", ok), std::optional<double>(1));
    // No keep count was set, so no generations exist.
    EXPECT_EQ(Sample(text, "ostrolen_backup_generations", ok), std::optional<double>(0));
    const auto start = Sample(text, "ostrolen_task_last_start_seconds", ok);
    const auto end = Sample(text, "ostrolen_task_last_end_seconds", ok);
    const auto made = Sample(text, "ostrolen_backup_time_seconds", ok);
    const auto duration = Sample(text, "ostrolen_task_last_duration_seconds", ok);
    ASSERT_TRUE(start && end && made && duration) << text;
    EXPECT_GE(*start, before - 1);
    EXPECT_LE(*start, *end);
    EXPECT_LE(*end, after);
    // The published duration must agree with its start and end within 10 ms.
    EXPECT_NEAR(*duration, *end - *start, 0.01);
    EXPECT_GE(*made, before - 2);
    EXPECT_LE(*made, after);
    // `value_or(0)` makes a missing sample fail as well.
    EXPECT_GT(Sample(text, "ostrolen_backup_free_bytes", ok).value_or(0), 0);
}

TEST_F(Operations, MetricsDirectoryThatCannotBeWrittenIsReportedAndTheBackupStands) {
    constexpr long id = 95106;
    BackupTask(id, Key(), db);
    // A regular file stands where the metrics directory should be, so the metrics cannot be
    // written there.
    const fs::path notADirectory = dir / "soubor";
    // The temporary stream writes and closes at the end of the statement, before the agent runs.
    std::ofstream(notADirectory) << "x";
    const AgentResult run = RunTask(id, {"OSTROLEN_METRICS_DIR=" + notADirectory.string()});
    // Failing to write the metrics is logged as an ERROR, yet the run still exits 0 and the backup
    // stays.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(Contains(run.err, "Nelze zapsat metriky do " + notADirectory.string())) << run.err;
    EXPECT_TRUE(HasLogStarting(run, "ERROR", "Nelze zapsat metriky do " + notADirectory.string()));
    EXPECT_TRUE(run.HasLog("LOG", "Ukoncena prace modulu s navratovou hodnotou 0"));
}

TEST_F(Operations, GenerationsKeepTheEarlierBackupsAfterTheyVerified) {
    constexpr long id = 95107;
    BackupTask(id, Key(), db);
    // Keeps two earlier generations and checks each new backup before it replaces the old one.
    const std::vector<std::string> env{"OSTROLEN_BACKUP_KEEP=2", "OSTROLEN_VERIFY_BACKUP=1"};
    std::vector<std::string> made;
    for (int run = 0; run < 3; ++run) {
        // Each backup is told from the others by its data.
        Psql("insert into firma1.faktury values (" + std::to_string(1000 + run) + ", 'běh')", db);
        const AgentResult r = RunTask(id, env);
        ASSERT_EQ(r.status, 0) << r.err;
        made.push_back(Slurp(target));
    }
    // Newest at the target, then `.1`, then `.2`; a third older backup is dropped rather than kept
    // as `.3`.
    EXPECT_EQ(Slurp(target), made[2]);
    EXPECT_EQ(Slurp(target + ".1"), made[1]);
    EXPECT_EQ(Slurp(target + ".2"), made[0]);
    EXPECT_FALSE(fs::exists(target + ".3"));
    // Without distinct dumps the equality checks above would prove nothing about the order.
    EXPECT_NE(made[0], made[1]);

    ProcResult s = Tool({"status", "--json", "--task", std::to_string(id)});
    EXPECT_TRUE(Contains(s.out, "{\"number\": 1, \"path\": \"" + target + ".1\", \"exists\": true")) << s.out;
    EXPECT_TRUE(Contains(s.out, "{\"number\": 2, \"path\": \"" + target + ".2\", \"exists\": true")) << s.out;

    // A failed backup rotates nothing.
    Psql("insert into public.dir_io_zakaz (cesta, typ) values ('%', 2)");
    // The rule inserted just before refuses the run. It is removed again straight after, so only
    // this run is affected.
    const AgentResult refused = RunTask(id, env);
    Psql("delete from public.dir_io_zakaz");
    EXPECT_EQ(refused.status, 1);
    // None of the three files moved or changed.
    EXPECT_EQ(Slurp(target), made[2]);
    EXPECT_EQ(Slurp(target + ".1"), made[1]);
    EXPECT_EQ(Slurp(target + ".2"), made[0]);
}

TEST_F(Operations, NewBackupThatFailsItsCheckLeavesTheOldOneInPlace) {
    constexpr long id = 95108;
    BackupTask(id, Key(), db);
    ASSERT_EQ(RunTask(id).status, 0);
    const std::string old = Slurp(target);
    // A newer client installation whose pg_restore finds every dump damaged: the check reads
    // the new backup with it (the dump itself keeps the version that matches the server).
    const fs::path fake = dir / "pg99";
    // Builds a client installation whose `pg_restore` prints an error and exits 1, and whose
    // `pg_dump` just exits 1.
    fs::create_directories(fake / "bin");
    const std::string restore = (fake / "bin" / "pg_restore").string();
    // Temporary streams close at the end of each statement, so each script is complete before its
    // mode is set.
    std::ofstream(restore) << "#!/bin/sh\necho 'pg_restore: error: could not read the archive' >&2\nexit 1\n";
    std::ofstream((fake / "bin" / "pg_dump").string()) << "#!/bin/sh\nexit 1\n";
    // Owner full access, read and execute for everyone else, so the scripts can run.
    for (const auto& p : {fake / "bin" / "pg_restore", fake / "bin" / "pg_dump"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    Psql("insert into firma1.faktury values (5000, 'nová data')", db);
    // Registers the fake tree as version 99.0 through `OSTROLEN_PG_INSTALLATIONS`; keep is 1.
    const AgentResult r = RunTask(id, {"OSTROLEN_VERIFY_BACKUP=1", "OSTROLEN_BACKUP_KEEP=1",
                                       "OSTROLEN_PG_INSTALLATIONS=99.0=" + fake.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Kontrola nové zálohy selhala, původní záloha zůstává: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "could not read the archive")) << r.err;
    EXPECT_TRUE(r.HasLog("ERROR", "Neprovedena uloha 2 [95108] chain ID: 701"));
    EXPECT_TRUE(HasLogStarting(r, "ERROR", "Kontrola nove zalohy selhala"));
    // The old file is unchanged. The listing below shows that no `.1` generation and no leftover
    // temporary file exist.
    EXPECT_EQ(Slurp(target), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pg99", "zaloha.backup"}));
}

TEST_F(Operations, BaseBackupDirectoriesKeepTheirGenerations) {
    constexpr long id = 95109;
    const std::string base = (dir / "server").string();
    // Registered through `Define` so that TearDown deletes it too.
    Define(Key() + "-base", base);
    // Type 1 writes a directory, not a file; its definition holds only `predpis`.
    Plan(id, "ops-task-" + std::to_string(id), 1, {{"predpis", Key() + "-base"}});
    const std::vector<std::string> env{"OSTROLEN_BACKUP_KEEP=1", "OSTROLEN_VERIFY_BACKUP=1"};
    ASSERT_EQ(RunTask(id, env).status, 0);
    const std::string first = Slurp(base + "/base.tar.gz");
    ASSERT_FALSE(first.empty());
    const AgentResult second = RunTask(id, env);
    ASSERT_EQ(second.status, 0) << second.err;
    // With keep 1, the second run moves the first directory to `server.1` and writes a new
    // `server` with `backup_manifest`. There is no `server.2`.
    EXPECT_EQ(Slurp(base + ".1/base.tar.gz"), first);
    EXPECT_TRUE(fs::exists(base + "/backup_manifest"));
    EXPECT_FALSE(fs::exists(base + ".2"));

    ProcResult c = Tool({"check", "--task", std::to_string(id)});
    EXPECT_EQ(c.status, 0) << c.out;
    ProcResult s = Tool({"status", "--json", "--task", std::to_string(id)});
    // The directory target and its generation are both reported as `"kind": "directory"`.
    EXPECT_TRUE(Contains(s.out, "\"type\": 1, \"type_name\": \"base backup\"")) << s.out;
    EXPECT_TRUE(Contains(s.out, "\"kind\": \"directory\"")) << s.out;
    EXPECT_TRUE(Contains(s.out, "{\"number\": 1, \"path\": \"" + base +
                                    ".1\", \"exists\": true, \"kind\": \"directory\""))
        << s.out;
}

TEST_F(Operations, LastRunIsReadFromTheRowsTheAgentLogged) {
    constexpr long id = 95110;
    Plan(id, "ops-vacuum", 5, {{"databaze", db}});
    const std::string A = std::to_string(id);
    // A session labelled as an agent stands for a run still at work.
    PgConn live = Session("postgres", "Ostrolen Agent");
    const std::string livePid = Exec(live.get(), "select pg_backend_pid()");
    // Pid used for rows whose session the status treats as gone.
    const std::string dead = "2000000001";
    struct Row {
        std::string pid, level, message;
    };
    // The two opening rows of a run of task A.
    auto started = [&](const std::string& pid) {
        return std::vector<Row>{{pid, "LOG", "Start modulu"},
                                {pid, "LOG", "Lze spustit ulohu [" + A + "] chain ID: 701"}};
    };
    // The closing row of a run, carrying the agent's exit code.
    auto ended = [&](const std::string& pid, int code) {
        return Row{pid, "LOG", "Ukoncena prace modulu s navratovou hodnotou " + std::to_string(code)};
    };
    // Joins two row lists into one, keeping their order.
    auto join = [](std::vector<Row> a, const std::vector<Row>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string result, reason;
    };
    // "no run" logs only `[A1]`, a different task whose id begins with A, so matching must include
    // the closing bracket. The chain-check case fails despite code 0 because of its ERROR row. The
    // last case shows that only the latest run counts.
    const std::vector<Case> cases = {
        {"no run", {{dead, "LOG", "Lze spustit ulohu [" + A + "1] chain ID: 701"}}, "never", ""},
        {"a clean run", join(started(dead), {ended(dead, 0)}), "success", ""},
        {"a failed row",
         join(started(dead),
              {{dead, "ERROR", "Neprovedena uloha 5 [" + A + "] chain ID: 701"}, ended(dead, 1)}),
         "failed", "Neprovedena uloha 5 [" + A + "] chain ID: 701"},
        {"refused by the chain check, the agent's code 0",
         {{dead, "LOG", "Start modulu"},
          {dead, "ERROR", "Nelze spustit ulohu [" + A + "], nenalezena v TT"},
          ended(dead, 0)},
         "failed",
         "Nelze spustit ulohu [" + A + "], nenalezena v TT"},
        {"no closing row, the session gone", started(dead), "interrupted", ""},
        {"no closing row, the session at work", started(livePid), "running", ""},
        {"an old failure, then a clean run",
         join(join(started(dead), {{dead, "ERROR", "x"}, ended(dead, 1)}),
              join(started(dead), {ended(dead, 0)})),
         "success", ""},
    };
    for (const auto& c : cases) {
        // Clears both pids' rows so cases do not see each other. With three rows, the loop stamps
        // them 63, 62 and 61 seconds ago, in order.
        Psql("delete from timetable.log where pid in (" + dead + ", " + livePid + ")");
        // One second apart, in order, ending a minute ago.
        for (size_t i = 0; i < c.rows.size(); ++i)
            Psql("insert into timetable.log (ts, pid, client_name, log_level, message) values (now() - "
                 "interval '" +
                 std::to_string(60 + c.rows.size() - i) + " seconds', " + c.rows[i].pid +
                 ", 'Ostrolen Agent', " + Lit(c.rows[i].level) + ", " + Lit(c.rows[i].message) + ")");
        ProcResult s = Tool({"status", "--json", "--task", A});
        EXPECT_TRUE(Contains(s.out, "\"result\": \"" + c.result + "\"")) << c.what << "\n" << s.out;
        EXPECT_TRUE(
            Contains(s.out, "\"failure_reason\": " + (c.reason.empty() ? "null" : "\"" + c.reason + "\"")))
            << c.what << "\n"
            << s.out;
        ProcResult k = Tool({"check", "--task", A});
        // `never`, `success` and `running` leave the check OK; `failed` and `interrupted` make it
        // CRITICAL.
        const bool bad = c.result == "failed" || c.result == "interrupted";
        EXPECT_EQ(k.status, bad ? 2 : 0) << c.what << "\n" << k.out;
    }
    Psql("delete from timetable.log where pid in (" + dead + ", " + livePid + ")");
}

TEST_F(Operations, BackupTaskWithoutADefinitionIsCriticalAndKeepsTheShapeOfItsObject) {
    constexpr long id = 95111;
    // This key is never defined, so the task points at no definition.
    BackupTask(id, "ops-neni-" + std::to_string(::getpid()), db);
    ProcResult c = Tool({"check", "--task", std::to_string(id)});
    EXPECT_EQ(c.status, 2) << c.out;
    EXPECT_TRUE(Contains(c.out, "): no backup definition")) << c.out;
    ProcResult s = Tool({"status", "--json", "--task", std::to_string(id)});
    // Every field of the backup object is still present, each null or false, with the error text
    // in `error`.
    EXPECT_TRUE(Contains(
        s.out, "\"backup\": {\"target\": null, \"exists\": false, \"kind\": null, \"size_bytes\": null, "
               "\"modified\": null, \"header_time\": null, \"age_seconds\": null, \"error\": \"no "
               "backup definition\", \"free_bytes\": null, \"total_bytes\": null"))
        << s.out;
}
