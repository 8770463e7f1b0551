/*
 * Helpers behind the agent tests. RunAgent records the server clock, then spawns the agent binary
 * with the caller's switches plus the cluster port under a UTF-8 C locale. It strips timestamps
 * from the agent's console lines and reads back the timetable.log rows stamped at or after the
 * recorded time. ScheduleTask and Unschedule create and remove the rows a run works on. The
 * AgentResult queries compare whole lines or exact level and message pairs.
 */
#include "support/AgentRun.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

namespace ostrolen::test {

bool AgentResult::HasLine(const std::string& text) const {
    return IndexOfLine(text) >= 0;
}

int AgentResult::IndexOfLine(const std::string& text) const {
    // Only an exact whole-line match counts, and the first occurrence wins; tests index the lines
    // after it, so they assert the result is not negative first.
    auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

bool AgentResult::HasLog(const std::string& level, const std::string& message) const {
    return CountLog(level, message) > 0;
}

int AgentResult::CountLog(const std::string& level, const std::string& message) const {
    return static_cast<int>(std::count_if(
        log.begin(), log.end(), [&](const LogRow& r) { return r.level == level && r.message == message; }));
}

std::string WithoutTimestamp(const std::string& line) {
    // Anchored at line start: three two-digit date parts, an optional hh:mm:ss time and the
    // following space, so "dd/dd/dd hh:mm:ss Text" becomes "Text"; only the first match is
    // removed.
    static const std::regex ts("^[0-9]{2}/[0-9]{2}/[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})? ");
    return std::regex_replace(line, ts, "", std::regex_constants::format_first_only);
}

void ScheduleTask(long taskId, long chainId, const std::string& name) {
    // Rows with the same id or the same name are deleted first, so a row left behind by an earlier
    // run does not remain beside the new one.
    Psql("delete from timetable.base_task where task_id = " + std::to_string(taskId) + " or name = " +
         Lit(name) + "; insert into timetable.base_task (task_id, name) values (" + std::to_string(taskId) +
         ", " + Lit(name) + "); insert into timetable.task_chain (chain_id, task_id) values (" +
         std::to_string(chainId) + ", " + std::to_string(taskId) + ")");
}

void Unschedule(long taskId) {
    const std::string id = std::to_string(taskId);
    Psql("delete from public.plan where tt_task_id = " + id +
         "; delete from public.plan2 where tt_task_id = " + id +
         "; delete from timetable.task_chain where task_id = " + id +
         "; delete from timetable.base_task where task_id = " + id);
}

AgentResult RunAgent(const std::vector<std::string>& args, bool withPort,
                     const std::vector<std::string>& env) {
    LoadPgEnv();
    // The start mark comes from the server's clock rather than the local one, so the later log
    // filter compares timestamps from the same source.
    const std::string since = Psql("select clock_timestamp()");
    std::vector<std::string> argv{OSTROLEN_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    if (withPort) {
        argv.push_back("-p");
        argv.push_back(PgEnv("PGPORT"));
    }
    // Caller entries go after the locale pair and Run replaces earlier entries with the same key,
    // so a caller can override LC_ALL or LANG.
    std::vector<std::string> e{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
    e.insert(e.end(), env.begin(), env.end());
    ProcResult p = Run(argv, e);
    AgentResult r;
    r.status = p.status;
    r.err = p.err;
    for (const auto& l : Lines(p.out))
        r.lines.push_back(WithoutTimestamp(l));
    const std::string rows =
        Psql("select pid || chr(31) || log_level || chr(31) || message from timetable.log "
             "where ts >= '" +
             since + "' order by ts, ctid");
    for (const auto& l : Lines(rows)) {
        if (l.empty()) continue;
        std::istringstream in(l);
        std::string pid, level, msg;
        std::getline(in, pid, '\x1f');
        std::getline(in, level, '\x1f');
        std::getline(in, msg);
        r.log.push_back({std::stoi(pid), level, msg});
    }
    return r;
}

} // namespace ostrolen::test
