// The agent object: logging, the agent connections and credentials, the task connection
// recipe and small shared helpers.
#include "agent/OstrolenA.hpp"

#include "agent/Bookkeeping.hpp"
#include "agent/HashElf.hpp"
#include "dataset/DbErrors.hpp"
#include "dataset/PgEncryptor.hpp"
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/CodePage.hpp"
#include "platform/Console.hpp"
#include "platform/Exception.hpp"
#include "platform/Settings.hpp"

#include <chrono>
#include <cstdio>
#include <netdb.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrolen {

std::string agentdefaults::Password() {
    if (const auto file = settings::Lookup("OSTROLEN_PASSWORD_FILE")) return settings::ReadSecretFile(*file);
    return BuiltInPassword;
}

bool ConnectFailureLasts(const std::string& sqlState, const std::string& host) {
    if (sqlState.rfind("28", 0) == 0 || sqlState == "3D000" || sqlState == "42501") return true;
    if (!sqlState.empty() || host.empty() || host[0] == '/') return false;
    // No answer of the server at all: a host name that does not resolve stays so.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (res) ::freeaddrinfo(res);
    return rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
           || rc == EAI_NODATA
#endif
        ;
}

bool IsIntegerText(const std::string& v) {
    static const std::regex re("^[+-]?[0-9]{1,18}$");
    return std::regex_match(v, re);
}

std::string LabelStatement(const std::string& label) {
    // The value is written as a quoted name: a double quote inside it is doubled.
    return "set \"application_name\"=" + QuoteIdent(label);
}

const char* const ConnectionLimitSql =
    "select current_setting('max_connections')::integer-(select count(*) from pg_stat_activity)::integer>"
    "       current_setting('superuser_reserved_connections')::integer as lzepripojit";

std::unique_ptr<TOVQuery> NewQuery(TOVConnection& c) {
    auto q = std::make_unique<TOVQuery>();
    q->SetConnection(&c);
    q->SetCommandType(ovdsctQuery);
    return q;
}

std::unique_ptr<TOVQuery> OpenQuery(TOVConnection& c, const std::string& sql) {
    auto q = NewQuery(c);
    q->SetSQL(sql);
    q->Open();
    return q;
}

TOstrolenA::TOstrolenA() : R(std::make_unique<TAgentRun>()) {}
TOstrolenA::~TOstrolenA() = default;

void TOstrolenA::LogToDB(const std::string& ll, const std::string& msg) {
    TAgentRun& r = *R;
    TOVConnection* db = r.DatabaseSK.get();
    if (!db) return;
    // Before the first connect and after the last disconnect there is no log; after a lost
    // session (a server restart) the rows wait for it.
    if (!db->Connected() && !r.SessionLost) return;
    r.PendingLog.emplace_back(ll, msg);
    bool reconnected = false;
    for (;;) {
        if (!db->Connected()) {
            if (reconnected || !ReconnectLog()) return;
            reconnected = true;
        }
        r.SessionLost = false;
        try {
            while (!r.PendingLog.empty()) {
                WriteLogRow(r.PendingLog.front().first, r.PendingLog.front().second);
                r.PendingLog.erase(r.PendingLog.begin());
            }
            return;
        } catch (const std::exception&) {
            // A statement that failed on a live session is the caller's failure; a session
            // that was lost (the server restarted) is reconnected once.
            if (db->Connected()) {
                r.PendingLog.erase(r.PendingLog.begin());
                throw;
            }
        }
    }
}

bool TOstrolenA::ReconnectLog() {
    TAgentRun& r = *R;
    if (r.ReconnectFailed) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ConnectTimeoutSeconds());
    for (;;) {
        try {
            r.DatabaseSK->Connect();
            r.SessionLost = false;
            return true;
        } catch (const EPgError& e) {
            // A server that is starting up again refuses for a moment: wait within the bound.
            if (ConnectFailureLasts(e.SqlState, r.DatabaseSK->Server()) ||
                std::chrono::steady_clock::now() + std::chrono::seconds(1) >= deadline) {
                std::fprintf(stderr, "ostrolen-agent: %s\n", e.what());
                break;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ostrolen-agent: %s\n", e.what());
            break;
        }
        ::sleep(1);
    }
    r.ReconnectFailed = true;
    return false;
}

void TOstrolenA::WriteLogRow(const std::string& ll, const std::string& msg) {
    TOVConnection* db = R->DatabaseSK.get();
    const int pid = db->GetProcessID();
    // Level and message are quoted by libpq, so that every message is stored as it is and
    // none can change the statement.
    std::string sql = "insert into timetable.log(pid,client_name,log_level,message)  values(" +
                      std::to_string(pid) + ",'" + agentdefaults::Label + "'," + db->QuoteLiteral(ll) + "," +
                      db->QuoteLiteral(msg) + ")";
    db->ExecSQL(codepage::LogFold(sql));
}

void TOstrolenA::Report(const std::string& con, const std::string& log, const std::string& level,
                        TReportOrder order) {
    if (order == TReportOrder::LogFirst) LogToDB(level, log);
    console::WriteLine(con);
    if (order == TReportOrder::ConsoleFirst) LogToDB(level, log);
}

void TOstrolenA::ReasonToStderr(const std::string& reason) {
    const std::string where = R->RowContext.empty() ? "" : " (" + R->RowContext + ")";
    std::fprintf(stderr, "ostrolen-agent: %s%s\n", reason.c_str(), where.c_str());
    std::fflush(stderr);
}

void TOstrolenA::ReportReason(const std::string& reason) {
    if (reason.empty()) return;
    std::fprintf(stderr, "ostrolen-agent: %s\n", reason.c_str());
    std::fflush(stderr);
    try {
        LogToDB("ERROR", reason);
    } catch (const std::exception& e) {
        // The reason is already on standard error; a log that cannot be written must not
        // replace the failure being reported.
        std::fprintf(stderr, "ostrolen-agent: %s\n", e.what());
    }
}

void TOstrolenA::DatabaseSKAfterConnect(TOVConnection* Sender) {
    if (Sender) Sender->ExecSQL(LabelStatement(agentdefaults::Label));
}

void TOstrolenA::Database_2AfterConnect(TOVConnection*) {
    R->Database_2->ExecSQL(LabelStatement(agentdefaults::Label2));
}

std::string TaskPassword(int typ, const std::optional<std::string>& stored, const std::string& builtin) {
    if (!stored) return builtin;
    const std::string& pw = *stored;
    // Backups, maintenance and commands may store a password in the clear behind "*"; the
    // module tasks always use the hash.
    const bool plainAllowed = (typ >= 1 && typ <= 8) || typ == 22;
    if (plainAllowed && !pw.empty() && pw[0] == '*') return pw.substr(1);
    return ElfText(pw);
}

int PortFromText(const std::string& text) {
    // The same integer texts as everywhere else in the agent (leading blanks, a sign).
    try {
        return StrToInt(text);
    } catch (const Exception&) {
        return agentdefaults::Port;
    }
}

namespace {

std::unique_ptr<TOVConnection> AgentConnection(const std::string& application, const std::string& host,
                                               const std::string& port) {
    auto c = std::make_unique<TOVConnection>();
    c->SetApplication(application);
    c->SetDatabase(agentdefaults::Database);
    c->SetPassword(agentdefaults::Password());
    c->SetPooling(true);
    c->SetProviderName(agentdefaults::Provider);
    c->SetUsername(agentdefaults::User);
    c->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    c->SpecificOptions().SetValues("CharSet", agentdefaults::CharSet);
    c->SetServer(host);
    c->SetPort(PortFromText(port));
    c->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    return c;
}

} // namespace

void TOstrolenA::SetUpConnections(const std::string& phost, const std::string& pport) {
    R->SQLMonitor = std::make_unique<TSQLMonitor>();
    R->PgEncryptor = std::make_unique<TPgEncryptor>();
    R->PgEncryptor->SetPassword(agentdefaults::EncryptorPassword);
    R->DatabaseSK = AgentConnection("public,timetable", phost, pport);
    // A session the server dropped (a restart) is noticed here, so that the log reconnects.
    R->DatabaseSK->SetOnConnectionLost(
        [this](TOVConnection&, TPgDataSet*, TOVConnLostCause, TOVRetryMode&) { R->SessionLost = true; });
    R->DatabaseSK->AfterConnect = [this](TPgConnection& c) {
        DatabaseSKAfterConnect(dynamic_cast<TOVConnection*>(&c));
    };
    R->Database_2 = AgentConnection("public", phost, pport);
    R->Database_2->AfterConnect = [this](TPgConnection& c) {
        Database_2AfterConnect(dynamic_cast<TOVConnection*>(&c));
    };
}

std::unique_ptr<TOVConnection> TOstrolenA::OpenTaskConnection(const TTaskConnection& p) {
    auto c = std::make_unique<TOVConnection>();
    c->SetServer(p.Server);
    if (p.Company) c->SetApplicationName(*p.Company);
    c->SetPort(p.Port);
    c->SetDatabase(p.Database);
    c->SetUsername(p.User);
    c->SetPassword(p.Password);
    if (p.AddSystemDir) c->SetAddSystemDir(true);
    c->SetPooling(p.Pooling);
    c->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    c->Connect();
    if (!p.Label.empty()) c->ExecSQL(LabelStatement(p.Label));
    return c;
}

} // namespace ostrolen
