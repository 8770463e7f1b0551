// The program runner of the backup toolkit: the comma text of the schema lists, TPGBinBase
// (the client programs' command lines, environment and run protocol) and TOVCommand. The dump
// job itself lives in OVDumpHeader.cpp (its settings, header and header step), OVDumpBatches.cpp
// (its command line and batches) and OVDumpPacked.cpp (the packed target).
#include "backup/OVDump.hpp"

#include "backup/OVDumpHelpers.hpp"
#include "backup/ZipArchive.hpp"
#include "dataset/PgConnection.hpp"
#include "platform/DelimitedText.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/PgInstallations.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <cctype>
#include <cstdlib>
#include <glob.h>

namespace ostrolen {

using namespace ovdump;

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
