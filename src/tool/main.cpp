// ostrolen-tool: the companion administration command. Subcommands live in their own files
// and register themselves (ToolCommands.hpp).
#include "ostrolen/Version.hpp"
#include "platform/Settings.hpp"
#include "tool/ToolCommands.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace ostrolen::tool {

namespace {
std::vector<ToolCommand>& Registry() {
    static std::vector<ToolCommand> commands;
    return commands;
}
} // namespace

const std::vector<ToolCommand>& ToolCommands() {
    return Registry();
}

ToolCommandRegistrar::ToolCommandRegistrar(const ToolCommand& c) {
    Registry().push_back(c);
}

} // namespace ostrolen::tool

namespace {

void PrintUsage(std::FILE* out) {
    std::fputs("usage: ostrolen-tool <command> [arguments]\n"
               "       ostrolen-tool --help | --version\n\ncommands:\n",
               out);
    for (const auto& c : ostrolen::tool::ToolCommands())
        std::fprintf(out, "  %s %s\n      %s\n", c.Name, c.Usage, c.Summary);
    std::fputs("\nEvery command answers --help with its usage. See ostrolen-tool(1).\n", out);
}

// Asked for a command's usage: "--help" anywhere before a "--" (after it, arguments belong to
// another program).
bool AsksForHelp(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--") return false;
        if (a == "--help") return true;
    }
    return false;
}

// The usage of a command, split at " | " into its forms; with a sub-command named first (as in
// "backup inspect --help") only that sub-command's forms.
void PrintCommandUsage(const ostrolen::tool::ToolCommand& c, const std::vector<std::string>& args) {
    std::vector<std::string> forms;
    const std::string usage = c.Usage;
    for (size_t start = 0;;) {
        const size_t bar = usage.find(" | ", start);
        forms.push_back(usage.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 3;
    }
    std::vector<std::string> chosen;
    if (!args.empty() && args[0] != "--help")
        for (const auto& f : forms)
            if (f.substr(0, f.find(' ')) == args[0]) chosen.push_back(f);
    if (chosen.empty()) chosen = forms;
    const char* lead = "usage: ";
    for (const auto& f : chosen) {
        std::printf("%sostrolen-tool %s%s%s\n", lead, c.Name, f.empty() ? "" : " ", f.c_str());
        lead = "       ";
    }
    std::printf("\n%s\n", c.Summary);
}

// A bad setting (configuration file or environment) stops every command but `config`, which
// shows it.
bool SettingsUsable() {
    const auto problems = ostrolen::settings::Problems();
    for (const auto& p : problems)
        std::fprintf(stderr, "ostrolen-tool: %s\n", p.c_str());
    return problems.empty();
}

} // namespace

int main(int argc, char** argv) {
    using namespace ostrolen::tool;
    // No command: usage on stderr, exit 2; asked for: usage on stdout, exit 0.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "help") {
        PrintUsage(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (name == "--version") {
        std::printf("ostrolen-tool %s\n", ostrolen::kVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (const auto& c : ToolCommands()) {
        if (name != c.Name) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        if (AsksForHelp(args)) {
            PrintCommandUsage(c, args);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (name != "config" && !SettingsUsable()) return 1;
        try {
            return c.Run(args);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "ostrolen-tool %s: %s\nusage: ostrolen-tool %s %s\n", c.Name,
                         e.Message.c_str(), c.Name, c.Usage);
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ostrolen-tool: %s\n", e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "ostrolen-tool: unknown command '%s'\n\n", name.c_str());
    PrintUsage(stderr);
    return 2;
}
