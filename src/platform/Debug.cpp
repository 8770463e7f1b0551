#include "platform/Debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrolen {

bool DebugEnabled() {
    const char* v = std::getenv("OSTROLEN_DEBUG");
    return v && *v;
}

void DebugOutput(std::string_view text) {
    if (!DebugEnabled()) return;
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace ostrolen
