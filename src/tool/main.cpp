// ostrolen-tool: the companion administration command. Subcommands live in their own files
// and register themselves (ToolCommands.hpp).
#include "ostrolen/Version.hpp"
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
    std::fputs("\nSee ostrolen-tool(1).\n", out);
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
        try {
            return c.Run(std::vector<std::string>(argv + 2, argv + argc));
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
