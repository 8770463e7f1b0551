#pragma once
// Subcommands of ostrolen-tool. Each source file registers its commands with a static
// ToolCommandRegistrar; main() dispatches on the first argument.
#include <string>
#include <vector>

namespace ostrolen::tool {

struct ToolCommand {
    const char* Name;    // first argument, e.g. "encrypt-field"
    const char* Usage;   // arguments after the name, e.g. "TEXT"
    const char* Summary; // one line for the usage text
    // Arguments after the name; returns the exit status. Errors may be thrown: main reports
    // them as "ostrolen-tool: <message>" and exits with 1.
    int (*Run)(const std::vector<std::string>& args);
};

const std::vector<ToolCommand>& ToolCommands();

struct ToolCommandRegistrar {
    explicit ToolCommandRegistrar(const ToolCommand& c);
};

// Thrown for wrong arguments: main prints the message and the command's usage, exit 2.
struct UsageError {
    std::string Message;
};

} // namespace ostrolen::tool
