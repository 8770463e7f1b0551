#pragma once
// TPgConnection: a PostgreSQL session over libpq, the base of the suite's connection component.
//
// Settings (server, port, database, user, password) and the provider-specific options are
// applied at connect:
//   "Schema"          -> search_path (a list such as  firma7,"$mirvalt$")
//   "ApplicationName" -> application_name
//   "SSLMode"         -> sslmode: smDisable, smAllow, smPrefer, smRequire, smVerifyCA, smVerifyFull
//   "CharSet"         -> client_encoding; when not given, UTF8, because all text in this
//                        system is UTF-8
// An empty server, a port of 0 or an empty user leave libpq's defaults in force (PGHOST,
// PGPORT or 5432, the login name). The session also gets DateStyle ISO and hex bytea output,
// the forms the value conversion reads. Pooling and the login prompt are stored only: every
// connection has its own session and no dialog is ever shown.
//
// Statements run in autocommit mode unless the caller issues BEGIN/COMMIT itself.
#include "dataset/DbErrors.hpp"
#include "dataset/Persistent.hpp"
#include "dataset/Variant.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace ostrolen {

// The connect time-out (OSTROLEN_CONNECT_TIMEOUT, else 30 s) and TCP keepalive settings of
// every session, as libpq keywords and values: the agent's own sessions and the client
// programs it starts get the same.
std::vector<std::pair<std::string, std::string>> SessionLivenessSettings();

class TPgConnection;
class TPgDataSet;
class TPgQuery;

struct PgResultDeleter {
    void operator()(pg_result* r) const;
};
using PgResultPtr = std::unique_ptr<pg_result, PgResultDeleter>;
struct PgConnDeleter {
    void operator()(pg_conn* c) const;
};
using PgConnPtr = std::unique_ptr<pg_conn, PgConnDeleter>;

// A Name=Value list with names compared without regard to ASCII case (the provider options).
class TStringValues {
public:
    std::string Values(const std::string& name) const;
    // Writing an empty value removes the entry.
    void SetValues(const std::string& name, const std::string& value);
    bool Contains(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
    void Clear() { items_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

enum class TSortType { stCaseSensitive, stCaseInsensitive, stBinary };
enum class TConnLostCause {
    clUnknown,
    clExecute,
    clOpen,
    clRefresh,
    clApply,
    clServiceQuery,
    clTransStart,
    clConnectionApply,
    clConnect
};
enum class TRetryMode { rmRaise, rmReconnect, rmReconnectExecute };

class TPgConnectionOptions : public TPersistent {
public:
    std::string ClassName() const override { return "TUniConnectionOptions"; }
    void AssignTo(TPersistent& dest) const override;
    TSortType DefaultSortType = TSortType::stCaseSensitive;
    bool KeepDesignConnected = true;
    bool LocalFailover = false;
};

struct TPgNotice {
    std::string Severity; // "NOTICE", "WARNING", ...
    std::string SqlState;
    std::string Message;
    std::string Detail;
    std::string Hint;
};

struct TPgNotification {
    std::string Channel;
    int PID = 0;
    std::string Payload;
};

using TConnectionEvent = std::function<void(TPgConnection& sender)>;
using TConnectionErrorEvent = std::function<void(TPgConnection& sender, const EDatabaseError& e, bool& fail)>;
using TConnectionLostEvent = std::function<void(TPgConnection& sender, TPgDataSet* component,
                                                TConnLostCause cause, TRetryMode& retryMode)>;
using TNoticeHandler = std::function<void(TPgConnection& sender, const std::vector<TPgNotice>& notices)>;
using TNotificationHandler = std::function<void(TPgConnection& sender, const TPgNotification& n)>;

// Seconds a session waits for the server while connecting: OSTROLEN_CONNECT_TIMEOUT when it is
// a positive integer, else 30. Without it a server that accepts the connection and never
// answers would hold the agent for ever.
int ConnectTimeoutSeconds();

class TPgConnection {
public:
    TPgConnection();
    virtual ~TPgConnection();
    TPgConnection(const TPgConnection&) = delete;
    TPgConnection& operator=(const TPgConnection&) = delete;

    const std::string& Server() const { return server_; }
    void SetServer(const std::string& v) { server_ = v; }
    int Port() const { return port_; }
    void SetPort(int v) { port_ = v; }
    const std::string& Database() const { return database_; }
    void SetDatabase(const std::string& v) { database_ = v; }
    const std::string& Username() const { return username_; }
    void SetUsername(const std::string& v) { username_ = v; }
    const std::string& Password() const { return password_; }
    void SetPassword(const std::string& v) { password_ = v; }
    bool Pooling() const { return pooling_; }
    void SetPooling(bool v) { pooling_ = v; }
    bool LoginPrompt() const { return loginPrompt_; }
    void SetLoginPrompt(bool v) { loginPrompt_ = v; }
    const std::string& ProviderName() const { return providerName_; }
    void SetProviderName(const std::string& v) { providerName_ = v; }
    TStringValues& SpecificOptions() { return specificOptions_; }
    const TStringValues& SpecificOptions() const { return specificOptions_; }
    TPgConnectionOptions& Options();

    // Connecting: BeforeConnect, the session, AfterConnect. An exception from AfterConnect
    // closes the session again and propagates. Errors carry libpq's/the server's message.
    void Connect();
    void Disconnect();
    bool Connected() const { return conn_ != nullptr; }
    void SetConnected(bool v) { v ? Connect() : Disconnect(); }
    // The libpq session, nullptr while disconnected.
    pg_conn* Handle() const { return conn_.get(); }

    TConnectionEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
    TConnectionErrorEvent OnError;
    TConnectionLostEvent OnConnectionLost;
    TNoticeHandler NoticeHandler;             // server notices of each statement, after it ran
    TNotificationHandler NotificationHandler; // fired by PollNotifications / WaitForNotification

    // Executes a statement. Without parameters the text goes to the server as it is (it may
    // hold several statements); with parameters, ":name" placeholders are bound in order of
    // their first appearance to the given values. Returns the first column of the first row,
    // or Null. Connects first when not connected.
    Variant ExecSQL(const std::string& text, const std::vector<Variant>& params = {});
    // Calls a stored function by name (used as written, e.g. "$mirvalt$".comstart with its
    // quotes) with the values as arguments: SELECT name($1, ...). Returns its result.
    Variant ExecProc(const std::string& name, const std::vector<Variant>& params = {});

    // A value as an SQL string literal and a name as a quoted identifier, by libpq for this
    // session's encoding and standard_conforming_strings (connects first). A literal with a
    // backslash comes back in the E'' form with a leading blank; every other literal is the
    // value between apostrophes with its apostrophes doubled.
    std::string QuoteLiteral(const std::string& value);
    std::string QuoteIdentifier(const std::string& name);

    // Server version number text ("15.4"), and the full text the server reports.
    std::string ServerVersion() const;
    std::string ServerVersionFull() const;
    // Backend process id; 0 when not connected.
    int BackendPID() const;

    // Reads what the server has sent and returns the notifications received so far, also
    // handing each to NotificationHandler.
    std::vector<TPgNotification> PollNotifications();
    // Waits up to timeoutMs for a notification; returns those received (maybe none).
    std::vector<TPgNotification> WaitForNotification(int timeoutMs);

    // A new data set on this connection (the caller owns it).
    virtual std::unique_ptr<TPgQuery> CreateDataSet();

    // Data sets attached to this connection, in the order they were attached.
    const std::vector<TPgDataSet*>& DataSets() const { return dataSets_; }
    int DataSetCount() const { return static_cast<int>(dataSets_.size()); }

    // Low level, for data sets: runs sql with positional parameters ($1 ...) and returns the
    // successful result; errors are raised as EPgError after the error and lost-connection
    // events. The statement is reported to the SQL monitor.
    PgResultPtr Execute(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                        TPgDataSet* component = nullptr, TConnLostCause cause = TConnLostCause::clExecute);

    // Asks the server for the column descriptions of sql (parameters $1 ... untyped) without
    // running it; the result describes the columns (PQfname, PQftype ...).
    PgResultPtr Describe(const std::string& sql, int paramCount, TPgDataSet* component = nullptr);

protected:
    virtual std::unique_ptr<TPgConnectionOptions> CreateOptions();

private:
    friend class TPgDataSet;
    void RegisterDataSet(TPgDataSet* ds);
    void UnregisterDataSet(TPgDataSet* ds);
    void CollectNotifications();
    void DeliverNotices();
    [[noreturn]] void RaiseError(const EDatabaseError& e);
    static void NoticeReceiver(void* arg, const pg_result* res);

    std::string server_, database_, username_, password_, providerName_;
    int port_ = 0;
    bool pooling_ = false;
    bool loginPrompt_ = true;
    TStringValues specificOptions_;
    std::unique_ptr<TPgConnectionOptions> options_;
    PgConnPtr conn_;
    std::vector<TPgDataSet*> dataSets_;
    std::vector<TPgNotice> pendingNotices_;
    std::vector<TPgNotification> pendingNotifications_;
};

// Base of the data sets; the full data set lives in DataSet.hpp.
class TPgDataSet {
public:
    TPgDataSet() = default;
    virtual ~TPgDataSet();
    TPgDataSet(const TPgDataSet&) = delete;
    TPgDataSet& operator=(const TPgDataSet&) = delete;

    TPgConnection* Connection() const { return connection_; }
    virtual void SetConnection(TPgConnection* c);

protected:
    // Called when the connection is destroyed while this data set is still attached.
    virtual void ConnectionDestroyed() { connection_ = nullptr; }

private:
    friend class TPgConnection;
    TPgConnection* connection_ = nullptr;
};

} // namespace ostrolen
