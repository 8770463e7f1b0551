#include "agent/OstrolenA.hpp"
#include "platform/Exception.hpp"

namespace ostrolen {

// Not built yet: the row fails clearly instead of pretending success.
void TOstrolenA::EmailVlaknoExecute() {
    ECode = 1;
    throw Exception("Úloha EmailVlaknoExecute zatím není k dispozici");
}

} // namespace ostrolen
