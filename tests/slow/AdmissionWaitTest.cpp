// Admission with an idle second agent session: one pause drawn by the server, then the pid
// list, no locks, a recount of conflicting work, and the task runs.
#include "AdmissionFixture.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

using namespace ostrolen::test;

TEST_F(AdmissionWait, IdleOtherAgentCostsOnePause) {
    Schedule(9930, "adm-wait");
    ASSERT_NO_THROW(session = Session("postgres", "Ostrolen Agent jiny"));
    const std::string otherPid = std::to_string(PQbackendPID(session.get()));
    AgentResult r = RunAgent({"-a", "9930", "-b", "700", "-u", "1"});
    session.reset();
    ASSERT_EQ(r.status, 0) << r.err;
    int pause = -1;
    for (const auto& l : r.lines)
        if (l.rfind("Vygenerovaná prodleva: ", 0) == 0) pause = std::stoi(l.substr(l.find(": ") + 2));
    EXPECT_GE(pause, 10000);
    EXPECT_LE(pause, 30000);
    const int list = r.IndexOfLine("Seznam čekajících PID: " + otherPid);
    ASSERT_GE(list, 0);
    EXPECT_EQ(r.lines[list + 1], "Počet zámků Agenta: 0");
    EXPECT_EQ(r.lines[list + 2], "Počet vláken serveru: 0");
    EXPECT_TRUE(r.HasLine("Úspěšně ukončen proces kontroly možnosti spuštění"));
    EXPECT_TRUE(r.HasLine("Úloha je přihlášena k databázi"));
}
