// An active pg_dump session holds a task back until it ends: one pause cycle, then admission.
#include "support/AgentRun.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <thread>

using namespace ostrolen::test;

TEST(AdmissionWait, ActiveDumpHoldsTheTaskBack) {
    ASSERT_TRUE(LoadPgEnv());
    ScheduleTask(9931, 700, "adm-dump");
    Psql("insert into public.plan (nazev, tt_task_id, typulohy, databaze, txt) values "
         "('adm-dump', 9931, 8, 'postgres', 'select 1')");
    PGconn* dump = PQconnectdb((ConnInfo() + " application_name='pg_dump'").c_str());
    ASSERT_EQ(PQstatus(dump), CONNECTION_OK);
    // Active for 5 s: shorter than the shortest pause, so exactly one cycle is needed.
    ASSERT_EQ(PQsendQuery(dump, "select pg_sleep(5)"), 1);
    for (int i = 0;
         i < 100 && Psql("select count(*) from pg_stat_activity where application_name = 'pg_dump' "
                         "and state = 'active'") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AgentResult r = RunAgent({"-a", "9931", "-b", "700", "-u", "1"});
    while (PGresult* res = PQgetResult(dump))
        PQclear(res);
    PQfinish(dump);
    Unschedule(9931);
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
