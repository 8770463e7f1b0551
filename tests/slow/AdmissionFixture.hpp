#pragma once
// What the admission tests share: the task they schedule and the session they hold open go
// on every way out of a test, a failed assertion included.
#include "support/AgentRun.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ostrolen::test {

class AdmissionWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadPgEnv()); }
    void TearDown() override {
        session.reset();
        if (taskId != 0) Unschedule(taskId);
    }

    // Schedules a command task (type 8, "select 1" on postgres) in chain 700.
    void Schedule(long id, const std::string& name) {
        taskId = id;
        ScheduleTask(id, 700, name);
        Psql("insert into public.plan (nazev, tt_task_id, typulohy, databaze, txt) values (" + Lit(name) +
             ", " + std::to_string(id) + ", 8, 'postgres', 'select 1')");
    }

    long taskId = 0;
    PgConn session; // the other session the agent has to wait for
};

} // namespace ostrolen::test
