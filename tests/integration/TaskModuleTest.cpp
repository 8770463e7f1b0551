// The module start tasks against the private cluster: KORVELT and TARVO call comstart in a
// company of a suite database with the password decrypted from the company's settings,
// ARES calls the register download in the server's own database.
#include "TaskTestFixture.hpp"

#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "dataset/PgEncryptor.hpp"

using namespace ostrolen::test;

namespace {

// Only the letter case tells this suite database from the server's own.
const char* const Db = "Postgres";
// The password contains a single quote and non-ASCII letters. The SQL literal and the call
// arguments must carry both through intact.
const char* const Heslo = "Tajné heslo 'modulu'";

// A value as the suite's programs store it in an encrypted column (bytea literal).
std::string EncryptedLiteral(const std::string& text) {
    ostrolen::TPgEncryptor e;
    e.SetPassword(ostrolen::agentdefaults::EncryptorPassword);
    const ostrolen::TBytes b = e.EncryptValue(text);
    // Each byte becomes two lowercase hex digits, high nibble first. For example, byte 0xA7 gives
    // c>>4 = 10 → 'a' and c&15 = 7 → '7', so the result reads '\xa7…'::bytea.
    static const char* hex = "0123456789abcdef";
    std::string out = "'\\x";
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out + "'::bytea";
}

class TaskModule : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        // Only sklad gets a settings row below; nova keeps an empty settings table.
        CreateDatabase(Db, true, {"sklad", "nova"});
        // heslo holds the module password. heslok holds a different value, which none of the
        // expected calls ever contains.
        Psql("insert into sklad.comparam (veta, heslo, heslok) values (1, " + EncryptedLiteral(Heslo) + ", " +
                 EncryptedLiteral("jiné") + ")",
             Db);
    }
    // Only comstart calls in Db, in the order they were recorded. No time filter is needed,
    // because Db is created anew for each test.
    std::string Calls() {
        return Psql(
            "select coalesce(string_agg(firma || '|' || array_to_json(argumenty)::text, E'\\n' order by id), "
            "'') from \"$mirvalt$\".volani where funkce = 'comstart'",
            Db);
    }
};

TEST_F(TaskModule, KorveltStartsWithTheDecryptedPassword) {
    Plan(9991, "korvelt", 9, {{"databaze", Db}, {"firma", "sklad"}});
    AgentResult r = RunTask(9991);
    ASSERT_EQ(r.status, 0) << r.err;
    // Two arguments: the decrypted password, then an empty string.
    EXPECT_EQ(Calls(), "sklad|[\"Tajné heslo 'modulu'\",\"\"]");
    EXPECT_LT(r.IndexOfLine("Startuji KORVELT"), r.IndexOfLine("Práce KORVELTu ukončena"));
    EXPECT_GE(r.IndexOfLine("Startuji KORVELT"), 0);
    // The dispatch of a successful KORVELT row: two identical finished rows.
    EXPECT_TRUE(r.HasLog("LOG", Started(9991, 9)));
    EXPECT_EQ(r.CountLog("LOG", Finished(9991, 9)), 2);
    // After a KORVELT row, the "Provedena úloha" line precedes the finished console line. The
    // TARVO run below prints no such line.
    EXPECT_LT(r.IndexOfLine("Provedena úloha  [9991] chain ID: 701"), r.IndexOfLine(FinishedCon(9991)));
    EXPECT_GE(r.IndexOfLine("Provedena úloha  [9991] chain ID: 701"), 0);
}

TEST_F(TaskModule, TarvoPassesThreeArgumentsAndAnEmptySettingsTableGivesAnEmptyPassword) {
    Plan(9992, "tarvo", 12, {{"databaze", Db}, {"firma", "sklad"}});
    // A second plan row under the same task id. Plan schedules the id only once, and a single run
    // executes both rows.
    Plan(9992, "tarvo-nova", 12, {{"databaze", Db}, {"firma", "nova"}});
    AgentResult r = RunTask(9992);
    ASSERT_EQ(r.status, 0) << r.err;
    // TARVO puts the password second of three arguments. nova, which has no settings row, gets
    // three empty strings.
    EXPECT_EQ(Calls(), "sklad|[\"\",\"Tajné heslo 'modulu'\",\"\"]\nnova|[\"\",\"\",\"\"]");
    EXPECT_TRUE(r.HasLine("Startuji TARVO"));
    EXPECT_TRUE(r.HasLine("Práce TARVOu ukončena"));
    // Four finished rows, two for each of the two plan rows.
    EXPECT_EQ(r.CountLog("LOG", Finished(9992, 12)), 4);
    EXPECT_FALSE(r.HasLine("Provedena úloha  [9992] chain ID: 701"));
}

TEST_F(TaskModule, ModulesAreNotStartedOutsideACompanyOfASuiteDatabase) {
    struct Case {
        const char* database;
        const char* firma; // nullptr: no company
    };
    // Cases: the server's own database in lower case, the public schema and the suite's system
    // schema written in capitals, and a row without any company.
    const Case cases[] = {
        {"postgres", "sklad"},
        {Db, "Public"},
        {Db, "$MIRVALT$"},
        {Db, nullptr},
    };
    // Four cases times two types make eight runs, with ids 9993 to 10000; each run has its own
    // plan name.
    long id = 9993;
    for (const auto& c : cases) {
        for (int typ : {9, 12}) {
            SCOPED_TRACE(std::string(c.database) + "/" + (c.firma ? c.firma : "-") + " type " +
                         std::to_string(typ));
            std::map<std::string, std::string> cols{{"databaze", c.database}};
            if (c.firma) cols["firma"] = c.firma;
            Plan(id, "modul-" + std::to_string(id), typ, cols);
            AgentResult r = RunTask(id);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(HasLineStarting(r, "Startuji "));
            // The row still finishes with its two finished rows; only the module start is skipped.
            EXPECT_EQ(r.CountLog("LOG", Finished(id, typ)), 2);
            ++id;
        }
    }
    EXPECT_EQ(Calls(), "");
}

TEST_F(TaskModule, FailingModuleStartEndsTheRun) {
    // A failure row with no company makes comstart fail in this database.
    Psql("insert into \"$mirvalt$\".selhani (funkce, zprava) values ('comstart', 'Modul nelze spustit')", Db);
    Plan(9990, "tarvo-chyba", 12, {{"databaze", Db}, {"firma", "sklad"}});
    AgentResult r = RunTask(9990);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.HasLine("Startuji TARVO"));
    // The failed start ends the run, so the end-of-work line never appears.
    EXPECT_FALSE(r.HasLine("Práce TARVOu ukončena"));
    bool reported = false;
    for (const auto& l : r.log)
        reported |= l.message.find("Modul nelze spustit") != std::string::npos;
    EXPECT_TRUE(reported);
}

class TaskAres : public TaskTest {
protected:
    // The ARES rows live in the default database, which outlives the test. Both the failure switch
    // and the calls this task recorded are removed here.
    void TearDown() override {
        Psql("delete from public.aresselhani; delete from public.aresvolani where relace like 'Ostrolen "
             "Agent: ARES*%'");
        TaskTest::TearDown();
    }
};

TEST_F(TaskAres, AlwaysDownloadsInTheServersOwnDatabase) {
    Plan(9989, "ares-stazeni", 13, {{"databaze", "ostrolen"}, {"firma", "firma1"}});
    // The highest id before the run, or 0 on an empty table. Only rows with a larger id are
    // compared, so earlier calls are ignored.
    const std::string before = Psql("select coalesce(max(id), 0) from public.aresvolani");
    AgentResult r = RunTask(9989);
    ASSERT_EQ(r.status, 0) << r.err;
    // The plan row names ostrolen and a company, yet the call is recorded as made in postgres.
    EXPECT_EQ(
        Psql("select string_agg(databaze || '|' || relace, ',') from public.aresvolani where id > " + before),
        "postgres|Ostrolen Agent: ARES*" + ostrolen::ElfText("ares-stazeni"));
    EXPECT_TRUE(r.HasLine("Data pro ARES stažena"));
    EXPECT_EQ(r.CountLog("LOG", Finished(9989, 13)), 2);

    // A row in aresselhani makes the next download fail.
    Psql("insert into public.aresselhani default values");
    AgentResult bad = RunTask(9989);
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(bad.HasLine("Data pro ARES stažena"));
    EXPECT_TRUE(HasLogStarting(bad, "LOG", "Neosetrena vyjimka: "));
}

} // namespace
