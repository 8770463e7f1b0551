#pragma once
// The program's debug output: diagnostic texts that only a developer or an auditor wants to
// see. They go to standard error when OSTROLEN_DEBUG is set to a non-empty value and are
// dropped otherwise.
#include <string_view>

namespace ostrolen {

// Whether debug output is on (read from the environment on every call, so tests can switch it).
bool DebugEnabled();
// Writes one line (a line end is added when the text has none).
void DebugOutput(std::string_view text);

} // namespace ostrolen
