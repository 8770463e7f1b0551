// Downloads data of the public business register through public.aresbaliky of the server's
// own database; the plan row's database and company play no part.
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Console.hpp"

namespace ostrolen {

void TOstrolenA::ARESVlaknoExecute() {
    TAgentRun& r = *R;
    ECode = 0;
    const std::string nzvv = ElfText(r.nzv);
    auto Database_V = OpenTaskConnection({r.srv, r.Port, agentdefaults::Database, agentdefaults::User,
                                          r.nigol, "public", false, false, "Ostrolen Agent: ARES*" + nzvv});
    Database_V->ExecProc("public.aresbaliky", {});
    console::WriteLine("Data pro ARES stažena");
    Database_V->Disconnect();
    Database_V.reset();
    ECode = 0;
}

} // namespace ostrolen
