// The orphan cleanup task against the private cluster: a temporary schema whose session
// died is dropped, the temporary schema of a connected session survives, nothing is dropped
// while a user of the suite works in the database, and the catalogue tables are compacted.
#include "TaskTestFixture.hpp"

#include <chrono>
#include <thread>

using namespace ostrolen::test;

namespace {

const char* const Db = "agent_orph";
const char* const DbWithoutView = "agent_orph_bez";
const char* const Catalogs[] = {"pg_attribute", "pg_depend", "pg_rewrite",
                                "pg_type",      "pg_class",  "pg_attrdef"};

class TaskOrphan : public TaskTest {
protected:
    // Autovacuum removes orphaned temporary tables on its own rounds; it is paused so that
    // what the test sees is the task's work.
    void SetUp() override {
        TaskTest::SetUp();
        Psql("alter system set autovacuum = off");
        Psql("select pg_reload_conf()");
    }
    void TearDown() override {
        TaskTest::TearDown();
        Psql("drop role if exists agent_uzivatel");
        Psql("alter system reset autovacuum");
        Psql("select pg_reload_conf()");
    }

    // A temporary table of a session that then dies without cleaning up: its server process
    // is killed, the server restarts and removes the files of temporary relations, while
    // the catalogue keeps the schema and its tables. Returns the schema's name.
    std::string LeaveOrphanedTempSchema() {
        // Sessions held open first, so that the dying one gets a slot of its own that later
        // sessions do not take again (a new session in the slot would clean it up itself).
        std::vector<PgConn> others;
        for (int i = 0; i < 8; ++i)
            others.push_back(Session(Db, "zkouska"));
        PgConn dying = Session(Db, "zkouska");
        // Its catalogue rows must outlive the crash (the cluster commits asynchronously).
        Exec(dying.get(), "set synchronous_commit = on");
        Exec(dying.get(), "create temp table rozpracovano (id integer, poznamka text)");
        Exec(dying.get(), "insert into rozpracovano values (1, 'neuloženo')");
        const std::string schema = Exec(dying.get(), "select pg_my_temp_schema()::regnamespace::text");
        const std::string pid = Exec(dying.get(), "select pg_backend_pid()");
        const std::string file = Exec(dying.get(), "select pg_relation_filepath('rozpracovano')");
        try {
            Psql("copy (select 1) to program 'kill -9 " + pid + "'");
        } catch (const std::exception&) {
            // The session that ran the command may go down with the restart.
        }
        // The restart is over once the file of the temporary table is gone.
        for (int i = 0; i < 200; ++i) {
            try {
                if (Psql("select (pg_stat_file(" + Lit(file) + ", true)).size is null", Db) == "t")
                    return schema;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the server did not come back after the session was killed");
    }

    bool SchemaHasTables(const std::string& schema) {
        return Psql("select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace where "
                    "n.nspname = " +
                        Lit(schema),
                    Db) != "0";
    }

    std::map<std::string, std::string> CatalogFilenodes(const std::string& db) {
        std::map<std::string, std::string> m;
        for (const char* c : Catalogs)
            m[c] = Psql(std::string("select pg_relation_filenode('pg_catalog.") + c + "')", db);
        return m;
    }
};

TEST_F(TaskOrphan, DropsOnlySchemasOfVanishedSessionsAndOnlyWithoutUsers) {
    CreateDatabase(Db, true);
    CreateDatabase(DbWithoutView, false);
    // Never visited: the agent's own database and anything named like a template.
    const char* const skipped[] = {"velmoran", "template_orph"};
    for (const char* db : skipped)
        CreateDatabase(db, false);
    const std::string orphan = LeaveOrphanedTempSchema();
    ASSERT_TRUE(SchemaHasTables(orphan));
    const std::string orphanToast = "pg_toast_temp_" + orphan.substr(orphan.rfind('_') + 1);

    // A connected session with temporary tables of its own, idle while the task runs.
    PgConn live = Session(Db, "zkouska");
    Exec(live.get(), "create temp table kosik (id integer, text text)");
    Exec(live.get(), "insert into kosik values (1, 'rozpracovaný nákup')");
    const std::string liveSchema = Exec(live.get(), "select pg_my_temp_schema()::regnamespace::text");
    ASSERT_NE(liveSchema, orphan);

    // A user of the suite is working in the database: nothing is dropped there, but the
    // catalogue is still compacted.
    Psql("drop role if exists agent_uzivatel; create role agent_uzivatel login password 'uzivatel-heslo'");
    PgConn user = Session(Db, "zkouska", "agent_uzivatel", "uzivatel-heslo");
    Plan(9961, "sirotci", 15);
    const auto catalogsBefore = CatalogFilenodes(Db);
    const auto untouchedBefore = CatalogFilenodes(DbWithoutView);

    AgentResult busy = RunTask(9961);
    ASSERT_EQ(busy.status, 0) << busy.err;
    EXPECT_TRUE(SchemaHasTables(orphan));
    EXPECT_FALSE(busy.HasLine("Zrušeno schema " + orphan + " v databázi agent_orph"));
    const auto catalogsAfter = CatalogFilenodes(Db);
    for (const char* c : Catalogs) {
        SCOPED_TRACE(c);
        EXPECT_NE(catalogsBefore.at(c), catalogsAfter.at(c));
        EXPECT_TRUE(busy.HasLine(std::string("Údržba tabulky ") + c));
    }
    EXPECT_TRUE(busy.HasLine("Ukončena údržba v databázi agent_orph"));
    EXPECT_TRUE(busy.HasLine("Započata údržba v databázi postgres"));
    EXPECT_TRUE(busy.HasLine("Ukončena údržba v databázi postgres"));
    // A database without the suite's user view is left alone and the walk goes on.
    EXPECT_TRUE(busy.HasLine("Započata údržba v databázi agent_orph_bez"));
    EXPECT_FALSE(busy.HasLine("Ukončena údržba v databázi agent_orph_bez"));
    EXPECT_EQ(CatalogFilenodes(DbWithoutView), untouchedBefore);
    for (const char* db : skipped)
        EXPECT_FALSE(busy.HasLine(std::string("Započata údržba v databázi ") + db)) << db;
    EXPECT_TRUE(busy.HasLog("LOG", Started(9961, 15)));
    EXPECT_TRUE(busy.HasLog("LOG", "Ukoncena uloha 15 [9961] chain ID: 701"));
    EXPECT_TRUE(busy.HasLine(FinishedCon(9961)));

    // The user has gone: the schema of the vanished session goes, the live one stays.
    user.reset();
    for (int i = 0;
         i < 100 && Psql("select count(*) from pg_stat_activity where usename = 'agent_uzivatel'") != "0";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AgentResult idle = RunTask(9961);
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(Psql("select count(*) from pg_namespace where nspname in (" + Lit(orphan) + ", " +
                       Lit(orphanToast) + ")",
                   Db),
              "0");
    const int dropped = idle.IndexOfLine("Zrušeno schema " + orphan + " v databázi agent_orph");
    EXPECT_GE(dropped, 0);
    EXPECT_GT(idle.IndexOfLine("Zrušeno schema " + orphanToast + " v databázi agent_orph"), dropped);
    EXPECT_FALSE(idle.HasLine("Zrušeno schema " + liveSchema + " v databázi agent_orph"));
    EXPECT_EQ(Exec(live.get(), "select text from kosik"), "rozpracovaný nákup");
    EXPECT_TRUE(SchemaHasTables(liveSchema));
}

} // namespace
