// The agent binary against the private cluster: start checks, dispatch, admission marker,
// completion record, bookkeeping, automatic commands and the vacuum task.
#include "support/AgentRun.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <memory>
#include <thread>

using namespace ostrolen::test;

namespace {

// Fixture for runs of the agent binary. Tests list the scheduler tasks they create in ids so that
// TearDown can unschedule them, whether the test passes or not.
class AgentCore : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // connection settings.
    void SetUp() override { ASSERT_TRUE(LoadPgEnv()); }
    // Only scheduler tasks are removed here. Plan rows stay in public.plan until a later Plan call
    // with the same name deletes them.
    void TearDown() override {
        for (long id : ids)
            Unschedule(id);
    }
    // Schedules task id in chain 700 under name, then replaces any plan row of that name with one
    // row bound to the task. extra is appended to the same SQL text after the insert, so a test
    // can add statements that run in that same call, such as the update of predpis in
    // BackupWithoutDefinitionIsRefusedButStillMarkedDone.
    void Plan(long id, const std::string& name, int typ, const std::string& db, const std::string& firma = "",
              const std::string& txt = "", const std::string& extra = "") {
        // The id is recorded before ScheduleTask runs, so TearDown tries to unschedule it even if
        // scheduling throws partway.
        ids.push_back(id);
        ScheduleTask(id, 700, name);
        // An empty value becomes SQL null and anything else a quoted literal. For example,
        // Plan(9905, "vacuum-test", 6, "agent_vac") inserts null firma and txt.
        auto lit = [](const std::string& v) { return v.empty() ? std::string("null") : Lit(v); };
        // Deleting by name first lets one test call Plan with the same name several times and
        // still have one row.
        Psql("delete from public.plan where nazev = " + Lit(name) +
             "; insert into public.plan (nazev, tt_task_id, "
             "typulohy, databaze, firma, txt) values (" +
             Lit(name) + ", " + std::to_string(id) + ", " + std::to_string(typ) + ", " + lit(db) + ", " +
             lit(firma) + ", " + lit(txt) + ")" + extra);
    }
    // May hold the same id more than once, because the backup cases push 9912 on each pass.
    // Unschedule is then called once per entry.
    std::vector<long> ids;
};

} // namespace

// Nothing listens on port 1, so the connection is refused. The agent treats that as a server not
// yet up: status 0, no connect line and no log rows.
TEST_F(AgentCore, ClosedPortEndsCleanlyWithoutWork) {
    AgentResult r = RunAgent({"-a", "1", "-b", "2", "-u", "3", "-p", "1"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.HasLine("Připojeno k databázi"));
    // Guarantees that lines[0] and lines[size() - 3] below exist.
    ASSERT_GE(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0], "ostrolen-agent spuštěn");
    EXPECT_TRUE(r.HasLine("Ukončena práce modulu s návratovou hodnotou 0"));
    // The disconnect line comes third from the end, followed by one more line and then the exit
    // line.
    EXPECT_EQ(r.lines[r.lines.size() - 3], "Odpojeno od databáze");
    EXPECT_EQ(r.lines.back(), "ExitCode: 0");
    EXPECT_TRUE(r.log.empty());
}

// The disk figures are cleared first so that the check on diskcelkem can only pass if the failed
// run still wrote them.
TEST_F(AgentCore, ChainNotFoundFailsTheRunAndBookkeepingStillRuns) {
    Psql("update public.kc set diskmisto = null, diskcelkem = null where veta = 1");
    AgentResult r = RunAgent({"-a", "9901", "-b", "9902", "-u", "1"});
    // A task the scheduler does not know can never run: the scheduler must see a failure.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Nelze spustit úlohu [9901], nenalezena v TT (chain ID: 9902)"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.HasLine("Připojeno k databázi"));
    EXPECT_TRUE(r.HasLine("Nelze spustit úlohu [9901], nenalezena v TT"));
    EXPECT_TRUE(r.HasLog("ERROR", "Nelze spustit ulohu [9901], nenalezena v TT"));
    EXPECT_TRUE(r.HasLog("LOG", "Start modulu"));
    EXPECT_TRUE(r.HasLog("LOG", "Ukoncena prace modulu s navratovou hodnotou 1"));
    EXPECT_FALSE(r.HasLine("Všechny úkony úlohy 9901 provedeny"));
    // The bookkeeping step refreshes public.kc even though admission failed.
    EXPECT_EQ(Psql("select diskcelkem is not null from public.kc where veta = 1"), "t");
    // Every row of the run carries the pid of the agent's main session.
    ASSERT_FALSE(r.log.empty());
    for (const auto& row : r.log)
        EXPECT_EQ(row.pid, r.log.front().pid);
}

// The task is known to the scheduler but has no plan rows. Admission logs success and the lookup
// logs an ERROR row, yet the status stays 0.
TEST_F(AgentCore, KnownChainWithoutPlanRows) {
    ids.push_back(9903);
    ScheduleTask(9903, 700, "bez-planu");
    AgentResult r = RunAgent({"-a", "9903", "-b", "700", "-u", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.HasLog("LOG", "Lze spustit ulohu [9903] chain ID: 700"));
    EXPECT_TRUE(r.HasLog("ERROR", "Nenalezena uloha [9903]"));
    EXPECT_TRUE(r.HasLine("Všechny úkony úlohy 9903 provedeny"));
}

// The task id carries a statement after a semicolon. The run must end in the catch-all handler,
// whose log row starts with the handler prefix, with status 1.
TEST_F(AgentCore, NonNumericTaskIdEndsInTheHandlerWithoutReachingTheServer) {
    AgentResult r = RunAgent({"-a", "1;select pg_sleep(0)", "-b", "2", "-u", "3"});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.log.empty());
    bool handler = false;
    for (const auto& row : r.log)
        handler |= row.message.rfind("Neosetrena vyjimka: ", 0) == 0;
    EXPECT_TRUE(handler);
    EXPECT_TRUE(r.HasLine("Ukončena práce modulu s návratovou hodnotou 1"));
    EXPECT_EQ(r.lines.back(), "ExitCode: 1");
}

// Counts are read from the server itself, so the fill adapts to whatever limits the cluster has.
TEST_F(AgentCore, ConnectionLimitReached) {
    const int maxConn = std::stoi(Psql("show max_connections"));
    const int reserved = std::stoi(Psql("show superuser_reserved_connections"));
    // Fill the server so that the agent's own session leaves no more than the reserve.
    std::vector<PgConn> hog;
    hog.push_back(Session());
    // Counts the rows of pg_stat_activity as seen by the first hogging session.
    auto sessions = [&] {
        PGresult* res = PQexec(hog.front().get(), "select count(*) from pg_stat_activity");
        const int n = std::atoi(PQgetvalue(res, 0, 0));
        PQclear(res);
        return n;
    };
    // Example: with max_connections 100 and 3 reserved, the loop stops at 96 counted sessions. The
    // agent's own session then makes 97, and no further ordinary session fits.
    while (sessions() < maxConn - reserved - 1)
        hog.push_back(Session());
    // Task 9904 is never scheduled. The expected outcome is the connection-limit refusal, which
    // keeps status 0.
    AgentResult r = RunAgent({"-a", "9904", "-b", "700", "-u", "1"});
    hog.clear();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.HasLine("Nelze spustit úlohu [9904], překročen počet povolených připojení"));
    EXPECT_TRUE(r.HasLog("ERROR", "Nelze spustit ulohu [9904], prekrocen pocet povolenych pripojeni"));
}

// Type 6 is the vacuum task, run on a fresh database holding a table of 1000 rows.
TEST_F(AgentCore, TypicalVacuumRunHoldsTheMarkerAndRecordsCompletion) {
    Psql("drop database if exists agent_vac");
    Psql("create database agent_vac");
    Psql("create table t(x int); insert into t select generate_series(1,1000)", "agent_vac");
    Plan(9905, "vacuum-test", 6, "agent_vac");
    const long K = 9905;

    // Keep the vacuum waiting on a table lock while we look at pg_locks.
    PgConn blocker = Session("agent_vac");
    // The open transaction holds an access share lock on t. The vacuum must wait for it, which
    // keeps the agent's session and its marker alive while the loop polls pg_locks.
    Exec(blocker.get(), "begin; lock table t in access share mode");
    // The agent runs on another thread so that this thread can poll while the agent waits.
    auto run = std::async(std::launch::async, [] {
        return RunAgent({"-a", "9905", "-b", "700", "-u", "1"});
    });
    std::string marker;
    for (int i = 0; i < 200 && marker.empty(); ++i) {
        marker =
            Psql("select classid || ',' || objid from pg_locks where locktype = 'advisory' and objid = " +
                 std::to_string(K) + " and objsubid = 2");
        if (marker.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The commit must come before run.get(). Otherwise the vacuum and this thread would each wait
    // for the other indefinitely.
    Exec(blocker.get(), "commit");
    AgentResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.log.empty());
    const int pid = r.log.front().pid;
    // Example: an agent pid of 4242 must give the marker "4242,9905".
    EXPECT_EQ(marker, std::to_string(pid) + "," + std::to_string(K));
    EXPECT_TRUE(r.HasLine("Uzamčen zámek úlohy [" + std::to_string(pid) + "," + std::to_string(K) + "]"));
    EXPECT_TRUE(r.HasLine("Úspěšně ukončen proces kontroly možnosti spuštění"));
    EXPECT_TRUE(r.HasLog("LOG", "Spustena uloha 6 [9905] chain ID: 700"));
    EXPECT_TRUE(r.HasLog("LOG", "Zacatek provadeni prikazu vacuum"));
    EXPECT_TRUE(r.HasLog("LOG", "Ukoncena uloha 6 [9905] chain ID: 700"));
    EXPECT_TRUE(r.HasLine("Ukončena úloha  [9905] chain ID: 700"));
    // The vacuum records its end as a public.seznam row for the database, with firma 'vacuum full'
    // and verze 'ukončení'.
    EXPECT_EQ(Psql("select verze from public.seznam where databaze = 'agent_vac' and firma = 'vacuum full'"),
              "ukončení");
    EXPECT_EQ(
        Psql("select provedeno > now() - interval '5 minutes' from public.plan where nazev = 'vacuum-test'"),
        "t");
    // The lock ended with the session.
    EXPECT_EQ(Psql("select count(*) from pg_locks where locktype = 'advisory' and objid = 9905"), "0");
    // The blocker's session on agent_vac is closed first, because a database with a connected
    // session cannot be dropped.
    blocker.reset();
    Psql("drop database agent_vac");
}

// Type 8 runs txt as a command for company firma2 in database ostrolen. The unqualified table name
// protokol must resolve to firma2.protokol.
TEST_F(AgentCore, AutomaticCommandRunsInsideTheCompany) {
    Plan(9906, "prikaz-ok", 8, "ostrolen", "firma2", "insert into protokol(text) values ('z agenta')");
    AgentResult r = RunAgent({"-a", "9906", "-b", "700", "-u", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Psql("select count(*) from firma2.protokol where text = 'z agenta'", "ostrolen"), "1");
    EXPECT_TRUE(r.HasLog("LOG", "Uloha ke spusteni 8 [9906] chain ID: 700"));
    EXPECT_TRUE(r.HasLine("Úloha je přihlášena k databázi"));
    EXPECT_TRUE(r.HasLine("Proveden automaticky prikaz ve firme firma2 v databázi ostrolen"));
    EXPECT_TRUE(r.HasLog("LOG", "Proveden automaticky prikaz ve firme firma2 v databazi ostrolen"));
    EXPECT_EQ(Psql("select provedeno is not null from public.plan where nazev = 'prikaz-ok'"), "t");
    // Removes the inserted row so that a repeated run still counts exactly one.
    Psql("delete from firma2.protokol where text = 'z agenta'", "ostrolen");
}

// A command the server rejects fails the run with status 1, but provedeno is still set.
TEST_F(AgentCore, AutomaticCommandFailures) {
    Plan(9907, "prikaz-chyba", 8, "ostrolen", "firma2", "insert into neni_tabulka values (1)");
    AgentResult bad = RunAgent({"-a", "9907", "-b", "700", "-u", "1"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.HasLine("Nepodařilo se přihlásit k databázi"));
    EXPECT_TRUE(bad.HasLog("ERROR", "NEPROVEDEN automaticky prikaz ve firme firma2 v databazi ostrolen"));
    EXPECT_EQ(Psql("select provedeno is not null from public.plan where nazev = 'prikaz-chyba'"), "t");

    // When the row's database does not exist, a console line starting with "Chyba: " must name it.
    Plan(9908, "prikaz-db", 8, "neexistuje_db", "firma2", "select 1");
    AgentResult nodb = RunAgent({"-a", "9908", "-b", "700", "-u", "1"});
    EXPECT_EQ(nodb.status, 1);
    bool chyba = false;
    for (const auto& l : nodb.lines)
        chyba |= l.rfind("Chyba: ", 0) == 0 && l.find("neexistuje_db") != std::string::npos;
    EXPECT_TRUE(chyba);
}

// A backup directory the server's user may not reach (a dedicated OS user's private directory):
// the agent measures it itself, and the run's result stands.
TEST_F(AgentCore, BookkeepingMeasuresADirectoryTheServerCannotRead) {
    namespace fs = std::filesystem;
    // The temporary directory is made unique per process id.
    const fs::path root = fs::temp_directory_path() / ("ostrolen-private-" + std::to_string(::getpid()));
    const fs::path backups = root / "zalohy";
    fs::create_directories(backups);
    std::ofstream(backups / "noc.backup") << std::string(3 * 1048576, 'z');
    // Only the owner may enter root, so a server running as another OS user cannot reach the
    // backups below it.
    fs::permissions(root, fs::perms::owner_all);
    bool serverFails = false;
    // Probes with the server's own function. If the server can read the directory, this case
    // cannot be produced and the test is skipped.
    try {
        Psql("select public.getdirsize(" + Lit(backups.string()) + ", false)");
    } catch (const std::exception&) {
        serverFails = true;
    }
    if (!serverFails) {
        fs::remove_all(root);
        GTEST_SKIP() << "the server runs as this user and reads the directory";
    }
    // The upsert lets the test run again over a row left behind by an earlier run.
    Psql("insert into public.zalohy (nazev, typzalohy, adresar) values ('bk-p', 0, " + Lit(backups.string()) +
         ") on conflict (nazev) do update set adresar = excluded.adresar");
    ids.push_back(9914);
    ScheduleTask(9914, 700, "bk-p");
    AgentResult r = RunAgent({"-a", "9914", "-b", "700", "-u", "1"});
    // The figures are read into a string so that the row and the directory can be removed before
    // any check runs.
    const std::string figures = Psql(
        "select adresardat1 || '|' || adresarsoubory1 || '|' || (cassouboru is not null) from public.zalohy "
        "where nazev = 'bk-p'");
    Psql("delete from public.zalohy where nazev = 'bk-p'");
    fs::remove_all(root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(figures, "3 MB|3 MB|true");
    bool noted = false;
    for (const auto& row : r.log)
        noted |= row.level == "LOG" &&
                 row.message.rfind(
                     "Udaje adresare " + backups.string() + " zjistil agent, server je nezjistil: ", 0) == 0;
    EXPECT_TRUE(noted);
}

// Sets up four backup definitions: bk-a and bk-c of type 0, bk-b of type 11 and bk-d of type 2.
// The checks below expect bk-b to get no figures and bk-d to be left untouched.
TEST_F(AgentCore, BookkeepingWritesDirectoryAndDiskFigures) {
    Psql("insert into public.zalohy (nazev, typzalohy, adresar) values ('bk-a', 0, '/bk/a'), ('bk-b', 11, "
         "'/bk/b'), "
         "('bk-c', 0, '/bk/c'), ('bk-d', 2, '/bk/d') on conflict (nazev) do update set adresar = "
         "excluded.adresar");
    // A preset value that the run must not overwrite for the type 2 row.
    Psql("update public.zalohy set adresardat1 = 'stare' where nazev = 'bk-d'");
    // Replaces getdirsize with a stub keyed on the path. The answer for p_flag true ends up in
    // public.kc as "10/4". The other answers feed the backup rows.
    Psql(
        R"(create or replace function public.getdirsize(p_path text, p_flag boolean) returns text language sql as $$
           select case when p_flag then '7,10752/3584;x'
                       when p_path = '/bk/a' then '120,80/40>31-12-2020;23:59:59'
                       when p_path = '/bk/b' then '1,2/3'
                       else '5,6/7>31-13-2020;10:00:00' end $$)");
    ids.push_back(9909);
    ScheduleTask(9909, 700, "bk");
    AgentResult r = RunAgent({"-a", "9909", "-b", "700", "-u", "1"});
    // Reloads the suite SQL right after the run, before any check that could abort, so the stub
    // does not outlive this test.
    ostrolen::test::Run({PgEnv("OSTROLEN_PGBIN") + "/psql", "-qX", "-d", "postgres", "-f",
                         std::string(OSTROLEN_SOURCE_DIR) + "/sql/20_suite.sql"});
    EXPECT_EQ(r.status, 0) << r.err;
    // bk-a: the three figures from the stub's answer become "120 MB", "80 MB" and "40 MB" in
    // adresardat1, adresardat2 and adresarsoubory1. The part after '>' becomes cassouboru, and
    // pocet stays null.
    EXPECT_EQ(Psql("select to_char(cassouboru, 'YYYY-MM-DD HH24:MI:SS') || '|' || adresardat1 || '|' || "
                   "adresardat2 || "
                   "'|' || adresarsoubory1 || '|' || coalesce(pocet::text, 'null') from public.zalohy where "
                   "nazev = 'bk-a'"),
              "2020-12-31 23:59:59|120 MB|80 MB|40 MB|null");
    // The type 11 row gets neither a file time nor figures, although the stub answers for its
    // path.
    EXPECT_EQ(Psql("select count(*) from public.zalohy where nazev = 'bk-b' and cassouboru is null and "
                   "adresardat1 is null"),
              "1");
    // A date that is no date: the row keeps its figures, the date stays empty, the run goes on.
    EXPECT_TRUE(r.HasLog("ERROR", "Prevod 31-13-2020 10:00:00 na datum selhal"));
    EXPECT_EQ(Psql("select coalesce(cassouboru::text, 'null') || '|' || adresardat1 from public.zalohy where "
                   "nazev = 'bk-c'"),
              "null|5 MB");
    // The type 2 row still holds the preset 'stare', so its figures were not rewritten.
    EXPECT_EQ(Psql("select adresardat1 from public.zalohy where nazev = 'bk-d'"), "stare");
    EXPECT_EQ(Psql("select diskmisto || '/' || diskcelkem from public.kc where veta = 1"), "10/4");
    Psql("delete from public.zalohy where nazev in ('bk-a', 'bk-b', 'bk-c', 'bk-d')");
}

// Type 16 has no procedure. No start row is logged, and provedeno stays null, unlike the refused
// backup, which is marked done.
TEST_F(AgentCore, TypesWithoutProcedureAreSkipped) {
    Plan(9910, "typ16", 16, "postgres");
    AgentResult r = RunAgent({"-a", "9910", "-b", "700", "-u", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.HasLog("LOG", "Spustena uloha 16 [9910] chain ID: 700"));
    EXPECT_TRUE(r.HasLine("Všechny úkony úlohy 9910 provedeny"));
    EXPECT_EQ(Psql("select provedeno is null from public.plan where nazev = 'typ16'"), "t");
}

// The plan2 row's name 'tt*vazana' is the scheduled task's name behind a three-character prefix.
// Admission finds the base task by the cut name, so the marker carries the id 9911.
TEST_F(AgentCore, SchedulerBoundPlanRowTakesTheMarkerOfItsBaseTask) {
    ids.push_back(9911);
    ScheduleTask(9911, 700, "vazana");
    Psql("insert into public.plan2 (nazev, tt_task_id, typulohy, databaze, txt) values "
         "('tt*vazana', 9911, 8, 'postgres', 'select 1')");
    AgentResult r = RunAgent({"-a", "9911", "-b", "700", "-u", "1"});
    Psql("delete from public.plan2 where nazev = 'tt*vazana'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.log.empty());
    EXPECT_TRUE(r.HasLine("Uzamčen zámek úlohy [" + std::to_string(r.log.front().pid) + ",9911]"));
    EXPECT_TRUE(r.HasLog("LOG", "Ukoncena uloha 8 [9911] chain ID: 700"));
}

// Every case must fail with status 1, log the missing path and still set provedeno. The cases
// differ only in which definition key is logged, if any.
TEST_F(AgentCore, BackupWithoutDefinitionIsRefusedButStillMarkedDone) {
    // The definition key: the -n switch wins over the row's own reference; without either
    // there is no lookup at all.
    struct {
        const char* predpis;
        std::vector<std::string> naz;
        const char* key;
    } cases[] = {
        {"neni-takova", {}, "neni-takova"},
        {"neni-takova", {"-n", "jina-definice"}, "jina-definice"},
        {"", {}, nullptr},
    };
    for (const auto& c : cases) {
        // Failure messages carry the case as predpis|key, with '-' when no key is expected.
        SCOPED_TRACE(c.predpis + std::string("|") + (c.key ? c.key : "-"));
        // Each pass rebuilds the same row, then sets predpis to the case's value, or to null when
        // it is empty.
        Plan(9912, "zaloha-bez-cesty", 1, "postgres", "", "",
             std::string("; update public.plan set predpis = ") + (*c.predpis ? Lit(c.predpis) : "null") +
                 " where nazev = 'zaloha-bez-cesty'");
        std::vector<std::string> args{"-a", "9912", "-b", "700", "-u", "1"};
        args.insert(args.end(), c.naz.begin(), c.naz.end());
        AgentResult r = RunAgent(args);
        EXPECT_EQ(r.status, 1) << r.err;
        bool keyed = false;
        for (const auto& row : r.log)
            keyed |= row.message.rfind("Pro tabulku zalohy pouzit klic [", 0) == 0;
        // A null predpis with no -n switch must log no key row at all.
        if (c.key)
            EXPECT_TRUE(r.HasLog("LOG", std::string("Pro tabulku zalohy pouzit klic [") + c.key + "]"));
        else
            EXPECT_FALSE(keyed);
        EXPECT_TRUE(r.HasLine("Úspěšně ukončen proces kontroly možnosti spuštění"));
        EXPECT_TRUE(r.HasLog("ERROR", "Nelze provest ulohu [9912], neni definovana cesta pro soubor"));
        EXPECT_FALSE(r.HasLog("LOG", "Spustena uloha 1 [9912] chain ID: 700"));
        EXPECT_TRUE(r.HasLine("Ukončena úloha  [9912] chain ID: 700"));
        EXPECT_EQ(Psql("select provedeno is not null from public.plan where nazev = 'zaloha-bez-cesty'"),
                  "t");
    }
}

// Figures that cannot be read are warnings: the run's own result stands and public.kc is still
// refreshed.
TEST_F(AgentCore, BadDateAndANonNumericFigureAreReportedAndTheRunGoesOn) {
    // The path's answer begins with the non-numeric figure 'x' and carries a date with month 13.
    Psql("insert into public.zalohy (nazev, typzalohy, adresar) values ('bk-e', 0, '/bk/e') on conflict "
         "(nazev) do update set adresar = excluded.adresar");
    Psql(
        R"(create or replace function public.getdirsize(p_path text, p_flag boolean) returns text language sql as $$
           select case when p_flag then '7,10752/3584;x' else 'x,6/7>31-13-2020;10:00:00' end $$)");
    ids.push_back(9913);
    ScheduleTask(9913, 700, "bk-e");
    AgentResult r = RunAgent({"-a", "9913", "-b", "700", "-u", "1"});
    ostrolen::test::Run({PgEnv("OSTROLEN_PGBIN") + "/psql", "-qX", "-d", "postgres", "-f",
                         std::string(OSTROLEN_SOURCE_DIR) + "/sql/20_suite.sql"});
    Psql("delete from public.zalohy where nazev = 'bk-e'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Returns the index of the first log row with exactly this level and message, or -1 if there
    // is none.
    const auto at = [&](const std::string& level, const std::string& message) {
        for (std::size_t i = 0; i < r.log.size(); ++i)
            if (r.log[i].level == level && r.log[i].message == message) return static_cast<int>(i);
        return -1;
    };
    const int badDate = at("ERROR", "Prevod 31-13-2020 10:00:00 na datum selhal");
    const int warning =
        at("LOG", "Varovani: udaje adresare /bk/e nelze zjistit: 'x' is not a valid integer value");
    ASSERT_GE(badDate, 0);
    // A missing warning gives -1, which also fails this order check.
    EXPECT_GT(warning, badDate);
    // Neither problem may reach the catch-all handler.
    for (const auto& row : r.log)
        EXPECT_EQ(row.message.rfind("Neosetrena vyjimka: ", 0), std::string::npos) << row.message;
    // public.kc is still refreshed from the p_flag answer.
    EXPECT_EQ(Psql("select diskmisto || '/' || diskcelkem from public.kc where veta = 1"), "10/4");
}
