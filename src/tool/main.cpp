// ostrolen-tool: the companion administration command. Subcommands live in their own files
// and register themselves (ToolCommands.hpp).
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
    std::fputs("usage: ostrolen-tool <command> [arguments]\n\ncommands:\n", out);
    for (const auto& c : ostrolen::tool::ToolCommands())
        std::fprintf(out, "  %s %s\n      %s\n", c.Name, c.Usage, c.Summary);
}

} // namespace

int main(int argc, char** argv) {
    using namespace ostrolen::tool;
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string name = argv[1];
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
