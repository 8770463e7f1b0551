#include "agent/OstrolenA.hpp"
#include "platform/Exception.hpp"

namespace ostrolen {

// Not built yet: the row fails clearly instead of pretending success.
void TOstrolenA::TARVOVlaknoExecute() {
    ECode = 1;
    throw Exception("Úloha TARVOVlaknoExecute zatím není k dispozici");
}

} // namespace ostrolen
