#pragma once
// Running the real agent binary against the private cluster, as the scheduler does, and
// reading back what it printed and logged.
#include "support/TestSupport.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ostrolen::test {

struct LogRow {
    int pid = 0;
    std::string level;
    std::string message;
};

struct AgentResult {
    int status = -1;
    std::vector<std::string> lines; // console lines without their timestamps
    std::string err;
    std::vector<LogRow> log; // timetable.log rows written during the run, in order

    bool HasLine(const std::string& text) const;
    bool HasLog(const std::string& level, const std::string& message) const;
    int CountLog(const std::string& level, const std::string& message) const;
    int IndexOfLine(const std::string& text) const;
};

// Strips the "%x %X " timestamp of the C locale ("12/12/26 17:05:09 ").
std::string WithoutTimestamp(const std::string& line);

// Registers a scheduled task: a base task named `name` with id `taskId` in chain `chainId`.
void ScheduleTask(long taskId, long chainId, const std::string& name);
// Removes the plan rows, chain rows and base task of the ids (cleanup between tests).
void Unschedule(long taskId);

// Runs ostrolen-agent with the given switches (the port of the private cluster is added
// unless `withPort` is false) in the C locale.
AgentResult RunAgent(const std::vector<std::string>& args, bool withPort = true,
                     const std::vector<std::string>& env = {});

} // namespace ostrolen::test
