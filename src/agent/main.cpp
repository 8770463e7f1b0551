// The life of one agent process: parse the command line, refuse without the task ids, run
// the agent once, turn its error code into the exit status.
#include "agent/CmdLine.hpp"
#include "agent/OstrolenA.hpp"
#include "ostrolen/Version.hpp"
#include "platform/CommandLine.hpp"
#include "platform/Console.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

using namespace ostrolen;

namespace {

// There is no console window to hide or show on this platform; the calls keep the order of
// the program's steps visible.
void HideConsoleWindow() {}
void ShowConsoleWindow() {}

const char* const kUsage =
    "usage: ostrolen-agent -a TASK -b CHAIN -u X [-h HOST] [-p PORT] [-n DEFINITION] [-d]\n"
    "       ostrolen-agent --help | --version\n"
    "\n"
    "Runs the plan rows of one scheduled task on the local PostgreSQL server.\n"
    "  -a TASK        the scheduler's task id (timetable.task_chain.task_id)\n"
    "  -b CHAIN       the scheduler's chain id (timetable.task_chain.chain_id)\n"
    "  -u X           must be present; not used further\n"
    "  -h HOST        database server host (default 127.0.0.1)\n"
    "  -p PORT        database server port (default 5501; a value that is not an integer means 5501)\n"
    "  -n DEFINITION  backup definition (public.zalohy.nazev) instead of the plan row's own\n"
    "  -d             debug: runs even without -a, -b and -u; tools log their command lines\n"
    "  --help         this text (only as the whole command line)\n"
    "  --version      the program's version (only as the whole command line)\n"
    "\n"
    "Exit status 0 when the run succeeded, 1 when a row failed or the run could not work.\n"
    "Settings: /etc/ostrolen/ostrolen.conf (or the file OSTROLEN_CONFIG names) and OSTROLEN_*\n"
    "environment variables; `ostrolen-tool config` shows them. See ostrolen-agent(1).\n";

// A bad setting stops the run before it reaches the server: every fault is named on stderr.
bool SettingsUsable() {
    const auto problems = settings::Problems();
    for (const auto& p : problems)
        std::fprintf(stderr, "%s: %s\n", paths::ProgramName().c_str(), p.c_str());
    std::fflush(stderr);
    return problems.empty();
}

int RunEntry(int argc, char** argv) {
    HideConsoleWindow();
    // Only a command line of nothing but --version: any line that carries a switch of the
    // scheduler is parsed and run exactly as without this answer.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        console::WriteRaw(std::string("ostrolen-agent ") + kVersion);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    auto cmd = std::make_unique<TCmdLine>();
    auto ag = std::make_unique<TOstrolenA>();
    int32_t code = 0;
    cmd->SetAsString(JoinCommandLine(argc, argv));
    const bool deb = cmd->Exists("d", false);
    if (deb) ShowConsoleWindow();

    const std::string program = paths::ProgramName();
    const bool tasks = cmd->Exists("a", false) && cmd->Exists("b", false) && cmd->Exists("u", false);
    if (!tasks && !deb) {
        console::WriteRaw(program + " nelze samostatně spustit");
        code = 1;
    } else if (!SettingsUsable()) {
        code = 1;
    } else {
        const std::string ip = cmd->Exists("h", false) ? cmd->GetValue("h") : "127.0.0.1";
        const std::string port = cmd->Exists("p", false) ? cmd->GetValue("p") : "5501";
        console::WriteLine(program + " spuštěn");
        const std::string naz = cmd->Exists("n", false) ? cmd->GetValue("n") : "";
        code = ag->Pracuj(ip, port, cmd->GetValue("a"), cmd->GetValue("b"), cmd->GetValue("u"), deb, naz);
        console::WriteLine(program + " ukončen");
    }
    const int status = code > 0 ? 1 : 0;
    console::WriteLine("ExitCode: " + std::to_string(status));
    ag.reset();
    cmd.reset();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A closed standard output must not stop the run: console writes that fail are dropped
    // (standard error and the log still carry the reasons).
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return RunEntry(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", paths::ProgramName().c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", paths::ProgramName().c_str());
    }
    return 1;
}
