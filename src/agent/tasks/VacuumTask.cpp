// VACUUM of one whole database, recorded in public.seznam and announced on "zpravy"; in the
// postgres database large objects no file table refers to are removed first.
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

// Works like the reindex task, on the target database plus the agent's default database for
// public.seznam. Type 5 selects the freeze variant. Nothing catches an exception, so a failure
// leaves the seznam row at 'začátek'.
int32_t TOstrolenA::VacuumVlaknoExecute(const TTaskInput& in) {
    const std::string& dtb = in.Database;
    const int typv = in.Type;
    const std::string nzvv = ElfText(in.Name);
    const std::string lcdb = utf8::Lower(dtb);
    int64_t freesize = 0, totalsize = 0;

    auto Database_V =
        OpenTaskConnection({in.Server, in.Port, dtb, in.User, in.Password, std::nullopt, false, false, ""});
    auto Database_V1 = OpenTaskConnection({in.Server, in.Port, agentdefaults::Database, agentdefaults::User,
                                           agentdefaults::Password(), std::nullopt, false, false, ""});
    Database_V->ExecSQL(LabelStatement("Ostrolen Agent: vacuum*" + nzvv));

    // Captures freesize by reference, so it shows the value of the latest GetDiskSize: the
    // messages at the start show free space before the work, the closing ones after it.
    auto freeMb = [&] { return std::to_string(freesize / 1048576); };
    Report("Zjišťování informací o médiu pro zálohu", "Zjistovani informaci o mediu pro zalohu");
    GetDiskSize(R->Cesta, freesize, totalsize);
    Report("Započata úloha vacuum", "Zapocata uloha vacuum");

    std::string sv = "Započata údržba databaze " + dtb + " (" + freeMb() + " MB)";
    Database_V->ExecSQL("select pg_notify('zpravy'," + Database_V->QuoteLiteral(sv) + ")");
    Report(sv, "Zapocata udrzba databaze " + dtb + " (" + freeMb() + " MB)");

    // The label is both the report text and the firma key of the seznam row, so freeze and plain
    // runs keep separate rows. It does not depend on the database.
    const std::string label = typv == 5 ? "vacuum full freeze" : "vacuum full";
    Report(label, label);
    // Any earlier row for this database and label is deleted, then a fresh 'začátek' row is
    // inserted with the current time.
    Database_V1->ExecSQL("delete from public.seznam where databaze=" + Database_V1->QuoteLiteral(lcdb) +
                         " and firma='" + label + "'");
    Database_V1->ExecSQL("insert into public.seznam (databaze,firma,verze,razitko) values(" +
                         Database_V1->QuoteLiteral(lcdb) + ",'" + label + "','začátek',current_timestamp)");
    Report("Začátek úlohy zapsán", "Zacatek ulohy zapsan");

    // Compares the lower-cased name, so "Postgres" also takes this branch.
    const bool isPostgres = lcdb == "postgres";
    if (isPostgres) {
        Report("Údržba souborových tabulek - začátek", "Udrzba souborovych tabulek - zacatek");
        // Unlinks each large object whose oid appears in none of the five file tables. These
        // public tables must exist here, or the statement throws and the task ends before the
        // vacuum.
        Database_V->ExecSQL(
            "select lo_unlink(l.oid) from pg_largeobject_metadata l where (not exists (select 1 from "
            "public.fileexe where soubor_exe = l.oid)) and (not exists (select 1 from public.fileares where "
            "soubor_ares = l.oid)) and (not exists (select 1 from public.filesym where soubor_sym = l.oid)) "
            "and "
            "(not exists (select 1 from public.filehelp where soubor_help = l.oid)) and (not exists (select "
            "1 "
            "from public.filesql where soubor_sql = l.oid))");
        Report("Údržba souborových tabulek - konec", "Udrzba souborovych tabulek - konec");
    }

    Report("Začátek provádění příkazu vacuum", "Zacatek provadeni prikazu vacuum");
    std::string command;
    // The postgres database gets a vacuum without FULL; other databases get FULL. Type 5 adds
    // FREEZE; for example, type 5 on "sklad" runs "vacuum full freeze analyze".
    if (isPostgres)
        command = typv == 5 ? "vacuum freeze analyze" : "vacuum analyze";
    else
        command = typv == 5 ? "vacuum full freeze analyze" : "vacuum full analyze";
    Database_V->ExecSQL(command);
    Report("Ukončení příkazu vacuum", "Ukonceni prikazu vacuum");

    // This update is reached only after the vacuum succeeded.
    Database_V1->ExecSQL(
        "update public.seznam set verze='ukončení',razitko=current_timestamp where databaze=" +
        Database_V1->QuoteLiteral(lcdb) + " and firma='" + label + "'");
    Report("Ukončení úlohy zapsáno", "Ukonceni ulohy zapsano");

    // Measured again, so the closing message reports free space after the vacuum.
    GetDiskSize(R->Cesta, freesize, totalsize);
    sv = "Ukončena údržba databáze " + dtb + " (" + freeMb() + " MB)";
    console::WriteLine(sv);
    Database_V->ExecSQL("select pg_notify('zpravy'," + Database_V->QuoteLiteral(sv) + ")");
    LogToDB("LOG", "Ukoncena udrzba databaze " + dtb + " (" + freeMb() + " MB)");

    Database_V1->Disconnect();
    Database_V1.reset();
    Database_V->Disconnect();
    Database_V.reset();
    return 0;
}

} // namespace ostrolen
