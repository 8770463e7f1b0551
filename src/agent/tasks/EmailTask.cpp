// Makes the suite's databases send queued e-mail through the functions of their system
// schema: one mail definition in one company, or the automatic send in every company of
// every database (or of the one database named).
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

namespace {

const char* const DatabasesSql =
    "select datname from pg_database where not datistemplate and       datallowconn and "
    "      datname<>'postgres'";

// Company schemas: no system schemas, no "$" schemas, neither public nor information_schema.
const char* const CompaniesSql = "select schema_name from information_schema.schemata where "
                                 "substring(information_schema.schemata.schema_name,1,3)<>'pg_' and       "
                                 "substring(information_schema.schemata.schema_name,1,1)<>'$' and       "
                                 "information_schema.schemata.schema_name<>'public'  and       "
                                 "information_schema.schemata.schema_name<>'information_schema'";

// Whether the database holds exactly one function of that name; an overloaded name counts
// as missing.
bool FunctionExists(TOVConnection& c, const std::string& name) {
    auto q = OpenQuery(c, "select proname from pg_proc where proname=" + c.QuoteLiteral(name));
    const bool one = q->RecordCount() == 1;
    q->Close();
    return one;
}

} // namespace

int32_t TOstrolenA::EmailVlaknoExecute(const TTaskInput& in) {
    const std::string& dtb = in.Database;
    const std::string& frmv = in.Company;
    const std::string& predpv = in.Prescription;
    const std::string nzvv = ElfText(in.Name);
    int32_t result = 0;

    // The company connection: the company is the application name while the system
    // directory is still off, so the search path is the company schema alone.
    // A company named in the plan is written as SQL reads a name; one found in the catalogue
    // keeps its exact spelling (a schema with capitals is not folded into another).
    auto openCompany = [&](const std::string& company, const std::string& database, bool exact) {
        return OpenTaskConnection({in.Server, in.Port, database, in.User, in.Password,
                                   exact ? tasks::DatabaseIdent(company) : tasks::SqlIdent(company), true,
                                   false, "Ostrolen Agent: EMail*" + nzvv});
    };

    if (!predpv.empty()) {
        auto Database_V = openCompany(frmv, dtb, false);
        if (FunctionExists(*Database_V, "odesliemail")) {
            try {
                Database_V->ExecSQL("select \"$mirvalt$\".odesliemail(" + Database_V->QuoteLiteral(predpv) +
                                    ",'" + std::to_string(in.BackupType) + "'," +
                                    Database_V->QuoteLiteral(in.Path) + "," +
                                    Database_V->QuoteLiteral(in.Text) + ")");
                console::WriteLine("Provedeno odeslání e-mailu s názvem " + predpv + " " + "ve firmě " +
                                   frmv + " " + "v databázi " + dtb + " a předpis " + predpv);
            } catch (const std::exception& e) {
                console::WriteLine("Chyba při odesílání pošty " + std::string("ve firmě ") + frmv + " " +
                                   "v databázi " + dtb + ": " + e.what());
                result = 1;
            }
        }
        Database_V->Disconnect();
        return result;
    }

    auto lists = OpenTaskConnection({in.Server, in.Port, agentdefaults::Database, agentdefaults::User,
                                     agentdefaults::Password(), "public", false, false, ""});
    std::string sql = DatabasesSql;
    // The statement's text ends with a line break before the database condition.
    if (!dtb.empty()) sql += "\n and datname=" + lists->QuoteLiteral(utf8::Lower(dtb));
    auto databases = OpenQuery(*lists, sql);
    for (databases->First(); !databases->Eof(); databases->Next()) {
        const std::string D = databases->FieldByName("DATNAME").AsString();
        auto schemaConnection =
            OpenTaskConnection({in.Server, in.Port, D, agentdefaults::User, agentdefaults::Password(),
                                std::nullopt, false, false, ""});
        auto companies = OpenQuery(*schemaConnection, CompaniesSql);
        for (companies->First(); !companies->Eof(); companies->Next()) {
            const std::string S = companies->FieldByName("SCHEMA_NAME").AsString();
            auto Database_V = openCompany(S, D, true);
            if (FunctionExists(*Database_V, "odesliemailauto")) {
                try {
                    Database_V->ExecSQL("select \"$mirvalt$\".odesliemailauto()");
                    console::WriteLine("Provedeno automatické odeslání e-mailu " + predpv + " " +
                                       "ve firmě " + S + " " + "v databázi " + D);
                } catch (const std::exception& e) {
                    // One company's failure does not stop the others.
                    console::WriteLine("Chyba při odesílání pošty " + std::string("ve firmě ") + S + " " +
                                       "v databázi " + D + ": " + e.what());
                    result = 1;
                }
            }
            Database_V->Disconnect();
        }
        companies->Close();
        schemaConnection->Disconnect();
    }
    databases->Close();
    lists->Disconnect();
    return result;
}

} // namespace ostrolen
