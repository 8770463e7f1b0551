// Starts the suite's KORVELT module in one company; the start of a module in a company is
// shared with TARVO.
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dataset/PgEncryptor.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

namespace tasks {

int32_t StartModule(TOstrolenA& agent, const TTaskInput& in, const std::string& module,
                    const std::function<std::vector<Variant>(const std::string& heslo)>& arguments) {
    const std::string& dtb = in.Database;
    const std::string& frmv = in.Company;
    const std::string nzvv = ElfText(in.Name);

    auto Database_V =
        agent.OpenTaskConnection({in.Server, in.Port, dtb, agentdefaults::User, agentdefaults::Password(),
                                  SqlIdent(frmv), true, false, "Ostrolen Agent: " + module + "*" + nzvv});
    // Modules run in a company of a suite database: never in the server's own database, the
    // system schema or public. The database is compared exactly as it is written.
    const std::string company = utf8::Lower(frmv);
    if (!Database_V->GetApplicationName().empty() && Database_V->Database() != "postgres" &&
        company != "$mirvalt$" && company != "public") {
        auto q = std::make_unique<TOVQuery>();
        q->SetConnection(Database_V.get());
        q->SetCommandType(ovdsctQuery);
        q->SetEncryptor(agent.Run().PgEncryptor.get());
        q->SetEncryptedFields("heslo,heslok");
        q->SetSQL("select heslo,heslok from comparam");
        q->Open();
        console::WriteLine("Startuji " + module);
        // Without a settings row the module gets an empty password.
        const std::string heslo = q->Eof() ? std::string() : q->FieldByName("HESLO").AsString();
        Database_V->ExecProc("\"$mirvalt$\".comstart", arguments(heslo));
        console::WriteLine("Práce " + module + "u ukončena");
        q->Close();
    }
    Database_V->Disconnect();
    Database_V.reset();
    return 0;
}

} // namespace tasks

int32_t TOstrolenA::KorveltVlaknoExecute(const TTaskInput& in) {
    return tasks::StartModule(*this, in, "KORVELT", [](const std::string& heslo) {
        return std::vector<Variant>{Variant(heslo), Variant(std::string())};
    });
}

} // namespace ostrolen
