#include "agent/OstrolenA.hpp"
#include "platform/Exception.hpp"

namespace ostrolen {

// Not built yet: the row fails clearly instead of pretending success.
int32_t TOstrolenA::DumpVlaknoExecute() {
    throw Exception("Úloha DumpVlaknoExecute zatím není k dispozici");
}

} // namespace ostrolen
