#include "backup/OVDump.hpp"

#include "backup/BackupFile.hpp"
#include "backup/BackupPacker.hpp"
#include "backup/Generations.hpp"
#include "backup/Replacement.hpp"
#include "backup/ZipArchive.hpp"
#include "dataset/PgConnection.hpp"
#include "platform/CodePage.hpp"
#include "platform/DelimitedText.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/PgInstallations.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Settings.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <iostream>
#include <mutex>
#include <openssl/rand.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ostrolen {

namespace {

// A tool's error output: collected for the failure report; once it has grown past 1024
// characters it is progress, not an error, and from then on every piece goes to the log as it
// arrives.
class TErrorOutput {
public:
    explicit TErrorOutput(std::function<void(const std::string&)> aLog) : FLog(std::move(aLog)) {}
    void Add(std::string_view aText) {
        FText.append(aText);
        if (FText.size() > 1024) FStreaming = true;
        if (FStreaming) {
            FLog(FText);
            FText.clear();
        }
    }
    // What is collected and not yet logged.
    std::string& Text() { return FText; }

private:
    std::function<void(const std::string&)> FLog;
    std::string FText;
    bool FStreaming = false;
};

const char* kHeaderTooLong = "Hlavička souboru zálohy je příliš dlouhá";

[[noreturn]] void RaiseOsError(const std::string& what, const std::string& path) {
    int e = errno;
    throw Exception(what + " " + path + ": " + std::strerror(e));
}

// An open file that is closed on every path, with the error texts of the dump job.
class File {
public:
    File(const std::string& path, int flags)
        : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        if (!fd_) RaiseOsError("Nelze otevřít soubor", path);
    }
    int Fd() const { return fd_.Get(); }
    // Reads until the buffer is full or the file ends.
    size_t ReadFull(unsigned char* buf, size_t n) {
        ssize_t got = ostrolen::ReadFull(fd_.Get(), buf, n);
        if (got < 0) RaiseOsError("Chyba čtení souboru", path_);
        return static_cast<size_t>(got);
    }
    void WriteAll(const void* data, size_t n) {
        if (!ostrolen::WriteAll(fd_.Get(), data, n)) RaiseOsError("Chyba zápisu souboru", path_);
    }
    void Close() {
        if (fd_.Close() != 0) RaiseOsError("Chyba zápisu souboru", path_);
    }

private:
    std::string path_;
    UniqueFd fd_;
};

// Copies the rest of src to dst in blocks, in the kernel where it can.
void CopyRest(File& src, File& dst, const std::string& srcName) {
    for (;;) {
        ssize_t n = ::copy_file_range(src.Fd(), nullptr, dst.Fd(), nullptr, COPY_BUFFER_LENGTH, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        RaiseOsError("Chyba kopírování souboru", srcName);
    }
    std::vector<unsigned char> buf(COPY_BUFFER_LENGTH);
    for (;;) {
        size_t n = src.ReadFull(buf.data(), buf.size());
        if (n == 0) return;
        dst.WriteAll(buf.data(), n);
    }
}

bool NeedsQuoting(const std::string& s) {
    return s.empty() || s.find_first_of(" \t\"") != std::string::npos;
}

// Text that SplitCommandLine turns back into `s`, always between double quotes.
std::string Quoted(const std::string& s) {
    std::string q = QuoteArgument(s);
    return q.front() == '"' ? q : "\"" + q + "\"";
}

// An argument holding literal double quotes, written with backslash-quotes as the command
// lines of the dump job write them (\"name\"); when it holds blanks it is also put in quotes.
std::string EscapedArgument(const std::string& s) {
    if (s.find_first_of(" \t") != std::string::npos) return QuoteArgument(s);
    std::string out;
    size_t bs = 0;
    for (char c : s) {
        if (c == '\\') {
            ++bs;
            continue;
        }
        if (c == '"') {
            out.append(bs * 2 + 1, '\\');
        } else {
            out.append(bs, '\\');
        }
        out += c;
        bs = 0;
    }
    out.append(bs, '\\');
    return out;
}

// The exact-match pattern of pg_dump for a name: in double quotes, inner quotes doubled.
std::string NamePattern(const std::string& name) {
    std::string p = "\"";
    for (char c : name) {
        if (c == '"') p += '"';
        p += c;
    }
    return p + "\"";
}

std::string Plain(const std::string& s) {
    return NeedsQuoting(s) ? QuoteArgument(s) : s;
}

// Single quotes for a libpq connection-string value, with backslash and quote escaped.
std::string ConninfoValue(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The database as the tools' last argument. A name that a tool would read as an option (it
// begins with '-') or as a connection string (it holds '=' or starts with a URI scheme) is
// given as an explicit connection string instead, so it can only ever name a database.
std::string DatabaseArgument(const std::string& db) {
    const bool option = db.front() == '-';
    const bool conninfo =
        db.find('=') != std::string::npos || db.rfind("postgresql:", 0) == 0 || db.rfind("postgres:", 0) == 0;
    if (!option && !conninfo) return Plain(db);
    return QuoteArgument("--dbname=dbname=" + ConninfoValue(db));
}

// A header value must stay on its line: a line break would end the header early and the
// backup would not read back.
void CheckHeaderValue(const std::string& what, const std::string& value) {
    if (value.find_first_of("\r\n") == std::string::npos) return;
    std::string shown;
    for (char c : value)
        shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    throw Exception("Hlavičku souboru zálohy nelze zapsat: " + what + " \"" + shown +
                    "\" obsahuje konec řádku");
}

std::string JoinCut(const std::string& head, const std::vector<std::string>& items) {
    std::string s = head;
    for (const auto& i : items)
        s += i + ", ";
    s.resize(s.size() - 2); // an empty list loses the "= " of the head
    return s;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\r\n", i);
        if (j == std::string::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        lines.push_back(text.substr(i, j - i));
        i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

std::string DirectoryPart(const std::string& path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

} // namespace

// ---- comma text ----------------------------------------------------------------------------

std::string ToCommaText(const std::vector<std::string>& aItems) {
    return JoinDelimitedText(aItems);
}

std::vector<std::string> FromCommaText(const std::string& aText) {
    return SplitDelimitedText(aText);
}

// ---- TPGBinBase ----------------------------------------------------------------------------

uint32_t TPGBinBase::VersionToCardinal(const std::string& aVersion) {
    return ostrolen::VersionToCardinal(aVersion);
}

std::string TPGBinBase::GetCommandLineParams() {
    if (!FCommandLineParams.empty()) return " " + FCommandLineParams;
    return GetOptions();
}

std::string TPGBinBase::GetBinPath() const {
    return FBinPath.empty() ? FDefBinPath : FBinPath;
}

void TPGBinBase::SetBinPath(const std::string& aPath) {
    FBinPath = aPath;
    if (!FBinPath.empty() && FBinPath.back() != paths::PathDelim) FBinPath += paths::PathDelim;
}

std::vector<std::string> TPGBinBase::GetEnvironmentWithPassword() const {
    std::string pw = ConnectionPassword();
    if (pw.empty()) return {};
    std::vector<std::string> env;
    for (auto& e : CurrentEnvironment())
        if (e.rfind("PGPASSWORD=", 0) != 0) env.push_back(std::move(e));
    env.push_back("PGPASSWORD=" + pw);
    return env;
}

std::vector<std::string> TPGBinBase::GetChildEnvironment(const std::string& aServiceFile) const {
    std::vector<std::string> base = GetEnvironmentWithPassword();
    if (base.empty()) base = CurrentEnvironment();
    const char* userService = std::getenv("PGSERVICE");
    const bool ownService = !aServiceFile.empty() && (!userService || !*userService);
    std::vector<std::string> env;
    for (auto& e : base) {
        if (e.rfind("PGCONNECT_TIMEOUT=", 0) == 0) continue;
        if (ownService && (e.rfind("PGSERVICEFILE=", 0) == 0 || e.rfind("PGSERVICE=", 0) == 0)) continue;
        if (e.rfind("PGPASSWORD=", 0) == 0) continue; // goes last again
        env.push_back(std::move(e));
    }
    for (const auto& [key, value] : SessionLivenessSettings())
        if (key == "connect_timeout") env.push_back("PGCONNECT_TIMEOUT=" + value);
    if (ownService) {
        env.push_back("PGSERVICEFILE=" + aServiceFile);
        env.push_back("PGSERVICE=ostrolen");
    }
    for (auto& e : base)
        if (e.rfind("PGPASSWORD=", 0) == 0) env.push_back(e);
    return env;
}

namespace {

// A libpq service file with the sessions' connect time-out and keepalives, private to one run
// of a client program: libpq takes from it what the command line does not set, so every
// client program gives up on a server that stops answering, also while it connects. Without
// a usable temporary directory there is none: the connect time-out still reaches the program
// through PGCONNECT_TIMEOUT, and libpq's keepalives are on by default.
TempFile LivenessServiceFile() {
    std::string text = "[ostrolen]\n";
    for (const auto& [key, value] : SessionLivenessSettings())
        text += key + "=" + value + "\n";
    try {
        UniqueFd fd;
        TempFile file("", ".conf", fd);
        if (WriteAll(fd.Get(), text.data(), text.size()) && fd.Close() == 0) return file;
    } catch (const Exception&) {
    }
    return TempFile();
}

} // namespace

void TPGBinBase::DoOnLogWrite(const std::string& aMessage) {
    if (OnLogWrite) OnLogWrite(*this, aMessage);
}

void TPGBinBase::DoOnError(const std::string& aMessage) {
    if (FStdErrorToStdOut) {
        if (OnLogWrite) OnLogWrite(*this, aMessage);
    } else if (OnError) {
        OnError(*this, aMessage);
    }
}

ProcessResult TPGBinBase::RunCommandLine(const std::string& aCommandLine, const std::string& aWorkDir,
                                         bool aCaptureStdout,
                                         const std::function<void(std::string_view)>& aOnStdout,
                                         const std::function<void(std::string_view)>& aOnStderr, bool aReport,
                                         const std::function<size_t(char*, size_t)>& aStdin) {
    if (FLogCommand && aReport) DoOnLogWrite("Command: " + aCommandLine + "\r\n");
    ProcessRun run;
    run.argv = SplitCommandLine(aCommandLine);
    if (run.argv.empty()) throw Exception("Prázdný příkaz");
    run.searchAgentDirectories = true; // the client programs may sit beside the agent
    const TempFile service = LivenessServiceFile();
    run.environment = GetChildEnvironment(service.Path());
    run.workingDirectory = aWorkDir;
    if (FShowConsoleWindow) {
        run.inheritStdio = true;
    } else {
        run.captureStdout = aCaptureStdout;
        run.onStdout = aOnStdout;
        run.onStderr = aOnStderr;
        run.stdinSource = aStdin;
    }
    run.stopRequested = FStopRequested;
    return RunProcess(run);
}

// Init and the connection accessors live in OVDumpDb.cpp, beside the other code that needs
// the connection class.

// ---- TOVDumpBase ---------------------------------------------------------------------------

TOVDumpBase::~TOVDumpBase() {
    ReleaseEncryption();
}

void TOVDumpBase::SetDatabase(const std::string& aDataBase) {
    FDatabase = aDataBase;
    FAllSchemas.clear();
}

void TOVDumpBase::SetSchemas(const std::vector<std::string>& aSource) {
    FSchemas = aSource;
    FAllSchemas.clear();
}

std::string TOVDumpBase::GetFirm() const {
    return ToCommaText(FSchemas);
}
void TOVDumpBase::SetFirm(const std::string& aSource) {
    SetSchemas(FromCommaText(aSource));
}

std::string TOVDumpBase::GetOptions() {
    std::string s;
    if (FConnection) {
        std::string host = ConnectionHost(), user = ConnectionUser();
        int port = ConnectionPort();
        if (!host.empty()) s += " -h " + Plain(host);
        if (port != 0) s += " -p " + std::to_string(port);
        if (!user.empty()) s += " -U " + Plain(user);
    }
    // The quotes reach pg_dump, so the names match exactly (case included).
    for (const auto& t : FTables)
        s += " -t  " + EscapedArgument(NamePattern(t));
    switch (FFormat) {
    case dfCustom:
        s += " -F custom";
        break;
    case dfTar:
        s += " -F tar";
        break;
    case dfDirectory:
        s += " -F directory";
        break;
    default:
        break;
    }
    if (FBackupType == ovbtCustom) {
        if (FContent == dcSchemaOnly) s += " -s";
        if (FContent == dcDataOnly) s += " -a";
    }
    if (!FRole.empty()) s += " --role=" + Quoted(FRole);
    if (FCleanBeforeRestore) s += " -c";
    if (FCreateBeforeRestore) s += " -C";
    if (FNoOwner) s += " -O";
    if (OnLogWrite || FShowConsoleWindow) s += " -v";
    return s;
}

std::string TOVDumpBase::GetTempFileName() {
    return CreateTempFile();
}

bool TOVDumpBase::IsBatched() {
    int32_t bs = BatchSizeValue();
    return bs > 0 && AllSchemas().size() > static_cast<size_t>(bs);
}

bool TOVDumpBase::HasSeveralBatches() {
    return IsBatched() || !FExtraBatch.empty();
}

bool TOVDumpBase::NeedsTempFile() {
    if (FFormat == dfDirectory) return false;
    if (ZipValue() || !FEncryptionKey.empty() || FBackupType != ovbtCustom || !FExtraBatch.empty())
        return true;
    // The list as resolved so far (an explicit list counts as resolved): deciding the target
    // never asks the server.
    const auto& list = FAllSchemas.empty() ? FSchemas : FAllSchemas;
    int32_t bs = BatchSizeValue();
    return static_cast<int64_t>(list.size()) > static_cast<int64_t>(bs);
}

bool TOVDumpBase::WritesHeader() {
    return FFormat != dfDirectory && GetBackupType() != ovbtCustom && NeedsTempFile();
}

void TOVDumpBase::CheckHeader() {
    if (!WritesHeader()) return;
    HeaderTooLongCheck(GetHeader());
    if (!FExtraBatch.empty()) HeaderTooLongCheck(GetExtraHeader());
}

std::vector<std::string> TOVDumpBase::BatchOf(size_t aBatchNo) {
    if (!FExtraBatch.empty() && aBatchNo == FExtraBatchNo) return FExtraBatch;
    // The list as resolved so far: a job without batches and without explicit schemas never
    // resolves it before its run, and then dumps the database but public in one run.
    const auto& all = FAllSchemas;
    int32_t bs = BatchSizeValue();
    if (all.empty()) return {};
    if (bs != 0 && FFormat != dfDirectory) {
        size_t from = aBatchNo * static_cast<size_t>(bs);
        if (from >= all.size()) return {};
        size_t to = std::min(all.size(), from + static_cast<size_t>(bs));
        return std::vector<std::string>(all.begin() + static_cast<long>(from),
                                        all.begin() + static_cast<long>(to));
    }
    return all;
}

std::string TOVDumpBase::GetHeader() {
    return HeaderNaming(nullptr);
}

std::string TOVDumpBase::GetExtraHeader() {
    return HeaderNaming(&FExtraBatch);
}

std::string TOVDumpBase::BatchHeader() {
    return IsExtraBatch() ? GetExtraHeader() : GetHeader();
}

std::string TOVDumpBase::HeaderNaming(const std::vector<std::string>* aExtra) {
    using codepage::ToWin1250;
    const std::string nl = "\r\n";
    std::string h = "--" + nl;
    h += "-- BackupType = " + std::to_string(static_cast<int>(GetBackupType())) + nl;
    if (IsBatched()) {
        const auto& all = AllSchemas();
        size_t bs = static_cast<size_t>(BatchSizeValue());
        size_t batches = (all.size() + bs - 1) / bs;
        for (size_t k = 0; k < batches; ++k) {
            std::vector<std::string> batch(all.begin() + static_cast<long>(k * bs),
                                           all.begin() +
                                               static_cast<long>(std::min(all.size(), (k + 1) * bs)));
            h += ToWin1250(JoinCut("-- BackupSource " + std::to_string(k + 1) + " = ", batch)) + nl;
        }
        // The extra batch's entry comes after the companies': it lists itself as the last batch.
        if (aExtra)
            h += ToWin1250(JoinCut("-- BackupSource " + std::to_string(batches + 1) + " = ", *aExtra)) + nl;
    } else {
        TOVBackupType kind = GetBackupType();
        std::string source;
        if (kind == ovbtFirmData || kind == ovbtFirm)
            source = aExtra ? ToCommaText(*aExtra) : GetFirm();
        else if (kind == ovbtDatabase)
            source = FDatabase;
        else
            source = FConnection ? ConnectionHost() : "";
        h += "-- BackupSource = " + ToWin1250(source) + nl;
        if (kind == ovbtDatabase || ((kind == ovbtFirmData || kind == ovbtFirm) && FSchemas.empty()))
            h += ToWin1250(JoinCut("-- BackupSchemas = ", aExtra ? *aExtra : AllSchemas())) + nl;
    }
    h += "-- Author = " + ToWin1250(FConnection ? ConnectionUser() : "") + nl;
    std::string comment = GetUserComment();
    for (const auto& line : SplitLines(comment))
        h += "-- UserComment = " + ToWin1250(line) + nl;
    h += "--" + nl + nl;
    // Checked once the lists the header names are resolved.
    for (const auto& schema : FSchemas)
        CheckHeaderValue("název schématu", schema);
    for (const auto& schema : FAllSchemas)
        CheckHeaderValue("název schématu", schema);
    if (aExtra)
        for (const auto& schema : *aExtra)
            CheckHeaderValue("název schématu", schema);
    CheckHeaderValue("název databáze", FDatabase);
    if (FConnection) {
        CheckHeaderValue("server", ConnectionHost());
        CheckHeaderValue("uživatel", ConnectionUser());
    }
    return h;
}

std::string TOVDumpBase::HeaderTooLongCheck(std::string aHeader) {
    if (aHeader.size() > CRYPT_BUFFER_LENGTH)
        throw Exception(std::string(kHeaderTooLong) + ": " + std::to_string(aHeader.size()) +
                        " bajtů, nejvýše " + std::to_string(CRYPT_BUFFER_LENGTH) + " bajtů");
    return aHeader;
}

void TOVDumpBase::PrepareEncryption() {
    FCrypt.Prepare(FEncryptionKey);
}

size_t TOVDumpBase::Encrypt(unsigned char* aBuffer, size_t aBlockSize, size_t /*aBufferSize*/, bool aFinal) {
    return FCrypt.Encrypt(aBuffer, aBlockSize, aFinal);
}

void TOVDumpBase::ReleaseEncryption() {
    FCrypt.Release();
}

bool TOVDumpBase::AppendHeader(const std::string& aSourceFile, std::string& aTargetFile) {
    bool ok = true;
    try {
        if (!FEncryptionKey.empty()) PrepareEncryption();
        aTargetFile = DoAppendHeader(aSourceFile, aTargetFile);
    } catch (const std::exception& e) {
        DoOnError(e.what());
        ok = false;
    }
    ReleaseEncryption();
    return ok;
}

std::string TOVDumpBase::DoAppendHeader(const std::string& aSourceFile, const std::string& aTargetFile) {
    if (FFormat == dfDirectory) return aTargetFile;
    if (!NeedsTempFile()) return aTargetFile;
    if (ZipValue() || HasSeveralBatches()) return DoAppendHeaderZip(aSourceFile);
    DoAppendHeaderPlain(aSourceFile, aTargetFile);
    return aTargetFile;
}

std::string TOVDumpBase::DoAppendHeaderZip(const std::string& aSourceFile) {
    if (GetBackupType() == ovbtCustom) return aSourceFile;
    TempFile target = TempFile::Adopt(GetTempFileName());
    std::string header = HeaderTooLongCheck(BatchHeader());
    {
        File src(aSourceFile, O_RDONLY);
        File dst(target.Path(), O_WRONLY | O_TRUNC);
        dst.WriteAll(header.data(), header.size());
        CopyRest(src, dst, aSourceFile);
        dst.Close();
    }
    RemoveTempFile(aSourceFile);
    return target.Detach(); // still temporary: the job removes it after zipping
}

void TOVDumpBase::DoAppendHeaderPlain(const std::string& aSourceFile, const std::string& aTargetFile) {
    const ScopeExit removeSource([&aSourceFile] { RemoveTempFile(aSourceFile); });
    unsigned char buf[CRYPT_BUFFER_LENGTH];
    size_t h = 0;
    if (GetBackupType() != ovbtCustom) {
        std::string header = HeaderTooLongCheck(BatchHeader());
        std::memcpy(buf, header.data(), header.size());
        h = header.size();
    }
    File src(aSourceFile, O_RDONLY);
    File dst(aTargetFile, O_WRONLY | O_CREAT | O_TRUNC);
    bool encrypt = !FEncryptionKey.empty();
    size_t n = h + src.ReadFull(buf + h, CRYPT_BUFFER_LENGTH - h);
    if (encrypt) n = Encrypt(buf, n, CRYPT_BUFFER_LENGTH, false);
    dst.WriteAll(buf, n);
    for (;;) {
        n = src.ReadFull(buf, CRYPT_BUFFER_LENGTH);
        if (n == 0) break;
        bool final = n < CRYPT_BUFFER_LENGTH;
        if (encrypt) n = Encrypt(buf, n, CRYPT_BUFFER_LENGTH, final);
        dst.WriteAll(buf, n);
        if (final) break;
    }
    dst.Close();
}

// ---- TOVDump -------------------------------------------------------------------------------

std::string TOVDump::GetOptions() {
    std::string s = TOVDumpBase::GetOptions();
    for (const auto& schema : FBatch)
        s += " -n " + EscapedArgument(NamePattern(schema));
    if (FBatch.empty() && FBackupType != ovbtServer && FBackupType != ovbtCustom) s += " -N public";
    if (FBackupType == ovbtFirmData) s += " -a";
    if (FBlobs) s += " -b";
    if (!FDatabase.empty()) s += " " + DatabaseArgument(FDatabase);
    return s;
}

std::string TOVDump::GetCommandLine() {
    Init(FConnection);
    std::string program = GetBinPath() + (FAll ? "pg_dumpall" : "pg_dump") + PgExeSuffix;
    std::string target = TargetFileName();
    if (!target.empty()) return Quoted(program) + " -f " + Quoted(target) + " " + GetCommandLineParams();
    return Quoted(program) + " " + GetCommandLineParams();
}

std::string TOVDump::TargetFileName() {
    if (FFormat == dfDirectory) return FFileName;
    return NeedsTempFile() ? FTempName : FFileName;
}

std::vector<std::string> TOVDump::GetBatch(size_t aBatchNo) {
    return BatchOf(aBatchNo);
}

std::string TOVDump::GetTitle() {
    std::string t = "Export ";
    switch (FBackupType) {
    case ovbtFirmData:
    case ovbtFirm:
        t += "firmy " + GetFirm();
        break;
    case ovbtDatabase:
        t += "databáze " + FDatabase;
        break;
    case ovbtServer:
        t += "serveru " + (FConnection ? ConnectionHost() : std::string());
        break;
    case ovbtCustom:
        break;
    }
    return t;
}

bool TOVDump::DumpSucceded() {
    if (!FLastRun.Success()) return false;
    std::string target = TargetFileName();
    if (target.empty()) return false;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return false;
    if (FFormat == dfDirectory) {
        std::string toc = target + (target.back() == '/' ? "" : "/") + "toc.dat";
        struct stat ts {};
        return S_ISDIR(st.st_mode) && ::stat(toc.c_str(), &ts) == 0 && ts.st_size > 0;
    }
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

void TOVDump::DoAfterDump() {
    if (AfterDump) AfterDump(*this);
}

bool TOVDump::ExecuteOneBatch(size_t aBatchNo) {
    PrepareBatch(aBatchNo);
    const ScopeExit dropTemp([this] {
        if (!FTempName.empty()) RemoveTempFile(FTempName);
        FTempName.clear();
    });
    if (NeedsTempFile()) FTempName = GetTempFileName();

    std::string command = GetCommandLine();
    // The generated command is reported before the operator may edit it.
    if (FLogCommand) DoOnLogWrite("Command: " + command + "\r\n");
    if (FTest && ::isatty(STDIN_FILENO)) {
        // The operator sees the command and may type another one; an empty line keeps it.
        std::cout << "Test\nPříkaz pro cestu >>" << FBinPath << "<<\n" << command << "\n> " << std::flush;
        std::string typed;
        if (std::getline(std::cin, typed) && !typed.empty()) command = typed;
    }

    TErrorOutput errors([this](const std::string& text) { DoOnLogWrite(text); });
    auto onErr = [&](std::string_view text) { errors.Add(text); };
    std::string workDir = FBinPath.empty() ? paths::ProgramDir() : DirectoryPart(FBinPath);
    FLastRun = RunCommandLine(command, workDir, false, nullptr, onErr, false);

    if (DumpSucceded()) {
        DoAfterDump();
        std::string file = DoAppendHeader(FTempName, FFileName);
        if (file == FTempName)
            FTempName.clear(); // now the job's (zip list) or consumed
        else if (!FTempName.empty()) {
            RemoveTempFile(FTempName);
            FTempName.clear();
        }
        if (FZip || HasSeveralBatches()) FTempFiles.at(aBatchNo) = file;
        return true;
    }
    if (!errors.Text().empty()) DoOnError(errors.Text());
    return false;
}

size_t TOVDump::PlanBatches(size_t& aSchemaCount) {
    const size_t batchSize = static_cast<size_t>(BatchSizeValue());
    size_t runs = 1;
    aSchemaCount = 0;
    // Beside an extra batch the companies are listed: without any, there is no run for them.
    if (batchSize > 0 || !FSchemas.empty() || !FExtraBatch.empty()) {
        aSchemaCount = AllSchemas().size();
        if (batchSize > 0) runs = (aSchemaCount + batchSize - 1) / batchSize;
    }
    // A job of several runs is a backup of companies, whatever it was asked to be.
    if (runs > 1 && (FBackupType == ovbtDatabase || FBackupType == ovbtServer)) FBackupType = ovbtFirm;
    FExtraBatchNo = static_cast<size_t>(-1);
    if (FExtraBatch.empty()) return runs;
    if (aSchemaCount == 0) runs = 0;
    FExtraBatchNo = runs;
    return runs + 1;
}

bool TOVDump::Execute() {
    FPart.Remove();
    if (UsesPackedTarget()) return ExecutePacked();
    bool result = false;
    try {
        size_t cntSchemas = 0, cntFiles = 1;
        if (FFormat != dfDirectory) {
            if (!FEncryptionKey.empty()) PrepareEncryption();
            cntFiles = PlanBatches(cntSchemas);
            // A header that cannot be written fails the job before anything is dumped.
            CheckHeader();
            ::unlink(FFileName.c_str());
        } else if (!FExtraBatch.empty()) {
            // One directory holds one run: a second one would write over it.
            throw Exception("Zálohu ve formátu adresáře nelze rozdělit na více dávek");
        } else if (!FSchemas.empty()) {
            AllSchemas(); // the explicit companies, as -n options of the one run
        }
        // A database without companies still makes one run (the whole database but public).
        const size_t runs = std::max<size_t>(cntFiles, 1);
        FTempFiles.assign(runs, std::string());
        bool ok = true;
        for (size_t n = 0; n < runs && ok; ++n)
            ok = ExecuteOneBatch(n);
        // The extra batch's entry has a header of its own: it is always an entry of the archive.
        if (ok && (FZip || cntFiles > 1 || !FExtraBatch.empty())) DoZip();
        result = ok;
    } catch (const std::exception& e) {
        DoOnError(e.what());
        result = false;
    }
    for (const auto& f : FTempFiles)
        if (!f.empty()) RemoveTempFile(f);
    FTempFiles.clear();
    ReleaseEncryption();
    return result;
}

void TOVDump::DoZip() {
    std::string archive;
    const ScopeExit cleanup([&] {
        for (const auto& f : FTempFiles)
            if (!f.empty()) RemoveTempFile(f);
        FTempFiles.clear();
        if (!archive.empty() && archive != FFileName) RemoveTempFile(archive);
    });
    archive = FEncryptionKey.empty() ? FFileName : GetTempFileName();
    {
        TZipWriter zip;
        zip.Password = FPassword;
        zip.Open(archive);
        for (const auto& f : FTempFiles)
            if (!f.empty()) zip.AddFile(f);
        zip.Save();
    }
    if (!FEncryptionKey.empty()) {
        File src(archive, O_RDONLY);
        File dst(FFileName, O_WRONLY | O_CREAT | O_TRUNC);
        unsigned char buf[CRYPT_BUFFER_LENGTH];
        for (;;) {
            size_t n = src.ReadFull(buf, sizeof buf);
            if (n == 0) break;
            bool final = n < sizeof buf;
            n = Encrypt(buf, n, sizeof buf, final);
            dst.WriteAll(buf, n);
            if (final) break;
        }
        dst.Close();
    }
}

// ---- TOVDump: the packed target ------------------------------------------------------------

int32_t TOVDump::JobsFromEnvironment() {
    const auto setting = settings::Lookup("OSTROLEN_DUMP_JOBS");
    if (!setting) return 1;
    const char* v = setting->c_str();
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1) return 1;
    if (errno == ERANGE || n > kMaxDumpJobs) return kMaxDumpJobs;
    return static_cast<int32_t>(n);
}

int32_t TOVDump::Jobs() const {
    if (FJobs > 0) return std::min(FJobs, kMaxDumpJobs);
    return JobsFromEnvironment();
}

bool TOVDump::UsesPackedTarget() {
    return !FPackedTarget.empty() && FZip && FFormat != dfDirectory && !FAll && FEncryptionKey.empty() &&
           !FTest;
}

void TOVDump::CommitPackedTarget() {
    if (FPart.Empty()) {
        // A job the one-pass writer does not take (see UsesPackedTarget) wrote its archive to
        // FileName: that is encrypted into the target, beside it and renamed, as before.
        WriteEncryptedBackup(FFileName, FPackedTarget, BackupKeyFileSetting());
        return;
    }
    try {
        // The new file is checked before anything moves; the earlier generations move on only
        // once the name is known to still be the file written, just before the rename.
        VerifyBeforeReplacing(FPart.Path());
        CommitPart(FPartFd.Get(), FPart.Path(), FPackedTarget,
                   [&] { RotateGenerations(FPackedTarget, BackupKeepSetting()); });
    } catch (...) {
        FPartFd.Reset();
        FPart.Remove();
        throw;
    }
    FPartFd.Reset();
    FPart.Release();
}

namespace {

// The name of an entry: eight hexadecimal digits and ".tmp", as the batch files were named.
std::string EntryName(std::vector<std::string>& aTaken) {
    for (;;) {
        unsigned char b[4];
        if (RAND_bytes(b, sizeof b) != 1)
            throw Exception("Nelze získat náhodná data pro název položky archivu");
        char n[13];
        std::snprintf(n, sizeof n, "%02X%02X%02X%02X.tmp", b[0], b[1], b[2], b[3]);
        if (std::find(aTaken.begin(), aTaken.end(), n) == aTaken.end()) {
            aTaken.emplace_back(n);
            return n;
        }
    }
}

// Where the entries of a packed job go, in batch order. The entry whose turn it is streams into
// the archive; an entry of a batch that dumps ahead of it waits, deflated and encrypted, in a
// private spool file (written and read back through the descriptor of its exclusive create)
// until its turn comes. The archive is opened at its first byte.
class TEntryTurns {
public:
    TEntryTurns(size_t aCount, std::function<TBackupPacker&()> aOpen)
        : FSpools(aCount), FOpen(std::move(aOpen)) {}

    void Write(size_t k, const unsigned char* p, size_t n) {
        std::lock_guard lock(FMutex);
        if (k == FTurn) {
            TBackupPacker& packer = FOpen();
            if (!FStarted) {
                FOffset = packer.Offset();
                FStarted = true;
            }
            packer.Append(p, n);
            return;
        }
        TSpool& s = FSpools.at(k);
        if (!s.fd) s.file = TempFile("", ".tmp", s.fd);
        if (!WriteAll(s.fd.Get(), p, n)) RaiseOsError("Chyba zápisu souboru", s.file.Path());
        s.size += n;
        FSpooled += n;
        FPeakSpooled = std::max(FPeakSpooled, FSpooled);
    }

    // Entry k (the one whose turn it is) is complete: into the central directory with it, and
    // the next entry's turn begins with what it has spooled so far.
    void Complete(size_t k, TZipEntryRecord aRecord) {
        std::lock_guard lock(FMutex);
        if (k != FTurn) throw Exception("Položky archivu mimo pořadí");
        TBackupPacker& packer = FOpen();
        packer.Record(std::move(aRecord), FOffset);
        ++FTurn;
        FStarted = false;
        if (FTurn >= FSpools.size() || !FSpools[FTurn].fd) return;
        TSpool& s = FSpools[FTurn];
        FOffset = packer.Offset();
        FStarted = true;
        std::vector<unsigned char> buf(1 << 20);
        for (uint64_t at = 0; at < s.size;) {
            ssize_t r = ::pread(s.fd.Get(), buf.data(),
                                static_cast<size_t>(std::min<uint64_t>(buf.size(), s.size - at)),
                                static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) RaiseOsError("Chyba čtení souboru", s.file.Path());
            packer.Append(buf.data(), static_cast<size_t>(r));
            at += static_cast<uint64_t>(r);
        }
        FSpooled -= s.size;
        s.fd.Reset();
        s.file.Remove();
    }

    uint64_t PeakSpooled() {
        std::lock_guard lock(FMutex);
        return FPeakSpooled;
    }

private:
    struct TSpool {
        TempFile file;
        UniqueFd fd;
        uint64_t size = 0;
    };
    std::mutex FMutex;
    size_t FTurn = 0;
    bool FStarted = false;
    uint64_t FOffset = 0;
    uint64_t FSpooled = 0, FPeakSpooled = 0;
    std::vector<TSpool> FSpools;
    std::function<TBackupPacker&()> FOpen;
};

// One batch of a packed job, from its pg_dump run to its entry in the archive.
struct TBatchRun {
    enum class TState { Waiting, Running, Done, Failed, Stopped };
    std::string Command;
    std::string Name;   // of its entry
    std::string Header; // in front of its dump
    TState State = TState::Waiting;
    ProcessResult Run;
    std::string Errors;  // the tool's error output not yet passed on
    std::string Failure; // an error raised while running it
    TZipEntryRecord Entry;
};

// Raised in a batch's output callbacks once another batch failed: the runner then stops the
// tool's process group at once.
struct TBatchStopped {};

// Signals that stop the agent go to the thread that packs, never to a dump thread: the
// handler then runs while the packing thread holds no lock.
void BlockStopSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

} // namespace

bool TOVDump::ExecutePacked() {
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    FProfile = {};
    FPartFd.Reset();
    std::vector<TBatchRun> runs;
    std::mutex m; // guards the batch states, the counters and the callbacks
    std::condition_variable cv;
    size_t next = 0; // the next batch to start
    std::atomic<bool> stop{false};
    struct sigaction oldPipe {};
    ::sigaction(SIGPIPE, nullptr, &oldPipe);
    // Concurrent runs each set and restore SIGPIPE's handling: the one from before stays.
    ScopeExit restorePipe([&] { ::sigaction(SIGPIPE, &oldPipe, nullptr); });
    bool result = false;
    try {
        size_t cntSchemas = 0;
        const size_t cntFiles = PlanBatches(cntSchemas);
        // A header that cannot be written fails the job before anything is dumped.
        CheckHeader();
        const std::string header = GetBackupType() != ovbtCustom ? HeaderTooLongCheck(GetHeader()) : "";
        const TBackupKeys keys = NewBackupKeys(BackupKeyFileSetting());
        const std::string password = keys.SiteKey && !FPassword.empty() ? keys.ZipPassword : FPassword;
        const std::string extraHeader =
            GetBackupType() != ovbtCustom && !FExtraBatch.empty() ? HeaderTooLongCheck(GetExtraHeader()) : "";
        const size_t count = std::max<size_t>(cntFiles, 1);
        runs.resize(count);
        std::vector<std::string> names;
        for (size_t k = 0; k < count; ++k) {
            PrepareBatch(k);
            runs[k].Header = IsExtraBatch() ? extraHeader : header;
            // pg_dump writes its archive uncompressed to standard output: the entry's deflate
            // is faster and smaller than pg_dump's own compression, and nothing goes to disk.
            runs[k].Command = GetCommandLine() + " -Z 0";
            runs[k].Name = EntryName(names);
        }
        const std::string workDir = FBinPath.empty() ? paths::ProgramDir() : DirectoryPart(FBinPath);
        const size_t jobs = std::min(count, static_cast<size_t>(Jobs()));

        std::unique_ptr<TBackupPacker> packer;
        TEntryTurns turns(count, [&]() -> TBackupPacker& {
            if (!packer) {
                // Created once there is something to write: a job that fails before its first
                // byte leaves nothing beside the target.
                const std::string dir = DirectoryPart(FPackedTarget);
                FPart = TempFile(dir.empty() ? "./" : dir, ".part", FPartFd);
                // After a SIGKILL of the agent, the next run removes it.
                RecordForNextRun(FPart.Path());
                packer = std::make_unique<TBackupPacker>(FPartFd.Get(), FPart.Path(), password, keys.Aes,
                                                         keys.Prefix);
            }
            return *packer;
        });

        auto runBatch = [&](size_t k) {
            TBatchRun& b = runs[k];
            if (FLogCommand) {
                std::lock_guard lock(m);
                DoOnLogWrite("Command: " + b.Command + "\r\n");
            }
            TErrorOutput errors([&](const std::string& text) {
                std::lock_guard lock(m);
                DoOnLogWrite(text);
            });
            std::optional<TZipEntryWriter> entry;
            uint64_t dumped = 0;
            auto onOut = [&](std::string_view data) {
                if (stop) throw TBatchStopped{};
                if (!entry)
                    entry.emplace(b.Name, b.Header, password, ::time(nullptr),
                                  [&turns, k](const unsigned char* p, size_t n) { turns.Write(k, p, n); });
                entry->Write(data.data(), data.size());
                dumped += data.size();
            };
            auto onErr = [&](std::string_view text) {
                if (stop) throw TBatchStopped{};
                errors.Add(text);
            };
            const auto started = Clock::now();
            ProcessResult run = RunCommandLine(b.Command, workDir, true, onOut, onErr, false);
            const bool ok = run.Success() && entry && dumped > 0;
            TZipEntryRecord record;
            if (ok) record = entry->Finish();
            std::lock_guard lock(m);
            FProfile.Dump += since(started);
            FProfile.Dumped += dumped;
            b.Run = run;
            b.Errors = std::move(errors.Text());
            b.Entry = std::move(record);
            // A batch that failed after another one had already failed was stopped for it.
            b.State = ok     ? TBatchRun::TState::Done
                      : stop ? TBatchRun::TState::Stopped
                             : TBatchRun::TState::Failed;
            if (!ok) stop = true;
        };
        auto worker = [&] {
            BlockStopSignals();
            for (;;) {
                size_t k;
                {
                    std::unique_lock lock(m);
                    if (stop || next >= count) return;
                    k = next++;
                    runs[k].State = TBatchRun::TState::Running;
                }
                try {
                    runBatch(k);
                } catch (const TBatchStopped&) {
                    std::lock_guard lock(m);
                    runs[k].State = TBatchRun::TState::Stopped;
                } catch (const std::exception& e) {
                    std::lock_guard lock(m);
                    runs[k].Failure = e.what();
                    runs[k].State = TBatchRun::TState::Failed;
                    stop = true;
                }
                cv.notify_all();
            }
        };
        // A batch that fails stops the running ones at once, also a pg_dump that is silent
        // (waiting for a lock or for a server that does not answer).
        FStopRequested = [&stop] { return stop.load(); };
        ScopeExit noStop([this] { FStopRequested = nullptr; });
        std::vector<std::thread> workers;
        // The dump threads end before anything they use goes, on every path.
        auto stopWorkers = [&] {
            stop = true;
            cv.notify_all();
            for (auto& w : workers)
                if (w.joinable()) w.join();
        };
        ScopeExit joinWorkers(stopWorkers);
        for (size_t j = 0; j < jobs; ++j)
            workers.emplace_back(worker);

        bool failed = false;
        for (size_t k = 0; k < count && !failed; ++k) {
            {
                const auto waiting = Clock::now();
                std::unique_lock lock(m);
                cv.wait(lock, [&] {
                    return stop || runs[k].State == TBatchRun::TState::Done ||
                           runs[k].State == TBatchRun::TState::Failed;
                });
                FProfile.Wait += since(waiting);
                failed = runs[k].State != TBatchRun::TState::Done;
                if (failed) break;
                DoAfterDump();
            }
            const auto packStart = Clock::now();
            turns.Complete(k, runs[k].Entry);
            FLastRun = runs[k].Run;
            FProfile.Pack += since(packStart);
        }
        if (!failed) {
            stopWorkers();
            const auto finish = Clock::now();
            packer->Finish();
            FProfile.Bytes = packer->Written();
            FProfile.Pack += since(finish);
            const auto sync = Clock::now();
            if (::fsync(FPartFd.Get()) != 0) RaiseOsError("Chyba zápisu souboru", FPart.Path());
            FProfile.Sync = since(sync);
            PrepareBatch(count - 1);
            result = true;
        } else {
            stopWorkers();
            // The first batch in order that failed is the one reported.
            for (size_t k = 0; k < count; ++k) {
                TBatchRun& b = runs[k];
                if (b.State != TBatchRun::TState::Failed) continue;
                PrepareBatch(k); // its options are what the task shows with the failure
                FLastRun = b.Run;
                if (!b.Failure.empty())
                    DoOnError(b.Failure);
                else if (!b.Errors.empty())
                    DoOnError(b.Errors);
                break;
            }
        }
        FProfile.Spooled = turns.PeakSpooled();
    } catch (const std::exception& e) {
        stop = true;
        std::lock_guard lock(m);
        DoOnError(e.what());
        result = false;
    }
    if (!result) {
        FPartFd.Reset();
        FPart.Remove();
    }
    return result;
}

// ---- TOVCommand ----------------------------------------------------------------------------

std::string TOVCommand::GetOptions() {
    std::string lower = FCommand;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (FExitOnError && lower.find(std::string("pg_restore") + PgExeSuffix) != std::string::npos)
        return " -e ";
    return {};
}

std::string TOVCommand::GetCommandLine() {
    Init(FConnection);
    return Quoted(GetBinPath() + FCommand) + " " + GetCommandLineParams();
}

bool TOVCommand::Execute() {
    bool result = true;
    FWroteErrors = false;
    FLastRun = ProcessResult{};
    try {
        std::string command = GetCommandLine();
        auto onOut = [&](std::string_view t) { DoOnLogWrite(std::string(t)); };
        auto onErr = [&](std::string_view t) {
            FWroteErrors = true;
            result = false;
            DoOnError(std::string(t));
        };
        FLastRun = RunCommandLine(command, paths::ProgramDir(), true, onOut, onErr, true, StdinSource);
        if (!FLastRun.Success()) result = false;
    } catch (const std::exception& e) {
        DoOnError(e.what());
        result = false;
    }
    if (FZip) {
        TZipWriter zip;
        zip.Password = FPassword;
        zip.Open(FZipOut);
        glob_t g{};
        int rc = ::glob(FZipIn.c_str(), 0, nullptr, &g);
        const ScopeExit freeGlob([&g] { ::globfree(&g); });
        if (rc != 0 || g.gl_pathc == 0) throw Exception("Soubor nenalezen: " + FZipIn);
        for (size_t i = 0; i < g.gl_pathc; ++i)
            zip.AddFile(g.gl_pathv[i]);
        zip.Save();
    }
    return result;
}

} // namespace ostrolen
