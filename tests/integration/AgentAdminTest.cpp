// What an administrator meets first: exit statuses a scheduler can trust, reasons on standard
// error, the usage, the site settings and password, a closed standard output.
#include "support/AgentRun.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

class AgentAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        dir = fs::temp_directory_path() / ("ostrolen-admin-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        for (long id : ids)
            Unschedule(id);
        Psql("delete from public.zalohy where nazev like 'adm-%'");
        fs::remove_all(dir);
    }
    void Plan(long id, const std::string& name, int typ, const std::string& db, const std::string& predpis) {
        ids.push_back(id);
        ScheduleTask(id, 700, name);
        Psql("delete from public.plan where nazev = " + Lit(name) +
             "; insert into public.plan (nazev, tt_task_id, typulohy, databaze, predpis) values (" +
             Lit(name) + ", " + std::to_string(id) + ", " + std::to_string(typ) + ", " + Lit(db) + ", " +
             Lit(predpis) + ")");
    }
    std::string File(const std::string& name, const std::string& text, mode_t mode) {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::trunc) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // A scheduled task without plan rows: a run that reaches the server and succeeds.
    void EmptyTask(long id) {
        ids.push_back(id);
        ScheduleTask(id, 700, "adm-empty-" + std::to_string(id));
    }

    fs::path dir;
    std::vector<long> ids;
};

} // namespace

// A refused connect that cannot pass by itself fails the run; a passing one keeps status 0.
// Either way the reason is on standard error and the console, in the server's words.
TEST_F(AgentAdmin, ConnectFailuresThatLastFailTheRun) {
    EmptyTask(9601);
    const std::string wrong = File("wrong-password", "nespravne\n", 0600);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"-p", PgEnv("PGPORT")}, {"OSTROLEN_PASSWORD_FILE=" + wrong}, 1, "password authentication failed"},
        {{"-h", "ostrolen-no-such-host.invalid", "-p", PgEnv("PGPORT")},
         {},
         1,
         "ostrolen-no-such-host.invalid"},
        {{"-p", "1"}, {}, 0, "127.0.0.1"}, // nobody listens: a server that is not up yet
    };
    // Without a resolver that answers, no name can be told to be unknown.
    addrinfo* res = nullptr;
    const bool resolverAnswers =
        ::getaddrinfo("ostrolen-no-such-host.invalid", nullptr, nullptr, &res) == EAI_NONAME;
    if (res) ::freeaddrinfo(res);
    for (const auto& c : cases) {
        if (!resolverAnswers && c.reason == "ostrolen-no-such-host.invalid") continue;
        std::vector<std::string> args{"-a", "9601", "-b", "700", "-u", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const AgentResult r = RunAgent(args, false, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        bool onConsole = false;
        for (const auto& l : r.lines)
            onConsole |=
                l.rfind("Chyba připojení k SQL serveru: ", 0) == 0 && l.find(c.reason) != std::string::npos;
        EXPECT_TRUE(onConsole) << c.reason;
        EXPECT_TRUE(r.HasLine("Ukončena práce modulu s návratovou hodnotou " + std::to_string(c.status)));
        EXPECT_EQ(r.lines.back(), "ExitCode: " + std::to_string(c.status));
    }
}

// The site password replaces the built-in one, but only from a file nobody else may read.
TEST_F(AgentAdmin, SitePasswordFileIsUsedOnlyWithOwnerOnlyAccess) {
    EmptyTask(9602);
    const std::string good = File("password", PgEnv("PGPASSWORD") + "\n", 0600);
    AgentResult ok =
        RunAgent({"-a", "9602", "-b", "700", "-u", "1"}, true, {"OSTROLEN_PASSWORD_FILE=" + good});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(ok.HasLog("LOG", "Start modulu"));

    ::chmod(good.c_str(), 0644);
    AgentResult refused =
        RunAgent({"-a", "9602", "-b", "700", "-u", "1"}, true, {"OSTROLEN_PASSWORD_FILE=" + good});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the secret file " + good + " is refused"), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.log.empty()) << "refused before it reached the server";
}

// A bad setting, in the file or the environment, is named and stops the run before the server.
TEST_F(AgentAdmin, BadSettingsAreNamedAndStopTheRun) {
    EmptyTask(9603);
    const std::string conf =
        File("ostrolen.conf", "# site\nOSTROLEN_DUMP_JOBS=mnoho\nOSTROLEN_SYSTEMDIR=/x\n", 0644);
    const AgentResult r = RunAgent({"-a", "9603", "-b", "700", "-u", "1"}, true, {"OSTROLEN_CONFIG=" + conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("OSTROLEN_DUMP_JOBS=mnoho (" + conf + ":2)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(conf + ":3: unknown setting OSTROLEN_SYSTEMDIR"), std::string::npos) << r.err;
    EXPECT_TRUE(r.log.empty());

    // The environment overrides the file's value.
    const std::string fixed = File("fixed.conf", "OSTROLEN_DUMP_JOBS=mnoho\n", 0644);
    const AgentResult over = RunAgent({"-a", "9603", "-b", "700", "-u", "1"}, true,
                                      {"OSTROLEN_CONFIG=" + fixed, "OSTROLEN_DUMP_JOBS=2"});
    EXPECT_EQ(over.status, 0) << over.err;
}

// The failing row's task, database and definition reach standard error with the reason.
TEST_F(AgentAdmin, UnhandledFailuresAndMissingDefinitionsSayWhyOnStderr) {
    Psql("insert into public.zalohy (nazev, typzalohy, adresar) values ('adm-def', 2, " +
         Lit((dir / "zaloha.backup").string()) + ")");
    Plan(9604, "adm-nodb", 2, "adm_neni_databaze", "adm-def");
    const AgentResult r = RunAgent({"-a", "9604", "-b", "700", "-u", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Neošetřená vyjímka: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("adm_neni_databaze\" does not exist"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(úloha [9604] typu 2, databáze adm_neni_databaze, definice adm-def)"),
              std::string::npos)
        << r.err;
    bool logged = false; // the log keeps its row as before
    for (const auto& row : r.log)
        logged |= row.message.rfind("Neosetrena vyjimka: ", 0) == 0 &&
                  row.message.find("adm_neni_databaze\" does not exist") != std::string::npos;
    EXPECT_TRUE(logged);

    Plan(9605, "adm-nodef", 2, "postgres", "adm-def");
    const AgentResult n = RunAgent({"-a", "9605", "-b", "700", "-u", "1", "-n", "adm-neni-takova"});
    EXPECT_EQ(n.status, 1);
    EXPECT_TRUE(n.HasLog("ERROR", "Nelze provest ulohu [9605], neni definovana cesta pro soubor"));
    EXPECT_NE(
        n.err.find("Nelze provést úlohu [9605], není definována cesta pro soubor: definice adm-neni-takova "
                   "v public.zalohy nenalezena (úloha [9605] typu 2, databáze postgres, definice "
                   "adm-neni-takova)"),
        std::string::npos)
        << n.err;
}

// A reader that goes away (`| head -3`) costs nothing but the console copy.
TEST_F(AgentAdmin, AClosedStandardOutputDoesNotStopTheRun) {
    EmptyTask(9606);
    const std::string since = Psql("select clock_timestamp()");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]); // nobody will ever read
    const std::string port = PgEnv("PGPORT");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::signal(SIGPIPE, SIG_DFL); // as a shell pipeline starts it
        ::execl(OSTROLEN_AGENT_BIN, OSTROLEN_AGENT_BIN, "-a", "9606", "-b", "700", "-u", "1", "-p",
                port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(Psql("select count(*) from timetable.log where ts >= '" + since +
                   "' and message = 'Ukoncena prace modulu s navratovou hodnotou 0'"),
              "1");
}

TEST_F(AgentAdmin, HelpAloneAnswersWithTheUsage) {
    const ProcResult p = ostrolen::test::Run({OSTROLEN_AGENT_BIN, "--help"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out.rfind("usage: ostrolen-agent -a TASK -b CHAIN -u X", 0), 0u) << p.out;
    for (const char* sw :
         {"-a TASK", "-b CHAIN", "-u X", "-h HOST", "-p PORT", "-n DEFINITION", "-d ", "--version"})
        EXPECT_NE(p.out.find(std::string("\n  ") + sw), std::string::npos) << sw;
    // With a switch of the scheduler the line is the scheduler's, as before.
    const ProcResult mixed = ostrolen::test::Run({OSTROLEN_AGENT_BIN, "--help", "-a", "1", "-b", "2"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out.rfind("ostrolen-agent nelze samostatně spustit", 0), 0u) << mixed.out;
}
