#include "platform/CommandLine.hpp"

namespace ostrolen {

std::string JoinCommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (i > 0) line += ' ';
        if (a.empty() || a.find_first_of(" \t") != std::string::npos)
            line += '"' + a + '"';
        else
            line += a;
    }
    return line;
}

} // namespace ostrolen
