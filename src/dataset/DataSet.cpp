#include "dataset/DataSet.hpp"

#include "dataset/SqlParams.hpp"
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libpq-fe.h>

namespace ostrolen {

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        std::string item = Trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (!item.empty()) out.push_back(item);
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

bool SameName(const std::string& a, const std::string& b) {
    return utf8::Upper(a) == utf8::Upper(b);
}

bool IsStringType(TFieldType t) {
    return t == ftString || t == ftWideString || t == ftFixedChar || t == ftFixedWideChar || t == ftMemo ||
           t == ftWideMemo || t == ftGuid;
}

// Ordering for the client-side sort: Null first, then by value.
int Compare(const Variant& a, const Variant& b) {
    if (a.IsNull() || a.IsEmpty()) return (b.IsNull() || b.IsEmpty()) ? 0 : -1;
    if (b.IsNull() || b.IsEmpty()) return 1;
    if (a.VarType() == TVarType::String || b.VarType() == TVarType::String) {
        const std::string x = a.AsString(), y = b.AsString();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.VarType() == TVarType::Bytes || b.VarType() == TVarType::Bytes) {
        const TBytes x = a.AsBytes(), y = b.AsBytes();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if ((a.VarType() == TVarType::Integer || a.VarType() == TVarType::Int64) &&
        (b.VarType() == TVarType::Integer || b.VarType() == TVarType::Int64)) {
        const auto x = a.AsInt64(), y = b.AsInt64();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.AsFloat(), y = b.AsFloat();
    return x < y ? -1 : (x > y ? 1 : 0);
}

template <class T> void PutLE(TBytes& out, T v) {
    out.resize(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

void PutDouble(TBytes& out, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    PutLE<std::uint64_t>(out, bits);
}

constexpr int DateDelta = 693594; // days from 0001-01-01 to 1899-12-30

} // namespace

std::string QuoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// ---- TParams ----

TParam* TParams::FindParam(const std::string& name) const {
    for (const auto& p : items_)
        if (SameName(p->Name(), name)) return p.get();
    return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
    if (TParam* p = FindParam(name)) return *p;
    throw EDatabaseError("Parameter '" + name + "' not found");
}

void TParams::AssignValues(const TParams& other) {
    for (auto& p : items_)
        if (const TParam* o = other.FindParam(p->Name())) p->SetValue(o->Value());
}

// ---- TField ----

TField::TField(TPgQuery& ds, std::string name, TFieldKind kind, TFieldType type, int size)
    : ds_(&ds), name_(std::move(name)), kind_(kind), type_(type), size_(size) {}

bool TField::IsBlob() const {
    return type_ == ftBlob || type_ == ftMemo || type_ == ftGraphic || type_ == ftFmtMemo ||
           type_ == ftWideMemo || type_ == ftVarBytes || type_ == ftOraBlob || type_ == ftOraClob;
}

Variant TField::Value() const {
    const auto* row = ds_->ActiveRow();
    if (!row) return Variant::Null();
    const Variant& v = (*row)[static_cast<std::size_t>(slot_)];
    if (encrypted_ && v.VarType() == TVarType::Bytes) {
        if (!ds_->encryptor_)
            throw EDatabaseError("Field '" + name_ +
                                 "' is encrypted but the data set has no field encryptor");
        return Variant(ds_->encryptor_->DecryptValue(v.AsBytes(), name_));
    }
    return v;
}

Variant TField::OldValue() const {
    if (ds_->state_ == dsInsert || ds_->cur_ < 0) return Variant::Null();
    const Variant& v = ds_->rows_[static_cast<std::size_t>(ds_->cur_)][static_cast<std::size_t>(slot_)];
    if (encrypted_ && v.VarType() == TVarType::Bytes && ds_->encryptor_)
        return Variant(ds_->encryptor_->DecryptValue(v.AsBytes(), name_));
    return v;
}

bool TField::IsNull() const {
    const Variant v = Value();
    return v.IsNull() || v.IsEmpty();
}

template <class F> auto TField::Read(const char* what, F f) const -> decltype(f(Variant())) {
    const Variant v = Value();
    if (v.IsNull() || v.IsEmpty()) return f(Variant());
    try {
        return f(v);
    } catch (const EConvertError& e) {
        throw EConvertError("Field '" + name_ + "' cannot be read as " + what + ": " + e.what());
    }
}

std::string TField::AsString() const {
    return Read("String", [](const Variant& v) { return v.AsString(); });
}
std::int32_t TField::AsInteger() const {
    return Read("Integer", [](const Variant& v) { return v.AsInteger(); });
}
std::int64_t TField::AsInt64() const {
    return Read("Int64", [](const Variant& v) { return v.AsInt64(); });
}
double TField::AsFloat() const {
    return Read("Float", [](const Variant& v) { return v.AsFloat(); });
}
bool TField::AsBoolean() const {
    return Read("Boolean", [](const Variant& v) { return v.AsBoolean(); });
}
TDateTime TField::AsDateTime() const {
    return Read("DateTime", [](const Variant& v) { return v.AsDateTime(); });
}
TBytes TField::AsBytes() const {
    return Read("Bytes", [](const Variant& v) { return v.AsBytes(); });
}

Variant TField::Convert(const Variant& v) const {
    if (v.IsNull() || v.IsEmpty()) return Variant::Null();
    try {
        switch (type_) {
        case ftSmallint:
        case ftWord:
        case ftInteger:
        case ftAutoInc: {
            const std::int32_t i = v.AsInteger();
            if ((type_ == ftSmallint && (i < -32768 || i > 32767)) ||
                (type_ == ftWord && (i < 0 || i > 65535)))
                throw EConvertError(std::to_string(i) + " is out of range");
            return Variant(i);
        }
        case ftLargeint:
            return Variant(static_cast<long long>(v.AsInt64()));
        case ftFloat:
            return Variant(v.AsFloat());
        case ftCurrency:
            return Variant(v.AsCurrency());
        case ftBoolean:
            return Variant(v.AsBoolean());
        case ftDate:
            return Variant(DateOf(v.AsDateTime()));
        case ftTime:
            return Variant(TimeOf(v.AsDateTime()));
        case ftDateTime:
        case ftTimeStamp:
            return Variant(v.AsDateTime());
        case ftBlob:
        case ftGraphic:
        case ftBytes:
        case ftVarBytes:
            return Variant(v.AsBytes());
        default: {
            std::string s = v.AsString();
            if (s.empty() && ds_->options_.SetEmptyStrToNull) return Variant::Null();
            return Variant(std::move(s));
        }
        }
    } catch (const EConvertError& e) {
        throw EConvertError("Field '" + name_ + "' (" + FieldTypeName(type_) +
                            ") cannot take the value: " + e.what());
    }
}

void TField::SetValue(const Variant& v) {
    if (kind_ == fkData) {
        if (ds_->state_ != dsEdit && ds_->state_ != dsInsert)
            throw EDatabaseError("Field '" + name_ + "': data set not in edit or insert mode");
        if (readOnly_) throw EDatabaseError("Field '" + name_ + "' cannot be modified");
        Variant c = Convert(v);
        ds_->editRow_[static_cast<std::size_t>(slot_)] = std::move(c);
        ds_->assigned_[static_cast<std::size_t>(slot_)] = true;
        ds_->modified_ = true;
        return;
    }
    if (ds_->state_ != dsCalcFields && ds_->state_ != dsEdit && ds_->state_ != dsInsert)
        throw EDatabaseError("Field '" + name_ + "' cannot be modified outside the calculation of fields");
    auto* row = const_cast<TPgQuery::Row*>(ds_->ActiveRow());
    if (!row) throw EDatabaseError("Field '" + name_ + "': no current record");
    (*row)[static_cast<std::size_t>(slot_)] = Convert(v);
}

// ---- TBlobStream ----

TBlobStream::TBlobStream(TField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
    if (mode != bmRead) {
        const auto st = field.DataSet().State();
        if (st != dsEdit && st != dsInsert)
            throw EDatabaseError("Field '" + field.FieldName() + "': data set not in edit or insert mode");
        if (field.ReadOnly()) throw EDatabaseError("Field '" + field.FieldName() + "' cannot be modified");
    }
    if (mode != bmWrite) data_ = field.AsBytes();
}

TBlobStream::~TBlobStream() {
    try {
        Flush();
    } catch (...) {
        // The state was checked when the stream was made; nothing sensible is left to report.
    }
}

std::size_t TBlobStream::Read(void* buffer, std::size_t count) {
    const std::size_t n = std::min(count, data_.size() - pos_);
    if (n) std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t TBlobStream::Write(const void* buffer, std::size_t count) {
    if (mode_ == bmRead) throw EDatabaseError("Field '" + field_.FieldName() + "': the stream is read-only");
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    if (count) std::memcpy(data_.data() + pos_, buffer, count);
    pos_ += count;
    dirty_ = true;
    return count;
}

void TBlobStream::Flush() {
    if (mode_ == bmRead) return;
    if (!dirty_ && mode_ == bmReadWrite) return;
    field_.SetValue(Variant(data_));
    dirty_ = false;
    if (mode_ == bmWrite) mode_ = bmReadWrite; // later flushes only when written again
}

// ---- TPgQuery ----

std::unique_ptr<TPgQuery> TPgConnection::CreateDataSet() {
    auto ds = std::make_unique<TPgQuery>();
    ds->SetConnection(this);
    return ds;
}

// ---- TDataSource ----

TDataSource::~TDataSource() {
    if (dataSet_) dataSet_->RemoveObserver(this);
}

void TDataSource::SetDataSet(TPgQuery* dataSet) {
    if (dataSet == dataSet_) return;
    if (dataSet_) dataSet_->RemoveObserver(this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->AddObserver(this);
    if (OnStateChange) OnStateChange(*this);
}

TDataSetState TDataSource::State() const {
    return dataSet_ ? dataSet_->State() : dsInactive;
}

void TDataSource::DataSetStateChanged(TPgQuery&) {
    if (OnStateChange) OnStateChange(*this);
}

void TDataSource::DataSetDataChanged(TPgQuery&, TDataChange what) {
    if (OnDataChange) OnDataChange(*this, what);
}

void TDataSource::DataSetDestroyed(TPgQuery&) {
    dataSet_ = nullptr;
    if (OnStateChange) OnStateChange(*this);
}

// ---- TPgQuery ----

TPgQuery::~TPgQuery() {
    // Observers let go of this data set before it is gone.
    for (TDataSetObserver* o : std::vector<TDataSetObserver*>(observers_))
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) {
            std::erase(observers_, o);
            o->DataSetDestroyed(*this);
        }
    for (TPgQuery* n : std::vector<TPgQuery*>(nested_))
        n->MasterDestroyed(this);
    for (TPgQuery* m : std::vector<TPgQuery*>(masters_))
        m->RemoveNestedDataSet(this);
}

void TPgQuery::AddObserver(TDataSetObserver* o) {
    if (o && std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TPgQuery::RemoveObserver(TDataSetObserver* o) {
    std::erase(observers_, o);
}

void TPgQuery::DisableControls() {
    if (disableCount_++ == 0) {
        stateAtDisable_ = state_;
        pendingChange_.reset();
    }
}

void TPgQuery::EnableControls() {
    if (disableCount_ == 0 || --disableCount_ > 0) return;
    if (state_ != stateAtDisable_) NotifyState();
    if (pendingChange_) {
        const TDataChange what = *pendingChange_;
        pendingChange_.reset();
        NotifyData(what);
    }
}

void TPgQuery::NotifyState() {
    if (disableCount_ > 0) return;
    // An observer may remove itself or another one while it is told.
    for (TDataSetObserver* o : std::vector<TDataSetObserver*>(observers_))
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end())
            o->DataSetStateChanged(*this);
}

void TPgQuery::NotifyData(TDataChange what) {
    if (disableCount_ > 0) {
        // Several changes while disabled are told as the widest of them.
        if (!pendingChange_ || what > *pendingChange_) pendingChange_ = what;
        return;
    }
    for (TDataSetObserver* o : std::vector<TDataSetObserver*>(observers_))
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end())
            o->DataSetDataChanged(*this, what);
}

void TPgQuery::ConnectionDestroyed() {
    TPgDataSet::ConnectionDestroyed();
    prepared_ = false;
}

void TPgQuery::MasterDestroyed(TPgQuery* master) {
    std::erase(masters_, master);
}

void TPgQuery::AddNestedDataSet(TPgQuery* ds) {
    if (!ds || std::find(nested_.begin(), nested_.end(), ds) != nested_.end()) return;
    nested_.push_back(ds);
    ds->masters_.push_back(this);
}

void TPgQuery::RemoveNestedDataSet(TPgQuery* ds) {
    std::erase(nested_, ds);
    if (ds) std::erase(ds->masters_, this);
}

void TPgQuery::SetSQL(const std::string& text) {
    Close();
    UnPrepare();
    sql_ = text;
    addedWhere_.clear();
    fieldDefs_.clear();
    tableMeta_.reset();
    TParams old;
    for (int i = 0; i < params_.Count(); ++i) {
        old.Add(params_.Items(i).Name());
        old.Items(i).SetValue(params_.Items(i).Value());
    }
    params_.Clear();
    for (const auto& n : ParseSqlParams(sql_).Names)
        params_.Add(n);
    params_.AssignValues(old);
}

std::string TPgQuery::FinalSQL() const {
    if (filterSQL_.empty() && addedWhere_.empty() && orderBy_.empty()) return sql_;
    std::string where;
    auto add = [&](const std::string& c) {
        if (Trim(c).empty()) return;
        where += where.empty() ? " WHERE (" : " AND (";
        where += c + ")";
    };
    add(filterSQL_);
    for (const auto& w : addedWhere_)
        add(w);
    std::string sql = "SELECT * FROM (" + sql_ + "\n) __ds" + where;
    if (!Trim(orderBy_).empty()) sql += " ORDER BY " + orderBy_;
    return sql;
}

void TPgQuery::SetFilterSQL(const std::string& v) {
    if (v == filterSQL_) return;
    const bool wasActive = Active();
    Close();
    filterSQL_ = v;
    if (wasActive) Open();
}

void TPgQuery::SetOrderBy(const std::string& v) {
    if (v == orderBy_) return;
    const bool wasActive = Active();
    Close();
    orderBy_ = v;
    if (wasActive) Open();
}

void TPgQuery::AddWhere(const std::string& condition) {
    if (Trim(condition).empty()) return;
    Close();
    addedWhere_.push_back(condition);
}

std::string TPgQuery::PreparedSQL(std::vector<std::string>& names) const {
    TParsedSql p = ParseSqlParams(FinalSQL());
    names = std::move(p.Names);
    return p.Text;
}

std::vector<std::optional<std::string>> TPgQuery::ParamValues(const std::vector<std::string>& names) const {
    std::vector<std::optional<std::string>> values;
    for (const auto& n : names) {
        const TParam* p = params_.FindParam(n);
        values.push_back(p ? PgTextOfVariant(p->Value()) : std::nullopt);
    }
    return values;
}

void TPgQuery::CheckActive() const {
    if (state_ == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TPgQuery::SetActive(bool value) {
    if (value == Active()) return;
    if (value) {
        if (!Connection()) throw EDatabaseError("The data set has no connection");
        DoBeforeOpen();
        try {
            state_ = dsOpening;
            OpenCursor();
        } catch (...) {
            CloseCursor();
            state_ = dsInactive;
            throw;
        }
        state_ = dsBrowse;
        SetCurrent(rows_.empty() ? -1 : 0);
        bof_ = true;
        eof_ = rows_.empty();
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
    BuildFieldDefs(r.get());
    CreateFields();
    LoadRows(r.get());
    SortRows();
}

void TPgQuery::CloseCursor() {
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
        d.FieldNo = i + 1;
        d.TableOid = PQftable(r, i);
        d.TableColumn = PQftablecol(r, i);
        fieldDefs_.push_back(std::move(d));
    }
}

void TPgQuery::CreateFields() {
    locateFields_.clear();
    fields_.clear();
    const auto encrypted = Split(encryptedFields_, ',');
    for (const auto& d : fieldDefs_) {
        std::string name = d.Name;
        for (int k = 1; FindField(name); ++k)
            name = d.Name + "_" + std::to_string(k);
        const bool enc = std::any_of(encrypted.begin(), encrypted.end(),
                                     [&](const std::string& e) { return SameName(e, d.Name); });
        auto f = std::make_unique<TField>(*this, name, fkData, enc ? ftString : d.DataType, d.Size);
        f->fieldNo_ = d.FieldNo;
        f->tableOid_ = d.TableOid;
        f->tableColumn_ = d.TableColumn;
        f->encrypted_ = enc;
        fields_.push_back(std::move(f));
    }
    for (const auto& [name, ts] : calcDefs_)
        fields_.push_back(std::make_unique<TField>(*this, name, fkCalculated, ts.first, ts.second));
    updatingTable_ = 0;
    for (const auto& f : fields_)
        if (f->kind_ == fkData && f->tableOid_ != 0) {
            updatingTable_ = f->tableOid_;
            break;
        }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        TField& f = *fields_[i];
        f.index_ = static_cast<int>(i);
        f.slot_ = static_cast<int>(i);
        if (f.kind_ == fkData && (f.tableOid_ == 0 || f.tableOid_ != updatingTable_)) f.readOnly_ = true;
    }
}

void TPgQuery::LoadRows(const pg_result* r) {
    const int nrows = PQntuples(r);
    const int ncols = PQnfields(r);
    DropLocateIndexes();
    rows_.clear();
    rows_.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        Row row(fields_.size());
        for (int c = 0; c < ncols; ++c) {
            if (PQgetisnull(r, i, c)) {
                row[static_cast<std::size_t>(c)] = Variant::Null();
                continue;
            }
            const char* text = PQgetvalue(r, i, c);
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

void TPgQuery::SetIndexFieldNames(const std::string& v) {
    if (v == indexFieldNames_) return;
    indexFieldNames_ = v;
    if (state_ == dsBrowse && !rows_.empty()) {
        DropLocateIndexes();
        SortRows();
        SetCurrent(0);
        bof_ = true;
        eof_ = false;
    }
}

void TPgQuery::SortRows() {
    if (Trim(indexFieldNames_).empty() || rows_.empty()) return;
    std::vector<std::pair<int, bool>> keys; // slot, descending
    for (const auto& item : Split(indexFieldNames_, ';')) {
        std::string name = item;
        bool desc = false;
        const std::string up = utf8::Upper(item);
        for (const char* suffix : {" DESC", " ASC"}) {
            const std::size_t sl = std::strlen(suffix);
            if (up.size() > sl && up.compare(up.size() - sl, sl, suffix) == 0) {
                desc = suffix[1] == 'D';
                name = Trim(item.substr(0, item.size() - sl));
                break;
            }
        }
        keys.emplace_back(FieldByName(name).slot_, desc);
    }
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
        for (const auto& [slot, desc] : keys) {
            int c = Compare(a[static_cast<std::size_t>(slot)], b[static_cast<std::size_t>(slot)]);
            if (c != 0) return desc ? c > 0 : c < 0;
        }
        return false;
    });
}

TField* TPgQuery::FindField(const std::string& name) const {
    for (const auto& f : fields_)
        if (f->name_ == name) return f.get();
    const std::string up = utf8::Upper(name);
    for (const auto& f : fields_)
        if (utf8::Upper(f->name_) == up) return f.get();
    return nullptr;
}

TField& TPgQuery::FieldByName(const std::string& name) const {
    if (TField* f = FindField(name)) return *f;
    throw EDatabaseError("Field '" + name + "' not found");
}

void TPgQuery::AddCalculatedField(const std::string& name, TFieldType type, int size) {
    calcDefs_.emplace_back(name, std::make_pair(type, size));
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
    rowsAffected_ = n && *n ? std::atoi(n) : 0;
}

void TPgQuery::Refresh() {
    CheckActive();
    CheckBrowseMode();
    if (BeforeRefresh) BeforeRefresh(*this);
    InternalRefresh();
    DoAfterRefresh();
    NotifyData(dcRefresh);
}

void TPgQuery::InternalRefresh() {
    const int at = cur_;
    std::vector<std::string> names;
    const std::string sql = PreparedSQL(names);
    PgResultPtr r = Connection()->Execute(sql, ParamValues(names), this, TConnLostCause::clRefresh);
    if (PQnfields(r.get()) != static_cast<int>(fieldDefs_.size()))
        throw EDatabaseError("Refresh returned a different set of columns");
    LoadRows(r.get());
    SortRows();
    SetCurrent(rows_.empty() ? -1 : std::min(std::max(at, 0), RecordCount() - 1));
    bof_ = cur_ <= 0;
    eof_ = rows_.empty();
}

void TPgQuery::Prepare() {
    if (prepared_) return;
    if (!Connection()) throw EDatabaseError("The data set has no connection");
    std::vector<std::string> names;
    const std::string sql = PreparedSQL(names);
    PgResultPtr d = Connection()->Describe(sql, static_cast<int>(names.size()), this);
    BuildFieldDefs(d.get());
    prepared_ = true;
}

TFieldDef TPgQuery::FieldDefOf(const std::string& name) {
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
        prepared_ = false;
        Prepare();
    }
    const auto encrypted = Split(encryptedFields_, ',');
    const std::string up = utf8::Upper(name);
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
    prepared_ = false;
}

// ---- navigation ----

const TPgQuery::Row* TPgQuery::ActiveRow() const {
    if (state_ == dsEdit || state_ == dsInsert) return &editRow_;
    if (cur_ < 0 || cur_ >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(cur_)];
}

TPgQuery::Row& TPgQuery::CurrentRow() {
    return rows_.at(static_cast<std::size_t>(cur_));
}

void TPgQuery::SetCurrent(int index) {
    cur_ = index;
    if (cur_ >= 0) CalculateFields(0);
}

void TPgQuery::CalculateFields(int buffer) {
    if (!AutoCalcFields || buffer >= BufferCount() || cur_ < 0) return;
    if (std::none_of(fields_.begin(), fields_.end(), [](const auto& f) { return f->kind_ != fkData; }))
        return;
    const TDataSetState prev = state_;
    Row& row = CurrentRow();
    for (const auto& f : fields_)
        if (f->kind_ != fkData) row[static_cast<std::size_t>(f->slot_)] = Variant::Null();
    state_ = dsCalcFields;
    try {
        DoOnCalcFields();
    } catch (...) {
        state_ = prev;
        throw;
    }
    state_ = prev;
}

int TPgQuery::RecNo() const {
    if (state_ == dsInactive || rows_.empty() || cur_ < 0) return -1;
    return cur_ + 1;
}

void TPgQuery::SetRecNo(int value) {
    CheckActive();
    if (value < 1 || value > RecordCount() || value - 1 == cur_) return;
    CheckBrowseMode();
    DoBeforeScroll();
    SetCurrent(value - 1);
    bof_ = eof_ = false;
    DoAfterScroll();
}

void TPgQuery::First() {
    CheckActive();
    CheckBrowseMode();
    DoBeforeScroll();
    SetCurrent(rows_.empty() ? -1 : 0);
    bof_ = true;
    eof_ = rows_.empty();
    DoAfterScroll();
}

void TPgQuery::InternalLast() {
    SetCurrent(rows_.empty() ? -1 : RecordCount() - 1);
}

void TPgQuery::Last() {
    CheckActive();
    CheckBrowseMode();
    DoBeforeScroll();
    InternalLast();
    eof_ = true;
    bof_ = rows_.empty();
    DoAfterScroll();
}

int TPgQuery::MoveBy(int distance) {
    CheckActive();
    CheckBrowseMode();
    if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) return 0;
    DoBeforeScroll();
    bof_ = eof_ = false;
    int steps;
    if (distance > 0) {
        steps = std::min(distance, RecordCount() - 1 - cur_);
        if (steps < distance) eof_ = true;
    } else {
        steps = -std::min(-distance, cur_);
        if (steps > distance) bof_ = true;
    }
    if (steps != 0) SetCurrent(cur_ + steps);
    DoAfterScroll();
    return steps;
}

bool TPgQuery::Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    CheckActive();
    CheckBrowseMode();
    // The field list of the last call is kept: repeated searches skip the name look-ups.
    if (keyFields != locateFieldsText_ || locateFields_.empty()) {
        locateFields_.clear();
        for (const auto& n : Split(keyFields, ';'))
            locateFields_.push_back(&FieldByName(n));
        locateFieldsText_ = keyFields;
    }
    const std::vector<TField*>& keys = locateFields_;
    if (keys.empty()) return false;
    std::vector<Variant> values;
    if (keys.size() == 1) {
        // An array gives its first value (a record identification may hold more slots).
        values.push_back(keyValues.IsArray() && keyValues.ArrayLength() >= 1 ? keyValues[0] : keyValues);
    } else {
        if (!keyValues.IsArray() || keyValues.ArrayLength() < keys.size())
            throw EDatabaseError("Locate needs " + std::to_string(keys.size()) + " key values");
        for (std::size_t i = 0; i < keys.size(); ++i)
            values.push_back(keyValues[i]);
    }
    const bool ci = options.Contains(loCaseInsensitive);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (values[k].IsNull() || values[k].IsEmpty()) continue;
        if (IsStringType(keys[k]->DataType()) || keys[k]->IsEncrypted()) {
            std::string s = values[k].AsString();
            values[k] = Variant(ci ? utf8::Upper(s) : s);
        } else {
            values[k] = keys[k]->Convert(values[k]);
        }
    }
    int found = -1;
    const bool exact = !options.Contains(loPartialKey) && !options.Contains(loSubKey);
    if (LocateIndex* ix = exact ? FindLocateIndex(keys, ci) : nullptr) {
        const auto it =
            ix->Rows.find(IndexKey(*ix, [&](std::size_t k) -> const Variant& { return values[k]; }));
        if (it != ix->Rows.end() && !it->second.empty()) found = it->second.front();
    } else {
        const int saved = cur_;
        for (int i = 0; i < RecordCount() && found < 0; ++i) {
            cur_ = i; // read through the fields (decryption included) without scrolling
            bool match = true;
            for (std::size_t k = 0; k < keys.size() && match; ++k) {
                const Variant v = keys[k]->Value();
                const Variant& want = values[k];
                if (want.IsNull() || want.IsEmpty()) {
                    match = v.IsNull() || v.IsEmpty();
                } else if (v.IsNull() || v.IsEmpty()) {
                    match = false;
                } else if (IsStringType(keys[k]->DataType()) || keys[k]->IsEncrypted()) {
                    std::string s = v.AsString();
                    if (ci) s = utf8::Upper(s);
                    const std::string& w = want.AsString();
                    if (options.Contains(loSubKey))
                        match = s.find(w) != std::string::npos;
                    else if (options.Contains(loPartialKey))
                        match = s.compare(0, w.size(), w) == 0;
                    else
                        match = s == w;
                } else {
                    match = v == want;
                }
            }
            if (match) found = i;
        }
        cur_ = saved;
    }
    if (found < 0) return false;
    DoBeforeScroll();
    SetCurrent(found);
    bof_ = eof_ = false;
    DoAfterScroll();
    return true;
}

std::string TPgQuery::IndexKey(const LocateIndex& ix, const Row& row) const {
    return IndexKey(
        ix, [&](std::size_t k) -> const Variant& { return row[static_cast<std::size_t>(ix.Slots[k])]; });
}

// The index key of the values of a field list: each value in a form that is equal exactly when
// the values are equal as Locate compares them (texts upper-cased for a case-insensitive index).
template <class ValueOf> std::string TPgQuery::IndexKey(const LocateIndex& ix, ValueOf valueOf) const {
    std::string key;
    auto raw = [&key](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
    for (std::size_t k = 0; k < ix.Slots.size(); ++k) {
        const Variant& v = valueOf(k);
        switch (v.VarType()) {
        case TVarType::Empty:
        case TVarType::Null:
            key += 'N';
            break;
        case TVarType::Integer:
        case TVarType::Int64:
        case TVarType::Boolean: {
            key += 'I';
            const std::int64_t i = v.AsInt64();
            raw(&i, sizeof i);
            break;
        }
        case TVarType::Bytes:
        case TVarType::String: {
            std::string text;
            if (v.VarType() == TVarType::Bytes) {
                const TBytes b = v.AsBytes();
                text.assign(b.begin(), b.end());
                key += 'B';
            } else {
                const bool fold =
                    ix.CaseInsensitive && IsStringType(fields_[static_cast<std::size_t>(ix.Slots[k])]->type_);
                text = fold ? utf8::Upper(v.AsString()) : v.AsString();
                key += 'S';
            }
            const std::uint64_t n = text.size();
            raw(&n, sizeof n);
            key += text;
            break;
        }
        default: {
            key += 'F';
            double d = v.AsFloat();
            if (d == 0) d = 0; // -0.0 equals 0.0
            raw(&d, sizeof d);
            break;
        }
        }
    }
    return key;
}

TPgQuery::LocateIndex* TPgQuery::FindLocateIndex(const std::vector<TField*>& keys, bool ci) {
    auto same = [&](const LocateIndex& ix) {
        if (ix.CaseInsensitive != ci || ix.Slots.size() != keys.size()) return false;
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (ix.Slots[k] != keys[k]->slot_) return false;
        return true;
    };
    for (auto& ix : locateIndexes_)
        if (same(*ix)) return ix.get();
    std::vector<int> slots;
    for (const TField* f : keys) {
        // Calculated values exist for the current record only; encrypted ones only decrypted.
        if (f->kind_ != fkData || f->encrypted_) return nullptr;
        slots.push_back(f->slot_);
    }
    // The first search on a field list scans (a single relocation costs less than an index);
    // the next one builds the index.
    const auto asked = std::make_pair(slots, ci);
    if (std::find(locateAsked_.begin(), locateAsked_.end(), asked) == locateAsked_.end()) {
        locateAsked_.push_back(asked);
        return nullptr;
    }
    // A few field lists are kept; the oldest makes room for a new one.
    if (locateIndexes_.size() >= 4) locateIndexes_.erase(locateIndexes_.begin());
    auto ix = std::make_unique<LocateIndex>();
    ix->Slots = std::move(slots);
    ix->CaseInsensitive = ci;
    ix->Rows.reserve(rows_.size());
    for (int i = 0; i < RecordCount(); ++i)
        ix->Rows[IndexKey(*ix, rows_[static_cast<std::size_t>(i)])].push_back(i);
    ++indexBuilds_;
    locateIndexes_.push_back(std::move(ix));
    return locateIndexes_.back().get();
}

void TPgQuery::IndexRemoveRow(int at, bool shift) {
    for (auto& ix : locateIndexes_) {
        const auto it = ix->Rows.find(IndexKey(*ix, rows_[static_cast<std::size_t>(at)]));
        if (it != ix->Rows.end()) {
            std::erase(it->second, at);
            if (it->second.empty()) ix->Rows.erase(it);
        }
        if (shift)
            for (auto& [k, list] : ix->Rows)
                for (int& r : list)
                    if (r > at) --r;
    }
}

void TPgQuery::IndexAddRow(int at, bool shift) {
    for (auto& ix : locateIndexes_) {
        if (shift)
            for (auto& [k, list] : ix->Rows)
                for (int& r : list)
                    if (r >= at) ++r;
        auto& list = ix->Rows[IndexKey(*ix, rows_[static_cast<std::size_t>(at)])];
        list.insert(std::lower_bound(list.begin(), list.end(), at), at);
    }
}

// ---- editing ----

void TPgQuery::CheckBrowseMode() {
    CheckActive();
    if (state_ == dsEdit || state_ == dsInsert) {
        if (modified_)
            Post();
        else
            Cancel();
    }
}

void TPgQuery::Edit() {
    CheckActive();
    if (state_ == dsEdit || state_ == dsInsert) return;
    if (rows_.empty()) {
        Insert();
        return;
    }
    if (readOnly_) throw EDatabaseError("Cannot modify a read-only dataset");
    DoBeforeEdit();
    editRow_ = CurrentRow();
    assigned_.assign(fields_.size(), false);
    modified_ = false;
    state_ = dsEdit;
    NotifyState();
    DoAfterEdit();
}

void TPgQuery::Insert() {
    CheckActive();
    CheckBrowseMode();
    if (readOnly_) throw EDatabaseError("Cannot modify a read-only dataset");
    DoBeforeInsert();
    DoBeforeScroll();
    editRow_.assign(fields_.size(), Variant::Null());
    assigned_.assign(fields_.size(), false);
    modified_ = false;
    insertAt_ = cur_ < 0 ? 0 : cur_;
    state_ = dsInsert;
    NotifyState();
    if (OnNewRecord) OnNewRecord(*this);
    DoAfterInsert();
    DoAfterScroll();
}

void TPgQuery::Append() {
    Insert();
    insertAt_ = RecordCount();
}

void TPgQuery::Post() {
    CheckActive();
    if (state_ != dsEdit && state_ != dsInsert) return;
    DoBeforePost();
    if (state_ == dsEdit) {
        PostUpdate();
        IndexRemoveRow(cur_, false);
        CurrentRow() = editRow_;
        IndexAddRow(cur_, false);
    } else {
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

void TPgQuery::Cancel() {
    CheckActive();
    if (state_ != dsEdit && state_ != dsInsert) return;
    if (BeforeCancel) BeforeCancel(*this);
    state_ = dsBrowse;
    editRow_.clear();
    modified_ = false;
    NotifyState();
    if (AfterCancel) AfterCancel(*this);
}

void TPgQuery::Delete() {
    CheckActive();
    if (state_ == dsInsert) {
        Cancel();
        return;
    }
    if (rows_.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
    if (readOnly_) throw EDatabaseError("Cannot modify a read-only dataset");
    DoBeforeDelete();
    DoBeforeScroll();
    const bool wasEditing = state_ == dsEdit;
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
    SetCurrent(rows_.empty() ? -1 : std::min(cur_, RecordCount() - 1));
    bof_ = eof_ = rows_.empty();
    if (wasEditing) NotifyState();
    NotifyData(dcDelete);
    DoAfterDelete();
    DoAfterScroll();
}

const TPgQuery::TableMeta& TPgQuery::UpdatingTable() {
    if (!Connection()) throw EDatabaseError("The data set has no connection");
    if (updatingTable_ == 0) throw EDatabaseError("The query has no table whose rows could be changed");
    if (tableMeta_ && tableMeta_->Oid == updatingTable_) return *tableMeta_;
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
    keylessWhere_ = false;
    if (!Trim(keyFields_).empty()) {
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
    if (v.IsNull() || v.IsEmpty()) return std::nullopt;
    if (f.encrypted_) {
        if (v.VarType() == TVarType::Bytes) return BytesToPgHex(v.AsBytes());
        if (!encryptor_)
            throw EDatabaseError("Field '" + f.name_ +
                                 "' is encrypted but the data set has no field encryptor");
        return BytesToPgHex(encryptor_->EncryptValue(v.AsString()));
    }
    switch (f.type_) {
    case ftDate:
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
        if (strict && rowsAffected_ != 1)
            throw EDatabaseError("Update failed. Found " + std::to_string(rowsAffected_) + " records");
        if (guard) c.Execute("COMMIT", {}, this, TConnLostCause::clApply);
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
        if (f->kind_ == fkData && !f->readOnly_ && assigned_[s] && !(editRow_[s] == CurrentRow()[s]))
            changed.push_back(f.get());
    }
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
        returning += (returning.empty() ? "" : ", ") + col;
        back.push_back(f.get());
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

// ---- raw values ----

std::optional<TBytes> TPgQuery::GetFieldData(const TField& field) const {
    const Variant v = field.Value();
    if (v.IsNull() || v.IsEmpty()) return std::nullopt;
    TBytes out;
    switch (field.DataType()) {
    case ftSmallint:
    case ftWord:
        PutLE<std::uint16_t>(out, static_cast<std::uint16_t>(v.AsInteger()));
        break;
    case ftBoolean:
        PutLE<std::uint16_t>(out, v.AsBoolean() ? 0xFFFF : 0);
        break;
    case ftInteger:
    case ftAutoInc:
        PutLE<std::uint32_t>(out, static_cast<std::uint32_t>(v.AsInteger()));
        break;
    case ftLargeint:
        PutLE<std::uint64_t>(out, static_cast<std::uint64_t>(v.AsInt64()));
        break;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
        PutDouble(out, v.AsFloat());
        break;
    case ftDate: {
        const double d = DateOf(v.AsDateTime()).Value;
        PutLE<std::uint32_t>(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(d) + DateDelta));
        break;
    }
    case ftTime:
        PutLE<std::uint32_t>(
            out, static_cast<std::uint32_t>(std::llround(TimeOf(v.AsDateTime()).Value * MSecsPerDay)));
        break;
    case ftDateTime: {
        const TDateTime dt = v.AsDateTime();
        const double days = DateOf(dt).Value + DateDelta;
        const double ms = static_cast<double>(std::llround(TimeOf(dt).Value * MSecsPerDay));
        PutDouble(out, days * MSecsPerDay + ms);
        break;
    }
    case ftString:
    case ftFixedChar:
    case ftGuid: {
        const std::string s = v.AsString();
        out.assign(s.begin(), s.end());
        out.push_back(0);
        break;
    }
    default:
        out = v.AsBytes();
        break;
    }
    return out;
}

bool TPgQuery::GetFieldData(const TField& field, void* buffer, std::size_t bufferSize) const {
    auto data = GetFieldData(field);
    if (!data) return false;
    std::memcpy(buffer, data->data(), std::min(bufferSize, data->size()));
    return true;
}

std::unique_ptr<TBlobStream> TPgQuery::CreateBlobStream(TField& field, TBlobStreamMode mode) {
    return std::make_unique<TBlobStream>(field, mode);
}

// ---- default steps: fire the events ----

void TPgQuery::DoBeforeOpen() {
    if (BeforeOpen) BeforeOpen(*this);
}
void TPgQuery::DoAfterOpen() {
    if (AfterOpen) AfterOpen(*this);
}
void TPgQuery::DoBeforeClose() {
    if (BeforeClose) BeforeClose(*this);
}
void TPgQuery::DoAfterClose() {
    if (AfterClose) AfterClose(*this);
}
void TPgQuery::DoBeforeEdit() {
    if (BeforeEdit) BeforeEdit(*this);
}
void TPgQuery::DoAfterEdit() {
    if (AfterEdit) AfterEdit(*this);
}
void TPgQuery::DoBeforeInsert() {
    if (BeforeInsert) BeforeInsert(*this);
}
void TPgQuery::DoAfterInsert() {
    if (AfterInsert) AfterInsert(*this);
}
void TPgQuery::DoBeforePost() {
    if (BeforePost) BeforePost(*this);
}
void TPgQuery::DoAfterPost() {
    if (AfterPost) AfterPost(*this);
}
void TPgQuery::DoBeforeDelete() {
    if (BeforeDelete) BeforeDelete(*this);
}
void TPgQuery::DoAfterDelete() {
    if (AfterDelete) AfterDelete(*this);
}
void TPgQuery::DoBeforeScroll() {
    if (BeforeScroll) BeforeScroll(*this);
}
void TPgQuery::DoAfterScroll() {
    if (AfterScroll) AfterScroll(*this);
}
void TPgQuery::DoAfterRefresh() {
    if (AfterRefresh) AfterRefresh(*this);
}
void TPgQuery::DoOnCalcFields() {
    if (OnCalcFields) OnCalcFields(*this);
}

} // namespace ostrolen
