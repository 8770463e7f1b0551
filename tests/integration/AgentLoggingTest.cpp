// LogToDB on a real session: pid, client name, level and the converted text of one row.
#include "agent/OstrolenA.hpp"
#include "dbaccess/OVConnection.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// Returns a session pointed at the cluster's postgres database but not yet connected, which is the
// state the first LogToDB call below is meant to meet.
std::unique_ptr<TOVConnection> AgentSession() {
    auto c = std::make_unique<TOVConnection>();
    PointAtCluster(*c, "postgres");
    return c;
}

} // namespace

TEST(AgentLogging, WritesOneRowWithTheSessionPidAndConvertedText) {
    ASSERT_TRUE(LoadPgEnv());
    TOstrolenA ag;
    // Not connected yet: nothing is written and nothing is raised.
    ag.Run().DatabaseSK = AgentSession();
    EXPECT_NO_THROW(ag.LogToDB("LOG", "nikam"));

    ag.Run().DatabaseSK->Connect();
    // The backend pid of the agent's own session is the key of every query below, so rows written
    // by other sessions of the cluster are never counted.
    const int pid = ag.Run().DatabaseSK->GetProcessID();
    struct {
        const char* level;
        const char* text;
        const char* stored;
    } cases[] = {
        {"LOG", "Start modulu", "Start modulu"},
        {"ERROR", "Připojeno k databázi", "Pripojeno k databazi"},
        {"LOG", "Nelze vytvořit dočasný soubor", "Nelze vytvorit docasny soubor"},
        {"LOG", "Ăˇ", "a"},
        {"LOG", "O'Neil's \\backup'; drop table x; --", "O'Neil's \\backup'; drop table x; --"},
    };
    // Each case reads only the newest row of this pid; ordering by ts and then ctid breaks a tie
    // between rows with equal timestamps. In the expected texts accented letters lose their marks,
    // while quotes, backslashes and semicolons are stored unchanged.
    for (const auto& c : cases) {
        ag.LogToDB(c.level, c.text);
        EXPECT_EQ(
            Psql("select pid || '|' || client_name || '|' || log_level || '|' || message from timetable.log "
                 "where pid = " +
                 std::to_string(pid) + " order by ts desc, ctid desc limit 1"),
            std::to_string(pid) + "|Ostrolen Agent|" + c.level + "|" + c.stored);
    }
    // Five cases give five rows, which also proves that the call made before Connect wrote
    // nothing.
    EXPECT_EQ(Psql("select count(*) from timetable.log where pid = " + std::to_string(pid)), "5");
    ag.Run().DatabaseSK->Disconnect();
    EXPECT_NO_THROW(ag.LogToDB("LOG", "po odpojení"));
    // This pid's rows are deleted so later runs of the test start without them.
    Psql("delete from timetable.log where pid = " + std::to_string(pid));
}
