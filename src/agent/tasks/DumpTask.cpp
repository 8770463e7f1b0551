// The backup task: a logical backup of one database (task types 2, 3, 4 and 22) with the
// dump job, packed into the password-protected zip archive and encrypted with AES-256-CBC
// into the target file; or a base backup of the whole server with pg_basebackup (type 1).
//
// No failure ever costs the previous backup: the encrypted
// file is written beside the target and renamed over it only when complete on disk; a failed
// dump leaves the target alone; a base backup is written beside the old one, judged by the
// tool's exit status and the files it wrote, and replaces the old one only on success.
// Temporary files with dump data are private (0600, in the run's 0700 directory) and removed on
// every path, also when the agent is stopped by SIGTERM or SIGINT; the base backup's staging
// directory too. Why a tool failed goes to ReportReason; the console keeps the task's lines.
#include "agent/tasks/DumpTask.hpp"

#include "agent/OstrolenA.hpp"
#include "backup/BackupFile.hpp"
#include "backup/OVDump.hpp"
#include "backup/Replacement.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Console.hpp"
#include "platform/Debug.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Settings.hpp"
#include "platform/TempFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <libpq-fe.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

namespace dumptask {

std::unique_ptr<TOVConnection> AuxiliaryConnection(const TOVConnection& aTask, const std::string& aLabel) {
    auto c = std::make_unique<TOVConnection>();
    c->SetServer(aTask.Server());
    c->SetPort(aTask.Port());
    c->SetDatabase(agentdefaults::Database);
    c->SetUsername(agentdefaults::User);
    c->SetPassword(agentdefaults::Password());
    c->SetPooling(true);
    c->SpecificOptions().SetValues("SSLMode", agentdefaults::SSLMode);
    c->GetOptions().Charset = "WIN1250"; // stored only, as the component keeps it
    c->SetApplicationName("public");
    c->SetLoginPrompt(false);
    c->Connect();
    c->ExecSQL(LabelStatement(aLabel));
    return c;
}

Variant PocetFirem(const TOVConnection& aTask, const Variant& pf) {
    auto aux = AuxiliaryConnection(aTask, "Ostrolen Agent: Pocet firem");
    auto res = aux->Execute("select * from public.kc where veta=1", {});
    int col = PQfnumber(res.get(), "pocetfirem");
    Variant result = Variant::Null();
    if (pf.IsNull() || pf.IsEmpty()) {
        result = Variant(10);
        // No row or a null count: nothing is set, the built-in 10 applies.
        if (col >= 0 && PQntuples(res.get()) > 0 && !PQgetisnull(res.get(), 0, col))
            result = Variant(std::stoi(PQgetvalue(res.get(), 0, col)));
    } else if (col >= 0 && PQntuples(res.get()) > 0) {
        aux->ExecSQL("update public.kc set pocetfirem=" + std::to_string(pf.AsInteger()) + " where veta=1");
    }
    aux->Disconnect();
    return result;
}

bool ZalozZrus(const TOVConnection& aTask, const std::string& c, int tp) {
    auto aux = AuxiliaryConnection(aTask, "Ostrolen Agent: ZalozZrus");
    auto ask = [&](int mode) {
        Variant v = aux->ExecSQL("select public.dir_io(" + std::to_string(mode) + "," + aux->QuoteLiteral(c) +
                                 "," + std::to_string(tp) + ")");
        return !v.IsNull() && v.AsInteger() == 1;
    };
    bool b = ask(4);
    if (b) b = ask(1);
    aux->Disconnect();
    return b;
}

std::string TempFile() {
    return CreateTempFile();
}

std::string NewBaseBackupDirectory(const std::string& aTarget) {
    std::string base = aTarget;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    for (;;) {
        unsigned char b[4] = {};
        if (::getrandom(b, sizeof b, 0) != 4) {
            unsigned v = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
            std::memcpy(b, &v, 4);
        }
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
        std::string p = base + ".new-" + hex;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return p;
    }
}

std::string BaseBackupParameters(const std::string& aDirectory, const std::string& aHost, int aPort) {
    // Each value is quoted as one argument: a '"' or a blank in the directory or the host can
    // never add options.
    return "-D " + QuoteArgument(aDirectory) + " -F t -z -Z 9 -c fast -v -h " + QuoteArgument(aHost) +
           " -U velmoran -P -p " + std::to_string(aPort);
}

std::string FailureReason(const std::string& aTool, const ProcessResult& aRun, const std::string& aOutput) {
    std::string text = aOutput;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The end of a long progress output is where the tool says what went wrong.
    constexpr size_t kKeep = 4000;
    if (text.size() > kKeep) text = "…" + text.substr(text.size() - kKeep);
    std::string status;
    if (aRun.exited && aRun.exitStatus != 0)
        status = aTool + " skončil s kódem " + std::to_string(aRun.exitStatus);
    else if (!aRun.exited && aRun.signal != 0)
        status = aTool + " ukončen signálem " + std::to_string(aRun.signal);
    if (status.empty()) return text;
    return text.empty() ? status : status + ": " + text;
}

std::optional<TDirectoryProblem> TargetDirectoryProblem(const std::string& aDirectory) {
    const std::string dir = aDirectory.empty() ? std::string("/") : aDirectory;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const int e = errno;
        return TDirectoryProblem{"Zadaný adresář neexistuje",
                                 "Cílový adresář zálohy " + dir + " nelze použít: " + std::strerror(e)};
    }
    if (!S_ISDIR(st.st_mode))
        return TDirectoryProblem{"Zadaný adresář není adresářem",
                                 "Cílový adresář zálohy " + dir + " není adresářem"};
    // With the agent's effective identity, as the files will be created.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int e = errno;
        return TDirectoryProblem{"Do zadaného adresáře nelze zapisovat",
                                 "Do cílového adresáře zálohy " + dir +
                                     " nelze zapisovat: " + std::strerror(e)};
    }
    return std::nullopt;
}

bool BaseBackupWritten(const std::string& aDirectory) {
    struct stat st {};
    std::string f = aDirectory + "/base.tar.gz";
    return ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void ReplaceBaseBackup(const std::string& aNew, const std::string& aTarget) {
    namespace fs = std::filesystem;
    std::string target = aTarget;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::string old;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        old = NewBaseBackupDirectory(target + ".old");
        fs::rename(target, old); // raises; the new backup then stays beside the old one
    }
    try {
        fs::rename(aNew, target);
    } catch (...) {
        if (!old.empty()) fs::rename(old, target, ec); // put the old one back
        throw;
    }
    if (!old.empty()) fs::remove_all(old, ec);
}

} // namespace dumptask

namespace {

// The dump job for task type typ on the task connection: the whole server (1), a database
// (2, 22: one company per pg_dump run for 22), a company with its data (3) or only its data
// (4), into the custom format, zipped.
void ConfigureDump(TOVDump& duv, TOVConnection& c, int typ, const std::string& target, bool logCommand) {
    duv.SetConnection(&c);
    duv.SetBatchSize(dumptask::PocetFirem(c, Variant::Null()).AsInteger());
    switch (typ) {
    case 1:
        duv.SetBackupType(ovbtServer);
        duv.SetAll(true);
        break;
    case 2:
    case 22:
        duv.SetBackupType(ovbtDatabase);
        duv.SetDatabase(c.Database());
        duv.SetCleanBeforeRestore(false);
        duv.SetCreateBeforeRestore(true);
        duv.SetBlobs(true);
        duv.SetRole(agentdefaults::User);
        if (typ == 22) duv.SetBatchSize(1);
        break;
    case 3:
    case 4:
        duv.SetBackupType(typ == 3 ? ovbtFirm : ovbtFirmData);
        duv.SetDatabase(c.Database());
        duv.SetFirm(c.GetApplicationName());
        duv.SetCleanBeforeRestore(false);
        duv.SetCreateBeforeRestore(false);
        duv.SetBlobs(true);
        if (typ == 3) duv.SetRole(agentdefaults::User);
        break;
    }
    duv.SetNoOwner(false);
    duv.SetNoPrivileges(false);
    duv.SetFormat(dfCustom);
    duv.SetFileName(target);
    duv.SetPassword(kBackupZipPassword);
    duv.SetShowConsoleWindow(false);
    duv.SetZip(true);
    duv.SetLogCommand(logCommand);
}

// The closing lines of the backup component: its success, or its parameters and failure.
void ReportComponentEnd(TOstrolenA& agent, const std::string& T, bool ok, const std::string& params) {
    if (ok) {
        agent.Report("Ukončena práce komponenty zálohování typu " + T,
                     "Ukoncena prace komponenty zalohovani typu " + T, "LOG", TReportOrder::LogFirst);
        return;
    }
    console::WriteLine("Parametry pro zálohování typu " + T + " " + params);
    agent.Report("S chybou ukončena práce komponenty zálohování typu " + T,
                 "S chybou ukoncena prace komponenty zalohovani typu " + T, "LOG", TReportOrder::LogFirst);
}

// The base backup (type 1): written beside the previous one, which stays until the new one is
// complete; judged by pg_basebackup's exit status and the files it wrote.
bool RunBaseBackup(TOstrolenA& agent, TOVConnection& c, const std::string& T, const std::string& target,
                   bool logCommand) {
    const std::string fresh = dumptask::NewBaseBackupDirectory(target);
    // Removed on every path, a signal included; after a SIGKILL the next run removes it (it is
    // recorded in the run directory).
    RegisterTempDirectory(fresh);
    ScopeExit removeFresh([&] { RemoveTempDirectory(fresh); });
    TOVCommand hmc;
    hmc.SetConnection(&c);
    hmc.SetExitOnError(true);
    hmc.SetCommand("pg_basebackup");
    hmc.SetStdErrorToStdOut(true);
    // The program beside the agent when it is there (the installed layout); otherwise the
    // version the toolkit located.
    const std::string here = paths::ProgramDir();
    std::string why;
    if (TrustedProgram(here, std::string("pg_basebackup") + PgExeSuffix, &why))
        hmc.SetBinPath(here);
    else if (!why.empty())
        DebugOutput(why);
    hmc.SetZip(false);
    hmc.SetCommandLineParams(dumptask::BaseBackupParameters(fresh, c.Server(), c.Port()));
    hmc.SetLogCommand(logCommand);
    // The tool's own words go with a failure (its error stream reaches OnLogWrite, as error
    // output goes to standard output here).
    std::string toolOutput;
    hmc.OnLogWrite = [&](TPGBinBase&, const std::string& m) { toolOutput += m; };
    agent.Report("Započata práce komponenty zálohování typu " + T,
                 "Zapocata prace komponenty zalohovani typu " + T);
    hmc.Execute();
    // pg_basebackup reports progress on its error stream (-v -P): the backup is judged by its
    // exit status and the files it wrote.
    const bool ok = hmc.LastRun().Success() && dumptask::BaseBackupWritten(fresh);
    if (ok) {
        BeforeReplacingBackup(fresh, target);
        dumptask::ReplaceBaseBackup(fresh, target);
        UnregisterTempFile(fresh);
        removeFresh.Release();
    } else {
        agent.ReportReason(dumptask::FailureReason("pg_basebackup", hmc.LastRun(), toolOutput));
    }
    ReportComponentEnd(agent, T, ok, hmc.GetCommandLineParams());
    return ok;
}

// The logical backup (types 2, 3, 4, 22) into the dump job's zip archive.
bool RunLogicalBackup(TOstrolenA& agent, TOVDump& duv, const std::string& T) {
    agent.Report("Započata práce kompomenty zálohování typu " + T,
                 "Zapocata prace komponenty zalohovani typu " + T);
    std::string toolErrors;
    duv.OnError = [&](TPGBinBase&, const std::string& m) { toolErrors += m; };
    const bool ok = duv.Execute();
    if (!ok) agent.ReportReason(dumptask::FailureReason("pg_dump", duv.LastRun(), toolErrors));
    ReportComponentEnd(agent, T, ok, duv.GetCommandLineParams());
    return ok;
}

// Puts the encrypted file, which the dump job wrote beside the target, in place. A failed dump
// writes nothing: the previous backup at the target stays. A backup without a target is no
// backup either.
bool WriteBackupFile(TOstrolenA& agent, TOVDump& duv, const std::string& target, bool dumped) {
    agent.Report("Připravuje se zápis dat zálohy do " + target,
                 "Pripravuje se zapis dat zalohy do " + target);
    std::string why;
    bool written = !target.empty() && dumped;
    if (written) try {
            duv.CommitPackedTarget();
        } catch (const std::exception& e) {
            why = e.what();
            written = false;
        }
    if (!written) {
        agent.ReportReason(why);
        agent.Report("Nepodařil se zápis dat zálohy do " + target,
                     "Nepodaril se zapis dat zalohy do " + target);
    }
    return written;
}

} // namespace

int32_t TOstrolenA::BackupWithConnection(const TTaskInput& in, TOVConnection& c) {
    const std::string T = std::to_string(in.Type);
    const std::string& adr = in.Path;
    c.ExecSQL(LabelStatement("Ostrolen Agent: Export"));

    ostrolen::TempFile archive; // the zip archive of types other than 1
    TOVDump duv;
    ConfigureDump(duv, c, in.Type, adr, R->Deb);
    if (in.Type != 1) {
        archive = ostrolen::TempFile::Adopt(dumptask::TempFile());
        duv.SetFileName(archive.Path());
        // The encrypted file is written beside the target while the batches dump.
        duv.SetPackedTarget(adr);
    }

    // The directory that receives the file (for a base backup, the one that holds its
    // directory) is checked before any tool runs: a dump that could never be written is not made.
    std::string target = adr;
    while (target.size() > 1 && target.back() == paths::PathDelim)
        target.pop_back();
    const auto slash = target.rfind(paths::PathDelim);
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    if (const auto problem = dumptask::TargetDirectoryProblem(dir)) {
        console::WriteLine(problem->Console);
        ReportReason(problem->Reason);
        Report("Neprovedena procedura zálohování typu " + T, "Neprovedena procedura zalohovani typu " + T);
        return 1;
    }

    if (in.Type == 2 || in.Type == 22) {
        // The companies are every schema but public. A database without any would give an
        // archive without entries, which must not pass for a backup; public is an entry only
        // where the site asks for it, one of its own after the companies' batches (it is no
        // company). The list is asked of a job of its own: the dump job keeps its list
        // unresolved, as it always did (without batches it dumps all but public).
        TOVDump probe;
        probe.SetConnection(&c);
        probe.SetDatabase(c.Database());
        if (settings::Lookup("OSTROLEN_BACKUP_PUBLIC") == "1") {
            duv.SetPublicEntry(true);
        } else if (probe.AllSchemas().empty()) {
            ReportReason("Databáze " + in.Database + " nemá žádnou firmu (schéma mimo public), záloha typu " +
                         T + " by byla prázdná; schéma public zálohuje nastavení OSTROLEN_BACKUP_PUBLIC=1");
            Report("Neprovedena procedura zálohování typu " + T,
                   "Neprovedena procedura zalohovani typu " + T);
            return 1;
        }
    }

    if (!dumptask::ZalozZrus(c, duv.FileName(), in.Type)) {
        Report("Neprovedena procedura zálohování typu " + T, "Neprovedena procedura zalohovani typu " + T);
        return 1;
    }
    const std::string time = c.ExecSQL("select to_char(now(),'DD.MM.YYYY HH24:MI:SS')").AsString();
    duv.SetUserComment("Agent;" + duv.Database() + ";" + duv.GetFirm() + ";" + time + ";" + "(64bit)");

    const std::string where = in.Server + " / " + in.Database + " / " + in.Company + " typu: " + T;
    try {
        Report("Započata záloha na serveru " + where, "Zapocata zaloha na serveru " + where);
        const bool dumped =
            in.Type == 1 ? RunBaseBackup(*this, c, T, adr, R->Deb) : RunLogicalBackup(*this, duv, T);
        int32_t result = dumped ? 0 : 1;
        Report("Ukončena záloha na serveru " + where, "Ukoncena zaloha na serveru " + where);
        if (in.Type != 1) {
            if (!WriteBackupFile(*this, duv, adr, dumped)) result = 1;
            archive.Remove();
            Report("Ukončen zápis dat zálohy typu " + T, "Ukoncen zapis dat zalohy typu " + T);
        }
        return result;
    } catch (const std::exception& E) {
        ReportReason(E.what());
        Report("U zálohy typu " + T + " nastala chyba: " + E.what(),
               "U zalohy typu " + T + " nastala chyba: " + E.what());
        return 1;
    }
}

int32_t TOstrolenA::DumpVlaknoExecute(const TTaskInput& in) {
    const std::string T = std::to_string(in.Type);
    Report("Zahájena práce procedury zálohování typu " + T, "Zahajena prace procedury zalohovani typu " + T);
    int32_t result = 1;
    {
        // A failure to connect raises to the dispatcher; the task connection and the temporary
        // archive go with this frame on every path.
        std::unique_ptr<TOVConnection> Database_V =
            OpenTaskConnection({R->DatabaseSK->Server(), R->DatabaseSK->Port(), in.Database, in.User,
                                in.Password, std::nullopt, false, false, ""});
        if (Database_V->Connected()) {
            Report("Připojeno vlákno procedury zálohování typu " + T,
                   "Pripojeno vlakno procedury zalohovani typu " + T);
            if (IsBackupType(in.Type)) result = BackupWithConnection(in, *Database_V);
        }
        Database_V->Disconnect();
        Report("Odpojeno vlákno zálohování typu " + T, "Odpojeno vlakno procedury zalohovani typu " + T);
    }
    Report("Návratový typ procedury zálohování je " + std::to_string(result),
           "Navratovy typ procedury zalohovani je " + std::to_string(result));
    Report("Ukončena práce procedury zálohování typu " + T, "Ukoncena prace procedury zalohovani typu " + T);
    return result;
}

} // namespace ostrolen
