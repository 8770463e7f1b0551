// REINDEX, CLUSTER and ANALYZE of one whole database, recorded in public.seznam under the
// label "reindex" and announced on "zpravy".
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

// Works on two sessions. Database_V opens the target database with the task's own credentials and
// does the work and the notifications. Database_V1 opens the agent's default database and records
// start and end in public.seznam. No step catches an exception, so a failing statement leaves that
// row at 'začátek'.
int32_t TOstrolenA::ReindexVlaknoExecute(const TTaskInput& in) {
    const std::string& dtb = in.Database;
    const std::string nzvv = ElfText(in.Name);
    // The lower-cased name is the key of the seznam row, so "Sklad" and "sklad" share one row.
    const std::string lcdb = utf8::Lower(dtb);

    auto Database_V =
        OpenTaskConnection({in.Server, in.Port, dtb, in.User, in.Password, std::nullopt, false, false, ""});
    auto Database_V1 = OpenTaskConnection({in.Server, in.Port, agentdefaults::Database, agentdefaults::User,
                                           agentdefaults::Password(), std::nullopt, false, false, ""});
    Database_V->ExecSQL(LabelStatement("Ostrolen Agent: reindex *" + nzvv));

    std::string sv = "Započata reindexace databáze " + dtb;
    console::WriteLine(sv);
    // The same text reaches listeners on the 'zpravy' channel; the database log gets a spelling
    // without diacritics.
    Database_V->ExecSQL("select pg_notify('zpravy'," + Database_V->QuoteLiteral(sv) + ")");
    LogToDB("LOG", "Zapocata reindexace databaze " + dtb);

    // Any earlier 'reindex' row of this database is deleted first, so each run starts from a fresh
    // row stamped 'začátek' with the current time.
    Database_V1->ExecSQL("delete from public.seznam where databaze=" + Database_V1->QuoteLiteral(lcdb) +
                         " and firma='reindex'");
    Database_V1->ExecSQL("insert into public.seznam (databaze,firma,verze,razitko) values(" +
                         Database_V1->QuoteLiteral(lcdb) + ",'reindex','začátek',current_timestamp)");
    Report("Začátek úlohy zapsán", "Zacatek ulohy zapsan");

    // The three run one after another on the same session, each to its end.
    Report("Reindex databáze " + dtb, "Reindex databaze " + dtb);
    // DatabaseIdent quotes a name with capitals, so "Sklad" reindexes the database Sklad and not
    // sklad.
    Database_V->ExecSQL("reindex database " + tasks::DatabaseIdent(dtb));
    Report("Cluster", "Clusetr");
    // Without a table name, PostgreSQL re-clusters the tables that were clustered before.
    Database_V->ExecSQL("cluster");
    Report("Analyze", "Analyze");
    Database_V->ExecSQL("analyze");

    // This update is reached only when reindex, cluster and analyze all succeeded.
    Database_V1->ExecSQL(
        "update public.seznam set verze='ukončení',razitko=current_timestamp where databaze=" +
        Database_V1->QuoteLiteral(lcdb) + " and firma='reindex'");
    Report("Ukončení úlohy zapsáno", "Ukonceni ulohy zapsano");

    // Free space is reported once, after the work.
    int64_t freesize = 0, totalsize = 0;
    GetDiskSize(R->Cesta, freesize, totalsize);
    // Integer division by 1048576 bytes per MB: 5368709120 free bytes give "5120".
    const std::string freeMb = std::to_string(freesize / 1048576);
    sv = "Ukončena údržba databáze " + dtb + " (" + freeMb + " MB)";
    console::WriteLine(sv);
    Database_V->ExecSQL("select pg_notify('zpravy'," + Database_V->QuoteLiteral(sv) + ")");
    LogToDB("LOG", "Ukoncena udrzba databaze " + dtb + " (" + freeMb + " MB)");

    Database_V1->Disconnect();
    Database_V1.reset();
    Database_V->Disconnect();
    Database_V.reset();
    return 0;
}

} // namespace ostrolen
