#pragma once
// The agent: one run of one scheduled task (Pracuj), its logging, connections, admission
// control, bookkeeping and the task procedures.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrolen {

class TOVConnection;
class Variant;
class TOVQuery;
class TPgEncryptor;
class TSQLMonitor;

// Built-in values of the agent's own sessions.
namespace agentdefaults {
inline constexpr const char* User = "velmoran";
inline constexpr const char* BuiltInPassword = "brunifeld"; // nigol
// The password of the agent's own sessions and of the tools it starts: the first line of the
// file OSTROLEN_PASSWORD_FILE names (owner-only access, else refused), else the built-in one.
std::string Password();
inline constexpr const char* EncryptorPassword = "qe7tuvvo";
inline constexpr const char* Database = "postgres";
inline constexpr const char* Provider = "PostgreSQL";
inline constexpr const char* SSLMode = "smPrefer";
inline constexpr const char* CharSet = "UTF8";
inline constexpr int Port = 5501;
inline constexpr const char* Label = "Ostrolen Agent";
inline constexpr const char* Label2 = "Ostrolen Agent 2";
} // namespace agentdefaults

// Parameters of a task's own connection (the common recipe the task procedures follow).
struct TTaskConnection {
    std::string Server;
    int Port = 0;
    std::string Database;
    std::string User;
    std::string Password;
    std::optional<std::string> Company; // ApplicationName, set before the database is known
    bool AddSystemDir = false;
    bool Pooling = false;
    std::string Label; // application_name set after connecting
};

// What one plan row asks of its task: the row's own values (for a backup, the path and type of
// its backup definition) and the login the row resolves to. The dispatcher builds it; a task
// reads nothing else of the row.
struct TTaskInput {
    int Type = 0;             // TYPULOHY
    std::string Database;     // DATABAZE
    std::string Company;      // FIRMA
    std::string Name;         // NAZEV
    std::string Prescription; // PREDPIS
    std::string Text;         // TXT
    std::string Path;         // ADRESAR
    int BackupType = 0;       // TYPZALOHY
    std::string Server;       // SERVER, or the agent's server
    int Port = 0;             // the agent's port
    std::string User;         // USERNAME, or the agent's role
    std::string Password;     // PASSWORD as TaskPassword reads it, or the built-in one
};

// The task types that make a backup (1 the base backup, the others logical backups).
bool IsBackupType(int typ);

// The state of one run: the agent's sessions, the plan rows being walked and the run's
// settings. Tasks get their row as a TTaskInput instead.
struct TAgentRun {
    std::unique_ptr<TOVConnection> DatabaseSK;
    std::unique_ptr<TOVConnection> Database_2;
    std::unique_ptr<TPgEncryptor> PgEncryptor;
    std::unique_ptr<TSQLMonitor> SQLMonitor;

    std::string Cesta; // the program file: its disk is the one reported by the maintenance tasks
    bool Deb = false;  // -d: tools log their command lines

    std::string pauto, pporizeno; // A and B of the messages
    TOVQuery* d = nullptr;        // the plan rows
    TOVQuery* d2 = nullptr;       // the backup definition
    // The backup kind of the last backup or EET row: an e-mail row passes it on to the mail
    // function as it finds it (its own row has no kind of its own for the mail).
    int LastBackupType = 0;

    std::string DefinitionKey; // the backup definition's name (-n or the first row's PREDPIS)
    std::string RowContext;    // the row being run, for reasons on standard error

    // Log rows that could not be written because the main session was lost (a server restart):
    // written once the session is back.
    std::vector<std::pair<std::string, std::string>> PendingLog;
    bool SessionLost = false;     // the server dropped the main session
    bool ReconnectFailed = false; // a reconnect was tried in vain: no second wait
};

// Which of a message pair reaches its place first. Where a step's record must be in
// timetable.log before the administrator sees it on the console, the log goes first.
enum class TReportOrder { ConsoleFirst, LogFirst };

class TOstrolenA {
public:
    TOstrolenA();
    ~TOstrolenA();
    TOstrolenA(const TOstrolenA&) = delete;
    TOstrolenA& operator=(const TOstrolenA&) = delete;

    // One run; returns its result (0, or 1 when the run or any of its rows failed).
    int32_t Pracuj(const std::string& phost, const std::string& pport, const std::string& pauto,
                   const std::string& pporizeno, const std::string& uloha, bool pdebug,
                   const std::string& naz);

    void LogToDB(const std::string& ll, const std::string& msg);

    void DatabaseSKAfterConnect(TOVConnection* Sender);
    void Database_2AfterConnect(TOVConnection* Sender);

    // Free and total bytes of the filesystem that holds `path`.
    bool GetDiskSize(const std::string& path, int64_t& Free_Size, int64_t& Total_Size);

    // Size of a directory tree (typ 1, bytes, summed in 32 bits) or its newest modification
    // time (typ 2); null when the directory cannot be listed, unassigned for another typ.
    Variant DirInfo(int32_t typ, const std::string& dir);

    // The tasks: each does the work of one plan row and returns its result code (0 or 1).
    int32_t DumpVlaknoExecute(const TTaskInput& in);
    int32_t VacuumVlaknoExecute(const TTaskInput& in);
    int32_t ReindexVlaknoExecute(const TTaskInput& in);
    int32_t EmailVlaknoExecute(const TTaskInput& in);
    int32_t EETVlaknoExecute(const TTaskInput& in);
    int32_t OrphanVlaknoExecute();
    int32_t KorveltVlaknoExecute(const TTaskInput& in);
    int32_t TARVOVlaknoExecute(const TTaskInput& in);
    int32_t ARESVlaknoExecute(const TTaskInput& in);

    // One step of a run as a message pair: the console text with diacritics, the log text
    // without them, the log level, and which is written first.
    void Report(const std::string& console, const std::string& log, const std::string& level = "LOG",
                TReportOrder order = TReportOrder::ConsoleFirst);
    // Why a step failed (a tool's error output, an exception text): written to standard error
    // and as an ERROR row of timetable.log. Standard output keeps only the steps' own lines.
    void ReportReason(const std::string& reason);
    // A reason for standard error only (the log already has its row), with the row it concerns.
    void ReasonToStderr(const std::string& reason);
    // The common task connection recipe: create, configure, connect, label.
    std::unique_ptr<TOVConnection> OpenTaskConnection(const TTaskConnection& p);

    TAgentRun& Run() { return *R; }

private:
    void SetUpConnections(const std::string& phost, const std::string& pport);
    // The task input of the current plan row: its values and its resolved login.
    TTaskInput ReadTaskInput(int typ) const;
    // The backup of one row on its task connection (DumpVlaknoExecute's work once connected).
    int32_t BackupWithConnection(const TTaskInput& in, TOVConnection& c);
    bool ChainAdmitted(const std::string& A, const std::string& B);
    void RunPlanRows(const std::string& A, const std::string& B, const std::string& naz);
    bool LzeSpustitVlakno();
    bool TakeTaskLock(TOVQuery& q, int pid);
    void ZapisProvedeno();
    // Runs the current plan row on its task type; returns the row's result code.
    int32_t Dispatch(int typ);
    int32_t BackupRow(int typ);
    int32_t MaintenanceRow(int typ);
    int32_t CommandRow(int typ);
    int32_t ModuleRow(int typ);
    int32_t EETRow(int typ);
    int32_t TraceRow(int typ);
    int32_t OrphanRow(int typ);
    void SqlTraceSwitch(const std::string& txt);
    void Bookkeeping();
    // public.getdirsize's answer for a path, or the agent's own measure when the server fails.
    std::string MeasuredDirAnswer(const std::string& path, bool disk);
    std::string SystemDirectory() const;
    // The log session was lost: reconnects once, waiting at most the connect time-out while
    // the server refuses for a passing reason; true when the session is back.
    bool ReconnectLog();
    void WriteLogRow(const std::string& ll, const std::string& msg);

    std::unique_ptr<TAgentRun> R;
    // The run's result: set by a failed row or step, read by Pracuj.
    int32_t ECode = 0;
};

// The statement that labels a session for the other agents and the administrator.
std::string LabelStatement(const std::string& label);
// Whether the server has a connection left beyond its superuser reserve (column lzepripojit).
extern const char* const ConnectionLimitSql;
// A query on the connection in query command mode, and the same opened on a statement.
std::unique_ptr<TOVQuery> NewQuery(TOVConnection& c);
std::unique_ptr<TOVQuery> OpenQuery(TOVConnection& c, const std::string& sql);

// Password of a task from the plan row's stored value (null: the built-in one).
std::string TaskPassword(int typ, const std::optional<std::string>& stored, const std::string& builtin);
// Port from the command-line text; 5501 when the text is not an integer.
int PortFromText(const std::string& text);
// True for an optionally signed decimal integer (what the scheduler passes as ids).
bool IsIntegerText(const std::string& v);
// Whether a failed connect cannot go away by itself: the server refused the login, the role or
// the database (SQLSTATE class 28, 3D000, 42501), or the host name does not resolve. A server
// that is full, starting or stopping, or a refused TCP connection, may work at the next run.
bool ConnectFailureLasts(const std::string& sqlState, const std::string& host);

} // namespace ostrolen
