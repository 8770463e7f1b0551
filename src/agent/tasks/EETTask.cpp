// Prepares the receipts of one company that the sales registry answered with errors and
// never gave a fiscal code, so that the suite submits them again.
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"

namespace ostrolen {

namespace {

// Receipts with a submission still missing its fiscal code and at least one recorded error.
const char* const ReceiptsSql =
    "select * from eeth where exists (select porizeno,fik from eetp where eetp.porizeno=eeth.autoincr and "
    "eetp.fik is null) and exists (select 1 from eete where eete.porizeno=eeth.autoincr)";

} // namespace

int32_t TOstrolenA::EETVlaknoExecute(const TTaskInput& in) {
    const std::string& dtb = in.Database;
    const std::string& frmv = in.Company;
    const std::string nzvv = ElfText(in.Name);

    auto Database_V = OpenTaskConnection({in.Server, in.Port, dtb, in.User, in.Password,
                                          tasks::SqlIdent(frmv), true, false, "Ostrolen Agent: EET*" + nzvv});
    auto dv = OpenQuery(*Database_V, ReceiptsSql);
    for (dv->First(); !dv->Eof(); dv->Next()) {
        const std::string s1v = dv->FieldByName("UUID_ZPRAVY").AsString();
        std::string sv;
        {
            auto d3v = OpenQuery(*Database_V, "select \"$mirvalt$\".uuid(4)");
            sv = d3v->Fields(0).AsString();
            d3v->Close();
        }
        dv->Edit();
        dv->FieldByName("PRVNI_ZASLANI").SetAsBoolean(false);
        dv->FieldByName("UUID_ZPRAVY").SetAsString(sv);
        dv->Post();
        // Every submission of the receipt loses its fiscal code, also one that had received one.
        Database_V->SQL_execute("update eetp set fik=null where porizeno=" +
                                std::to_string(dv->FieldByName("AUTOINCR").AsInt64()));
        const std::string uuid = dv->FieldByName("UUID_ZPRAVY").AsString();
        const std::string tail = " [" + dtb + "/" + frmv + "] doklad s uuid " + uuid + " (" + s1v + ")";
        Report("EET: Automaticky pro EET odeslán" + tail, "EET: Automaticky pro EET odeslan" + tail, "LOG",
               TReportOrder::LogFirst);
    }
    dv->Close();
    dv.reset();
    Database_V->Disconnect();
    return 0;
}

} // namespace ostrolen
