// The query's source tables and keys: the analyzer's or the server's view of where the rows come
// from, the primary or unique key of a single source table, and the record identification.
#include "dbaccess/OVQuery.hpp"

#include "dbaccess/OVCompiler.hpp"
#include "platform/DelimitedText.hpp"
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

#include <libpq-fe.h>
#include <optional>

namespace ostrolen {

namespace {

// A name as the server knows it: a quoted name exactly as written between its quotes (a
// doubled quote standing for one), an unquoted one folded to lower case as the server folds it.
std::string ServerIdent(const std::string& ident) {
    // A quoted name loses its outer quotes and each doubled quote inside becomes one; for example
    // "A""b" (quotes included) becomes A"b. A name of fewer than two characters is never treated
    // as quoted.
    if (ident.size() >= 2 && ident.front() == '"' && ident.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < ident.size(); ++i) {
            out += ident[i];
            // Skips the second quote of a doubled pair; a single quote inside is copied as it
            // stands.
            if (ident[i] == '"' && i + 2 < ident.size() && ident[i + 1] == '"') ++i;
        }
        return out;
    }
    // Only ASCII A to Z are lowered; any other byte, including each byte of a multi-byte UTF-8
    // character, is kept unchanged.
    std::string out = ident;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A source-table name part for the list: quoted only where it must be. A quoted name that the
// server would not find folded (mixed case) keeps its quotes, so the look-ups find it again.
std::string ListIdent(const std::string& part) {
    const std::string naked = GetNakedIdent(part);
    // Only a name that came with quotes which GetNakedIdent removed can keep its quotes, and only
    // if it has an ASCII capital letter; every other name goes through GetProperIdent.
    if (!part.empty() && part.front() == '"' && naked != part) {
        bool folds = false;
        for (char c : naked)
            if (c >= 'A' && c <= 'Z') folds = true;
        if (folds) return QuoteIdent(naked);
    }
    return GetProperIdent(naked);
}

} // namespace

// ---- source tables and keys ----

namespace {

// Walks a compiled statement and appends each distinct base table it reaches to the list. It goes
// through the selects of a compound query, subqueries in select columns, FROM items (joins and
// derived tables), and WHERE and HAVING conditions with their nested conditions. Other clauses are
// not visited.
struct SrcTableWalker {
    TOVConnection* connection;
    std::vector<std::string>& list;

    void Query(TUQuery* q) {
        if (!q) return;
        if (auto* e = dynamic_cast<TQueryExpr*>(q)) {
            for (auto& m : e->Selects())
                Query(m.get());
        } else if (auto* s = dynamic_cast<TSelect*>(q)) {
            Select(*s);
        }
    }
    // Follows the subqueries an object refers to; entries or references without a query are
    // skipped.
    void References(TQRObject& o) {
        if (!o.FQuery) return;
        for (auto& r : *o.FQuery)
            if (r && r->Query) Query(r->Query.get());
    }
    void Select(TSelect& s) {
        for (auto& c : s.FSelect)
            if (c) References(*c);
        for (auto& f : s.FFrom)
            From(f.get());
        if (s.FWhere)
            for (auto& c : s.FWhere->FItems)
                Cond(c.get());
        if (s.FHaving)
            for (auto& c : s.FHaving->FItems)
                Cond(c.get());
    }
    void Cond(TCond* c) {
        if (!c) return;
        References(*c);
        if (c->FSubCond)
            for (auto& sc : c->FSubCond->FItems)
                Cond(sc.get());
    }
    void From(TGTable* t) {
        if (!t) return;
        if (auto* j = dynamic_cast<TJoin*>(t)) {
            // The destination side is visited before the source side, so its tables come first in
            // the list.
            From(j->DstTable.GTable.get());
            From(j->SrcTable.GTable.get());
        } else if (auto* q = dynamic_cast<TUQuery*>(t)) {
            Query(q);
        } else if (auto* d = dynamic_cast<TDBTable*>(t)) {
            Table(d->Name);
        }
    }
    void Table(const std::string& name) {
        // The name is split at its first dot only, so any further dots stay in the table part.
        const auto dot = name.find('.');
        std::string schemaPart, tablePart = name;
        if (dot != std::string::npos) {
            schemaPart = name.substr(0, dot);
            tablePart = name.substr(dot + 1);
        }
        const std::u32string t = utf8::Decode(tablePart);
        // Decoding first makes the 64 limit count characters, not bytes.
        if (t.size() > 64) tablePart = utf8::Encode(t.substr(0, 64));
        std::string entry = ListIdent(tablePart);
        if (dot != std::string::npos) {
            const std::string schema = GetNakedIdent(schemaPart);
            // The schema is dropped when it equals the connection's application name, compared in
            // upper case; without a connection it is always kept.
            if (!(connection && utf8::Upper(schema) == utf8::Upper(connection->GetApplicationName())))
                entry = ListIdent(schemaPart) + "." + entry;
        }
        // Duplicates are found in upper case, so the first spelling of a table stays in the list.
        const std::string up = utf8::Upper(entry);
        for (const auto& e : list)
            if (utf8::Upper(e) == up) return;
        list.push_back(entry);
    }
};

} // namespace

std::unique_ptr<std::vector<std::string>> TOVQuery::AnalyzeSrcTables(const std::string& aSQL) {
    auto list = std::make_unique<std::vector<std::string>>();
    // Only std::exception is caught, so whatever the walk appended before a failure is still
    // returned.
    try {
        TPgCompiler compiler(GetConnection());
        compiler.SetCmd(aSQL);
        compiler.Compile(false);
        SrcTableWalker{GetConnection(), *list}.Query(compiler.Query());
    } catch (const std::exception&) {
        // A statement the analyzer cannot read yields what was found so far.
    }
    return list;
}

// The list is cached for the base SQL it was read from. A null result is never cached, so the next
// call tries again.
const std::vector<std::string>* TOVQuery::GetSrcTables() {
    // Read again whenever the base SQL is not the one the list was read from (this also covers
    // a statement changed on a query that was never opened).
    if (FSrcTables && FSrcTablesSQL == BaseSQL()) return FSrcTables.get();
    FSrcTables.reset();
    FSrcTablesSQL = BaseSQL();
    // For a table or view command, ViewSource's "Table" answer makes the command text the only
    // source. An empty answer, given when there is no connection, leaves the list null.
    if (FCommandType == ovdsctQuery) {
        FSrcTables = AnalyzeSrcTables(BaseSQL());
    } else {
        const std::string view = ViewSource();
        if (view == "Table")
            FSrcTables = std::make_unique<std::vector<std::string>>(1, FCommandText);
        else if (!view.empty())
            FSrcTables = AnalyzeSrcTables(view);
    }
    return FSrcTables.get();
}

// Every parameter is sent as a non-null string. Each cell comes back as text, and libpq gives an
// empty string for a null cell.
std::vector<std::vector<std::string>> TOVQuery::LookUp(const std::string& aSQL,
                                                       const std::vector<Variant>& aParams) {
    std::vector<std::optional<std::string>> params;
    for (const auto& p : aParams)
        params.emplace_back(p.AsString());
    PgResultPtr r = GetConnection()->Execute(aSQL, params, this, TConnLostCause::clServiceQuery);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r.get()); ++c)
            row.emplace_back(PQgetvalue(r.get(), i, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string TOVQuery::ViewSource() {
    TOVConnection* c = GetConnection();
    // The definition is cached, but only once it has been read over a live connection; an empty
    // result is asked for again on the next call.
    if (FViewSource.empty() && c && c->Connected()) {
        std::string schema, name;
        ParseTableName(FCommandText, schema, name);
        if (schema.empty()) schema = c->GetApplicationName();
        // Names travel as parameters, folded as the server folds unquoted names.
        std::string sql = "SELECT definition FROM pg_catalog.pg_views WHERE viewname=$1";
        std::vector<Variant> params{Variant(ServerIdent(name))};
        if (!schema.empty()) {
            sql += " AND schemaname=$2";
            params.emplace_back(ServerIdent(schema));
        }
        const auto rows = LookUp(sql, params);
        // No matching row means no view of that name, which is recorded as "Table".
        FViewSource = rows.empty() ? std::string("Table") : rows[0][0];
    }
    return FViewSource;
}

std::string TOVQuery::GetPrimaryKey() {
    // A key found once is stored through SetKeyFields, so later calls return it without another
    // catalog query.
    if (!KeyFields().empty()) return KeyFields();
    const auto* t = GetSrcTables();
    // A key is looked up only when there is exactly one source table; with a join or no known
    // source, the key stays empty.
    if (t && t->size() == 1) SetKeyFields(GetKeyFields(t->front()));
    return KeyFields();
}

std::string TOVQuery::GetKeyFields(const std::string& aTableName) {
    TOVConnection* c = GetConnection();
    if (!c) throw EDatabaseError("The data set has no connection");
    std::string schema, name;
    ParseTableName(aTableName, schema, name);
    if (schema.empty()) schema = c->GetApplicationName();
    std::string sql =
        "SELECT "
        "key_column_usage.constraint_name,key_column_usage.column_name,table_constraints.constraint_type "
        "FROM information_schema.table_constraints,information_schema.key_column_usage "
        "WHERE key_column_usage.table_name = $1 AND ";
    std::vector<Variant> params{Variant(ServerIdent(name))};
    if (!schema.empty()) {
        sql += "key_column_usage.table_schema = $2 AND ";
        params.emplace_back(ServerIdent(schema));
    }
    sql +=
        "table_constraints.constraint_name = key_column_usage.constraint_name AND "
        "table_constraints.table_catalog = key_column_usage.table_catalog AND "
        "table_constraints.table_schema = key_column_usage.table_schema AND "
        "table_constraints.table_name = key_column_usage.table_name AND "
        "(table_constraints.constraint_type = 'PRIMARY KEY' OR table_constraints.constraint_type = 'UNIQUE') "
        "ORDER BY "
        "table_constraints.constraint_type,key_column_usage.constraint_name,key_column_usage.ordinal_"
        "position";
    // The rows come primary key first, then the unique constraints by name: the first
    // constraint is the key, its columns in key order.
    std::string key;
    // The ordering puts 'PRIMARY KEY' before 'UNIQUE'. For rows (pk, id), (pk, sub), (uq, code)
    // the result is "id;sub". With no rows the loop does not run, and the result is empty.
    const auto rows = LookUp(sql, params);
    for (const auto& row : rows) {
        if (row[0] != rows.front()[0]) break;
        if (!key.empty()) key += ';';
        key += row[1];
    }
    return key;
}

bool TOVQuery::GetRecordIdentification(std::string& aKey, Variant& aValue) {
    aKey.clear();
    aValue = Variant::Null();
    // With no active data or no records the key stays empty, the value null, and false is
    // returned.
    if (!Active() || RecordCount() == 0) return false;
    if (!KeyFields().empty()) {
        std::vector<std::string> names;
        // Splits the key list at each ';'; for example "id;sub" gives id and sub, and a list
        // without ';' gives one name.
        for (std::size_t start = 0;;) {
            const auto p = KeyFields().find(';', start);
            names.push_back(
                KeyFields().substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
        // A single key field yields its bare value; several yield an array in key order.
        if (names.size() == 1) {
            aValue = FieldByName(names[0]).Value();
        } else {
            std::vector<Variant> values;
            for (const auto& n : names)
                values.push_back(FieldByName(n).Value());
            aValue = Variant(std::move(values));
        }
        aKey = KeyFields();
        return true;
    }
    // The array keeps FieldCount entries. Only the first n are filled, in field order, and the
    // rest stay default-constructed.
    std::vector<Variant> values(static_cast<std::size_t>(FieldCount()));
    std::size_t n = 0;
    for (int i = 0; i < FieldCount(); ++i) {
        const TField& f = Fields(i);
        const TFieldType t = f.DataType();
        // Only data fields marked for the WHERE clause are used, leaving out varbytes, blob, memo,
        // graphic and formatted-memo fields.
        if (f.FieldKind() != fkData || !f.ProviderFlags().Contains(pfInWhere) || t == ftVarBytes ||
            t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo)
            continue;
        if (!aKey.empty()) aKey += ';';
        aKey += f.FieldName();
        values[n++] = f.Value();
    }
    aValue = Variant(std::move(values));
    return true;
}

void TOVQuery::AutoPrimaryKey() {
    // The keywords are matched as lower-case substrings anywhere in the SQL, so a name such as
    // "verbose_log" also stops the automatic key.
    if (FOrdered) return;
    const std::string& sql = SQL();
    for (const char* word : {"analyze", "verbose", "explain"})
        if (sql.find(word) != std::string::npos) return;
    std::string k = utf8::Lower(GetPrimaryKey());
    // Nothing changes when the key already names an existing field.
    if (!k.empty() && FindField(k)) return;
    SetIndexFieldNames("");
    // Preparing again rebuilds the field definitions, so the key can be matched against the
    // current columns.
    UnPrepare();
    ClearFieldDefs();
    Prepare();
    // Runs only when no key is set after preparing. The index is set only when a field definition
    // has exactly the lower-case key name, so a key of several columns never matches.
    if (KeyFields().empty()) {
        k = utf8::Lower(GetPrimaryKey());
        if (!k.empty())
            for (const auto& d : FieldDefs())
                if (d.Name == k) {
                    SetIndexFieldNames(k);
                    break;
                }
    }
}

} // namespace ostrolen
