// The data set: its fields and records, parameters, BLOB streams, observers, navigation and the
// record states of editing.
#include "dataset/DataSet.hpp"

#include "dataset/DataSetHelpers.hpp"
#include "dataset/SqlParams.hpp"
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libpq-fe.h>

namespace ostrolen {

using namespace dataset;

namespace {

// Writes v as exactly sizeof(T) little-endian bytes, replacing out's contents; e.g. a uint16
// 0x1234 gives {0x34, 0x12}.
template <class T> void PutLE(TBytes& out, T v) {
    out.resize(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

// The IEEE bit pattern is copied through memcpy and then stored as 8 little-endian bytes.
void PutDouble(TBytes& out, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    PutLE<std::uint64_t>(out, bits);
}

constexpr int DateDelta = 693594; // days from 0001-01-01 to 1899-12-30

} // namespace

// Wraps the name in double quotes and doubles each embedded quote, so a"b becomes "a""b".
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
    // Linear search with SameName; when names repeat, the first match wins.
    for (const auto& p : items_)
        if (SameName(p->Name(), name)) return p.get();
    return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
    if (TParam* p = FindParam(name)) return *p;
    throw EDatabaseError("Parameter '" + name + "' not found");
}

// Values are copied by name only. Parameters with no namesake in other keep their values, and
// extra ones in other are ignored.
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

// Reads this field's slot in the active row, which is the edit buffer while editing and otherwise
// the current stored row. Encrypted fields hold bytes there and are decrypted on every read, so
// the row keeps the ciphertext.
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
    // The stored row at cur_ holds the value from before editing. An inserted record has no such
    // value, so the result is null.
    if (ds_->state_ == dsInsert || ds_->cur_ < 0) return Variant::Null();
    const Variant& v = ds_->rows_[static_cast<std::size_t>(ds_->cur_)][static_cast<std::size_t>(slot_)];
    if (encrypted_ && v.VarType() == TVarType::Bytes && ds_->encryptor_)
        return Variant(ds_->encryptor_->DecryptValue(v.AsBytes(), name_));
    return v;
}

// Both null and empty Variants count as null.
bool TField::IsNull() const {
    const Variant v = Value();
    return v.IsNull() || v.IsEmpty();
}

// A null or empty value passes an empty Variant to f, so its conversion follows the Variant's own
// rules and is not wrapped. Only a conversion error on a real value is rethrown with the field
// name and target type added.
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

// Coerces a value to the field's type before it is stored; null or empty becomes Null. Integer
// types share AsInteger and are then range-checked, e.g. 70000 into ftWord throws "70000 is out of
// range", rethrown with the field name and type.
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
            // ftDate keeps only the date part, and ftTime only the time part.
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
            // When SetEmptyStrToNull is set, an empty string is stored as null.
            if (s.empty() && ds_->options_.SetEmptyStrToNull) return Variant::Null();
            return Variant(std::move(s));
        }
        }
    } catch (const EConvertError& e) {
        throw EConvertError("Field '" + name_ + "' (" + FieldTypeName(type_) +
                            ") cannot take the value: " + e.what());
    }
}

// Data fields write into the edit buffer and mark their slot assigned and the record modified.
// Other kinds write straight into the active row, which is also allowed in edit or insert because
// the active row is then the edit buffer.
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
    // In dsCalcFields, ActiveRow is the stored current row, so calculated values land in rows_
    // itself.
    auto* row = const_cast<TPgQuery::Row*>(ds_->ActiveRow());
    if (!row) throw EDatabaseError("Field '" + name_ + "': no current record");
    (*row)[static_cast<std::size_t>(slot_)] = Convert(v);
}

// ---- TBlobStream ----

TBlobStream::TBlobStream(TField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
    // Write modes are checked here, up front, so the flush in the destructor is not expected to
    // hit a state error.
    if (mode != bmRead) {
        const auto st = field.DataSet().State();
        if (st != dsEdit && st != dsInsert)
            throw EDatabaseError("Field '" + field.FieldName() + "': data set not in edit or insert mode");
        if (field.ReadOnly()) throw EDatabaseError("Field '" + field.FieldName() + "' cannot be modified");
    }
    // bmWrite starts from empty data and replaces the whole value; the other modes start from the
    // field's current bytes.
    if (mode != bmWrite) data_ = field.AsBytes();
}

// Destructors must not throw, so any failure during the final write-back is swallowed.
TBlobStream::~TBlobStream() {
    try {
        Flush();
    } catch (...) {
        // The state was checked when the stream was made; nothing sensible is left to report.
    }
}

std::size_t TBlobStream::Read(void* buffer, std::size_t count) {
    // At the end of the data n is 0, so Read returns 0 and pos_ stays put.
    const std::size_t n = std::min(count, data_.size() - pos_);
    if (n) std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t TBlobStream::Write(const void* buffer, std::size_t count) {
    if (mode_ == bmRead) throw EDatabaseError("Field '" + field_.FieldName() + "': the stream is read-only");
    // Writing past the end grows the data, while writing inside it overwrites in place.
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    if (count) std::memcpy(data_.data() + pos_, buffer, count);
    pos_ += count;
    dirty_ = true;
    return count;
}

// bmWrite stores even when nothing was written, so a write stream that received no bytes empties
// the field. bmReadWrite stores only after a write.
void TBlobStream::Flush() {
    if (mode_ == bmRead) return;
    if (!dirty_ && mode_ == bmReadWrite) return;
    field_.SetValue(Variant(data_));
    dirty_ = false;
    if (mode_ == bmWrite) mode_ = bmReadWrite; // later flushes only when written again
}

// ---- TPgQuery ----

std::unique_ptr<TPgQuery> TPgConnection::CreateDataSet() {
    // The caller owns the new query, which is already bound to this connection.
    auto ds = std::make_unique<TPgQuery>();
    ds->SetConnection(this);
    return ds;
}

// ---- TDataSource ----

TDataSource::~TDataSource() {
    // Detaches so the data set does not call back into a destroyed source.
    if (dataSet_) dataSet_->RemoveObserver(this);
}

// Moves the observer registration from the old data set to the new one. It then reports a state
// change, because State() now reads from a different set.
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

// The data set has already removed this observer before calling here, so the pointer is only
// dropped.
void TDataSource::DataSetDestroyed(TPgQuery&) {
    dataSet_ = nullptr;
    if (OnStateChange) OnStateChange(*this);
}

// ---- TPgQuery ----

TPgQuery::~TPgQuery() {
    // Observers let go of this data set before it is gone.
    for (TDataSetObserver* o : std::vector<TDataSetObserver*>(observers_))
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) {
            // The observer is removed before its callback, and copies of the lists are walked
            // because each callback may change them.
            std::erase(observers_, o);
            o->DataSetDestroyed(*this);
        }
    // Nested sets drop this master and masters drop this nested set, so neither side keeps a
    // dangling pointer.
    for (TPgQuery* n : std::vector<TPgQuery*>(nested_))
        n->MasterDestroyed(this);
    for (TPgQuery* m : std::vector<TPgQuery*>(masters_))
        m->RemoveNestedDataSet(this);
}

void TPgQuery::AddObserver(TDataSetObserver* o) {
    // Null and duplicate observers are ignored, so each observer is told once.
    if (o && std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TPgQuery::RemoveObserver(TDataSetObserver* o) {
    std::erase(observers_, o);
}

void TPgQuery::DisableControls() {
    // Calls nest. Only the outermost call records the state and starts collecting data changes;
    // inner calls just count.
    if (disableCount_++ == 0) {
        stateAtDisable_ = state_;
        pendingChange_.reset();
    }
}

void TPgQuery::EnableControls() {
    // A call at zero is ignored. Once the count returns to zero, the state is reported if it
    // differs from the one recorded at the outermost disable, and any collected data change is
    // reported once.
    if (disableCount_ == 0 || --disableCount_ > 0) return;
    if (state_ != stateAtDisable_) NotifyState();
    if (pendingChange_) {
        const TDataChange what = *pendingChange_;
        pendingChange_.reset();
        NotifyData(what);
    }
}

// State changes are not queued while disabled; EnableControls compares states instead.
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
    // Each observer is checked against the live list, so one removed by an earlier callback is
    // skipped.
    for (TDataSetObserver* o : std::vector<TDataSetObserver*>(observers_))
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end())
            o->DataSetDataChanged(*this, what);
}

void TPgQuery::ConnectionDestroyed() {
    // Besides the base class's reset, the query is also marked unprepared.
    TPgDataSet::ConnectionDestroyed();
    prepared_ = false;
}

void TPgQuery::MasterDestroyed(TPgQuery* master) {
    std::erase(masters_, master);
}

// Links both directions so either side can unlink itself when destroyed; null and repeats are
// ignored.
void TPgQuery::AddNestedDataSet(TPgQuery* ds) {
    if (!ds || std::find(nested_.begin(), nested_.end(), ds) != nested_.end()) return;
    nested_.push_back(ds);
    ds->masters_.push_back(this);
}

void TPgQuery::RemoveNestedDataSet(TPgQuery* ds) {
    std::erase(nested_, ds);
    if (ds) std::erase(ds->masters_, this);
}

// New text closes and unprepares the query and drops added conditions, field definitions and table
// metadata. Parameters are rebuilt from the new text, and old values are saved first and restored
// by name, so a parameter the new text still uses keeps its value.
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
    // Returns plain SQL when nothing is added. Otherwise it wraps sql_ as the subquery __ds: sql_
    // SELECT * FROM t, filter a=1 and order b give SELECT * FROM (SELECT * FROM t\n) __ds WHERE
    // (a=1) ORDER BY b. The newline keeps a trailing -- comment in sql_ from hiding the closing
    // parenthesis.
    if (filterSQL_.empty() && addedWhere_.empty() && orderBy_.empty()) return sql_;
    std::string where;
    auto add = [&](const std::string& c) {
        // Blank conditions are skipped, so no empty () is added.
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
    // Reopens only if the set was open, so the new filter takes effect at once; a closed set just
    // records it.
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

// Unlike the filter, this closes without reopening. Conditions accumulate until SetSQL clears
// them.
void TPgQuery::AddWhere(const std::string& condition) {
    if (Trim(condition).empty()) return;
    Close();
    addedWhere_.push_back(condition);
}

void TPgQuery::CheckActive() const {
    if (state_ == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

// Builds data fields from the definitions, then calculated ones. Duplicate names get _1, _2 and so
// on, so two columns id become id and id_1. Columns listed in encryptedFields_ (comma-separated,
// matched with SameName) become ftString whatever their column type.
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
    // The first data field with a source table sets the updating table. Data fields from other
    // tables, or with table oid 0, become read-only.
    updatingTable_ = 0;
    for (const auto& f : fields_)
        if (f->kind_ == fkData && f->tableOid_ != 0) {
            updatingTable_ = f->tableOid_;
            break;
        }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        TField& f = *fields_[i];
        f.index_ = static_cast<int>(i);
        // Index and slot both follow list order, so each field's value sits at that position in
        // every row.
        f.slot_ = static_cast<int>(i);
        if (f.kind_ == fkData && (f.tableOid_ == 0 || f.tableOid_ != updatingTable_)) f.readOnly_ = true;
    }
}

// An exact match is tried first, then a case-insensitive one through utf8::Upper, so ID finds a
// field named ID before one named id.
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

// Only recorded here; the field appears at the next CreateFields.
void TPgQuery::AddCalculatedField(const std::string& name, TFieldType type, int size) {
    calcDefs_.emplace_back(name, std::make_pair(type, size));
}

// ---- navigation ----

const TPgQuery::Row* TPgQuery::ActiveRow() const {
    // While editing or inserting, the edit buffer stands for the record. Otherwise it is the
    // stored row at cur_, or null when there is none.
    if (state_ == dsEdit || state_ == dsInsert) return &editRow_;
    if (cur_ < 0 || cur_ >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(cur_)];
}

TPgQuery::Row& TPgQuery::CurrentRow() {
    // Uses at(), so an invalid cur_ throws std::out_of_range.
    return rows_.at(static_cast<std::size_t>(cur_));
}

void TPgQuery::SetCurrent(int index) {
    cur_ = index;
    // Landing on a record recalculates its calculated fields; -1 (no record) skips this.
    if (cur_ >= 0) CalculateFields(0);
}

void TPgQuery::CalculateFields(int buffer) {
    // Nothing happens when auto-calc is off, the buffer is outside BufferCount, there is no
    // record, or no field is calculated. Otherwise calculated slots are nulled and the handler
    // runs in dsCalcFields, so SetValue on them is allowed. The previous state is restored even if
    // the handler throws.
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
    // 1-based; -1 when closed, empty, or positioned before the first record.
    if (state_ == dsInactive || rows_.empty() || cur_ < 0) return -1;
    return cur_ + 1;
}

void TPgQuery::SetRecNo(int value) {
    CheckActive();
    // Out-of-range values and the current record number are ignored without any events.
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
    // bof_ is set even for an empty set, where eof_ is set too.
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
    // Returns 0 without events when moving forward at EOF, moving back at BOF, or when distance is
    // 0.
    if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) return 0;
    DoBeforeScroll();
    bof_ = eof_ = false;
    int steps;
    if (distance > 0) {
        // Clamped to the records left, and a shortfall means the end was hit. With 5 records, cur_
        // 3 and distance 4, steps = min(4, 1) = 1, cur_ becomes 4 and eof_ is set.
        steps = std::min(distance, RecordCount() - 1 - cur_);
        if (steps < distance) eof_ = true;
    } else {
        // Backwards works the same way: cur_ 2 and distance -5 give steps -2, and bof_ is set.
        steps = -std::min(-distance, cur_);
        if (steps > distance) bof_ = true;
    }
    if (steps != 0) SetCurrent(cur_ + steps);
    DoAfterScroll();
    return steps;
}

// ---- editing ----

void TPgQuery::CheckBrowseMode() {
    // Ends edit or insert mode: a modified record is posted and an untouched one is cancelled. The
    // scroll methods call this first, so moving off a record ends its edit.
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
    // Edit on an empty set starts an insert instead.
    if (rows_.empty()) {
        Insert();
        return;
    }
    if (readOnly_) throw EDatabaseError("Cannot modify a read-only dataset");
    DoBeforeEdit();
    // The edit buffer starts as a copy of the current row, and assigned_ tracks which slots
    // SetValue has touched.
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
    // insertAt_ holds the position for the new record: the current one, or 0 when there is none.
    insertAt_ = cur_ < 0 ? 0 : cur_;
    state_ = dsInsert;
    NotifyState();
    if (OnNewRecord) OnNewRecord(*this);
    DoAfterInsert();
    DoAfterScroll();
}

void TPgQuery::Append() {
    Insert();
    // The position is moved after Insert returns, so handlers run during Insert still see the
    // current position.
    insertAt_ = RecordCount();
}

void TPgQuery::Cancel() {
    CheckActive();
    // Outside edit or insert mode this does nothing and fires no events.
    if (state_ != dsEdit && state_ != dsInsert) return;
    if (BeforeCancel) BeforeCancel(*this);
    state_ = dsBrowse;
    // Editing only changes the edit buffer, so dropping it shows the stored row as it was.
    editRow_.clear();
    modified_ = false;
    NotifyState();
    if (AfterCancel) AfterCancel(*this);
}

// ---- raw values ----

std::optional<TBytes> TPgQuery::GetFieldData(const TField& field) const {
    // Encodes the value in fixed binary layouts, and null gives nullopt. Booleans take two bytes
    // as 0xFFFF or 0, and integers take two, four or eight little-endian bytes. Float, currency
    // and BCD are stored as a double.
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
        // Dates are day numbers offset by DateDelta, so 1899-12-30 (TDateTime 0) gives 693594.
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
        // A date-time combines both: the offset day number times MSecsPerDay plus the rounded
        // milliseconds, stored as a double.
        PutDouble(out, days * MSecsPerDay + ms);
        break;
    }
    case ftString:
    case ftFixedChar:
    case ftGuid: {
        const std::string s = v.AsString();
        // Strings are the value's bytes followed by a terminating zero.
        out.assign(s.begin(), s.end());
        out.push_back(0);
        break;
    }
    default:
        // Every other type is encoded as its bytes.
        out = v.AsBytes();
        break;
    }
    return out;
}

bool TPgQuery::GetFieldData(const TField& field, void* buffer, std::size_t bufferSize) const {
    auto data = GetFieldData(field);
    if (!data) return false;
    // At most bufferSize bytes are copied, truncating longer data. For null it returns false
    // without touching the buffer.
    std::memcpy(buffer, data->data(), std::min(bufferSize, data->size()));
    return true;
}

std::unique_ptr<TBlobStream> TPgQuery::CreateBlobStream(TField& field, TBlobStreamMode mode) {
    // The caller owns the stream. It holds a reference to the field and writes back when
    // destroyed, so it must not outlive the field.
    return std::make_unique<TBlobStream>(field, mode);
}

// ---- default steps: fire the events ----

void TPgQuery::DoBeforeOpen() {
    // Each Do step below fires its matching event only when a handler is set.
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

// Called from CalculateFields while the state is dsCalcFields.
void TPgQuery::DoOnCalcFields() {
    if (OnCalcFields) OnCalcFields(*this);
}

} // namespace ostrolen
