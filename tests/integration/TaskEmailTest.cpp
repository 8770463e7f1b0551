// The e-mail task against the private cluster: which mail functions are called, in which
// companies of which databases, with which arguments, and how a failing send is reported.
#include "TaskTestFixture.hpp"

using namespace ostrolen::test;

namespace {

// The suite database of these tests. The first test names it in mixed case in the plan row, yet
// the calls and the messages still land in this lower-case database.
const char* const Db = "agent_mail";

class TaskEmail : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        // A suite database with four companies. Two names carry capitals, and one also has a space
        // and a non-ASCII letter; every expected call list below names all of them that were
        // served.
        CreateDatabase(Db, true, {"alfa", "beta", "Firma Velká", "Sklad"});
        // A "$" schema is the suite's own, never a company.
        Psql("create schema \"$skryta\"", Db);
        // Calls recorded before this moment fall outside what Calls reports, including any made
        // while the fixture was creating the companies.
        since_ = Psql("select clock_timestamp()");
    }
    void TearDown() override {
        // The server's own "ostrolen" database outlives the test, unlike Db, which is dropped. The
        // calls that the second test caused there are therefore removed here.
        Psql("delete from \"$mirvalt$\".volani where kdy >= " + Lit(since_), "ostrolen");
        TaskTest::TearDown();
    }

    // The calls recorded in the database since the test began: "function|company|arguments".
    std::string Calls(const std::string& db) {
        // Rows are sorted by function and then by company, so the capitalised company names come
        // before the lower-case ones in the expectations. With no rows, coalesce turns the null
        // aggregate into an empty string.
        return Psql(
            "select coalesce(string_agg(funkce || '|' || firma || '|' || array_to_json(argumenty)::text, "
            "E'\\n' order by funkce, firma), '') from \"$mirvalt$\".volani where kdy >= " +
                Lit(since_),
            db);
    }

    std::string since_;
};

TEST_F(TaskEmail, AutomaticSendVisitsEveryCompanyOfTheNamedDatabase) {
    // The send fails in one company; the others are still served.
    Psql("insert into \"$mirvalt$\".selhani (funkce, firma, zprava) values ('odesliemailauto', 'alfa', "
         "'Poštovní server neodpovídá')",
         Db);
    // Type 10 with only the database column set. The name's letter case differs from Db, and the
    // test expects the run to reach agent_mail all the same.
    Plan(9971, "posta-databaze", 10, {{"databaze", "Agent_Mail"}});

    AgentResult r = RunTask(9971);
    // The status is 1 because the send in alfa failed, even though the other three companies were
    // served. alfa is also the one company missing from the recorded calls.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Calls(Db), "odesliemailauto|Firma Velká|[]\nodesliemailauto|Sklad|[]\nodesliemailauto|beta|[]");
    EXPECT_EQ(Calls("ostrolen"), "");
    // The two spaces stand where a single send puts the definition's name, as the predpis test
    // below shows.
    EXPECT_TRUE(r.HasLine("Provedeno automatické odeslání e-mailu  ve firmě beta v databázi agent_mail"));
    EXPECT_TRUE(
        r.HasLine("Provedeno automatické odeslání e-mailu  ve firmě Firma Velká v databázi agent_mail"));
    bool reported = false;
    for (const auto& l : r.lines)
        reported |= l.rfind("Chyba při odesílání pošty ve firmě alfa v databázi agent_mail: ", 0) == 0 &&
                    l.find("Poštovní server neodpovídá") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(r.HasLog("LOG", Started(9971, 10)));
    EXPECT_TRUE(r.HasLog("ERROR", Failed(9971, 10)));
    EXPECT_TRUE(r.HasLog("LOG", Finished(9971, 10)));
    EXPECT_TRUE(r.HasLine(FinishedCon(9971)));
}

TEST_F(TaskEmail, AutomaticSendWithoutDatabaseVisitsEverySuiteDatabase) {
    CreateDatabase("agent_mail_bez", false);
    Psql("create schema firma_bez", "agent_mail_bez");
    Plan(9972, "posta-vse", 10);

    AgentResult r = RunTask(9972);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Calls(Db), "odesliemailauto|Firma Velká|[]\nodesliemailauto|Sklad|[]\nodesliemailauto|alfa|[]\n"
                         "odesliemailauto|beta|[]");
    const std::string suite = Calls("ostrolen");
    EXPECT_NE(suite.find("odesliemailauto|firma1|[]"), std::string::npos) << suite;
    EXPECT_NE(suite.find("odesliemailauto|firma2|[]"), std::string::npos) << suite;
    for (const auto& l : r.lines) {
        // Neither the server's own database nor one without the mail functions is served.
        EXPECT_EQ(l.find("v databázi postgres"), std::string::npos) << l;
        EXPECT_EQ(l.find("agent_mail_bez"), std::string::npos) << l;
    }
    // Two finished rows, one per suite database visited in this run.
    EXPECT_EQ(r.CountLog("LOG", Finished(9972, 10)), 2);
}

TEST_F(TaskEmail, OneDefinitionIsSentInItsCompany) {
    Plan(9973, "posta-predpis", 10,
         {{"databaze", Db}, {"firma", "beta"}, {"predpis", "upominka"}, {"txt", "Zpráva pro 'všechny'"}});

    AgentResult r = RunTask(9973);
    ASSERT_EQ(r.status, 0) << r.err;
    // The arguments are the definition, "0", an empty string and the text. The single quotes
    // inside the text arrive unchanged.
    EXPECT_EQ(Calls(Db), "odesliemail|beta|[\"upominka\",\"0\",\"\",\"Zpráva pro 'všechny'\"]");
    EXPECT_TRUE(r.HasLine("Provedeno odeslání e-mailu s názvem upominka ve firmě beta v databázi agent_mail "
                          "a předpis upominka"));

    // This failure row names no company, yet it makes the send in beta fail.
    Psql("insert into \"$mirvalt$\".selhani (funkce, zprava) values ('odesliemail', 'Neznámý předpis')", Db);
    // The same plan row runs again, now with the failure in place.
    AgentResult bad = RunTask(9973);
    EXPECT_EQ(bad.status, 1);
    bool reported = false;
    for (const auto& l : bad.lines)
        reported |= l.rfind("Chyba při odesílání pošty ve firmě beta v databázi agent_mail: ", 0) == 0 &&
                    l.find("Neznámý předpis") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(bad.HasLog("ERROR", Failed(9973, 10)));
}

} // namespace
