// One complete agent run: connect, check the server and the scheduler chain, read the plan
// rows of the task, dispatch every row on its task type, record completion, bookkeeping.
#include "agent/OstrolenA.hpp"

#include "dataset/DateTime.hpp"
#include "dataset/PgEncryptor.hpp"
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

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

int32_t TOstrolenA::Pracuj(const std::string& phost, const std::string& pport, const std::string& pauto,
                           const std::string& pporizeno, const std::string& /*uloha*/, bool pdebug,
                           const std::string& naz) {
    TAgentRun& r = *R;
    const std::string& A = pauto;
    const std::string& B = pporizeno;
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
            // The console stays as it always was; the reason goes to the error stream so that an
            // administrator watching a run sees why nothing happened.
            std::fprintf(stderr, "%s\n", e.what());
            LogToDB("ERROR", "Chyba pripojeni k SQL serveru");
        }

        if (r.DatabaseSK->Connected()) {
            console::WriteLine("Připojeno k databázi");
            bool chainOk = false;
            {
                auto d3 = NewQuery(*r.DatabaseSK);
                d3->SetSQL(ConnectionLimitSql);
                d3->Open();
                const bool canConnect = d3->Fields(0).AsBoolean();
                d3->Close();
                if (canConnect) {
                    // The ids are pasted into the statement: only integers ever get there.
                    if (!IsIntegerText(A) || !IsIntegerText(B))
                        throw Exception("Identifikátor úlohy nebo řetězu není celé číslo (a=" + A +
                                        ", b=" + B + ")");
                    d3->SetSQL("select * from timetable.task_chain where timetable.task_chain.task_id=" + A +
                               " and " + "timetable.task_chain.chain_id=" + B);
                    d3->Open();
                    chainOk = d3->RecordCount() == 1;
                    if (!chainOk) {
                        LogToDB("ERROR", "Nelze spustit ulohu [" + A + "], nenalezena v TT");
                        console::WriteLine("Nelze spustit úlohu [" + A + "], nenalezena v TT");
                    }
                    d3->Close();
                } else {
                    LogToDB("ERROR", "Nelze spustit ulohu [" + A + "], prekrocen pocet povolenych pripojeni");
                    console::WriteLine("Nelze spustit úlohu [" + A +
                                       "], překročen počet povolených připojení");
                }
            }

            if (chainOk) {
                LogToDB("LOG", "Lze spustit ulohu [" + A + "]" + " chain ID: " + B);
                console::WriteLine("Lze spustit úlohu [" + A + "]" + " chain ID: " + B);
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
                    console::WriteLine("Nalezena úloha ke spuštění  [" + A + "]" + " chain ID: " + B);
                    LogToDB("LOG", "Nalezena uloha ke spusteni [" + A + "]" + " chain ID: " + B);
                    d2 = NewQuery(*r.DatabaseSK);
                    r.d2 = d2.get();
                    std::string key;
                    if (naz.empty() && !d->FieldByName("PREDPIS").AsString().empty())
                        key = d->FieldByName("PREDPIS").AsString();
                    if (!naz.empty()) key = naz;
                    if (!key.empty()) {
                        d2->SetSQL("select * from public.zalohy where public.zalohy.nazev=" +
                                   r.DatabaseSK->QuoteLiteral(key));
                        LogToDB("LOG", "Pro tabulku zalohy pouzit klic [" + key + "]");
                        d2->Open();
                    }
                    // A later row may set ECode back to 0; the scheduler must still learn that an
                    // earlier row (a backup, say) failed, so one failed row fails the run.
                    bool rowFailed = false;
                    d->First();
                    while (!d->Eof()) {
                        Dispatch(
                            d->FieldByName("TYPULOHY").IsNull() ? 0 : d->FieldByName("TYPULOHY").AsInteger());
                        rowFailed = rowFailed || ECode != 0;
                        d->Next();
                    }
                    if (rowFailed) ECode = 1;
                }
                if (d2) d2->Close();
                r.d2 = nullptr;
                d2.reset();
                d->Close();
                r.d = nullptr;
                d.reset();
                console::WriteLine("Všechny úkony úlohy " + A + " provedeny");
            }
            Bookkeeping();
        }

        console::WriteLine("Ukončena práce modulu s návratovou hodnotou " + std::to_string(ECode));
        LogToDB("LOG", "Ukoncena prace modulu s navratovou hodnotou " + std::to_string(ECode));
        if (r.Database_2->Connected()) r.Database_2->Disconnect();
        if (r.DatabaseSK->Connected()) r.DatabaseSK->Disconnect();
    } catch (const std::exception& e) {
        r.d = nullptr;
        r.d2 = nullptr;
        LogToDB("LOG", std::string("Neosetrena vyjimka: ") + e.what());
        console::WriteLine(std::string(" Neošetřená vyjímka: ") + e.what());
        ECode = 1;
        console::WriteLine("Ukončena práce modulu s návratovou hodnotou " + std::to_string(1));
        LogToDB("LOG", "Ukoncena prace modulu s navratovou hodnotou " + std::to_string(1));
    }
    auto free = [](auto& p) {
        auto tmp = std::move(p);
        tmp.reset();
    };
    free(r.Database_2);
    free(r.DatabaseSK);
    free(r.SQLMonitor);
    free(r.PgEncryptor);
    console::WriteLine("Odpojeno od databáze");
    return ECode;
}

std::string TOstrolenA::SystemDirectory() const {
    // The host's fixed directory for files without a directory of their own.
    const char* env = std::getenv("OSTROLEN_SYSTEM_DIR");
    std::string dir = env && *env ? env : "/var/lib/ostrolen";
    if (dir.back() != paths::PathDelim) dir += paths::PathDelim;
    return dir;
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

void TOstrolenA::Dispatch(int typ) {
    TAgentRun& r = *R;
    TOVQuery& d = *r.d;
    const std::string T = d.FieldByName("TYPULOHY").AsString();
    const std::string& A = r.pauto;
    const std::string& B = r.pporizeno;
    const std::string tail = " [" + A + "]" + " chain ID: " + B;
    auto startedLog = [&] { LogToDB("LOG", "Spustena uloha " + T + tail); };
    auto startedCon = [&] { console::WriteLine("Spuštěna úloha  [" + A + "]" + " chain ID: " + B); };
    auto finishedLog = [&] { LogToDB("LOG", "Ukoncena uloha " + T + tail); };
    auto failedLog = [&] { LogToDB("ERROR", "Neprovedena uloha " + T + tail); };
    auto finishedCon = [&] { console::WriteLine("Ukončena úloha  [" + A + "]" + " chain ID: " + B); };
    // The close of the module rows: the success report or the failure row with ECode 1,
    // then the finished row (again after a success) and the console line.
    auto endRow = [&](const std::function<void()>& onSuccess) {
        if (ECode == 0) {
            onSuccess();
        } else {
            failedLog();
            ECode = 1;
        }
        finishedLog();
        finishedCon();
    };
    auto str = [&](const char* f) { return d.FieldByName(f).AsString(); };
    auto common = [&] { // the values of task types 9, 10, 12 and 13
        r.Dat = str("DATABAZE");
        r.Frm = str("FIRMA");
        r.nzv = str("NAZEV");
        r.Typ = typ;
        r.predpis = str("PREDPIS");
        r.txt = str("TXT");
        r.Adres = str("ADRESAR");
        ResolveCredentials(typ);
    };

    switch (typ) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 22: {
        const bool admitted = LzeSpustitVlakno();
        const bool defined = r.d2 && r.d2->Active() && r.d2->RecordCount() > 0;
        if (!admitted || !defined) {
            if (!defined)
                LogToDB("ERROR", "Nelze provest ulohu [" + A + "], neni definovana cesta pro soubor");
            else
                LogToDB("ERROR", "Nelze provest ulohu [" + A +
                                     "], pracuji jina vlakna nebo neni definovana cesta pro soubor");
            ECode = 1;
        } else {
            r.Dat = d.FieldByName("DATABAZE").IsNull() ? "postgres" : str("DATABAZE");
            r.nzv = str("NAZEV");
            r.Typ = typ;
            r.Frm = str("FIRMA");
            r.TypZ = r.d2->FieldByName("TYPZALOHY").IsNull() ? 0 : r.d2->FieldByName("TYPZALOHY").AsInteger();
            r.Adres = r.d2->FieldByName("ADRESAR").AsString();
            ResolveCredentials(typ);
            const auto slash = r.Adres.find_last_of(paths::PathDelim);
            std::string dir = slash == std::string::npos ? std::string() : r.Adres.substr(0, slash);
            if (dir.empty() || dir.back() != paths::PathDelim) dir += paths::PathDelim;
            if (dir.size() == 1) r.Adres = SystemDirectory() + r.Adres;
            startedLog();
            ECode = DumpVlaknoExecute();
            if (ECode == 0)
                finishedLog();
            else
                failedLog();
        }
        ZapisProvedeno();
        finishedCon();
        break;
    }
    case 5:
    case 6:
    case 7: {
        // Without a database the session would go to libpq's default database instead.
        if (d.FieldByName("DATABAZE").AsString().empty()) {
            LogToDB("ERROR", "Nelze provest ulohu [" + A + "], neni zadana databaze");
            console::WriteLine("Nelze provést úlohu [" + A + "], není zadána databáze");
            ECode = 1;
            finishedCon();
            break;
        }
        if (!LzeSpustitVlakno()) {
            LogToDB("ERROR", "Nelze provest ulohu [" + A + "], pracuji jina vlakna");
            ECode = 1;
            finishedCon();
            break;
        }
        startedCon();
        r.Dat = str("DATABAZE");
        r.nzv = str("NAZEV");
        r.Typ = typ;
        ResolveCredentials(typ);
        startedLog();
        if (typ == 7)
            ReindexVlaknoExecute();
        else
            VacuumVlaknoExecute();
        if (ECode == 0) {
            finishedLog();
        } else {
            failedLog();
            ECode = 1;
        }
        ZapisProvedeno();
        finishedCon();
        break;
    }
    case 8:
        AutomaticCommand();
        break;
    case 9:
    case 10:
    case 12:
    case 13: {
        // E-mail and ARES wait for their turn; a refusal only closes the row on the console.
        if ((typ == 10 || typ == 13) && !LzeSpustitVlakno()) {
            finishedCon();
            break;
        }
        startedLog();
        startedCon();
        common();
        switch (typ) {
        case 9:
            KorveltVlaknoExecute();
            break;
        case 10:
            EmailVlaknoExecute();
            break;
        case 12:
            TARVOVlaknoExecute();
            break;
        default:
            ARESVlaknoExecute();
            break;
        }
        endRow([&] {
            finishedLog();
            if (typ == 9) console::WriteLine("Provedena úloha  [" + A + "]" + " chain ID: " + B);
        });
        break;
    }
    case 11: {
        startedLog();
        startedCon();
        r.Dat = str("DATABAZE");
        r.Frm = str("FIRMA");
        r.nzv = str("NAZEV");
        r.Typ = typ;
        r.TypZ = d.FieldByName("TYPZALOHY").IsNull() ? 0 : d.FieldByName("TYPZALOHY").AsInteger();
        ResolveCredentials(typ);
        EETVlaknoExecute();
        endRow([&] { LogToDB("LOG", "Ukončena úloha " + T + tail); });
        break;
    }
    case 14:
        startedLog();
        startedCon();
        SqlTraceSwitch();
        finishedLog();
        finishedCon();
        break;
    case 15:
        if (!LzeSpustitVlakno()) break;
        startedLog();
        startedCon();
        OrphanVlaknoExecute();
        LogToDB("LOG", "Ukoncena úloha " + T + tail);
        finishedCon();
        break;
    default:
        break;
    }
}

void TOstrolenA::AutomaticCommand() {
    TAgentRun& r = *R;
    TOVQuery& d = *r.d;
    const std::string T = d.FieldByName("TYPULOHY").AsString();
    const std::string tail = " [" + r.pauto + "]" + " chain ID: " + r.pporizeno;
    if (!LzeSpustitVlakno()) return;
    LogToDB("LOG", "Uloha ke spusteni " + T + tail);
    console::WriteLine("Spuštěna úloha  [" + r.pauto + "]" + " chain ID: " + r.pporizeno);
    const std::string db = d.FieldByName("DATABAZE").AsString();
    const std::string firma = d.FieldByName("FIRMA").AsString();
    r.Port = r.DatabaseSK->Port();
    r.Database_2->SetPort(r.Port);
    r.Database_2->SetDatabase(db);
    r.Database_2->SetApplicationName(firma);
    // The row's login is resolved as for the other tasks, but the command runs with the
    // agent's own role of the second connection.
    ResolveCredentials(8);
    if (!d.FieldByName("USERNAME").IsNull() && d.FieldByName("USERNAME").AsString() == "automat")
        r.usr = agentdefaults::User;
    r.Database_2->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    try {
        r.Database_2->Connect();
        try {
            console::WriteLine("Úloha je přihlášena k databázi");
            r.Database_2->ExecSQL(d.FieldByName("TXT").AsString());
            const std::string M = "Proveden automaticky prikaz ve firme " + firma + " " + "v databázi " + db;
            LogToDB("LOG", M);
            console::WriteLine(M);
        } catch (...) {
            // The server's reason goes to standard error and the log; the console keeps its line.
            std::string reason = "unknown error";
            try {
                throw;
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            console::WriteLine("Nepodařilo se přihlásit k databázi");
            LogToDB("ERROR", "NEPROVEDEN automaticky prikaz ve firme " + firma + " " + "v databázi " + db);
            ECode = 1;
            ReportReason("NEPROVEDEN automaticky prikaz ve firme " + firma + " v databazi " + db + ": " +
                         reason);
        }
    } catch (const std::exception& e) {
        LogToDB("LOG", e.what());
        console::WriteLine(std::string(" Chyba: ") + e.what());
        ECode = 1;
    }
    if (r.Database_2->Connected()) r.Database_2->Disconnect();
    ZapisProvedeno();
    LogToDB("LOG", "Ukoncena uloha " + T + tail);
    console::WriteLine("Ukončena úloha  [" + r.pauto + "]" + " chain ID: " + r.pporizeno);
}

void TOstrolenA::SqlTraceSwitch() {
    TAgentRun& r = *R;
    const std::string t = r.d->FieldByName("TXT").AsString();
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') {
        const char* host = std::getenv("OSTROLEN_SQLMONITOR_HOST");
        r.SQLMonitor->SetHost(host && *host ? host : "127.0.0.1");
        r.SQLMonitor->SetPort(std::stoi("572" + t));
        r.SQLMonitor->SetActive(true);
    } else {
        r.SQLMonitor->SetActive(false);
    }
}

} // namespace ostrolen
