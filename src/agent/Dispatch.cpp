// The plan rows of a run: each row runs on its task type (the table in Dispatch), with the
// row's start, end and failure messages around the task, admission control where the type
// waits for its turn, and the completion record.
#include "agent/OstrolenA.hpp"

#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Paths.hpp"

#include <map>

namespace ostrolen {

namespace {

// The texts every row of a run shares: its task type T, the task id A and the chain id B.
struct TRowTexts {
    std::string T, A, B;

    std::string Tail() const { return " [" + A + "]" + " chain ID: " + B; }
    std::string StartedLog() const { return "Spustena uloha " + T + Tail(); }
    std::string StartedConsole() const { return "Spuštěna úloha  [" + A + "]" + " chain ID: " + B; }
    std::string FinishedLog() const { return "Ukoncena uloha " + T + Tail(); }
    std::string FailedLog() const { return "Neprovedena uloha " + T + Tail(); }
    std::string FinishedConsole() const { return "Ukončena úloha  [" + A + "]" + " chain ID: " + B; }
};

TRowTexts RowTexts(const TAgentRun& r) {
    return {r.d->FieldByName("TYPULOHY").AsString(), r.pauto, r.pporizeno};
}

} // namespace

bool IsBackupType(int typ) {
    return (typ >= 1 && typ <= 4) || typ == 22;
}

TTaskInput TOstrolenA::ReadTaskInput(int typ) const {
    const TOVQuery& d = *R->d;
    auto str = [&](const char* f) { return d.FieldByName(f).AsString(); };
    TTaskInput in;
    in.Type = typ;
    in.Database = str("DATABAZE");
    in.Company = str("FIRMA");
    in.Name = str("NAZEV");
    in.Prescription = str("PREDPIS");
    in.Text = str("TXT");
    in.Path = str("ADRESAR");
    in.BackupType = d.FieldByName("TYPZALOHY").IsNull() ? 0 : d.FieldByName("TYPZALOHY").AsInteger();
    in.Server = d.FieldByName("SERVER").IsNull() ? R->DatabaseSK->Server() : str("SERVER");
    in.User = d.FieldByName("USERNAME").IsNull() ? agentdefaults::User : str("USERNAME");
    in.Password =
        TaskPassword(typ, d.FieldByName("PASSWORD").IsNull() ? std::nullopt : std::optional(str("PASSWORD")),
                     agentdefaults::Password());
    in.Port = R->DatabaseSK->Port();
    return in;
}

int32_t TOstrolenA::Dispatch(int typ) {
    using Row = int32_t (TOstrolenA::*)(int);
    static const std::map<int, Row> rows = {
        {5, &TOstrolenA::MaintenanceRow}, {6, &TOstrolenA::MaintenanceRow}, {7, &TOstrolenA::MaintenanceRow},
        {8, &TOstrolenA::CommandRow},     {9, &TOstrolenA::ModuleRow},      {10, &TOstrolenA::ModuleRow},
        {11, &TOstrolenA::EETRow},        {12, &TOstrolenA::ModuleRow},     {13, &TOstrolenA::ModuleRow},
        {14, &TOstrolenA::TraceRow},      {15, &TOstrolenA::OrphanRow},
    };
    if (IsBackupType(typ)) return BackupRow(typ);
    const auto row = rows.find(typ);
    // Any other type is skipped.
    return row == rows.end() ? 0 : (this->*row->second)(typ);
}

// Backups wait for their turn and need a backup definition; the target of a bare file name
// is the system directory.
int32_t TOstrolenA::BackupRow(int typ) {
    TAgentRun& r = *R;
    const TRowTexts texts = RowTexts(r);
    int32_t result = 1;
    const bool admitted = LzeSpustitVlakno();
    const bool defined = r.d2 && r.d2->Active() && r.d2->RecordCount() > 0;
    if (!admitted || !defined) {
        if (!defined) {
            LogToDB("ERROR", "Nelze provest ulohu [" + texts.A + "], neni definovana cesta pro soubor");
            ReasonToStderr("Nelze provést úlohu [" + texts.A +
                           "], není definována cesta pro soubor: definice " +
                           (r.DefinitionKey.empty() ? std::string("není zadána")
                                                    : r.DefinitionKey + " v public.zalohy nenalezena"));
        } else {
            LogToDB("ERROR", "Nelze provest ulohu [" + texts.A +
                                 "], pracuji jina vlakna nebo neni definovana cesta pro soubor");
            ReasonToStderr("Nelze provést úlohu [" + texts.A + "], pracují jiná vlákna");
        }
    } else {
        TTaskInput in = ReadTaskInput(typ);
        if (r.d->FieldByName("DATABAZE").IsNull()) in.Database = "postgres";
        in.BackupType =
            r.d2->FieldByName("TYPZALOHY").IsNull() ? 0 : r.d2->FieldByName("TYPZALOHY").AsInteger();
        in.Path = r.d2->FieldByName("ADRESAR").AsString();
        r.LastBackupType = in.BackupType;
        const auto slash = in.Path.find_last_of(paths::PathDelim);
        std::string dir = slash == std::string::npos ? std::string() : in.Path.substr(0, slash);
        if (dir.empty() || dir.back() != paths::PathDelim) dir += paths::PathDelim;
        if (dir.size() == 1) in.Path = SystemDirectory() + in.Path;
        LogToDB("LOG", texts.StartedLog());
        result = DumpVlaknoExecute(in);
        LogToDB(result == 0 ? "LOG" : "ERROR", result == 0 ? texts.FinishedLog() : texts.FailedLog());
    }
    ZapisProvedeno();
    console::WriteLine(texts.FinishedConsole());
    return result;
}

// Vacuum (5, 6) and reindex (7) of one named database, after their turn came.
int32_t TOstrolenA::MaintenanceRow(int typ) {
    TAgentRun& r = *R;
    const TRowTexts texts = RowTexts(r);
    // Without a database the session would go to libpq's default database instead.
    if (r.d->FieldByName("DATABAZE").AsString().empty()) {
        Report("Nelze provést úlohu [" + texts.A + "], není zadána databáze",
               "Nelze provest ulohu [" + texts.A + "], neni zadana databaze", "ERROR",
               TReportOrder::LogFirst);
        console::WriteLine(texts.FinishedConsole());
        return 1;
    }
    if (!LzeSpustitVlakno()) {
        LogToDB("ERROR", "Nelze provest ulohu [" + texts.A + "], pracuji jina vlakna");
        console::WriteLine(texts.FinishedConsole());
        return 1;
    }
    console::WriteLine(texts.StartedConsole());
    const TTaskInput in = ReadTaskInput(typ);
    LogToDB("LOG", texts.StartedLog());
    const int32_t result = typ == 7 ? ReindexVlaknoExecute(in) : VacuumVlaknoExecute(in);
    LogToDB(result == 0 ? "LOG" : "ERROR", result == 0 ? texts.FinishedLog() : texts.FailedLog());
    ZapisProvedeno();
    console::WriteLine(texts.FinishedConsole());
    return result == 0 ? 0 : 1;
}

// The module rows: KORVELT (9), e-mail (10), TARVO (12) and ARES (13). E-mail and ARES wait
// for their turn; a refusal only closes the row on the console.
int32_t TOstrolenA::ModuleRow(int typ) {
    const TRowTexts texts = RowTexts(*R);
    if ((typ == 10 || typ == 13) && !LzeSpustitVlakno()) {
        console::WriteLine(texts.FinishedConsole());
        return 0;
    }
    Report(texts.StartedConsole(), texts.StartedLog(), "LOG", TReportOrder::LogFirst);
    TTaskInput in = ReadTaskInput(typ);
    in.BackupType = R->LastBackupType;
    int32_t result = 0;
    switch (typ) {
    case 9:
        result = KorveltVlaknoExecute(in);
        break;
    case 10:
        result = EmailVlaknoExecute(in);
        break;
    case 12:
        result = TARVOVlaknoExecute(in);
        break;
    default:
        result = ARESVlaknoExecute(in);
        break;
    }
    if (result == 0) {
        LogToDB("LOG", texts.FinishedLog());
        if (typ == 9) console::WriteLine("Provedena úloha  [" + texts.A + "]" + " chain ID: " + texts.B);
    } else {
        LogToDB("ERROR", texts.FailedLog());
    }
    Report(texts.FinishedConsole(), texts.FinishedLog(), "LOG", TReportOrder::LogFirst);
    return result == 0 ? 0 : 1;
}

// EET resend (11) of one company.
int32_t TOstrolenA::EETRow(int typ) {
    const TRowTexts texts = RowTexts(*R);
    Report(texts.StartedConsole(), texts.StartedLog(), "LOG", TReportOrder::LogFirst);
    const TTaskInput in = ReadTaskInput(typ);
    R->LastBackupType = in.BackupType;
    const int32_t result = EETVlaknoExecute(in);
    if (result == 0)
        LogToDB("LOG", "Ukončena úloha " + texts.T + texts.Tail());
    else
        LogToDB("ERROR", texts.FailedLog());
    Report(texts.FinishedConsole(), texts.FinishedLog(), "LOG", TReportOrder::LogFirst);
    return result == 0 ? 0 : 1;
}

// The SQL trace switch (14): TXT "0".."9" traces to port 5720..5729, anything else stops.
int32_t TOstrolenA::TraceRow(int) {
    const TRowTexts texts = RowTexts(*R);
    Report(texts.StartedConsole(), texts.StartedLog(), "LOG", TReportOrder::LogFirst);
    SqlTraceSwitch(R->d->FieldByName("TXT").AsString());
    Report(texts.FinishedConsole(), texts.FinishedLog(), "LOG", TReportOrder::LogFirst);
    return 0;
}

// Orphan cleanup (15) over every database, after its turn came.
int32_t TOstrolenA::OrphanRow(int) {
    if (!LzeSpustitVlakno()) return 0;
    const TRowTexts texts = RowTexts(*R);
    Report(texts.StartedConsole(), texts.StartedLog(), "LOG", TReportOrder::LogFirst);
    const int32_t result = OrphanVlaknoExecute();
    Report(texts.FinishedConsole(), "Ukoncena úloha " + texts.T + texts.Tail(), "LOG",
           TReportOrder::LogFirst);
    return result;
}

// The automatic SQL command (8): the row's statement in the row's database and company, with
// the agent's own role of the second connection.
int32_t TOstrolenA::CommandRow(int typ) {
    TAgentRun& r = *R;
    const TRowTexts texts = RowTexts(r);
    if (!LzeSpustitVlakno()) return 0;
    Report(texts.StartedConsole(), "Uloha ke spusteni " + texts.T + texts.Tail(), "LOG",
           TReportOrder::LogFirst);
    // The row's login is read as for the other tasks (a row that cannot be read fails the
    // run here), but the command runs with the second connection's role.
    const TTaskInput in = ReadTaskInput(typ);
    const std::string& db = in.Database;
    const std::string& firma = in.Company;
    int32_t result = 0;
    r.Database_2->SetPort(r.DatabaseSK->Port());
    r.Database_2->SetDatabase(db);
    r.Database_2->SetApplicationName(firma);
    r.Database_2->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    try {
        r.Database_2->Connect();
        try {
            console::WriteLine("Úloha je přihlášena k databázi");
            r.Database_2->ExecSQL(in.Text);
            const std::string M = "Proveden automaticky prikaz ve firme " + firma + " " + "v databázi " + db;
            Report(M, M, "LOG", TReportOrder::LogFirst);
        } catch (const std::exception& e) {
            // The server's reason goes to standard error and the log; the console keeps its line.
            Report("Nepodařilo se přihlásit k databázi",
                   "NEPROVEDEN automaticky prikaz ve firme " + firma + " " + "v databázi " + db, "ERROR");
            result = 1;
            ReportReason("NEPROVEDEN automaticky prikaz ve firme " + firma + " v databazi " + db + ": " +
                         e.what());
        }
    } catch (const std::exception& e) {
        Report(std::string(" Chyba: ") + e.what(), e.what(), "LOG", TReportOrder::LogFirst);
        result = 1;
    }
    if (r.Database_2->Connected()) r.Database_2->Disconnect();
    ZapisProvedeno();
    Report(texts.FinishedConsole(), texts.FinishedLog(), "LOG", TReportOrder::LogFirst);
    return result;
}

void TOstrolenA::SqlTraceSwitch(const std::string& t) {
    TSQLMonitor& monitor = *R->SQLMonitor;
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') {
        monitor.SetPort(std::stoi("572" + t));
        monitor.SetActive(true);
    } else {
        monitor.SetActive(false);
    }
}

} // namespace ostrolen
