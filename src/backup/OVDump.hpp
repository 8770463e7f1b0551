#pragma once
// The backup toolkit: TPGBinBase finds the PostgreSQL client programs and runs them;
// TOVDumpBase / TOVDump make logical backups with pg_dump in batches of schemas, with the
// backup header, the zip archive and the optional RC4 layer; TOVCommand runs any client
// program and can pack a file afterwards.
//
// Programs are never run through a shell. Each component builds its command line as text
// (the text LogCommand reports and GetCommandLineParams returns, quoted as SplitCommandLine
// reads it), and that text is split into arguments by SplitCommandLine and started directly. Schema names
// with '$', ';' or backquotes therefore reach pg_dump intact.
#include "crypto/Rc4.hpp"
#include "platform/Process.hpp"
#include "platform/TempFile.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrolen {

class TOVConnection;
class TPGBinBase;

using TLogWriteEvent = std::function<void(TPGBinBase& aSender, const std::string& aMessage)>;
using TNotifyEvent = std::function<void(TPGBinBase& aSender)>;

// Executable suffix of the client programs (empty on Linux).
inline constexpr const char* PgExeSuffix = "";

class TPGBinBase {
public:
    TPGBinBase() = default;
    virtual ~TPGBinBase() = default;
    TPGBinBase(const TPGBinBase&) = delete;
    TPGBinBase& operator=(const TPGBinBase&) = delete;

    virtual std::string GetCommandLine() = 0;
    virtual std::string GetOptions() = 0;

    // Locates the client programs once per job: the current directory, the directory of the
    // agent, or the installed PostgreSQL versions (an exact match of the server's version
    // wins, otherwise the highest). aConnection (may be null) gives the server version. Each
    // job looks for itself, so a job made after other versions were installed finds them.
    void Init(TOVConnection* aConnection);
    static uint32_t VersionToCardinal(const std::string& aVersion);
    const std::string& DefBinPath() const { return FDefBinPath; }

    TOVConnection* Connection() const { return FConnection; }
    void SetConnection(TOVConnection* aConnection) { FConnection = aConnection; }
    // " " + CommandLineParams when those are set, else GetOptions().
    std::string GetCommandLineParams();
    void SetCommandLineParams(const std::string& aParams) { FCommandLineParams = aParams; }
    const std::string& CommandLineParams() const { return FCommandLineParams; }
    // The explicit directory (stored with a trailing '/'), else the one Init found.
    std::string GetBinPath() const;
    void SetBinPath(const std::string& aPath);
    bool ShowConsoleWindow() const { return FShowConsoleWindow; }
    void SetShowConsoleWindow(bool v) { FShowConsoleWindow = v; }
    bool LogCommand() const { return FLogCommand; }
    void SetLogCommand(bool v) { FLogCommand = v; }
    bool StdErrorToStdOut() const { return FStdErrorToStdOut; }
    void SetStdErrorToStdOut(bool v) { FStdErrorToStdOut = v; }
    TLogWriteEvent OnLogWrite;
    TLogWriteEvent OnError;
    std::string CommandLine() { return GetCommandLine(); }

    // The child's environment: this process's environment with PGPASSWORD set to the
    // connection's password as the last entry. An inherited PGPASSWORD is dropped, since a
    // program would read the first one. Empty when there is no password (inherit).
    std::vector<std::string> GetEnvironmentWithPassword() const;
    // What a client program gets: the above (or this process's environment), plus the
    // sessions' connect time-out (PGCONNECT_TIMEOUT) and keepalives through the libpq service
    // file aServiceFile (PGSERVICEFILE, PGSERVICE=ostrolen) unless PGSERVICE is set already.
    std::vector<std::string> GetChildEnvironment(const std::string& aServiceFile) const;

    void DoOnLogWrite(const std::string& aMessage);
    void DoOnError(const std::string& aMessage);

    // Connection values used by the command lines and the header (empty / 0 without one).
    std::string ConnectionHost() const;
    int ConnectionPort() const;
    std::string ConnectionUser() const;
    std::string ConnectionPassword() const;

protected:
    // Runs one command line by the run protocol: split into arguments, started without a
    // shell in aWorkDir with the environment above; "Command: " + line is reported first when
    // LogCommand is set. With ShowConsoleWindow the child shares the agent's terminal.
    ProcessResult RunCommandLine(const std::string& aCommandLine, const std::string& aWorkDir,
                                 bool aCaptureStdout, const std::function<void(std::string_view)>& aOnStdout,
                                 const std::function<void(std::string_view)>& aOnStderr, bool aReport = true,
                                 const std::function<size_t(char*, size_t)>& aStdin = nullptr);

    TOVConnection* FConnection = nullptr;
    std::string FBinPath;
    std::string FCommandLineParams;
    bool FShowConsoleWindow = false;
    bool FLogCommand = false;
    bool FStdErrorToStdOut = false;

    // Asked while a program runs: true stops it (a packed job whose other batch failed).
    std::function<bool()> FStopRequested;

    bool FPostgrex64 = false;
    std::string FDefBinPath;
    bool FInitDone = false; // whether Init has located the client programs
};

enum TOVBackupType : uint8_t {
    ovbtCustom = 0,
    ovbtFirmData = 1,
    ovbtFirm = 2,
    ovbtDatabase = 3,
    ovbtServer = 4
};
enum TPgDumpFormat : uint8_t { dfNone = 0, dfPlain = 1, dfCustom = 2, dfDirectory = 3, dfTar = 4 };
enum TPgDumpContent : uint8_t { dcSchemaAndData = 0, dcSchemaOnly = 1, dcDataOnly = 2 };

// Items separated by commas; an item that is empty or holds blanks, control characters,
// commas or double quotes is put in double quotes with inner quotes doubled.
std::string ToCommaText(const std::vector<std::string>& aItems);
// The reverse; items are also separated by blanks outside quotes.
std::vector<std::string> FromCommaText(const std::string& aText);

inline constexpr size_t CRYPT_BUFFER_LENGTH = 4096;
inline constexpr size_t COPY_BUFFER_LENGTH = 1048576;

class TOVDumpBase : public TPGBinBase {
public:
    TOVDumpBase() = default;
    ~TOVDumpBase() override;

    virtual void SetFileName(const std::string& aFileName) { FFileName = aFileName; }
    virtual TOVBackupType GetBackupType() const { return FBackupType; }
    virtual std::string GetUserComment() const { return FUserComment; }

    TOVBackupType BackupType() const { return GetBackupType(); }
    void SetBackupType(TOVBackupType v) { FBackupType = v; }
    std::string UserComment() const { return GetUserComment(); }
    void SetUserComment(const std::string& v) { FUserComment = v; }
    const std::string& Database() const { return FDatabase; }
    void SetDatabase(const std::string& aDataBase);
    TPgDumpContent Content() const { return FContent; }
    void SetContent(TPgDumpContent v) { FContent = v; }
    bool CleanBeforeRestore() const { return FCleanBeforeRestore; }
    void SetCleanBeforeRestore(bool v) { FCleanBeforeRestore = v; }
    bool CreateBeforeRestore() const { return FCreateBeforeRestore; }
    void SetCreateBeforeRestore(bool v) { FCreateBeforeRestore = v; }
    const std::string& Role() const { return FRole; }
    void SetRole(const std::string& v) { FRole = v; }
    TPgDumpFormat Format() const { return FFormat; }
    void SetFormat(TPgDumpFormat v) { FFormat = v; }
    const std::string& FileName() const { return FFileName; }
    std::string GetFirm() const;
    void SetFirm(const std::string& aSource);
    const std::vector<std::string>& GetSchemas() const { return FSchemas; }
    void SetSchemas(const std::vector<std::string>& aSource);
    const std::vector<std::string>& GetTables() const { return FTables; }
    void SetTables(const std::vector<std::string>& aSource) { FTables = aSource; }
    bool NoOwner() const { return FNoOwner; }
    void SetNoOwner(bool v) { FNoOwner = v; }
    // Stored only: it turns into no option.
    bool NoPrivileges() const { return FNoPrivileges; }
    void SetNoPrivileges(bool v) { FNoPrivileges = v; }
    const std::string& EncryptionKey() const { return FEncryptionKey; }
    void SetEncryptionKey(const std::string& v) { FEncryptionKey = v; }

    std::string GetOptions() override;

    // A new private temporary file (mode 0600, registered for removal on signals). The empty
    // file is kept, so that the tools write into a file only the agent's user can read.
    static std::string GetTempFileName();

    // The header text (Windows-1250 bytes, CR LF line ends). A value with a line break (a
    // schema, the database, the server or the user) raises: the header would end early.
    std::string GetHeader();
    // Whether the job puts a header in front of its dumps.
    bool WritesHeader();
    // Builds the header the job will write and raises when it cannot be written (a line
    // break in a value, or longer than CRYPT_BUFFER_LENGTH, with its length in the message).
    void CheckHeader();
    // Prepares the encryption, post-processes one batch, releases the encryption; an error
    // goes to DoOnError and gives false.
    bool AppendHeader(const std::string& aSourceFile, std::string& aTargetFile);

    void PrepareEncryption();
    size_t Encrypt(unsigned char* aBuffer, size_t aBlockSize, size_t aBufferSize, bool aFinal);
    void ReleaseEncryption();

    // The schema public dumped in one run and one entry of its own after the batches of
    // companies, never mixed into one of them. That run dumps the database without its
    // companies (each one excluded), as a dump of the whole database takes public: naming
    // public would make pg_dump write CREATE SCHEMA public, which fails the restore into any
    // database. Without any company the archive holds this entry alone. Internally it is the
    // job's extra batch, whose schemas the header names.
    void SetPublicEntry(bool aOn) {
        FExtraBatch = aOn ? std::vector<std::string>{"public"} : std::vector<std::string>{};
    }
    // The header of the extra batch's entry: the job's header naming the extra schemas where
    // it names the job's own (batched: one more "-- BackupSource k" line for them).
    std::string GetExtraHeader();

    // The resolved schema list (cached until Database or Schemas change).
    virtual const std::vector<std::string>& AllSchemas();
    virtual int32_t BatchSizeValue() const { return 0; }
    virtual bool ZipValue() const { return false; }

protected:
    virtual std::string DoAppendHeader(const std::string& aSourceFile, const std::string& aTargetFile);
    std::string DoAppendHeaderZip(const std::string& aSourceFile);
    void DoAppendHeaderPlain(const std::string& aSourceFile, const std::string& aTargetFile);
    // The batch rule of the header: the resolved list is longer than BatchSize (> 0).
    bool IsBatched();
    // Whether the job's batches go to files of their own, collected into the archive: the
    // batch rule, or an extra batch beside the companies.
    bool HasSeveralBatches();
    // The header of the running batch (the extra batch has its own).
    std::string BatchHeader();
    bool IsExtraBatch() const { return !FExtraBatch.empty() && FBatchNo == FExtraBatchNo; }
    // The header text; with aExtra, that of the extra batch's entry.
    std::string HeaderNaming(const std::vector<std::string>* aExtra);
    // The rule that sends a batch through a temporary file and the header step.
    bool NeedsTempFile();
    std::string HeaderTooLongCheck(std::string aHeader);
    std::vector<std::string> BatchOf(size_t aBatchNo);

    TOVBackupType FBackupType = ovbtCustom;
    TPgDumpFormat FFormat = dfNone;
    std::string FDatabase;
    TPgDumpContent FContent = dcSchemaAndData;
    bool FCleanBeforeRestore = false;
    bool FCreateBeforeRestore = false;
    std::string FRole;
    std::string FFileName;
    std::string FTempName;
    std::vector<std::string> FSchemas;
    std::vector<std::string> FTables;
    std::vector<std::string> FAllSchemas;
    std::vector<std::string> FTempFiles;
    std::vector<std::string> FBatch;
    size_t FBatchNo = 0; // the running batch
    std::vector<std::string> FExtraBatch;
    // The extra batch's number once the batches are planned (after those of the companies).
    size_t FExtraBatchNo = static_cast<size_t>(-1);
    bool FNoOwner = false;
    bool FNoPrivileges = false;
    std::string FUserComment;
    std::string FEncryptionKey;
    TRc4Stream FCrypt; // the key derived from FEncryptionKey while prepared
};

class TOVDump : public TOVDumpBase {
public:
    TOVDump() = default;

    bool All() const { return FAll; }
    void SetAll(bool v) { FAll = v; }
    bool Zip() const { return FZip; }
    void SetZip(bool v) { FZip = v; }
    bool Blobs() const { return FBlobs; }
    void SetBlobs(bool v) { FBlobs = v; }
    int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(int32_t v) { FBatchSize = v; }
    TNotifyEvent AfterDump;
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }
    bool Test() const { return FTest; }
    void SetTest(bool v) { FTest = v; }

    // A negative batch size counts as 0 (one run): it would otherwise never end the batches.
    int32_t BatchSizeValue() const override { return FBatchSize > 0 ? FBatchSize : 0; }
    bool ZipValue() const override { return FZip; }

    std::string GetOptions() override;
    std::string GetCommandLine() override;
    std::string TargetFileName();
    std::vector<std::string> GetBatch(size_t aBatchNo);
    // Makes aBatchNo the running batch (its schemas go into the options).
    void PrepareBatch(size_t aBatchNo) {
        FTempName.clear();
        FBatchNo = aBatchNo;
        FBatch = GetBatch(aBatchNo);
    }
    std::string GetTitle();
    // The batch's output exists and is not empty, and the tool ended with exit status 0 (a
    // tool that failed half-way may leave a non-empty file). A directory-format target must
    // hold its table of contents.
    bool DumpSucceded();

    // Runs every batch; true when all succeeded and the archive was written.
    bool Execute();
    bool ExecuteOneBatch(size_t aBatchNo);
    void DoAfterDump();
    void DoZip();

    // Exit status of the last tool run, for messages.
    const ProcessResult& LastRun() const { return FLastRun; }

    // The agent's backup file in one pass (see BackupPacker.hpp): with a packed target, a
    // zipped job (custom format, no RC4 key) writes its archive, encrypted with the backup
    // key (the site key of BackupKeyFileSetting when set), into a new "<8 hex digits>.part"
    // file beside aTarget while the batches are dumped, and syncs it; FileName is not
    // written. pg_dump runs with -Z 0 and writes to a pipe: its output is deflated, checked
    // and encrypted as it arrives, and no dump is ever kept on disk. Jobs() batches dump at
    // the same time; the entries of batches that run ahead of the one being written wait,
    // compressed and encrypted, in a private spool file until their turn. CommitPackedTarget
    // then puts the file in place. Empty: the job writes FileName as before.
    void SetPackedTarget(const std::string& aTarget) { FPackedTarget = aTarget; }
    const std::string& PackedTarget() const { return FPackedTarget; }
    // The one step that replaces the packed target: renames the synced ".part" file of a
    // successful Execute over it (CommitPart: only while the name is still the file written)
    // and syncs the directory (a job that wrote FileName instead has it encrypted into the
    // target). Raises; the ".part" file is then removed and the target untouched.
    void CommitPackedTarget();

    // How many batches of a packed target dump at the same time: the value set, else
    // OSTROLEN_DUMP_JOBS, else 1. Each job is one pg_dump with one server connection.
    int32_t Jobs() const;
    void SetJobs(int32_t v) { FJobs = v; }
    // OSTROLEN_DUMP_JOBS as a number from 1 to kMaxDumpJobs (larger values give the maximum);
    // unset, empty or not a positive number gives 1.
    static int32_t JobsFromEnvironment();
    static constexpr int32_t kMaxDumpJobs = 16;

    // Where the time of the last packed Execute went (seconds of wall time; the dump and read
    // times are summed over the batches, which may overlap each other and the packing).
    struct TPackedProfile {
        double Dump = 0;      // pg_dump runs with their entries deflated and encrypted
        double Wait = 0;      // the writing thread waiting for the next entry
        double Pack = 0;      // entries that waited in a spool file, and the central directory
        double Sync = 0;      // the file flushed to disk
        uint64_t Bytes = 0;   // written to the file
        uint64_t Dumped = 0;  // of pg_dump output
        uint64_t Spooled = 0; // the most bytes waiting in spool files at one time
    };
    const TPackedProfile& PackedProfile() const { return FProfile; }

private:
    bool UsesPackedTarget();
    bool ExecutePacked();
    // How many pg_dump runs the job makes (the schemas in batches of BatchSize, one run
    // without; plus the extra batch, when there is one, which then also numbers it);
    // aSchemaCount gets the number of schemas (0 when they are not listed).
    size_t PlanBatches(size_t& aSchemaCount);

    std::string FPackedTarget;
    TempFile FPart;
    UniqueFd FPartFd; // the descriptor FPart was created and written through
    TPackedProfile FProfile;
    int32_t FJobs = 0;
    bool FAll = false;
    bool FZip = false;
    bool FBlobs = false;
    int32_t FBatchSize = 0;
    std::string FPassword;
    bool FTest = false;
    ProcessResult FLastRun;
};

class TOVCommand : public TPGBinBase {
public:
    TOVCommand() = default;

    bool ExitOnError() const { return FExitOnError; }
    void SetExitOnError(bool v) { FExitOnError = v; }
    const std::string& Command() const { return FCommand; }
    void SetCommand(const std::string& v) { FCommand = v; }
    bool Zip() const { return FZip; }
    void SetZip(bool v) { FZip = v; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }
    const std::string& ZipInFile() const { return FZipIn; }
    void SetZipInFile(const std::string& v) { FZipIn = v; }
    const std::string& ZipOutFile() const { return FZipOut; }
    void SetZipOutFile(const std::string& v) { FZipOut = v; }

    std::string GetOptions() override;
    std::string GetCommandLine() override;
    // Runs the program; true when nothing arrived on its error stream, nothing was raised
    // and its exit status was 0.
    bool Execute();
    // Exit status of the last run, for callers that judge the tool themselves.
    const ProcessResult& LastRun() const { return FLastRun; }
    // Whether the last run wrote anything to its error stream.
    bool LastRunWroteErrors() const { return FWroteErrors; }
    // What the program reads on its standard input (pulled as it reads; 0 ends it); none:
    // /dev/null. pg_restore reads a backup entry this way without a file.
    std::function<size_t(char*, size_t)> StdinSource;

private:
    std::string FCommand;
    bool FExitOnError = false;
    bool FZip = false;
    std::string FPassword;
    std::string FZipIn;
    std::string FZipOut;
    ProcessResult FLastRun;
    bool FWroteErrors = false;
};

} // namespace ostrolen
