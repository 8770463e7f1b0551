// A server restart in the middle of a backup: the run fails, and its reason and failure rows
// still reach timetable.log once the server is back.
#include "support/AgentRun.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

// pg_ctl of the private cluster, as the user the server runs as.
ProcResult PgCtl(const std::vector<std::string>& args) {
    // As root, pg_ctl is started through runuser as postgres, taken from /usr/sbin when it exists
    // and from /sbin otherwise; as any other user it runs directly.
    std::vector<std::string> argv;
    if (::geteuid() == 0)
        argv = {fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "/sbin/runuser", "-u", "postgres",
                "--"};
    argv.push_back(PgEnv("OSTROLEN_PGBIN") + "/pg_ctl");
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

// Calls done every 100 ms, at most 600 times (about one minute), and returns whether it ever
// returned true.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

TEST(AgentRestart, TheReasonReachesTheLogAfterTheServerRestarted) {
    ASSERT_TRUE(LoadPgEnv());
    // The database and directory names carry this process's pid, so two runs of the test on one
    // machine do not collide.
    const std::string db = "rs_" + std::to_string(::getpid());
    const fs::path dir = fs::temp_directory_path() / ("ostrolen-restart-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Psql("drop database if exists " + db);
    Psql("create database " + db);
    Psql("create schema firma; create table firma.faktury(id int); insert into firma.faktury values (1)", db);
    // Backup definition 'rs-def' of type 2 writing into the test's directory; on conflict only the
    // path is replaced, so a row left by an earlier run is reused with this run's directory.
    Psql("insert into public.zalohy (nazev, typzalohy, adresar) values ('rs-def', 2, " +
         Lit((dir / "zaloha.backup").string()) +
         ") on conflict (nazev) do update set adresar = excluded.adresar");
    ScheduleTask(9611, 700, "rs-zaloha");
    // The plan row binds task 9611 to the new database and to 'rs-def'; the delete first keeps a
    // single row with that name.
    Psql("delete from public.plan where nazev = 'rs-zaloha'; insert into public.plan (nazev, tt_task_id, "
         "typulohy, "
         "databaze, predpis) values ('rs-zaloha', 9611, 2, " +
         Lit(db) + ", 'rs-def')");
    // The server's clock before the run bounds the log query below, so only rows written from this
    // point on are read.
    const std::string since = Psql("select clock_timestamp()");

    // pg_dump waits for a lock that this session holds, so the restart finds it mid-dump.
    PgConn holder = Session(db);
    // The open transaction keeps the access exclusive lock until the restart ends the session, so
    // pg_dump cannot finish first.
    Exec(holder.get(), "begin; lock table firma.faktury in access exclusive mode");

    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    const std::string port = PgEnv("PGPORT");
    // The child sends stdout and stderr to files, sets a UTF-8 locale and execs the agent for task
    // 9611 of chain 700 on the cluster's port; exit code 127 marks a failed exec.
    const pid_t agent = ::fork();
    if (agent == 0) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execl(OSTROLEN_AGENT_BIN, OSTROLEN_AGENT_BIN, "-a", "9611", "-b", "700", "-u", "1", "-p",
                port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Done once pg_dump appears in pg_stat_activity waiting on a lock, that is, blocked by the
    // holder's lock mid-dump; false after about a minute.
    const bool dumping = WaitFor([&] {
        return Psql("select count(*) from pg_stat_activity where application_name = 'pg_dump' and "
                    "wait_event_type = 'Lock'") != "0";
    });
    const fs::path data = PgEnv("OSTROLEN_PGDATA");
    // A fast restart ends every session, pg_dump's and the agent's included; -w waits up to 60
    // seconds for the server to accept connections again.
    const ProcResult restart =
        PgCtl({"-D", data.string(), "-l", (data.parent_path() / "run" / "server.log").string(), "-m", "fast",
               "-w", "-t", "60", "restart"});
    int st = 0;
    // The agent is reaped before the asserts, so a failing assert never returns while the child
    // still runs.
    ASSERT_EQ(::waitpid(agent, &st, 0), agent);
    ASSERT_TRUE(dumping) << Slurp(out) << Slurp(err);
    ASSERT_EQ(restart.status, 0) << restart.out << restart.err;
    holder.reset();

    std::vector<std::string> rows;
    // The rows are read before the cleanup below, which removes the schedule, the definition and
    // the database they refer to.
    for (const auto& l : Lines(Psql("select log_level || ' ' || message from timetable.log where ts >= '" +
                                    since + "' order by ts, ctid")))
        rows.push_back(l);
    Unschedule(9611);
    Psql("delete from public.zalohy where nazev = 'rs-def'");
    Psql("drop database if exists " + db);
    fs::remove_all(dir);

    // The exit status is checked only after the cleanup, so a failing assert here leaves nothing
    // of this run behind.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string joined = [&] {
        std::string s;
        for (const auto& r : rows)
            s += r + "\n";
        return s;
    }();
    bool reason = false;
    // rfind with position 0 is a prefix test: at least one row must start with "ERROR pg_dump ",
    // the failure reason taken from the tool.
    for (const auto& r : rows)
        reason |= r.rfind("ERROR pg_dump ", 0) == 0;
    EXPECT_TRUE(reason) << joined;
    EXPECT_NE(joined.find("ERROR Neprovedena uloha 2 [9611] chain ID: 700\n"), std::string::npos) << joined;
    EXPECT_NE(joined.find("LOG Ukoncena prace modulu s navratovou hodnotou 1\n"), std::string::npos)
        << joined;
}
