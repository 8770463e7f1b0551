// Downloads data of the public business register through public.aresbaliky of the server's
// own database; the plan row's database and company play no part.
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Console.hpp"

namespace ostrolen {

int32_t TOstrolenA::ARESVlaknoExecute(const TTaskInput& in) {
    const std::string nzvv = ElfText(in.Name);
    auto Database_V = OpenTaskConnection({in.Server, in.Port, agentdefaults::Database, agentdefaults::User,
                                          agentdefaults::Password(), "public", false, false,
                                          "Ostrolen Agent: ARES*" + nzvv});
    Database_V->ExecProc("public.aresbaliky", {});
    console::WriteLine("Data pro ARES stažena");
    Database_V->Disconnect();
    Database_V.reset();
    return 0;
}

} // namespace ostrolen
