// The dump job's command line and batches: the options of pg_dump, the batches planned from
// the schema list, the runner that dumps them one after another into files, and the archive
// they are zipped into. The packed target (OVDumpPacked.cpp) runs the same batches side by side.
#include "backup/OVDump.hpp"

#include "backup/OVDumpHelpers.hpp"
#include "backup/ZipArchive.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/TempFile.hpp"

#include <algorithm>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

using namespace ovdump;

namespace {

bool NeedsQuoting(const std::string& s) {
    return s.empty() || s.find_first_of(" \t\"") != std::string::npos;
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

} // namespace

// ---- TOVDumpBase: options and batches -------------------------------------------------------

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

// ---- TOVDump -------------------------------------------------------------------------------

std::string TOVDump::GetOptions() {
    std::string s = TOVDumpBase::GetOptions();
    if (IsExtraBatch()) {
        // The public entry: the database without its companies (see SetPublicEntry).
        for (const auto& schema : AllSchemas())
            s += " -N " + EscapedArgument(NamePattern(schema));
    } else {
        for (const auto& schema : FBatch)
            s += " -n " + EscapedArgument(NamePattern(schema));
        if (FBatch.empty() && FBackupType != ovbtServer && FBackupType != ovbtCustom) s += " -N public";
    }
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

} // namespace ostrolen
