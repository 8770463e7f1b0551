#pragma once
// TOVConnection: the suite's database connection, fixed to PostgreSQL, and the identifier
// functions that quote, unquote and split PostgreSQL names.
#include "dataset/PgConnection.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrolen {

class TOVConnection;
class TOVQuery;

enum TOVConnLostCause {
    ovclUnknown,
    ovclExecute,
    ovclOpen,
    ovclRefresh,
    ovclApply,
    ovclServiceQuery,
    ovclTransStart,
    ovclConnectionApply,
    ovclConnect
};
enum TOVRetryMode { ovrmRaise, ovrmReconnect, ovrmReconnectExecute };
enum TOVSortType { ovstCaseSensitive, ovstCaseInsensitive, ovstBinary };

using TOVPasswExpiredEvent =
    std::function<bool(TOVConnection& sender, const std::string& user, std::string& pw)>;
using TOVOnEventThreadStart = std::function<void(TOVConnection& sender, std::string& user, std::string& pw)>;
using TOVOnServerDownEvent = std::function<void(TOVConnection& sender)>;
using TOVOnProgressEvent = std::function<void(TOVConnection& sender, std::uint32_t num0, std::uint32_t num1)>;
using TOVConnectionErrorEvent =
    std::function<void(TOVConnection& sender, const EDatabaseError& e, bool& fail)>;
using TOVConnectionLostEvent = std::function<void(TOVConnection& sender, TPgDataSet* component,
                                                  TOVConnLostCause connLostCause, TOVRetryMode& retryMode)>;
using TOVNoticeEvent = std::function<void(TOVConnection& sender, const std::vector<TPgNotice>& errors)>;
using TOVNotificationEvent = std::function<void(TOVConnection& sender, const std::string& eventName, int pid,
                                                const std::string& eventMessage)>;

class TOVConnectionOptions : public TPgConnectionOptions {
public:
    std::string ClassName() const override { return "TOVConnectionOptions"; }
    // The runtime's copy, then DefaultSortType once more when the destination is a platform
    // connection options object. Charset, EnableComposites, EnableGeometrics and UseUnicode
    // are not part of the copy.
    void AssignTo(TPersistent& dest) const override;

    TOVSortType GetDefaultSortType() const { return static_cast<TOVSortType>(DefaultSortType); }
    void SetDefaultSortType(TOVSortType v) { DefaultSortType = static_cast<TSortType>(v); }

    // Stored only: the client encoding really used is the "CharSet" provider option.
    std::string Charset;
    bool EnableComposites = false;
    bool EnableGeometrics = false;
    bool UseUnicode = false;
};

// A notification: channel name and payload. ParamMask and ParamExact travel with the event
// and are not interpreted here.
class TOVEvent : public TPersistent {
public:
    std::string ClassName() const override { return "TOVEvent"; }
    void AssignTo(TPersistent& dest) const override;
    // A new, empty event of the same class (descendants override it).
    virtual std::unique_ptr<TOVEvent> NewInstance() const { return std::make_unique<TOVEvent>(); }

    std::string EventName;
    std::string Param;
    std::string ParamMask;
    bool ParamExact = false;
};

class TOVConnection : public TPgConnection {
public:
    // Login prompt off, provider "PostgreSQL"; everything else is set by the caller.
    TOVConnection();

    // Stored-only properties: returned as set, read by no operation.
    const std::string& Application() const { return FApplication; }
    void SetApplication(const std::string& v) { FApplication = v; }
    int ProgressModulus() const { return FProgressModulus; }
    void SetProgressModulus(int v) { FProgressModulus = v; }
    const std::string& DesignServer() const { return FDesignServer; }
    void SetDesignServer(const std::string& v) { FDesignServer = v; }
    int ShowWindow() const { return FShowWindow; }
    void SetShowWindow(int v) { FShowWindow = v; }
    int ConnectionTimeout() const { return FConnectionTimeout; }
    void SetConnectionTimeout(int v) { FConnectionTimeout = v; }
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(const std::string& v) { FServerName = v; }
    const TOVPasswExpiredEvent& PasswordExpired() const { return FPasswordExpired; }
    void SetPasswordExpired(TOVPasswExpiredEvent v) { FPasswordExpired = std::move(v); }
    const TOVOnServerDownEvent& OnServerDown() const { return FOnServerDown; }
    void SetOnServerDown(TOVOnServerDownEvent v) { FOnServerDown = std::move(v); }
    const TOVOnEventThreadStart& OnEventThreadStart() const { return FOnEventThreadStart; }
    void SetOnEventThreadStart(TOVOnEventThreadStart v) { FOnEventThreadStart = std::move(v); }
    const TOVOnProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TOVOnProgressEvent v) { FOnProgress = std::move(v); }
    const TOVNoticeEvent& GetOnNotice() const { return FOnNotice; }
    void SetOnNotice(TOVNoticeEvent v) { FOnNotice = std::move(v); }
    const TOVNotificationEvent& GetOnNotification() const { return FOnNotification; }
    void SetOnNotification(TOVNotificationEvent v) { FOnNotification = std::move(v); }

    // Read by SetApplicationName only.
    bool AddSystemDir() const { return FSystemDir; }
    void SetAddSystemDir(bool v) { FSystemDir = v; }

    // The provider option "Schema" (search path), applied at the next connect.
    std::string GetSchema() const;
    void SetSchema(const std::string& aValue);
    // Company schema: sets Schema (with the system schema "$mirvalt$" appended when
    // AddSystemDir is set and the database is not postgres) and the option "ApplicationName".
    void SetApplicationName(const std::string& aValue);
    std::string GetApplicationName() const;

    // Backend process id of the open session; raises when not connected.
    int GetProcessID() const;
    int ProcessID() const { return GetProcessID(); }

    // Executes one statement without parameters; the result is discarded.
    void SQL_execute(const std::string& aText);
    // NOTIFY EventName[,'Param'] — neither part quoted nor escaped.
    void InvokeEvent(const TOVEvent& aEvent);
    // Hands a copy of aEvent to the DoOnOVEvent of every TOVQuery attached, in attach order.
    void DispatchEvent(const TOVEvent& aEvent);

    TOVConnectionOptions& GetOptions();
    void SetOptions(const TOVConnectionOptions& aValue) { GetOptions().Assign(aValue); }

    // Kept in the platform's error and lost-connection events, which call them.
    void SetOnError(TOVConnectionErrorEvent v);
    const TOVConnectionErrorEvent& GetOnError() const { return onError_; }
    void SetOnConnectionLost(TOVConnectionLostEvent v);
    const TOVConnectionLostEvent& GetOnConnectionLost() const { return onConnectionLost_; }

    // A TOVQuery on this connection.
    std::unique_ptr<TPgQuery> CreateDataSet() override;

    bool Active() const { return Connected(); }
    void SetActive(bool v) { SetConnected(v); }
    // The provider's session object, nullptr while disconnected.
    pg_conn* CRConnection() const { return Handle(); }

protected:
    std::unique_ptr<TPgConnectionOptions> CreateOptions() override;

private:
    std::string FApplication;
    int FProgressModulus = 0;
    std::string FDesignServer;
    int FShowWindow = 0;
    int FConnectionTimeout = 0;
    std::string FServerName;
    bool FSystemDir = false;
    TOVPasswExpiredEvent FPasswordExpired;
    TOVOnServerDownEvent FOnServerDown;
    TOVOnEventThreadStart FOnEventThreadStart;
    TOVOnProgressEvent FOnProgress;
    TOVNoticeEvent FOnNotice;
    TOVNotificationEvent FOnNotification;
    TOVConnectionErrorEvent onError_;
    TOVConnectionLostEvent onConnectionLost_;
};

// Whether aIdent may stand in SQL without double quotes (counted in code points).
bool DoIsProperIdent(const std::string& aIdent);
// aIdent, a possibly dotted name, with each part that is not proper put in double quotes.
std::string GetProperIdent(const std::string& aIdent);
// aIdent without its enclosing double quotes, if it is one whole quoted name.
std::string GetNakedIdent(const std::string& aIdent);
// Splits a possibly schema-qualified table name; both outputs keep the input's double quotes.
void ParseTableName(const std::string& aIdent, std::string& aSchemaName, std::string& aTableName);

} // namespace ostrolen
