#pragma once
// SQL monitor: reports every statement the process executes to a remote listener.
#include <string_view>

namespace ostrolen {

// Called by connections and data sets for every statement sent to the server.
void SqlMonitorTrace(std::string_view sql);

} // namespace ostrolen
