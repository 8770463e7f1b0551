#include "agent/OstrolenA.hpp"
#include "platform/Exception.hpp"

namespace ostrolen {

// Not built yet: the row fails clearly instead of pretending success.
void TOstrolenA::KorveltVlaknoExecute() {
    ECode = 1;
    throw Exception("Úloha KorveltVlaknoExecute zatím není k dispozici");
}

} // namespace ostrolen
