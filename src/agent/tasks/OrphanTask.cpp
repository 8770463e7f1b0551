#include "agent/OstrolenA.hpp"
#include "platform/Exception.hpp"

namespace ostrolen {

// Not built yet: the row fails clearly instead of pretending success.
void TOstrolenA::OrphanVlaknoExecute() {
    ECode = 1;
    throw Exception("Úloha OrphanVlaknoExecute zatím není k dispozici");
}

} // namespace ostrolen
