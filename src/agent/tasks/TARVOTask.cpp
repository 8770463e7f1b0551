// Starts the suite's TARVO module in one company.
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"

namespace ostrolen {

void TOstrolenA::TARVOVlaknoExecute() {
    tasks::StartModule(*this, "TARVO", [](const std::string& heslo) {
        return std::vector<Variant>{Variant(std::string()), Variant(heslo), Variant(std::string())};
    });
}

} // namespace ostrolen
