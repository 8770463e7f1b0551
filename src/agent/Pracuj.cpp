// One complete agent run: connect, check the server and the scheduler chain, read the plan
// rows of the task, dispatch every row on its task type, record completion, bookkeeping.
#include "agent/OstrolenA.hpp"

#include "agent/BackupTarget.hpp"
#include "agent/Metrics.hpp"
#include "dataset/DateTime.hpp"
#include "dataset/DbErrors.hpp"
#include "dataset/PgEncryptor.hpp"
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostrolen {

namespace {

const char* const PlanSql =
    "select * from (select *,   case when public.plan.tt_task_id is null then null   else    case when "
    "exists "
    "(select 1 from public.plan2                      where public.plan2.nazev='tt*'||public.plan.nazev) "
    "then "
    "   (select tt_task_id from public.plan2                       where "
    "public.plan2.nazev='tt*'||public.plan.nazev)    else     null    end   end as tt_task_id2,   "
    "public.cas(nazev) as cas,   public.casp(nazev) as casp  from public.plan  union all  select *,   "
    "tt_task_id as tt_task_id2,   public.cas(nazev) as cas,   public.casp(nazev) as casp  from public.plan2) "
    "a "
    "where a.tt_task_id=";

} // namespace

// Whether the server has a connection to spare and the scheduler knows task A in chain B.
bool TOstrolenA::ChainAdmitted(const std::string& A, const std::string& B) {
    auto d3 = NewQuery(*R->DatabaseSK);
    d3->SetSQL(ConnectionLimitSql);
    d3->Open();
    const bool canConnect = d3->Fields(0).AsBoolean();
    d3->Close();
    if (!canConnect) {
        Report("Nelze spustit úlohu [" + A + "], překročen počet povolených připojení",
               "Nelze spustit ulohu [" + A + "], prekrocen pocet povolenych pripojeni", "ERROR",
               TReportOrder::LogFirst);
        return false;
    }
    // The ids are pasted into the statement: only integers ever get there.
    if (!IsIntegerText(A) || !IsIntegerText(B))
        throw Exception("Identifikátor úlohy nebo řetězu není celé číslo (a=" + A + ", b=" + B + ")");
    d3->SetSQL("select * from timetable.task_chain where timetable.task_chain.task_id=" + A + " and " +
               "timetable.task_chain.chain_id=" + B);
    d3->Open();
    const bool chainOk = d3->RecordCount() == 1;
    if (!chainOk) {
        Report("Nelze spustit úlohu [" + A + "], nenalezena v TT",
               "Nelze spustit ulohu [" + A + "], nenalezena v TT", "ERROR", TReportOrder::LogFirst);
        // A task the scheduler does not know never runs: the scheduler must see the failure.
        ReasonToStderr("Nelze spustit úlohu [" + A + "], nenalezena v TT (chain ID: " + B + ")");
        ECode = 1;
    }
    d3->Close();
    return chainOk;
}

// Reads the plan rows of task A and runs each on its task type; the backup definition is the
// one named on the command line (naz), else the one of the first row's PREDPIS.
void TOstrolenA::RunPlanRows(const std::string& A, const std::string& B, const std::string& naz) {
    TAgentRun& r = *R;
    Report("Lze spustit úlohu [" + A + "]" + " chain ID: " + B,
           "Lze spustit ulohu [" + A + "]" + " chain ID: " + B, "LOG", TReportOrder::LogFirst);
    auto d = NewQuery(*r.DatabaseSK);
    d->SetEncryptor(r.PgEncryptor.get());
    d->SetEncryptedFields("username,password");
    d->SetSQL(std::string(PlanSql) + A);
    d->Open();
    r.d = d.get();
    std::unique_ptr<TOVQuery> d2;
    if (d->Eof()) {
        LogToDB("ERROR", "Nenalezena uloha [" + A + "]");
    } else {
        Report("Nalezena úloha ke spuštění  [" + A + "]" + " chain ID: " + B,
               "Nalezena uloha ke spusteni [" + A + "]" + " chain ID: " + B);
        d2 = NewQuery(*r.DatabaseSK);
        r.d2 = d2.get();
        std::string key;
        if (naz.empty() && !d->FieldByName("PREDPIS").AsString().empty())
            key = d->FieldByName("PREDPIS").AsString();
        if (!naz.empty()) key = naz;
        r.DefinitionKey = key;
        if (!key.empty()) {
            d2->SetSQL("select * from public.zalohy where public.zalohy.nazev=" +
                       r.DatabaseSK->QuoteLiteral(key));
            LogToDB("LOG", "Pro tabulku zalohy pouzit klic [" + key + "]");
            d2->Open();
        }
        // One failed row fails the run, also when later rows succeed: the scheduler must learn
        // that an earlier row (a backup, say) failed.
        bool rowFailed = false;
        for (d->First(); !d->Eof(); d->Next()) {
            const int typ = d->FieldByName("TYPULOHY").IsNull() ? 0 : d->FieldByName("TYPULOHY").AsInteger();
            r.RowContext = "úloha [" + A + "] typu " + std::to_string(typ) + ", databáze " +
                           d->FieldByName("DATABAZE").AsString() + ", definice " +
                           (key.empty() ? std::string("-") : key);
            rowFailed = Dispatch(typ) != 0 || rowFailed;
        }
        r.RowContext.clear();
        ECode = rowFailed ? 1 : 0;
    }
    if (d2) d2->Close();
    r.d2 = nullptr;
    d2.reset();
    d->Close();
    r.d = nullptr;
    d.reset();
    console::WriteLine("Všechny úkony úlohy " + A + " provedeny");
}

int32_t TOstrolenA::Pracuj(const std::string& phost, const std::string& pport, const std::string& pauto,
                           const std::string& pporizeno, const std::string& /*uloha*/, bool pdebug,
                           const std::string& naz) {
    TAgentRun& r = *R;
    r.pauto = pauto;
    r.pporizeno = pporizeno;
    try {
        ECode = 0;
        r.Deb = pdebug;
        r.Cesta = paths::ProgramFile();
        SetUpConnections(phost, pport);

        try {
            if (!r.DatabaseSK->Connected()) r.DatabaseSK->Connect();
            LogToDB("LOG", "Start modulu");
        } catch (const std::exception& e) {
            // The server's own words go to the error stream and the console, so that an
            // administrator sees why nothing happened.
            std::fprintf(stderr, "ostrolen-agent: %s\n", e.what());
            std::fflush(stderr);
            console::WriteLine(std::string("Chyba připojení k SQL serveru: ") + e.what());
            LogToDB("ERROR", "Chyba pripojeni k SQL serveru");
            // A refusal that cannot pass by itself (a changed password, a dropped database) is a
            // failure the scheduler must see; a full or restarting server is not.
            const auto* pg = dynamic_cast<const EPgError*>(&e);
            if (ConnectFailureLasts(pg ? pg->SqlState : std::string(), r.DatabaseSK->Server())) ECode = 1;
        }

        if (r.DatabaseSK->Connected()) {
            console::WriteLine("Připojeno k databázi");
            if (ChainAdmitted(pauto, pporizeno)) RunPlanRows(pauto, pporizeno, naz);
            Bookkeeping();
        }

        WriteRunMetrics(*this, naz, ECode);
        Report("Ukončena práce modulu s návratovou hodnotou " + std::to_string(ECode),
               "Ukoncena prace modulu s navratovou hodnotou " + std::to_string(ECode));
        if (r.Database_2->Connected()) r.Database_2->Disconnect();
        if (r.DatabaseSK->Connected()) r.DatabaseSK->Disconnect();
    } catch (const std::exception& e) {
        r.d = nullptr;
        r.d2 = nullptr;
        ReasonToStderr(std::string("Neošetřená vyjímka: ") + e.what());
        Report(std::string(" Neošetřená vyjímka: ") + e.what(),
               std::string("Neosetrena vyjimka: ") + e.what(), "LOG", TReportOrder::LogFirst);
        ECode = 1;
        WriteRunMetrics(*this, naz, ECode);
        Report("Ukončena práce modulu s návratovou hodnotou " + std::to_string(1),
               "Ukoncena prace modulu s navratovou hodnotou " + std::to_string(1));
    }
    // The sessions go first (they may still log), the monitor and the encryptor after them.
    for (auto* c : {&r.Database_2, &r.DatabaseSK})
        std::exchange(*c, nullptr).reset();
    std::exchange(r.SQLMonitor, nullptr).reset();
    std::exchange(r.PgEncryptor, nullptr).reset();
    console::WriteLine("Odpojeno od databáze");
    return ECode;
}

std::string TOstrolenA::SystemDirectory() const {
    return SystemDirectoryPath();
}

void TOstrolenA::ZapisProvedeno() {
    TAgentRun& r = *R;
    auto q = OpenQuery(*r.DatabaseSK, "select * from public.plan where nazev=" +
                                          r.DatabaseSK->QuoteLiteral(r.d->FieldByName("NAZEV").AsString()));
    if (q->RecordCount() == 1) {
        q->Edit();
        q->FieldByName("PROVEDENO").SetAsDateTime(Now());
        q->Post();
    }
    q->Close();
}

} // namespace ostrolen
