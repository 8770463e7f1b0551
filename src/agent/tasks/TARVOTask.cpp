// Starts the suite's TARVO module in one company.
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"

namespace ostrolen {

int32_t TOstrolenA::TARVOVlaknoExecute(const TTaskInput& in) {
    return tasks::StartModule(*this, in, "TARVO", [](const std::string& heslo) {
        return std::vector<Variant>{Variant(std::string()), Variant(heslo), Variant(std::string())};
    });
}

} // namespace ostrolen
