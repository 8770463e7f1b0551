// The agent tried as an attacker and an unlucky administrator would: hostile database and
// schema names under standard_conforming_strings = off, names that are keywords, a server that
// accepts the connection and never answers, rows without a database, and the exit status of a
// run whose rows end differently. What is observed is the server's roles and rows and what
// the agent printed, not the code.
#include "TaskTestFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrolen::test;

namespace {

const char* const EvilRole = "agent_zly";

class AgentHardening : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        Psql("drop role if exists " + std::string(EvilRole));
        Psql("create role " + std::string(EvilRole) + " createdb");
    }
    void TearDown() override {
        TaskTest::TearDown();
        Psql("drop role if exists " + std::string(EvilRole));
    }
    bool EvilIsSuperuser() {
        return Psql("select rolsuper from pg_roles where rolname = " + Lit(EvilRole)) == "t";
    }
    // A suite database named by the attacker, whose owner turned standard_conforming_strings
    // off so that a backslash escapes the apostrophe that ends a pasted literal.
    void CreateHostileDatabase(const std::string& name) {
        CreateDatabase(name, true, {"alfa"});
        Psql("alter database " + Ident(name) + " set standard_conforming_strings = off");
    }
};

// Each name would have closed the pasted literal and run its own statement, through the
// orphan cleanup's user query (the name in upper case) or the vacuum's notification.
TEST_F(AgentHardening, HostileDatabaseNamesChangeNoStatement) {
    struct Case {
        const char* db;
        int typ;
    } cases[] = {
        {"x\\';ALTER ROLE agent_zly SUPERUSER--", 15},
        {"v\\';alter role agent_zly superuser--", 5},
        {"r\\';alter role agent_zly superuser--", 7},
    };
    long id = 9801;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        CreateHostileDatabase(c.db);
        Plan(id, "zly-" + std::to_string(id), c.typ, {{"databaze", c.db}});
        AgentResult r = RunTask(id);
        EXPECT_FALSE(EvilIsSuperuser()) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.typ != 15) {
            // The task did its work on that very database.
            EXPECT_TRUE(r.HasLog("LOG", Finished(id, c.typ))) << r.err;
            const std::string label = c.typ == 7 ? "reindex" : "vacuum full freeze";
            EXPECT_EQ(Psql("select verze from public.seznam where databaze = " + Lit(c.db) +
                           " and firma = " + Lit(label)),
                      "ukončení");
        }
        ++id;
    }
}

// A database named with a keyword is still reindexed, and one with a quote or blank too.
TEST_F(AgentHardening, ReindexOfDatabasesNamedWithKeywordsAndQuotes) {
    long id = 9811;
    for (const std::string db : {"order", "Select", "a\"b c"}) {
        SCOPED_TRACE(db);
        CreateDatabase(db, false);
        Plan(id, "reindex-" + std::to_string(id), 7, {{"databaze", db}});
        AgentResult r = RunTask(id);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.HasLog("LOG", Finished(id, 7))) << r.err;
        EXPECT_FALSE(r.HasLog("ERROR", Failed(id, 7)));
        ++id;
    }
}

// A company schema with a line break in its name: the e-mail walk's connection keeps the
// name as one option value and the run goes on to its end.
TEST_F(AgentHardening, SchemaNameWithLineBreakKeepsTheRunGoing) {
    CreateDatabase("agent_zlomy", true, {"ra\ndek", "tab\tulka", "obyc"});
    Plan(9821, "posta-zlom", 10, {{"databaze", "agent_zlomy"}});
    AgentResult r = RunTask(9821);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& l : r.lines)
        EXPECT_EQ(l.find("Neošetřená vyjímka"), std::string::npos) << l;
    EXPECT_TRUE(r.HasLog("LOG", Finished(9821, 10))) << r.err;
    EXPECT_TRUE(r.HasLine("Provedeno automatické odeslání e-mailu  ve firmě obyc v databázi agent_zlomy"));
}

// Vacuum and reindex rows without a database are refused instead of running on whatever
// database libpq would choose.
TEST_F(AgentHardening, MaintenanceRowWithoutDatabaseIsRefused) {
    long id = 9831;
    for (int typ : {5, 6, 7}) {
        SCOPED_TRACE(typ);
        Plan(id, "bez-db-" + std::to_string(id), typ);
        AgentResult r = RunTask(id);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.HasLog("ERROR", "Nelze provest ulohu [" + std::to_string(id) + "], neni zadana databaze"));
        EXPECT_TRUE(r.HasLine("Nelze provést úlohu [" + std::to_string(id) + "], není zadána databáze"));
        EXPECT_FALSE(r.HasLog("LOG", Started(id, typ)));
        ++id;
    }
}

// One failed row fails the run, whatever the rows after it do; the failed automatic
// command's reason (the server's error) reaches the log and standard error.
TEST_F(AgentHardening, FailedRowThenSuccessfulRowExitsOne) {
    CreateDatabase("agent_smes", false);
    Plan(9841, "smes-1-prikaz", 8, {{"databaze", "agent_smes"}, {"txt", "selekt 1"}});
    Plan(9841, "smes-2-vacuum", 6, {{"databaze", "agent_smes"}});
    AgentResult r = RunTask(9841);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.HasLine("Nepodařilo se přihlásit k databázi"));
    EXPECT_TRUE(r.HasLog("LOG", Finished(9841, 6)));
    EXPECT_TRUE(r.HasLine("Ukončena práce modulu s návratovou hodnotou 1"));
    bool logged = false;
    for (const auto& l : r.log)
        logged |= l.level == "ERROR" && l.message.find("selekt") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_NE(r.err.find("selekt"), std::string::npos) << r.err;
}

// Admission looks the base task up by the name without its first three characters, counted
// as characters.
TEST_F(AgentHardening, AdmissionCutsCharactersNotBytes) {
    CreateDatabase("agent_znaky", false);
    long id = 9851;
    for (const std::string name : {"abčtt*úklid", "Ábtt*x"}) {
        SCOPED_TRACE(name);
        Plan(id, name, 6, {{"databaze", "agent_znaky"}});
        // The plan row's scheduled task keeps its own name; the base task the admission looks
        // for is the cut name.
        const std::string cut = name == "abčtt*úklid" ? "tt*úklid" : "t*x";
        const long K = id + 100;
        ScheduleTask(K, 7999, cut);
        AgentResult r = RunTask(id);
        Unschedule(K);
        EXPECT_EQ(r.status, 0) << r.err;
        bool locked = false;
        for (const auto& l : r.lines)
            locked |= l.rfind("Uzamčen zámek úlohy [", 0) == 0 &&
                      l.find("," + std::to_string(K) + "]") != std::string::npos;
        EXPECT_TRUE(locked) << r.err;
        ++id;
    }
}

// A server that accepts the connection and never says a word: the agent gives up after the
// connect time-out instead of waiting for ever, and says why on standard error.
TEST(AgentSilentServer, ConnectTimeoutEndsTheRun) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 16), 0); // the kernel completes the handshake; nobody answers
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    AgentResult r = RunAgent({"-a", "1", "-b", "1", "-u", "1", "-h", "127.0.0.1", "-p", port}, false,
                             {"OSTROLEN_CONNECT_TIMEOUT=2"});
    close(s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.HasLine("Připojeno k databázi"));
    EXPECT_TRUE(r.HasLine("Odpojeno od databáze"));
    EXPECT_NE(r.err.find("timeout"), std::string::npos) << r.err;
}

} // namespace
