/*
 * Opens PostgreSQL sessions over libpq and runs statements on them. Connect turns the settings and
 * provider options into libpq keyword and value pairs, starts a non-blocking connect and drives it
 * against a deadline. ExecSQL and ExecProc both go through Execute, which turns server and libpq
 * failures into EPgError carrying the diagnostic fields and the statement. Every error passes
 * through RaiseError, where OnError may turn it into a silent EAbort. Server notices are queued by
 * a libpq callback and handed out after each statement, while notifications collect until
 * PollNotifications returns them. The connection also keeps the list of attached data sets, which
 * join and leave through TPgDataSet::SetConnection.
 */
#include "dataset/PgConnection.hpp"

#include "dataset/PgTypes.hpp"
#include "dataset/SqlMonitor.hpp"
#include "dataset/SqlParams.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Settings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <regex>
#include <strings.h>

namespace ostrolen {

// Lets PgResultPtr free a libpq result on every exit path, including exceptions.
void PgResultDeleter::operator()(pg_result* r) const {
    PQclear(r);
}

// PQfinish closes the socket and frees the session, so resetting conn_ ends the session.
void PgConnDeleter::operator()(pg_conn* c) const {
    PQfinish(c);
}

// ---- TStringValues ----

std::string TStringValues::Values(const std::string& name) const {
    // Linear search where the first match wins; "schema" finds "Schema". An absent name yields an
    // empty string, which cannot be a stored value because SetValues removes entries on empty.
    for (const auto& [k, v] : items_)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

bool TStringValues::Contains(const std::string& name) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const auto& kv) { return strcasecmp(kv.first.c_str(), name.c_str()) == 0; });
}

void TStringValues::SetValues(const std::string& name, const std::string& value) {
    // An update keeps the entry's first spelling and its place in Items.
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const auto& kv) { return strcasecmp(kv.first.c_str(), name.c_str()) == 0; });
    if (value.empty()) {
        if (it != items_.end()) items_.erase(it);
    } else if (it != items_.end()) {
        it->second = value;
    } else {
        items_.emplace_back(name, value);
    }
}

// ---- TPgConnectionOptions ----

void TPgConnectionOptions::AssignTo(TPersistent& dest) const {
    // Copies only into another TPgConnectionOptions or a derived class; any other destination gets
    // the base class's EConvertError naming both classes.
    if (auto* d = dynamic_cast<TPgConnectionOptions*>(&dest)) {
        d->DefaultSortType = DefaultSortType;
        d->KeepDesignConnected = KeepDesignConnected;
        d->LocalFailover = LocalFailover;
        return;
    }
    TPersistent::AssignTo(dest);
}

// ---- TPgConnection ----

int ConnectTimeoutSeconds() {
    // Only a whole decimal number with nothing after it, from 1 to 86400, is taken: "45" gives 45,
    // while "45s", "0" or "-1" give 30.
    if (const auto env = settings::Lookup("OSTROLEN_CONNECT_TIMEOUT")) {
        char* end = nullptr;
        const long v = std::strtol(env->c_str(), &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 86400) return static_cast<int>(v);
    }
    return 30;
}

namespace {

// Keeps the first line of a libpq message, without trailing blanks or carriage returns, so "could
// not connect\nIs the server running?" becomes "could not connect". A null or blank message
// becomes a fixed text, so an exception never has an empty message.
std::string FirstLine(const char* msg) {
    std::string s = msg ? msg : "";
    auto nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s.empty() ? "unknown libpq error" : s;
}

// A field the result does not carry becomes an empty string.
std::string Field(const PGresult* r, int code) {
    const char* f = PQresultErrorField(r, code);
    return f ? f : "";
}

// Escapes a value for libpq's "options" parameter. The server splits the options at every
// white-space character (isspace: blank, tab, line feed, carriage return, vertical tab, form
// feed) and takes a backslash as an escape: each of them gets a backslash so that a schema
// name with a line break stays one option value.
std::string EscapeOption(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == ' ' || c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            out += '\\';
        out += c;
    }
    return out;
}

std::string ConnectTimeout() {
    return std::to_string(ConnectTimeoutSeconds());
}

// Drives a started connection to its end, waiting on its socket at most `seconds` in all
// (libpq's own wait is only in its blocking connect). False when it failed or timed out; then
// `timedOut` tells which.
bool CompleteConnect(PGconn* c, int seconds, bool& timedOut) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so every wait below shares one budget.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // A connect that failed at its start never reaches the loop, and timedOut stays false, so the
    // caller reads PQerrorMessage.
    if (PQstatus(c) == CONNECTION_BAD) return false;
    // After PQconnectStartParams, libpq expects the socket to be writable before the first
    // PQconnectPoll.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) return true;
        if (st == PGRES_POLLING_FAILED) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Waits for whichever direction the last PQconnectPoll asked for.
        pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // One wait is capped at 1,000,000 ms, which keeps the int cast in range for the largest
        // time-out of 86,400,000 ms. A 30 s time-out fits in a single wait.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
        // An interrupted wait is repeated, and the deadline check above bounds the repeats.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue; // the deadline is checked above
        st = PQconnectPoll(c);
    }
    // Reached only through break, which also includes a poll failure other than EINTR, so the
    // caller then reports "timeout expired".
    timedOut = true;
    return false;
}

// Takes the SQLSTATE out of a verbose connect error ("FATAL:  28P01:  message"), keeping the
// server's words; the last one counts when several addresses were tried.
std::string WithoutSqlState(const std::string& message, std::string& sqlState) {
    // "FATAL:  28P01: text" becomes "FATAL:  text" and sets sqlState to "28P01".
    static const std::regex re("(FATAL|ERROR|PANIC):  ([0-9A-Z]{5}): ");
    std::string out;
    auto begin = message.cbegin();
    std::smatch m;
    while (std::regex_search(begin, message.cend(), m, re)) {
        // Each match overwrites the code, so the code of the last address tried is kept.
        sqlState = m[2].str();
        out.append(begin, m[0].first);
        out += m[1].str() + ":  ";
        begin = m[0].second;
    }
    out.append(begin, message.cend());
    // The verbose form adds the server's source location on a line of its own.
    for (size_t at; (at = out.find("\nLOCATION:")) != std::string::npos;) {
        const size_t end = out.find('\n', at + 1);
        out.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return out;
}

// Maps the option names, without regard to case, to libpq's sslmode words. Any other value raises
// before a connection is tried.
std::string SslModeOf(const std::string& v) {
    static const std::pair<const char*, const char*> modes[] = {
        {"smDisable", "disable"}, {"smAllow", "allow"},        {"smPrefer", "prefer"},
        {"smRequire", "require"}, {"smVerifyCA", "verify-ca"}, {"smVerifyFull", "verify-full"}};
    for (const auto& [k, m] : modes)
        if (strcasecmp(k, v.c_str()) == 0) return m;
    throw EDatabaseError("Invalid value of the SSLMode option: " + v);
}

} // namespace

TPgConnection::TPgConnection() = default;

TPgConnection::~TPgConnection() {
    // The base ConnectionDestroyed only clears the data set's pointer, so the data set's
    // destructor later skips UnregisterDataSet.
    for (auto* ds : dataSets_)
        ds->ConnectionDestroyed();
    dataSets_.clear();
}

TPgConnectionOptions& TPgConnection::Options() {
    // Created lazily through the virtual CreateOptions so that a derived connection supplies its
    // own options type, which a call made from the constructor could not do.
    if (!options_) options_ = CreateOptions();
    return *options_;
}

std::unique_ptr<TPgConnectionOptions> TPgConnection::CreateOptions() {
    return std::make_unique<TPgConnectionOptions>();
}

// libpq calls this while it processes a result. The notice is only queued, and DeliverNotices
// hands it to NoticeHandler after the statement, outside libpq. The untranslated severity is
// preferred, with the localized one as a fallback.
void TPgConnection::NoticeReceiver(void* arg, const PGresult* res) {
    auto* self = static_cast<TPgConnection*>(arg);
    TPgNotice n;
    n.Severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (n.Severity.empty()) n.Severity = Field(res, PG_DIAG_SEVERITY);
    n.SqlState = Field(res, PG_DIAG_SQLSTATE);
    n.Message = Field(res, PG_DIAG_MESSAGE_PRIMARY);
    n.Detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
    n.Hint = Field(res, PG_DIAG_MESSAGE_HINT);
    self->pendingNotices_.push_back(std::move(n));
}

void TPgConnection::Connect() {
    // An open session makes this a no-op, and BeforeConnect does not fire.
    if (conn_) return;
    // An empty provider name counts as PostgreSQL.
    if (!providerName_.empty() && strcasecmp(providerName_.c_str(), "PostgreSQL") != 0)
        throw EDatabaseError("Provider " + providerName_ + " is not supported: only PostgreSQL is available");
    if (BeforeConnect) BeforeConnect(*this);

    // Only settings that are set become keywords, so libpq's own defaults apply to the rest.
    std::vector<std::pair<std::string, std::string>> kv;
    if (!server_.empty()) kv.emplace_back("host", server_);
    if (port_ > 0) kv.emplace_back("port", std::to_string(port_));
    if (!database_.empty()) kv.emplace_back("dbname", database_);
    if (!username_.empty()) kv.emplace_back("user", username_);
    if (!password_.empty()) kv.emplace_back("password", password_);
    const std::string ssl = specificOptions_.Values("SSLMode");
    if (!ssl.empty()) kv.emplace_back("sslmode", SslModeOf(ssl));
    const std::string app = specificOptions_.Values("ApplicationName");
    if (!app.empty()) kv.emplace_back("application_name", app);
    const std::string charset = specificOptions_.Values("CharSet");
    kv.emplace_back("client_encoding", charset.empty() ? "UTF8" : charset);
    // Keepalives let a session notice a server host that vanished during a long statement.
    for (auto& setting : SessionLivenessSettings())
        kv.push_back(std::move(setting));
    // standard_conforming_strings is forced on for every session: a database or role setting
    // that turns it off would make backslashes in pasted literals escape characters. Options
    // of the connection request take precedence over such settings.
    std::string options = "-c DateStyle=ISO -c bytea_output=hex -c standard_conforming_strings=on";
    const std::string schema = specificOptions_.Values("Schema");
    if (!schema.empty()) options += " -c search_path=" + EscapeOption(schema);
    kv.emplace_back("options", options);

    // The pointers stay valid because kv is not changed after this point. The arrays end in null
    // entries as PQconnectStartParams requires, and expand_dbname 0 takes dbname literally.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kv) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConnPtr c(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!c) throw EDatabaseError("Out of memory while connecting to the server");
    // Verbose errors carry the server's SQLSTATE of a refused connection, which tells a refusal
    // that lasts (authentication, a missing database) from one that passes (too many
    // connections, a server starting up); the code is taken out of the message again.
    PQsetErrorVerbosity(c.get(), PQERRORS_VERBOSE);
    bool timedOut = false;
    // The message is read before c.reset, because PQerrorMessage points into the session.
    if (!CompleteConnect(c.get(), ConnectTimeoutSeconds(), timedOut)) {
        std::string sqlState;
        // The words of libpq's blocking connect for a server that did not answer in time.
        const std::string message =
            timedOut ? "timeout expired" : WithoutSqlState(PQerrorMessage(c.get()), sqlState);
        EPgError e(FirstLine(message.c_str()), sqlState);
        c.reset();
        RaiseError(e);
    }
    // libpq keeps this pointer for callbacks, which a connection that cannot be copied keeps
    // stable.
    PQsetNoticeReceiver(c.get(), &TPgConnection::NoticeReceiver, this);
    conn_ = std::move(c);
    // A session whose set-up failed is not kept half made.
    ScopeExit drop([this] { conn_.reset(); });
    if (AfterConnect) AfterConnect(*this);
    drop.Release();
}

// libpq needs a live session for the encoding, hence Connect. Its malloc'd result is copied and
// then freed with PQfreemem.
std::string TPgConnection::QuoteLiteral(const std::string& value) {
    Connect();
    char* q = PQescapeLiteral(conn_.get(), value.data(), value.size());
    if (!q) throw EDatabaseError(FirstLine(PQerrorMessage(conn_.get())));
    std::string out(q);
    PQfreemem(q);
    return out;
}

std::string TPgConnection::QuoteIdentifier(const std::string& name) {
    Connect();
    char* q = PQescapeIdentifier(conn_.get(), name.data(), name.size());
    if (!q) throw EDatabaseError(FirstLine(PQerrorMessage(conn_.get())));
    std::string out(q);
    PQfreemem(q);
    return out;
}

// The Disconnect events fire only when a session exists. Notices not yet delivered are dropped
// with it.
void TPgConnection::Disconnect() {
    if (!conn_) return;
    if (BeforeDisconnect) BeforeDisconnect(*this);
    conn_.reset();
    pendingNotices_.clear();
    if (AfterDisconnect) AfterDisconnect(*this);
}

void TPgConnection::RaiseError(const EDatabaseError& e) {
    bool fail = true;
    if (OnError) OnError(*this, e, fail);
    if (!fail) throw EAbort();
    // Throwing *pe keeps the EPgError type and fields, whereas throwing e would slice them to
    // EDatabaseError.
    if (auto* pe = dynamic_cast<const EPgError*>(&e)) throw *pe;
    throw e;
}

PgResultPtr TPgConnection::Execute(const std::string& sql,
                                   const std::vector<std::optional<std::string>>& params,
                                   TPgDataSet* component, TConnLostCause cause) {
    Connect();
    for (int attempt = 0;; ++attempt) {
        SqlMonitorTrace(sql);
        // Read before the statement runs: a repeat is allowed only when no transaction was open.
        const bool idle = PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
        PgResultPtr r;
        if (params.empty()) {
            r.reset(PQexec(conn_.get(), sql.c_str()));
        } else {
            std::vector<const char*> vals;
            for (const auto& p : params)
                vals.push_back(p ? p->c_str() : nullptr);
            r.reset(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 vals.data(), nullptr, nullptr, 0));
        }
        CollectNotifications();
        DeliverNotices();
        // A null result, with no PGresult at all, is handled as a fatal error.
        const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            // COPY ... FROM STDIN / TO STDOUT have no data channel here: end it as an error.
            if (st == PGRES_COPY_IN)
                PQputCopyEnd(conn_.get(), "COPY over the data-access layer is not supported");
            // Drains the remaining results so the session is ready for the next command.
            while (PGresult* rest = PQgetResult(conn_.get()))
                PQclear(rest);
            RaiseError(EDatabaseError("COPY to or from the client is not supported: " + sql));
        }
        // Server errors carry diagnostic fields, while client-side errors have only libpq's
        // message.
        EPgError err =
            r && PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY)
                ? EPgError(Field(r.get(), PG_DIAG_MESSAGE_PRIMARY), Field(r.get(), PG_DIAG_SQLSTATE),
                           Field(r.get(), PG_DIAG_SEVERITY_NONLOCALIZED),
                           Field(r.get(), PG_DIAG_MESSAGE_DETAIL), Field(r.get(), PG_DIAG_MESSAGE_HINT))
                : EPgError(FirstLine(PQerrorMessage(conn_.get())));
        err.Statement = sql;
        // On a lost session OnConnectionLost picks the mode. The dead session is dropped either
        // way, so a later call reconnects.
        if (PQstatus(conn_.get()) == CONNECTION_BAD) {
            TRetryMode mode = TRetryMode::rmRaise;
            if (OnConnectionLost) OnConnectionLost(*this, component, cause, mode);
            conn_.reset();
            if (mode != TRetryMode::rmRaise) {
                // A failed reconnect raises from Connect instead of reporting the original error.
                Connect();
                // A statement is repeated only once and never inside a transaction that died
                // with the session.
                if (mode == TRetryMode::rmReconnectExecute && attempt == 0 && idle) continue;
            }
        }
        RaiseError(err);
    }
}

PgResultPtr TPgConnection::Describe(const std::string& sql, int paramCount, TPgDataSet*) {
    Connect();
    SqlMonitorTrace(sql);
    // Uses the unnamed prepared statement "", which replaces any earlier unnamed one.
    PgResultPtr p(PQprepare(conn_.get(), "", sql.c_str(), paramCount, nullptr));
    PgResultPtr d;
    if (p && PQresultStatus(p.get()) == PGRES_COMMAND_OK) {
        d.reset(PQdescribePrepared(conn_.get(), ""));
        if (d && PQresultStatus(d.get()) == PGRES_COMMAND_OK) {
            DeliverNotices();
            return d;
        }
        // A failed describe result takes the place of p, so the error is built from it.
        p = std::move(d);
    }
    DeliverNotices();
    EPgError err =
        p && PQresultErrorField(p.get(), PG_DIAG_MESSAGE_PRIMARY)
            ? EPgError(Field(p.get(), PG_DIAG_MESSAGE_PRIMARY), Field(p.get(), PG_DIAG_SQLSTATE),
                       Field(p.get(), PG_DIAG_SEVERITY_NONLOCALIZED), Field(p.get(), PG_DIAG_MESSAGE_DETAIL),
                       Field(p.get(), PG_DIAG_MESSAGE_HINT))
            : EPgError(FirstLine(PQerrorMessage(conn_.get())));
    err.Statement = sql;
    RaiseError(err);
}

Variant TPgConnection::ExecSQL(const std::string& text, const std::vector<Variant>& params) {
    std::string sql = text;
    std::vector<std::optional<std::string>> values;
    if (!params.empty()) {
        // Placeholders are matched by count of distinct names. A statement with ":a" used twice
        // and one value passes.
        TParsedSql parsed = ParseSqlParams(text);
        if (parsed.Names.size() != params.size())
            throw EDatabaseError("The statement has " + std::to_string(parsed.Names.size()) +
                                 " parameter(s), " + std::to_string(params.size()) +
                                 " value(s) given: " + text);
        sql = std::move(parsed.Text);
        for (const auto& p : params)
            values.push_back(PgTextOfVariant(p));
    }
    PgResultPtr r = Execute(sql, values);
    // Statements without rows, such as an UPDATE, and empty results yield Null.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0)
        return Variant::Null();
    if (PQgetisnull(r.get(), 0, 0)) return Variant::Null();
    return VariantFromPgText(FieldTypeOfPg(PQftype(r.get(), 0)), PQgetvalue(r.get(), 0, 0),
                             static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
}

Variant TPgConnection::ExecProc(const std::string& name, const std::vector<Variant>& params) {
    // The name is put into the text unquoted, so the caller supplies any quotes.
    std::string sql = "SELECT " + name + "(";
    std::vector<std::optional<std::string>> values;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) sql += ", ";
        sql += "$" + std::to_string(i + 1);
        values.push_back(PgTextOfVariant(params[i]));
    }
    sql += ")";
    PgResultPtr r = Execute(sql, values);
    if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0 || PQgetisnull(r.get(), 0, 0))
        return Variant::Null();
    return VariantFromPgText(FieldTypeOfPg(PQftype(r.get(), 0)), PQgetvalue(r.get(), 0, 0),
                             static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
}

std::string TPgConnection::ServerVersionFull() const {
    if (!conn_) return {};
    const char* v = PQparameterStatus(conn_.get(), "server_version");
    return v ? v : "";
}

std::string TPgConnection::ServerVersion() const {
    std::string v = ServerVersionFull();
    // "15.4 (extra text)" gives "15.4"; a disconnected session gives an empty string.
    auto sp = v.find(' ');
    if (sp != std::string::npos) v.resize(sp);
    return v;
}

int TPgConnection::BackendPID() const {
    return conn_ ? PQbackendPID(conn_.get()) : 0;
}

void TPgConnection::CollectNotifications() {
    if (!conn_) return;
    // PQnotifies pops one queued notification at a time. Its fields are copied before PQfreemem.
    while (PGnotify* n = PQnotifies(conn_.get())) {
        pendingNotifications_.push_back(TPgNotification{n->relname, n->be_pid, n->extra ? n->extra : ""});
        PQfreemem(n);
    }
}

void TPgConnection::DeliverNotices() {
    if (pendingNotices_.empty()) return;
    std::vector<TPgNotice> notices;
    // Swapping before the handler runs means notices raised by statements inside the handler start
    // a fresh queue and are not delivered twice.
    notices.swap(pendingNotices_);
    if (NoticeHandler) NoticeHandler(*this, notices);
}

std::vector<TPgNotification> TPgConnection::PollNotifications() {
    // PQconsumeInput reads what is waiting without blocking and returns 0 on failure.
    if (conn_ && PQconsumeInput(conn_.get()) == 0) {
        // A broken session shows here first; report it like a failed statement would.
        if (PQstatus(conn_.get()) == CONNECTION_BAD)
            RaiseError(EPgError(FirstLine(PQerrorMessage(conn_.get()))));
    }
    CollectNotifications();
    std::vector<TPgNotification> out;
    // Swapping empties the pending list, so each notification is returned once.
    out.swap(pendingNotifications_);
    if (NotificationHandler)
        for (const auto& n : out)
            NotificationHandler(*this, n);
    return out;
}

std::vector<TPgNotification> TPgConnection::WaitForNotification(int timeoutMs) {
    auto out = PollNotifications();
    if (!out.empty() || !conn_) return out;
    pollfd pfd{PQsocket(conn_.get()), POLLIN, 0};
    // Waits at most once. Input that holds no notification returns an empty list before timeoutMs
    // ends, and a negative socket skips the wait.
    if (pfd.fd >= 0 && ::poll(&pfd, 1, timeoutMs) > 0) out = PollNotifications();
    return out;
}

void TPgConnection::RegisterDataSet(TPgDataSet* ds) {
    // A data set already attached is not added twice.
    if (std::find(dataSets_.begin(), dataSets_.end(), ds) == dataSets_.end()) dataSets_.push_back(ds);
}

void TPgConnection::UnregisterDataSet(TPgDataSet* ds) {
    std::erase(dataSets_, ds);
}

// ---- TPgDataSet (connection part) ----

TPgDataSet::~TPgDataSet() {
    // Detaches so the connection's list keeps no pointer to a destroyed data set.
    if (connection_) connection_->UnregisterDataSet(this);
}

void TPgDataSet::SetConnection(TPgConnection* c) {
    // Attaching to the same connection again changes nothing.
    if (c == connection_) return;
    if (connection_) connection_->UnregisterDataSet(this);
    connection_ = c;
    if (connection_) connection_->RegisterDataSet(this);
}

// Connect appends these pairs to its keyword list.
std::vector<std::pair<std::string, std::string>> SessionLivenessSettings() {
    return {{"connect_timeout", ConnectTimeout()},
            {"keepalives", "1"},
            {"keepalives_idle", "60"},
            {"keepalives_interval", "10"},
            {"keepalives_count", "6"}};
}

} // namespace ostrolen
