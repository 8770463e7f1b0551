// Full vacuum runs of the real agent: console order, log rows, the job list, notifications,
// large objects of the postgres database, credentials from the plan.
#include "dataset/PgEncryptor.hpp"
#include "dataset/PgTypes.hpp"
#include "support/AgentRun.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <memory>
#include <thread>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// Encrypts plain with TPgEncryptor under the fixed key and returns a bytea literal of the hex
// text, the form in which the plan row's username and password columns are written by Plan.
std::string Stored(const std::string& plain) {
    TPgEncryptor e("qe7tuvvo");
    return "'" + BytesToPgHex(e.EncryptValue(plain)) + "'::bytea";
}

// Collects the payloads of "zpravy" in one database while the agent runs.
struct Listener {
    PgConn c;
    // Listening starts in the constructor, so every notification sent while the agent runs is
    // queued on this connection before Drain is called.
    explicit Listener(const std::string& db) : c(Session(db)) { Exec(c.get(), "listen zpravy"); }
    std::vector<std::string> Drain() {
        std::vector<std::string> out;
        // A round trip first makes the connection read what the server has sent; PQnotifies then
        // hands out the queued payloads in arrival order, each freed after its text is copied.
        Exec(c.get(), "select 1");
        PQconsumeInput(c.get());
        while (PGnotify* n = PQnotifies(c.get())) {
            out.emplace_back(n->extra);
            PQfreemem(n);
        }
        return out;
    }
};

// Schedules task id in chain 700 and adds a plan row of type typ for db; creds is pasted into the
// SQL as the two values for username and password, both null by default.
void Plan(long id, const std::string& name, int typ, const std::string& db,
          const std::string& creds = "null, null") {
    ScheduleTask(id, 700, name);
    Psql("insert into public.plan (nazev, tt_task_id, typulohy, databaze, username, password) values (" +
         Lit(name) + ", " + std::to_string(id) + ", " + std::to_string(typ) + ", " + Lit(db) + ", " + creds +
         ")");
}

} // namespace

TEST(AgentVacuum, FreezeOfAMixedCaseDatabase) {
    ASSERT_TRUE(LoadPgEnv());
    // The quoted name keeps its mixed case; unquoted it would be folded to lower case.
    Psql("drop database if exists \"Agent_Vac\"");
    Psql("create database \"Agent_Vac\"");
    Psql("create table t(x int); insert into t select generate_series(1, 100)", "Agent_Vac");
    Plan(9940, "vac-mixed", 5, "Agent_Vac");
    // Created before the run so that no notification of the run is lost; reset right after Drain
    // closes its session.
    auto listen = std::make_unique<Listener>("Agent_Vac");
    AgentResult r = RunAgent({"-a", "9940", "-b", "700", "-u", "1"});
    const auto heard = listen->Drain();
    listen.reset();
    // Read before Unschedule, because the plan row is what records the run as done.
    const std::string done = Psql("select provedeno is not null from public.plan where nazev = 'vac-mixed'");
    Unschedule(9940);
    ASSERT_EQ(r.status, 0) << r.err;

    // The steps in their order.
    const char* steps[] = {
        "Spuštěna úloha  [9940] chain ID: 700",
        "Zjišťování informací o médiu pro zálohu",
        "Započata úloha vacuum",
        "vacuum full freeze",
        "Začátek úlohy zapsán",
        "Začátek provádění příkazu vacuum",
        "Ukončení příkazu vacuum",
        "Ukončení úlohy zapsáno",
        "Ukončena úloha  [9940] chain ID: 700",
    };
    // last starts at -1 so the first step may stand on the first line; each later step must come
    // on a line after the one before it.
    int last = -1;
    for (const char* s : steps) {
        const int at = r.IndexOfLine(s);
        EXPECT_GT(at, last) << s;
        last = at;
    }
    // The file-table maintenance step belongs to the postgres database only, as the next test
    // shows.
    EXPECT_FALSE(r.HasLine("Údržba souborových tabulek - začátek"));
    for (const char* log :
         {"Zjistovani informaci o mediu pro zalohu", "Zapocata uloha vacuum", "vacuum full freeze",
          "Zacatek ulohy zapsan", "Zacatek provadeni prikazu vacuum", "Ukonceni prikazu vacuum",
          "Ukonceni ulohy zapsano", "Ukoncena uloha 5 [9940] chain ID: 700"})
        EXPECT_TRUE(r.HasLog("LOG", log)) << log;
    // The database name as written in the texts, lower case in the job list.
    ASSERT_EQ(heard.size(), 2u);
    // rfind with position 0 is a prefix test; the notifications keep the name's case, while the
    // job list queried below holds it in lower case.
    EXPECT_EQ(heard[0].rfind("Započata údržba databaze Agent_Vac (", 0), 0u) << heard[0];
    EXPECT_EQ(heard[1].rfind("Ukončena údržba databáze Agent_Vac (", 0), 0u) << heard[1];
    EXPECT_TRUE(r.HasLine(heard[0]));
    EXPECT_EQ(
        Psql("select verze from public.seznam where databaze = 'agent_vac' and firma = 'vacuum full freeze'"),
        "ukončení");
    EXPECT_EQ(done, "t");
    // After a freeze the table's relfrozenxid matches the database's datfrozenxid or is fewer than
    // 10 transactions old.
    EXPECT_EQ(
        Psql(
            "select relfrozenxid = (select datfrozenxid from pg_database where datname = current_database()) "
            "or age(relfrozenxid) < 10 from pg_class where relname = 't'",
            "Agent_Vac"),
        "t");
    Psql("drop database \"Agent_Vac\"");
}

TEST(AgentVacuum, PostgresLosesOrphanedLargeObjectsAndRunsWithoutFull) {
    ASSERT_TRUE(LoadPgEnv());
    // lo_from_bytea with oid 0 lets the server pick the oid; only the first object is then
    // referenced from public.fileexe.
    const std::string kept = Psql("select lo_from_bytea(0, 'kept')");
    const std::string orphan = Psql("select lo_from_bytea(0, 'orphan')");
    Psql("insert into public.fileexe (nazev, soubor_exe) values ('vac-test', " + kept + ")");
    // Removing the postgres rows of the job list makes the single row read at the end this run's.
    Psql("delete from public.seznam where databaze = 'postgres'");
    Plan(9941, "vac-pg", 6, "Postgres");
    Psql("update public.plan set databaze = 'postgres' where nazev = 'vac-pg'");
    AgentResult r = RunAgent({"-a", "9941", "-b", "700", "-u", "1"});
    Unschedule(9941);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.HasLine("Údržba souborových tabulek - začátek"));
    EXPECT_TRUE(r.HasLog("LOG", "Udrzba souborovych tabulek - konec"));
    // The referenced large object stays and the unreferenced one is removed by the run.
    EXPECT_EQ(Psql("select count(*) from pg_largeobject_metadata where oid = " + kept), "1");
    EXPECT_EQ(Psql("select count(*) from pg_largeobject_metadata where oid = " + orphan), "0");
    // Type 6 keeps the label "vacuum full" although the postgres database gets no FULL.
    EXPECT_EQ(Psql("select firma || ' ' || verze from public.seznam where databaze = 'postgres'"),
              "vacuum full ukončení");
    // The referenced object is unlinked by hand after its fileexe row is removed.
    Psql("delete from public.fileexe where nazev = 'vac-test'; select lo_unlink(" + kept + ")");
}

TEST(AgentVacuum, CredentialsFromThePlanRow) {
    ASSERT_TRUE(LoadPgEnv());
    // Two superuser login roles; vac_hash's password is the text 26499, the value the hash case
    // below must produce.
    Psql("drop role if exists vac_hvezda; drop role if exists vac_hash;"
         "create role vac_hvezda login superuser password 'secret'; create role vac_hash login superuser "
         "password '26499'");
    // "*secret" means the password itself; any other text means its ELF hash ("abc" -> 26499).
    Plan(9942, "vac-star", 6, "ostrolen", Stored("vac_hvezda") + ", " + Stored("*secret"));
    Plan(9943, "vac-hash", 6, "ostrolen", Stored("vac_hash") + ", " + Stored("abc"));
    // With the star "abc" is used as the password itself, which matches neither role, so this
    // run's login fails.
    Plan(9944, "vac-wrong", 6, "ostrolen", Stored("vac_hash") + ", " + Stored("*abc"));
    AgentResult star = RunAgent({"-a", "9942", "-b", "700", "-u", "1"});
    AgentResult hash = RunAgent({"-a", "9943", "-b", "700", "-u", "1"});
    AgentResult wrong = RunAgent({"-a", "9944", "-b", "700", "-u", "1"});
    // Tasks and roles are removed before any expectation can fail, so the cluster is left clean
    // either way.
    for (long id : {9942, 9943, 9944})
        Unschedule(id);
    Psql("drop role vac_hvezda; drop role vac_hash");
    EXPECT_EQ(star.status, 0) << star.err;
    EXPECT_TRUE(star.HasLog("LOG", "Ukoncena uloha 6 [9942] chain ID: 700"));
    EXPECT_EQ(hash.status, 0) << hash.err;
    EXPECT_TRUE(hash.HasLog("LOG", "Ukoncena uloha 6 [9943] chain ID: 700"));
    // A failed login of the task ends in the run's handler.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_FALSE(wrong.HasLog("LOG", "Ukoncena uloha 6 [9944] chain ID: 700"));
}
