// The reindex task against the private cluster: the indexes and clustered tables are really
// rebuilt, statistics refreshed, the job recorded in public.seznam and announced on "zpravy".
#include "TaskTestFixture.hpp"

using namespace ostrolen::test;

namespace {

const char* const Db = "agent-reindex"; // needs quoting wherever it is pasted as a name

class TaskReindex : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        // A plain database without the suite's schema. The task is planned with nothing but this
        // database name.
        CreateDatabase(Db, false);
        // t is clustered on its primary key, so it has a clustering index; u has none. Autovacuum
        // is off for both, so a last_analyze on u can only come from the task.
        Psql("create table t (id integer primary key, v text) with (autovacuum_enabled = false);"
             "create index t_v on t (v);"
             "insert into t select g, md5(g::text) from generate_series(1, 500) g;"
             "cluster t using t_pkey;"
             "create table u (id integer primary key, v text) with (autovacuum_enabled = false);"
             "insert into u select g, md5(g::text) from generate_series(1, 500) g",
             Db);
    }
    // Produces "name=filenode" pairs ordered by name, e.g.
    // "t=100,t_pkey=101,t_v=102,u=103,u_pkey=104". A rebuilt index or a rewritten table gets a new
    // filenode.
    std::string Filenodes() {
        return Psql(
            "select string_agg(relname || '=' || pg_relation_filenode(oid::regclass), ',' order by relname) "
            "from pg_class where relname in ('t', 't_pkey', 't_v', 'u', 'u_pkey')",
            Db);
    }
    // Example: in "t=100,u=103,u_pkey=104" the entry "u" is found at p=6, and the digits between
    // p+2 and the next comma give "103". For the last entry, find returns npos, which makes the
    // length huge, so substr simply takes the rest of the string. The lookup by "rel=" is
    // unambiguous because no listed name ends with another one.
    static std::string Node(const std::string& all, const std::string& rel) {
        const auto p = all.find(rel + "=");
        return all.substr(p + rel.size() + 1, all.find(',', p) - p - rel.size() - 1);
    }
};

TEST_F(TaskReindex, RebuildsIndexesReclustersAndAnalyzes) {
    // Old job rows for this database are cleared, so the verze check below reads only this run's
    // row.
    Psql("delete from public.seznam where databaze = 'agent-reindex'");
    Plan(9951, "reindex-ok", 7, {{"databaze", Db}});
    const std::string before = Filenodes();
    // LISTEN must be in place before the run starts, or the task's notifications would be missed.
    PgConn listener = Session(Db, "zkouska");
    Exec(listener.get(), "listen zpravy");

    AgentResult r = RunTask(9951);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string after = Filenodes();
    for (const char* rel : {"t", "t_pkey", "t_v", "u_pkey"}) {
        SCOPED_TRACE(rel);
        EXPECT_NE(Node(before, rel), Node(after, rel));
    }
    // Only tables with a clustering index are rewritten.
    EXPECT_EQ(Node(before, "u"), Node(after, "u"));
    // Autovacuum is off for u, so this timestamp proves the task ran the analyze.
    EXPECT_EQ(Psql("select last_analyze is not null from pg_stat_user_tables where relname = 'u'", Db), "t");
    // A completed job is marked "ukončení"; the failing test below leaves "začátek" instead.
    EXPECT_EQ(Psql("select verze from public.seznam where databaze = 'agent-reindex' and firma = 'reindex'"),
              "ukončení");

    // The steps in their order, console and log.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Započata reindexace databáze agent-reindex", "Zapocata reindexace databaze agent-reindex"},
        {"Začátek úlohy zapsán", "Zacatek ulohy zapsan"},
        {"Reindex databáze agent-reindex", "Reindex databaze agent-reindex"},
        {"Cluster", "Clusetr"},
        {"Analyze", "Analyze"},
        {"Ukončení úlohy zapsáno", "Ukonceni ulohy zapsano"},
    };
    // Starting from -1, each console index must exceed the previous one, which pins the steps to
    // this order.
    int last = -1;
    for (const auto& [con, log] : steps) {
        SCOPED_TRACE(con);
        const int at = r.IndexOfLine(con);
        EXPECT_GT(at, last);
        last = at;
        // Each step is also logged, in the accent-free text paired with it.
        EXPECT_TRUE(r.HasLog("LOG", log));
    }
    EXPECT_TRUE(HasLineStarting(r, "Ukončena údržba databáze agent-reindex ("));
    EXPECT_TRUE(HasLogStarting(r, "LOG", "Ukoncena udrzba databaze agent-reindex ("));
    EXPECT_TRUE(r.HasLog("LOG", Started(9951, 7)));
    EXPECT_TRUE(r.HasLog("LOG", Finished(9951, 7)));
    EXPECT_LT(r.IndexOfLine(StartedCon(9951)), r.IndexOfLine(FinishedCon(9951)));
    EXPECT_EQ(Psql("select provedeno is not null from public.plan where nazev = 'reindex-ok'"), "t");

    // Start and end were announced to the clients of the database.
    std::vector<std::string> payloads = Notifications(listener.get(), 2);
    // Notifications polls up to 50 rounds of 100 ms each, stopping as soon as two payloads have
    // arrived.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "Započata reindexace databáze agent-reindex");
    // Only the fixed start of the end payload is checked; the text after "(" varies from run to
    // run.
    EXPECT_EQ(payloads[1].rfind("Ukončena údržba databáze agent-reindex (", 0), 0u) << payloads[1];
}

TEST_F(TaskReindex, FailureEndsTheTaskAndLeavesTheJobStarted) {
    // A table held locked makes the rebuild give up after a short wait.
    Psql("alter database \"agent-reindex\" set lock_timeout = '200ms'");
    PgConn holder = Session(Db, "zkouska");
    // The exclusive lock on u stays held until the rollback after the run, so the rebuild of u
    // hits the 200 ms timeout.
    Exec(holder.get(), "begin; lock table u in access exclusive mode");
    Plan(9952, "reindex-chyba", 7, {{"databaze", Db}});

    AgentResult r = RunTask(9952);
    Exec(holder.get(), "rollback");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.HasLine("Reindex databáze agent-reindex"));
    // Clustering never starts once the reindex has failed.
    EXPECT_FALSE(r.HasLine("Cluster"));
    EXPECT_TRUE(HasLogStarting(r, "LOG", "Neosetrena vyjimka: "));
    // The start of the job was written, but its end never was.
    EXPECT_EQ(Psql("select verze from public.seznam where databaze = 'agent-reindex' and firma = 'reindex'"),
              "začátek");
    // The job list lives in the default database, which outlives the test, so the row is removed
    // here.
    Psql("delete from public.seznam where databaze = 'agent-reindex'");
}

} // namespace

TEST_F(TaskReindex, DatabaseNamedWithCapitals) {
    CreateDatabase("Reindex_Velka", false);
    Psql("create table t (id integer primary key)", "Reindex_Velka");
    const std::string before = Psql("select pg_relation_filenode('t_pkey')", "Reindex_Velka");
    // Both spellings are cleared so that the check below counts only this run's row.
    Psql("delete from public.seznam where databaze in ('reindex_velka', 'Reindex_Velka')");
    Plan(9959, "reindex-velka", 7, {{"databaze", "Reindex_Velka"}});
    AgentResult r = RunTask(9959);
    ASSERT_EQ(r.status, 0) << r.err;
    // A new filenode for t_pkey shows the index was rebuilt in the capitalised database.
    EXPECT_NE(Psql("select pg_relation_filenode('t_pkey')", "Reindex_Velka"), before);
    // The job list keeps the name in lower case, the messages as the plan row writes it.
    EXPECT_EQ(
        Psql("select string_agg(databaze || '|' || verze, ',') from public.seznam where firma = 'reindex' "
             "and lower(databaze) = 'reindex_velka'"),
        "reindex_velka|ukončení");
    // Console and log keep the spelling from the plan row.
    EXPECT_TRUE(r.HasLine("Reindex databáze Reindex_Velka"));
    EXPECT_TRUE(r.HasLog("LOG", "Zapocata reindexace databaze Reindex_Velka"));
    Psql("delete from public.seznam where databaze = 'reindex_velka'");
}
