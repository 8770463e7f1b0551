// The data set's round trips to the server: open, refresh, prepare and execute, and the
// statements that post and delete rows.
#include "dataset/DataSet.hpp"

#include "dataset/DataSetHelpers.hpp"
#include "dataset/SqlParams.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libpq-fe.h>

namespace ostrolen {

using namespace dataset;

// ---- TPgQuery ----

std::string TPgQuery::PreparedSQL(std::vector<std::string>& names) const {
    // ParseSqlParams returns the statement text with placeholders and the parameter names;
    // ParamValues builds its values in the order of this names list.
    TParsedSql p = ParseSqlParams(FinalSQL());
    names = std::move(p.Names);
    return p.Text;
}

std::vector<std::optional<std::string>> TPgQuery::ParamValues(const std::vector<std::string>& names) const {
    std::vector<std::optional<std::string>> values;
    for (const auto& n : names) {
        const TParam* p = params_.FindParam(n);
        // One value per name, so a name listed twice sends its value twice; a name with no
        // parameter in params_ is sent as SQL NULL.
        values.push_back(p ? PgTextOfVariant(p->Value()) : std::nullopt);
    }
    return values;
}

void TPgQuery::SetActive(bool value) {
    // Opening an open set or closing a closed one returns at once, so no events or notifications
    // fire.
    if (value == Active()) return;
    if (value) {
        if (!Connection()) throw EDatabaseError("The data set has no connection");
        DoBeforeOpen();
        try {
            // If OpenCursor throws, CloseCursor clears whatever was half built and the state goes
            // back to inactive before the error is rethrown; DoBeforeOpen has run, but no
            // after-open event fires.
            state_ = dsOpening;
            OpenCursor();
        } catch (...) {
            CloseCursor();
            state_ = dsInactive;
            throw;
        }
        state_ = dsBrowse;
        // The first row becomes current, or -1 when the result is empty; bof is always set after
        // an open, and eof only when there are no rows.
        SetCurrent(rows_.empty() ? -1 : 0);
        bof_ = true;
        eof_ = rows_.empty();
        // The events fire in this order: after-open, after-scroll, then the state and data
        // notifications.
        DoAfterOpen();
        DoAfterScroll();
        NotifyState();
        NotifyData(dcReopen);
    } else {
        DoBeforeClose();
        CloseCursor();
        state_ = dsInactive;
        DoAfterClose();
        NotifyState();
    }
}

void TPgQuery::OpenCursor() {
    std::vector<std::string> names;
    const std::string sql = PreparedSQL(names);
    PgResultPtr r = Connection()->Execute(sql, ParamValues(names), this, TConnLostCause::clOpen);
    // The order matters: field defs come from the result, CreateFields builds fields_ from them,
    // and LoadRows sizes each row by fields_, so rows must be loaded last, before sorting.
    BuildFieldDefs(r.get());
    CreateFields();
    LoadRows(r.get());
    SortRows();
}

void TPgQuery::CloseCursor() {
    // Besides closing, this is the cleanup after a failed open. It resets every piece of cursor
    // state, including updatingTable_, which must be nonzero for UpdatingTable to allow row
    // changes.
    rows_.clear();
    fields_.clear();
    editRow_.clear();
    assigned_.clear();
    modified_ = false;
    cur_ = -1;
    bof_ = eof_ = true;
    updatingTable_ = 0;
    locateFields_.clear();
    DropLocateIndexes();
}

void TPgQuery::BuildFieldDefs(const pg_result* r) {
    fieldDefs_.clear();
    const int n = PQnfields(r);
    for (int i = 0; i < n; ++i) {
        TFieldDef d;
        d.Name = PQfname(r, i);
        d.TypeOid = PQftype(r, i);
        d.DataType = FieldTypeOfPg(d.TypeOid);
        d.Size = FieldSizeOfPg(d.TypeOid, PQfmod(r, i));
        // FieldNo is 1-based; FieldDefOf and PostInsert subtract one to index fieldDefs_.
        d.FieldNo = i + 1;
        // libpq gives InvalidOid and column 0 when a result column is not a plain table column, so
        // such a field never matches updatingTable_ in KeyFieldList or PostInsert.
        d.TableOid = PQftable(r, i);
        d.TableColumn = PQftablecol(r, i);
        fieldDefs_.push_back(std::move(d));
    }
}

void TPgQuery::LoadRows(const pg_result* r) {
    const int nrows = PQntuples(r);
    const int ncols = PQnfields(r);
    // The locate indexes refer to row positions, which become stale once the rows are replaced.
    DropLocateIndexes();
    rows_.clear();
    rows_.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        // A row has one slot per field, which can be more than the result's columns; the loop at
        // the end nulls the extra slots.
        Row row(fields_.size());
        for (int c = 0; c < ncols; ++c) {
            if (PQgetisnull(r, i, c)) {
                row[static_cast<std::size_t>(c)] = Variant::Null();
                continue;
            }
            const char* text = PQgetvalue(r, i, c);
            // The length comes from PQgetlength rather than from the terminating zero, so the
            // value's full length is used.
            const auto len = static_cast<std::size_t>(PQgetlength(r, i, c));
            try {
                row[static_cast<std::size_t>(c)] =
                    VariantFromPgText(fieldDefs_[static_cast<std::size_t>(c)].DataType, text, len);
            } catch (const EConvertError&) {
                // Values the type cannot hold (a timestamp 'infinity') stay text; reading them
                // as the type raises the conversion error then.
                row[static_cast<std::size_t>(c)] = Variant(std::string(text, len));
            }
        }
        for (std::size_t c = static_cast<std::size_t>(ncols); c < fields_.size(); ++c)
            row[c] = Variant::Null();
        rows_.push_back(std::move(row));
    }
}

void TPgQuery::ExecSQL() {
    if (!Connection()) throw EDatabaseError("The data set has no connection");
    std::vector<std::string> names;
    std::string sql = PreparedSQL(names);
    if (names.empty()) sql = FinalSQL(); // sent as written: may hold several statements
    PgResultPtr r = Connection()->Execute(
        sql, names.empty() ? std::vector<std::optional<std::string>>{} : ParamValues(names), this,
        TConnLostCause::clExecute);
    const char* n = PQcmdTuples(r.get());
    // PQcmdTuples gives an empty string for commands without a row count, which counts as 0; for a
    // reply of "UPDATE 3" it gives "3".
    rowsAffected_ = n && *n ? std::atoi(n) : 0;
}

void TPgQuery::Refresh() {
    // Refresh is refused unless the set is open and in browse mode, so unposted edits cannot be
    // lost.
    CheckActive();
    CheckBrowseMode();
    if (BeforeRefresh) BeforeRefresh(*this);
    InternalRefresh();
    DoAfterRefresh();
    NotifyData(dcRefresh);
}

void TPgQuery::InternalRefresh() {
    // The current index is remembered so the cursor stays at the same position in the new rows.
    const int at = cur_;
    std::vector<std::string> names;
    const std::string sql = PreparedSQL(names);
    PgResultPtr r = Connection()->Execute(sql, ParamValues(names), this, TConnLostCause::clRefresh);
    // The existing fields are kept and reused, so only the column count is checked, not the names
    // or types.
    if (PQnfields(r.get()) != static_cast<int>(fieldDefs_.size()))
        throw EDatabaseError("Refresh returned a different set of columns");
    LoadRows(r.get());
    SortRows();
    // Worked example: at 7, with 5 rows after the refresh, the cursor moves to 4; at -1, with
    // rows, it moves to 0.
    SetCurrent(rows_.empty() ? -1 : std::min(std::max(at, 0), RecordCount() - 1));
    bof_ = cur_ <= 0;
    eof_ = rows_.empty();
}

void TPgQuery::Prepare() {
    if (prepared_) return;
    if (!Connection()) throw EDatabaseError("The data set has no connection");
    std::vector<std::string> names;
    const std::string sql = PreparedSQL(names);
    // Describe gets the result columns without running the statement; the number of names tells
    // the server how many parameters to expect.
    PgResultPtr d = Connection()->Describe(sql, static_cast<int>(names.size()), this);
    BuildFieldDefs(d.get());
    prepared_ = true;
}

TFieldDef TPgQuery::FieldDefOf(const std::string& name) {
    // While open, the definition is built from the live field; TypeOid is filled in only for
    // fields taken from a result column (FieldNo above 0).
    if (Active()) {
        const TField& f = FieldByName(name);
        TFieldDef d;
        d.Name = f.name_;
        d.DataType = f.type_;
        d.Size = f.size_;
        d.FieldNo = f.fieldNo_;
        d.TableOid = f.tableOid_;
        d.TableColumn = f.tableColumn_;
        if (f.fieldNo_ > 0) d.TypeOid = fieldDefs_[static_cast<std::size_t>(f.fieldNo_ - 1)].TypeOid;
        return d;
    }
    if (fieldDefs_.empty()) {
        // prepared_ is cleared first so Prepare runs its Describe instead of returning early.
        prepared_ = false;
        Prepare();
    }
    const auto encrypted = Split(encryptedFields_, ',');
    const std::string up = utf8::Upper(name);
    // The first pass matches the exact name and the second ignores case, so an exact match wins
    // over a column whose name differs only in case.
    for (const auto* exact : {&name, &up}) {
        for (const auto& d : fieldDefs_) {
            if (exact == &name ? d.Name != name : utf8::Upper(d.Name) != up) continue;
            TFieldDef out = d;
            // Encrypted columns are read as text, as their fields are.
            if (std::any_of(encrypted.begin(), encrypted.end(),
                            [&](const std::string& e) { return SameName(e, d.Name); }))
                out.DataType = ftString;
            return out;
        }
    }
    // Calculated fields are searched last; calcDefs_ holds the name with its data type and size.
    for (const auto& c : calcDefs_)
        if (SameName(c.first, name)) {
            TFieldDef out;
            out.Name = c.first;
            out.DataType = c.second.first;
            out.Size = c.second.second;
            return out;
        }
    throw EDatabaseError("Field '" + name + "' not found");
}

void TPgQuery::UnPrepare() {
    // Only the flag is cleared; fieldDefs_ stays, so FieldDefOf does not describe again while it
    // holds definitions.
    prepared_ = false;
}

// ---- editing ----

void TPgQuery::Post() {
    CheckActive();
    // Outside edit and insert states there is nothing to post, and no events fire.
    if (state_ != dsEdit && state_ != dsInsert) return;
    DoBeforePost();
    if (state_ == dsEdit) {
        // The server statement runs first; if it throws, the stored row, the indexes and the edit
        // state are left as they were.
        PostUpdate();
        IndexRemoveRow(cur_, false);
        CurrentRow() = editRow_;
        IndexAddRow(cur_, false);
    } else {
        // PostInsert overwrites editRow_ with the values the server returned, so the inserted row
        // holds server defaults and generated values.
        PostInsert();
        rows_.insert(rows_.begin() + insertAt_, editRow_);
        cur_ = insertAt_;
        IndexAddRow(cur_, true);
    }
    state_ = dsBrowse;
    modified_ = false;
    editRow_.clear();
    bof_ = eof_ = false;
    CalculateFields(0);
    NotifyState();
    NotifyData(dcPost);
    DoAfterPost();
}

void TPgQuery::Delete() {
    CheckActive();
    if (state_ == dsInsert) {
        // In insert state the new row does not exist on the server yet, so deleting it just
        // cancels it.
        Cancel();
        return;
    }
    if (rows_.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
    if (readOnly_) throw EDatabaseError("Cannot modify a read-only dataset");
    DoBeforeDelete();
    DoBeforeScroll();
    const bool wasEditing = state_ == dsEdit;
    // Pending edits are dropped, and the DELETE uses the stored row's values, not the edited ones.
    if (wasEditing) {
        state_ = dsBrowse;
        editRow_.clear();
        modified_ = false;
    }
    const TableMeta& t = UpdatingTable();
    std::vector<std::optional<std::string>> values;
    const std::string sql =
        "DELETE FROM " + t.QualifiedName + " WHERE " + WhereClause(KeyFieldList(t), CurrentRow(), values);
    RunUpdate(sql, values);
    IndexRemoveRow(cur_, true);
    rows_.erase(rows_.begin() + cur_);
    // The cursor keeps its index, or moves to the new last row; deleting index 4 of 5 rows leaves
    // 4 rows and cursor 3.
    SetCurrent(rows_.empty() ? -1 : std::min(cur_, RecordCount() - 1));
    bof_ = eof_ = rows_.empty();
    // The state notification goes out only when the delete ended an edit.
    if (wasEditing) NotifyState();
    NotifyData(dcDelete);
    DoAfterDelete();
    DoAfterScroll();
}

const TPgQuery::TableMeta& TPgQuery::UpdatingTable() {
    if (!Connection()) throw EDatabaseError("The data set has no connection");
    if (updatingTable_ == 0) throw EDatabaseError("The query has no table whose rows could be changed");
    // The table's description is cached by oid and fetched again only when updatingTable_ names a
    // different table.
    if (tableMeta_ && tableMeta_->Oid == updatingTable_) return *tableMeta_;
    // One result row for each user column (attnum above 0, dropped ones left out); every row
    // repeats the schema, the table name and the primary key's column numbers as a space-separated
    // list, which is NULL when there is no primary key.
    PgResultPtr r = Connection()->Execute(
        "SELECT n.nspname, c.relname, a.attnum, a.attname, "
        "(SELECT array_to_string(i.indkey, ' ') FROM pg_catalog.pg_index i "
        "WHERE i.indrelid = c.oid AND i.indisprimary) "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
        "WHERE c.oid = $1",
        {std::to_string(updatingTable_)}, this, TConnLostCause::clServiceQuery);
    if (PQntuples(r.get()) == 0) throw EDatabaseError("The updating table of the query no longer exists");
    TableMeta m;
    m.Oid = updatingTable_;
    m.QualifiedName = QuoteIdent(PQgetvalue(r.get(), 0, 0)) + "." + QuoteIdent(PQgetvalue(r.get(), 0, 1));
    for (int i = 0; i < PQntuples(r.get()); ++i)
        m.Columns[std::atoi(PQgetvalue(r.get(), i, 2))] = PQgetvalue(r.get(), i, 3);
    if (!PQgetisnull(r.get(), 0, 4))
        for (const auto& k : Split(PQgetvalue(r.get(), 0, 4), ' '))
            m.PrimaryKey.push_back(std::stoi(k));
    tableMeta_ = std::move(m);
    return *tableMeta_;
}

std::vector<TField*> TPgQuery::KeyFieldList(const TableMeta& t) {
    std::vector<TField*> keys;
    // The flag is reset on every call and set only when the fallback path at the end is taken.
    keylessWhere_ = false;
    if (!Trim(keyFields_).empty()) {
        // The semicolon-separated keyFields_ list takes precedence over the primary key; each
        // entry must be a data field from the updating table.
        for (const auto& n : Split(keyFields_, ';')) {
            TField& f = FieldByName(n);
            if (f.kind_ != fkData || f.tableOid_ != updatingTable_)
                throw EDatabaseError("Key field '" + n + "' is not a column of " + t.QualifiedName);
            keys.push_back(&f);
        }
        return keys;
    }
    if (!t.PrimaryKey.empty()) {
        for (int att : t.PrimaryKey) {
            auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) {
                return f->kind_ == fkData && f->tableOid_ == updatingTable_ && f->tableColumn_ == att;
            });
            if (it == fields_.end()) {
                // The query leaves out part of the key: the row is found by the values of all
                // its columns, as for a table without a key.
                keys.clear();
                break;
            }
            keys.push_back(it->get());
        }
        if (!keys.empty()) return keys;
    }
    // Without a key every column whose value comes back from the server exactly is compared:
    // doubles (numeric), times and timestamps (microseconds) are read rounded and would miss.
    for (const auto& f : fields_)
        if (f->kind_ == fkData && f->tableOid_ == updatingTable_ && f->providerFlags_.Contains(pfInWhere) &&
            !f->IsBlob() && f->type_ != ftFloat && f->type_ != ftTime && f->type_ != ftDateTime)
            keys.push_back(f.get());
    if (keys.empty()) throw EDatabaseError("Cannot change rows of " + t.QualifiedName + ": no key columns");
    // Column values need not be unique: such a statement must hit exactly one row.
    keylessWhere_ = true;
    return keys;
}

std::optional<std::string> TPgQuery::ParamTextOf(const TField& f, const Variant& v) const {
    // Null and empty values are sent as SQL NULL.
    if (v.IsNull() || v.IsEmpty()) return std::nullopt;
    if (f.encrypted_) {
        // A value that is already bytes is sent hex-encoded as is; any other value goes through
        // the encryptor as a string.
        if (v.VarType() == TVarType::Bytes) return BytesToPgHex(v.AsBytes());
        if (!encryptor_)
            throw EDatabaseError("Field '" + f.name_ +
                                 "' is encrypted but the data set has no field encryptor");
        return BytesToPgHex(encryptor_->EncryptValue(v.AsString()));
    }
    switch (f.type_) {
    case ftDate:
        // Date fields send only the date, and time fields send the time with milliseconds.
        return DateToText(v.AsDateTime());
    case ftTime:
        return TimeToTextMs(v.AsDateTime());
    default:
        return PgTextOfVariant(v);
    }
}

std::string TPgQuery::WhereClause(const std::vector<TField*>& keys, const Row& old,
                                  std::vector<std::optional<std::string>>& values) const {
    std::string where;
    for (const TField* k : keys) {
        if (!where.empty()) where += " AND ";
        const std::string col = QuoteIdent(tableMeta_->Columns.at(k->tableColumn_));
        const Variant& v = old[static_cast<std::size_t>(k->slot_)];
        // A null key value becomes IS NULL, because "= NULL" never matches a row.
        if (v.IsNull() || v.IsEmpty()) {
            where += col + " IS NULL";
        } else {
            values.push_back(ParamTextOf(*k, v));
            where += col + " = $" + std::to_string(values.size());
        }
    }
    return where;
}

PgResultPtr TPgQuery::RunUpdate(const std::string& sql,
                                const std::vector<std::optional<std::string>>& values) {
    TPgConnection& c = *Connection();
    const bool strict = options_.StrictUpdate || keylessWhere_;
    // With StrictUpdate a statement that hits other than one row is undone, not just reported.
    const bool guard = strict && c.Connected() && PQtransactionStatus(c.Handle()) == PQTRANS_IDLE;
    if (guard) c.Execute("BEGIN", {}, this, TConnLostCause::clTransStart);
    try {
        PgResultPtr r = c.Execute(sql, values, this, TConnLostCause::clApply);
        const char* n = PQcmdTuples(r.get());
        rowsAffected_ = n && *n ? std::atoi(n) : 0;
        // Worked example: a keyless WHERE that matches 2 rows raises "Found 2 records", and the
        // guard's ROLLBACK undoes the change.
        if (strict && rowsAffected_ != 1)
            throw EDatabaseError("Update failed. Found " + std::to_string(rowsAffected_) + " records");
        if (guard) c.Execute("COMMIT", {}, this, TConnLostCause::clApply);
        // lastUpdateSQL_ is set only when the statement succeeded.
        lastUpdateSQL_ = sql;
        return r;
    } catch (...) {
        // Undo and let the statement's own error go on.
        if (guard && c.Connected()) {
            try {
                c.Execute("ROLLBACK", {}, this, TConnLostCause::clApply);
            } catch (const std::exception&) {
                // A failed ROLLBACK (the session is gone) says less than the error above.
            }
        }
        throw;
    }
}

void TPgQuery::PostUpdate() {
    lastUpdateSQL_.clear();
    std::vector<TField*> changed;
    for (const auto& f : fields_) {
        const auto s = static_cast<std::size_t>(f->slot_);
        // A column is written only if it is a writable data field, was assigned during the edit
        // and now differs from the stored value.
        if (f->kind_ == fkData && !f->readOnly_ && assigned_[s] && !(editRow_[s] == CurrentRow()[s]))
            changed.push_back(f.get());
    }
    // With nothing changed, no statement is sent.
    if (changed.empty()) return;
    const TableMeta& t = UpdatingTable();
    std::vector<std::optional<std::string>> values;
    std::string set;
    for (TField* f : changed) {
        values.push_back(ParamTextOf(*f, editRow_[static_cast<std::size_t>(f->slot_)]));
        if (!set.empty()) set += ", ";
        set += QuoteIdent(t.Columns.at(f->tableColumn_)) + " = $" + std::to_string(values.size());
    }
    const std::string sql = "UPDATE " + t.QualifiedName + " SET " + set + " WHERE " +
                            WhereClause(KeyFieldList(t), CurrentRow(), values);
    RunUpdate(sql, values);
}

void TPgQuery::PostInsert() {
    lastUpdateSQL_.clear();
    const TableMeta& t = UpdatingTable();
    std::vector<std::optional<std::string>> values;
    std::string cols, params, returning;
    std::vector<TField*> back;
    for (const auto& f : fields_) {
        if (f->kind_ != fkData || f->tableOid_ != updatingTable_) continue;
        const std::string col = QuoteIdent(t.Columns.at(f->tableColumn_));
        // Every column of the updating table is returned, including unassigned ones, so
        // server-filled values come back; back[i] is the field for returned column i.
        returning += (returning.empty() ? "" : ", ") + col;
        back.push_back(f.get());
        // Read-only and unassigned columns are returned but not sent.
        if (f->readOnly_ || !assigned_[static_cast<std::size_t>(f->slot_)]) continue;
        values.push_back(ParamTextOf(*f, editRow_[static_cast<std::size_t>(f->slot_)]));
        cols += (cols.empty() ? "" : ", ") + col;
        params += (params.empty() ? "$" : ", $") + std::to_string(values.size());
    }
    // Columns not assigned are left out, so the server fills in their defaults.
    std::string sql =
        "INSERT INTO " + t.QualifiedName +
        (cols.empty() ? std::string(" DEFAULT VALUES") : " (" + cols + ") VALUES (" + params + ")") +
        " RETURNING " + returning;
    const PgResultPtr r = RunUpdate(sql, values);
    // The returned values are read only when exactly one row came back; they are converted like
    // loaded rows, and values the type cannot hold are kept as text.
    if (r && PQntuples(r.get()) == 1)
        for (std::size_t i = 0; i < back.size(); ++i) {
            TField* f = back[i];
            const int c = static_cast<int>(i);
            auto& cell = editRow_[static_cast<std::size_t>(f->slot_)];
            if (PQgetisnull(r.get(), 0, c)) {
                cell = Variant::Null();
                continue;
            }
            const TFieldDef& d = fieldDefs_[static_cast<std::size_t>(f->fieldNo_ - 1)];
            try {
                cell = VariantFromPgText(d.DataType, PQgetvalue(r.get(), 0, c),
                                         static_cast<std::size_t>(PQgetlength(r.get(), 0, c)));
            } catch (const EConvertError&) {
                cell = Variant(std::string(PQgetvalue(r.get(), 0, c)));
            }
        }
}

} // namespace ostrolen
