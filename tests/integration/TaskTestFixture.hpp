#pragma once
// What the maintenance task tests share: plan rows of their own task ids, suite databases
// created for one test, the notifications a direct session received.
#include "support/AgentRun.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

namespace ostrolen::test {

// The payloads of the notifications the session received, waiting a while for `expected`.
inline std::vector<std::string> Notifications(PGconn* c, std::size_t expected) {
    std::vector<std::string> payloads;
    for (int round = 0; round < 50 && payloads.size() < expected; ++round) {
        pollfd p{PQsocket(c), POLLIN, 0};
        poll(&p, 1, 100);
        PQconsumeInput(c);
        while (PGnotify* n = PQnotifies(c)) {
            payloads.emplace_back(n->extra);
            PQfreemem(n);
        }
    }
    return payloads;
}

class TaskTest : public ::testing::Test {
protected:
    static constexpr long Chain = 701;

    void SetUp() override { ASSERT_TRUE(LoadPgEnv()); }

    void TearDown() override {
        for (long id : ids_)
            Unschedule(id);
        for (const auto& db : databases_)
            Psql("drop database if exists " + Ident(db) + " with (force)");
    }

    // A plan row of task `id` (scheduled in the chain); columns not given stay null.
    void Plan(long id, const std::string& name, int typ,
              const std::map<std::string, std::string>& columns = {}) {
        if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
            ids_.push_back(id);
            ScheduleTask(id, Chain, "tt-" + std::to_string(id));
        }
        std::string cols = "nazev, tt_task_id, typulohy";
        std::string vals = Lit(name) + ", " + std::to_string(id) + ", " + std::to_string(typ);
        for (const auto& [c, v] : columns) {
            cols += ", " + c;
            vals += ", " + Lit(v);
        }
        Psql("delete from public.plan where nazev = " + Lit(name) + "; insert into public.plan (" + cols +
             ") values (" + vals + ")");
    }

    AgentResult RunTask(long id) {
        return RunAgent({"-a", std::to_string(id), "-b", std::to_string(Chain), "-u", "1"});
    }

    // A fresh database, dropped again after the test; with `suite` it gets the suite's
    // system schema and the companies named.
    void CreateDatabase(const std::string& name, bool suite, const std::vector<std::string>& companies = {}) {
        Psql("drop database if exists " + Ident(name) + " with (force)");
        Psql("create database " + Ident(name));
        databases_.push_back(name);
        if (!suite) return;
        ProcResult p =
            ostrolen::test::Run({PgEnv("OSTROLEN_PGBIN") + "/psql", "-qAtX", "-v", "ON_ERROR_STOP=1", "-d",
                                 name, "-c", "set client_min_messages = warning", "-f",
                                 std::string(OSTROLEN_SOURCE_DIR) + "/sql/suite/tasks_db.sql"});
        ASSERT_EQ(p.status, 0) << p.err;
        for (const auto& c : companies)
            Psql("select \"$mirvalt$\".zaloz_firmu(" + Lit(c) + ")", name);
    }

    static std::string Started(long id, int typ) {
        return "Spustena uloha " + std::to_string(typ) + " [" + std::to_string(id) + "] chain ID: 701";
    }
    static std::string Finished(long id, int typ) {
        return "Ukoncena uloha " + std::to_string(typ) + " [" + std::to_string(id) + "] chain ID: 701";
    }
    static std::string Failed(long id, int typ) {
        return "Neprovedena uloha " + std::to_string(typ) + " [" + std::to_string(id) + "] chain ID: 701";
    }
    static std::string StartedCon(long id) {
        return "Spuštěna úloha  [" + std::to_string(id) + "] chain ID: 701";
    }
    static std::string FinishedCon(long id) {
        return "Ukončena úloha  [" + std::to_string(id) + "] chain ID: 701";
    }

    // Whether a console line starts with the text.
    static bool HasLineStarting(const AgentResult& r, const std::string& prefix) {
        for (const auto& l : r.lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    static bool HasLogStarting(const AgentResult& r, const std::string& level, const std::string& prefix) {
        for (const auto& l : r.log)
            if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    std::vector<long> ids_;
    std::vector<std::string> databases_;
};

} // namespace ostrolen::test
