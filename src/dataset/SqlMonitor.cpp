#include "dataset/SqlMonitor.hpp"

namespace ostrolen {

void SqlMonitorTrace(std::string_view) {}

} // namespace ostrolen
