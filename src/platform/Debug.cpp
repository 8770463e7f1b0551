/*
 * Writes diagnostic lines to standard error only while the OSTROLEN_DEBUG setting is present, and
 * checks the setting on every call.
 */
#include "platform/Debug.hpp"

#include "platform/Settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrolen {

bool DebugEnabled() {
    return settings::Lookup("OSTROLEN_DEBUG").has_value();
}

void DebugOutput(std::string_view text) {
    if (!DebugEnabled()) return;
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace ostrolen
