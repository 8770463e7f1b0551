// An active pg_dump session holds a task back until it ends: one pause cycle, then admission.
#include "AdmissionFixture.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <thread>

using namespace ostrolen::test;

TEST_F(AdmissionWait, ActiveDumpHoldsTheTaskBack) {
    Schedule(9931, "adm-dump");
    ASSERT_NO_THROW(session = Session("postgres", "pg_dump"));
    // Active for 5 s: shorter than the shortest pause, so exactly one cycle is needed.
    ASSERT_EQ(PQsendQuery(session.get(), "select pg_sleep(5)"), 1);
    for (int i = 0;
         i < 100 && Psql("select count(*) from pg_stat_activity where application_name = 'pg_dump' "
                         "and state = 'active'") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AgentResult r = RunAgent({"-a", "9931", "-b", "700", "-u", "1"});
    while (PGresult* res = PQgetResult(session.get()))
        PQclear(res);
    session.reset();
    ASSERT_EQ(r.status, 0) << r.err;
    const int first = r.IndexOfLine("Počet vláken serveru: 1");
    ASSERT_GE(first, 0);
    EXPECT_EQ(r.lines[first + 1], "Počet vláken agenta: 0");
    EXPECT_EQ(r.lines[first + 2].rfind("Vygenerovaná prodleva: ", 0), 0u);
    EXPECT_EQ(r.lines[first + 3], "Počet vláken agenta: 0");
    EXPECT_EQ(r.lines[first + 4], "Počet vláken serveru: 0");
    EXPECT_TRUE(r.HasLine("Úspěšně ukončen proces kontroly možnosti spuštění"));
    EXPECT_TRUE(r.HasLog("LOG", "Ukoncena uloha 8 [9931] chain ID: 700"));
}
