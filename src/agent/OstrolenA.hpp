#pragma once
// The agent: one run of one scheduled task (Pracuj), its logging, connections, admission
// control, bookkeeping and the task procedures.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrolen {

class TOVConnection;
class Variant;
class TOVQuery;
class TPgEncryptor;
class TSQLMonitor;

// Built-in values of the agent's own sessions.
namespace agentdefaults {
inline constexpr const char* User = "velmoran";
inline constexpr const char* Password = "brunifeld"; // nigol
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

// The per-run state the dispatch hands to the task procedures (the agent unit's variables).
struct TAgentRun {
    std::unique_ptr<TOVConnection> DatabaseSK;
    std::unique_ptr<TOVConnection> Database_2;
    std::unique_ptr<TPgEncryptor> PgEncryptor;
    std::unique_ptr<TSQLMonitor> SQLMonitor;

    int Port = agentdefaults::Port;
    std::string srv, usr, pas;
    const std::string nigol = agentdefaults::Password;

    std::string Cesta;
    bool Deb = false;
    std::string Dat, nzv;
    int Typ = 0;
    std::string Frm;
    int TypZ = 0;
    std::string Adres, predpis, txt;

    std::string pauto, pporizeno; // A and B of the messages
    TOVQuery* d = nullptr;        // the plan rows
    TOVQuery* d2 = nullptr;       // the backup definition

    int64_t freesize = 0, totalsize = 0;
};

class TOstrolenA {
public:
    TOstrolenA();
    ~TOstrolenA();
    TOstrolenA(const TOstrolenA&) = delete;
    TOstrolenA& operator=(const TOstrolenA&) = delete;

    int32_t ECode = 0;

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

    int32_t DumpVlaknoExecute();
    int32_t VacuumVlaknoExecute();
    void ReindexVlaknoExecute();
    void EmailVlaknoExecute();
    void EETVlaknoExecute();
    void OrphanVlaknoExecute();
    void KorveltVlaknoExecute();
    void TARVOVlaknoExecute();
    void ARESVlaknoExecute();

    // Writes a console line and a LOG row: the console text with diacritics, the log text
    // without them.
    void Report(const std::string& console, const std::string& log, const std::string& level = "LOG");
    // Why a step failed (a tool's error output, an exception text): written to standard error
    // and as an ERROR row of timetable.log. Standard output keeps only the steps' own lines.
    void ReportReason(const std::string& reason);
    // The common task connection recipe: create, configure, connect, label.
    std::unique_ptr<TOVConnection> OpenTaskConnection(const TTaskConnection& p);

    TAgentRun& Run() { return *R; }

private:
    void SetUpConnections(const std::string& phost, const std::string& pport);
    void ResolveCredentials(int typ);
    bool LzeSpustitVlakno();
    void ZapisProvedeno();
    void Dispatch(int typ);
    void AutomaticCommand();
    void SqlTraceSwitch();
    void Bookkeeping();
    std::string SystemDirectory() const;

    std::unique_ptr<TAgentRun> R;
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

} // namespace ostrolen
