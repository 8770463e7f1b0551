// Removal of temporary schemas left behind by vanished sessions, in every ordinary database
// of the server, and compaction of the system catalogue tables temporary objects bloat.
#include "agent/OstrolenA.hpp"
#include "agent/tasks/TaskHelpers.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

#include <vector>

namespace ostrolen {

namespace {

const char* const DatabasesSql = "select datname as databaze from pg_database where not (datname like "
                                 "'template%') and datname<>'velmoran'";

// Who of the suite's users works in the database; <DB> is the database name in upper case.
const char* const UsersSqlHead =
    "select distinct login_name,sel_schema_name  from \"$mirvalt$\"._iv_logged_users  where "
    "lower(substring(login_name from 1 for 4))!='repl' and        sel_schema_name=";
const char* const UsersSqlTail =
    " and        (lower(login_name)<>'velmoran' or proc_sql_stm~'autovacuum') and        not own_connection";
const char* const NoUsersSql = "select * from pg_stat_activity where false";

// The temporary schemas of other sessions whose session is gone.
//
// pg_is_other_temp_schema is true for the temporary schema of every other session, also of
// one that is still connected; dropping that would destroy a live session's tables. A
// temporary schema pg_temp_N (with its pg_toast_temp_N) is taken as left behind when its
// relations have storage and not one of their data files exists: the server removes the
// files of temporary relations when it restarts after a session died without cleaning up,
// while a connected session's temporary relations always have their files. A schema whose
// relations have no storage at all (temporary views only) cannot be told and is kept.
//
// pg_temp_N comes before pg_toast_temp_N: dropping a toast schema first would leave the
// toast tables of its owners behind in a schema that no longer exists.
const char* const OrphanSchemasSql =
    "select t.nspname from (select distinct nspname from pg_class join pg_namespace on "
    "(relnamespace=pg_namespace.oid) where pg_is_other_temp_schema(relnamespace)) t "
    "where exists (select 1 from pg_class r join pg_namespace s on (r.relnamespace=s.oid) "
    "where s.nspname in ('pg_temp_'||substring(t.nspname from '[0-9]+$'), "
    "'pg_toast_temp_'||substring(t.nspname from '[0-9]+$')) and pg_relation_filepath(r.oid) is not null) "
    "and not exists (select 1 from pg_class r join pg_namespace s on (r.relnamespace=s.oid) "
    "where s.nspname in ('pg_temp_'||substring(t.nspname from '[0-9]+$'), "
    "'pg_toast_temp_'||substring(t.nspname from '[0-9]+$')) "
    "and (pg_stat_file(pg_relation_filepath(r.oid), true)).size is not null) "
    "order by t.nspname like 'pg\\_toast\\_temp\\_%', t.nspname";

struct CatalogTable {
    const char* console;
    const char* statement;
};
const CatalogTable CatalogTables[] = {
    {"Údržba tabulky pg_attribute", "vacuum full analyze pg_catalog.pg_attribute"},
    {"Údržba tabulky pg_depend", "vacuum full analyze pg_catalog.pg_depend"},
    {"Údržba tabulky pg_rewrite", "vacuum full analyze pg_catalog.pg_rewrite"},
    {"Údržba tabulky pg_type", "vacuum full analyze pg_catalog.pg_type"},
    {"Údržba tabulky pg_class", "vacuum full analyze pg_catalog.pg_class"},
    {"Údržba tabulky pg_attrdef", "vacuum full analyze pg_catalog.pg_attrdef"},
};

} // namespace

int32_t TOstrolenA::OrphanVlaknoExecute() {
    const TOVConnection& sk = *R->DatabaseSK;

    auto Database_V1 = OpenTaskConnection({sk.Server(), sk.Port(), agentdefaults::Database, sk.Username(),
                                           sk.Password(), "public", false, false, ""});
    auto dv = OpenQuery(*Database_V1, DatabasesSql);
    for (dv->First(); !dv->Eof(); dv->Next()) {
        const std::string database = dv->FieldByName("DATABAZE").AsString();
        const std::string db = utf8::Lower(database);
        // A database that refuses the connection ends the task.
        auto Database_V = OpenTaskConnection({sk.Server(), sk.Port(), database, sk.Username(), sk.Password(),
                                              std::nullopt, false, false, "Ostrolen Agent: Udrzba SQL"});
        try {
            console::WriteLine("Započata údržba v databázi " + db);
            std::unique_ptr<TOVQuery> d3v;
            if (db != "postgres")
                d3v = OpenQuery(*Database_V, UsersSqlHead + Database_V->QuoteLiteral(utf8::Upper(database)) +
                                                 UsersSqlTail);
            else
                d3v = OpenQuery(*Database_V, NoUsersSql);
            if (d3v->Eof()) {
                d3v->Close();
                d3v = OpenQuery(*Database_V, OrphanSchemasSql);
                for (d3v->First(); !d3v->Eof(); d3v->Next()) {
                    const std::string nspname = d3v->FieldByName("NSPNAME").AsString();
                    console::WriteLine("Zrušeno schema " + utf8::Lower(nspname) + " v databázi " + db);
                    Database_V->ExecSQL("drop schema " + tasks::SqlIdent(nspname) + " cascade");
                }
            }
            d3v->Close();
            d3v.reset();
            // The catalogue is compacted also while users work in the database.
            for (const auto& t : CatalogTables) {
                console::WriteLine(t.console);
                Database_V->ExecSQL(t.statement);
            }
            console::WriteLine("Ukončena údržba v databázi " + db);
        } catch (const std::exception&) {
            // A database without the suite's user view, or one whose maintenance fails, is
            // left as it is; the next database follows.
        }
        Database_V->Disconnect();
    }
    dv->Close();
    dv.reset();
    Database_V1->Disconnect();
    return 0;
}

} // namespace ostrolen
