#pragma once
// TPgQuery: the data set over libpq that the suite's query component builds on.
//
// Opening fetches every row (fetch-all). Fields come from the result's column descriptions;
// calculated fields are declared by the application and filled by OnCalcFields. Edit, Insert,
// Post and Delete send UPDATE / INSERT / DELETE statements generated for the updating table:
// the source table (PQftable) of the first column that comes from a table. Its rows are found
// by KeyFields when set, else by the table's primary key, else by every column of the table in
// the query whose value reads back exactly (not BLOBs, floats, times or timestamps). Columns
// of other tables and expressions are read-only. With StrictUpdate a statement must hit exactly
// one row; it runs in its own transaction and is rolled back otherwise.
//
// The statement sent is the SQL text itself; when a filter clause (FilterSQL), conditions
// added with AddWhere or an order clause (OrderBy) are set, it becomes
//     SELECT * FROM (<SQL>) __ds WHERE (<filter>) AND (<where>) ORDER BY <order>
// so those clauses name the result's columns.
#include "dataset/PgConnection.hpp"
#include "dataset/PgTypes.hpp"
#include "dataset/Variant.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrolen {

class TPgQuery;
class TField;

enum TDataSetState {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening
};
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
enum TProviderFlag { pfInUpdate, pfInWhere, pfInKey, pfHidden };

class TProviderFlags {
public:
    TProviderFlags() = default;
    TProviderFlags(std::initializer_list<TProviderFlag> f) {
        for (auto x : f)
            Include(x);
    }
    bool Contains(TProviderFlag f) const { return bits_ & (1u << f); }
    void Include(TProviderFlag f) { bits_ |= 1u << f; }
    void Exclude(TProviderFlag f) { bits_ &= ~(1u << f); }

private:
    unsigned bits_ = 0;
};

// Locate options: a one-byte set. Elements 0 and 1 are the runtime's; element 4 is the
// sub-key search of the condition lists.
enum TLocateOption : std::uint8_t { loCaseInsensitive = 0, loPartialKey = 1, loSubKey = 4 };

class TLocateOptions {
public:
    TLocateOptions() = default;
    TLocateOptions(std::initializer_list<TLocateOption> o) {
        for (auto x : o)
            Include(x);
    }
    bool Contains(TLocateOption o) const { return bits_ & (1u << o); }
    void Include(TLocateOption o) { bits_ = static_cast<std::uint8_t>(bits_ | (1u << o)); }
    std::uint8_t Bits() const { return bits_; }
    static TLocateOptions FromBits(std::uint8_t b) {
        TLocateOptions o;
        o.bits_ = b;
        return o;
    }

private:
    std::uint8_t bits_ = 0;
};

// Field encryption as the data set sees it: values of named fields are stored encrypted in
// bytea columns and read decrypted.
class TFieldEncryptor {
public:
    virtual ~TFieldEncryptor() = default;
    virtual TBytes EncryptValue(const std::string& plain) const = 0;
    // Raises an error naming fieldName when the value is damaged or was not made with this key.
    virtual std::string DecryptValue(const TBytes& stored, const std::string& fieldName) const = 0;
};

struct TFieldDef {
    std::string Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;
    int FieldNo = 0;       // 1-based column of the result
    unsigned TableOid = 0; // PQftable: 0 when the column is no plain table column
    int TableColumn = 0;   // PQftablecol: attribute number in that table
    unsigned TypeOid = 0;
};

class TField {
public:
    TField(TPgQuery& ds, std::string name, TFieldKind kind, TFieldType type, int size);

    TPgQuery& DataSet() const { return *ds_; }
    const std::string& FieldName() const { return name_; }
    void SetFieldName(const std::string& n) { name_ = n; }
    TFieldKind FieldKind() const { return kind_; }
    TFieldType DataType() const { return type_; }
    int Size() const { return size_; }
    int Index() const { return index_; }
    int FieldNo() const { return fieldNo_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool v) { readOnly_ = v; }
    TProviderFlags& ProviderFlags() { return providerFlags_; }
    const TProviderFlags& ProviderFlags() const { return providerFlags_; }
    unsigned TableOid() const { return tableOid_; }
    int TableColumn() const { return tableColumn_; }
    bool IsBlob() const;
    bool IsEncrypted() const { return encrypted_; }

    // Value of the current record (the edit buffer while editing). Null reads as "", 0, false,
    // 0.0 and date 0 through the typed accessors.
    Variant Value() const;
    bool IsNull() const;
    std::string AsString() const;
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;
    TBytes AsBytes() const;
    // The value the record had before the current edit (the stored record).
    Variant OldValue() const;

    // Writing needs edit or insert state (calculated fields: inside OnCalcFields). The value is
    // converted to the field's type; a value it cannot hold raises an error naming the field.
    void SetValue(const Variant& v);
    void SetAsString(const std::string& v) { SetValue(Variant(v)); }
    void SetAsInteger(std::int32_t v) { SetValue(Variant(v)); }
    void SetAsInt64(std::int64_t v) { SetValue(Variant(static_cast<long long>(v))); }
    void SetAsFloat(double v) { SetValue(Variant(v)); }
    void SetAsBoolean(bool v) { SetValue(Variant(v)); }
    void SetAsDateTime(TDateTime v) { SetValue(Variant(v)); }
    void SetAsBytes(const TBytes& v) { SetValue(Variant(v)); }
    void Clear() { SetValue(Variant::Null()); }

private:
    friend class TPgQuery;
    Variant Convert(const Variant& v) const;
    template <class F> auto Read(const char* what, F f) const -> decltype(f(Variant()));

    TPgQuery* ds_;
    std::string name_;
    TFieldKind kind_;
    TFieldType type_;
    int size_;
    int index_ = 0;
    int fieldNo_ = 0;
    int slot_ = 0; // position of the value in a record
    bool readOnly_ = false;
    bool encrypted_ = false;
    TProviderFlags providerFlags_{pfInUpdate, pfInWhere};
    unsigned tableOid_ = 0;
    int tableColumn_ = 0;
};

class TParam {
public:
    explicit TParam(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    const Variant& Value() const { return value_; }
    void SetValue(const Variant& v) { value_ = v; }
    bool IsNull() const { return value_.IsNull() || value_.IsEmpty(); }
    void Clear() { value_ = Variant::Null(); }
    void SetAsString(const std::string& v) { value_ = Variant(v); }
    void SetAsInteger(std::int32_t v) { value_ = Variant(v); }
    void SetAsFloat(double v) { value_ = Variant(v); }
    void SetAsBoolean(bool v) { value_ = Variant(v); }
    void SetAsDateTime(TDateTime v) { value_ = Variant(v); }
    std::string AsString() const { return value_.AsString(); }

private:
    std::string name_;
    Variant value_ = Variant::Null();
};

class TParams {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    TParam& Items(int i) { return *items_.at(static_cast<std::size_t>(i)); }
    const TParam& Items(int i) const { return *items_.at(static_cast<std::size_t>(i)); }
    TParam* FindParam(const std::string& name) const;
    TParam& ParamByName(const std::string& name) const; // EDatabaseError naming it when missing
    void Clear() { items_.clear(); }
    void Add(const std::string& name) { items_.push_back(std::make_unique<TParam>(name)); }
    // Copies the values of params with the same names.
    void AssignValues(const TParams& other);

private:
    std::vector<std::unique_ptr<TParam>> items_;
};

enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// A stream over a BLOB field. A write stream replaces the content; the field gets the written
// bytes when the stream is destroyed (or Flush is called).
class TBlobStream {
public:
    TBlobStream(TField& field, TBlobStreamMode mode);
    ~TBlobStream();
    TBlobStream(const TBlobStream&) = delete;
    TBlobStream& operator=(const TBlobStream&) = delete;
    std::size_t Read(void* buffer, std::size_t count);
    std::size_t Write(const void* buffer, std::size_t count);
    std::size_t Size() const { return data_.size(); }
    std::size_t Position() const { return pos_; }
    void Seek(std::size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }
    void Flush();

private:
    TField& field_;
    TBlobStreamMode mode_;
    TBytes data_;
    std::size_t pos_ = 0;
    bool dirty_ = false;
};

// Options of the data set that the suite's components set.
struct TPgDataSetOptions {
    bool SetEmptyStrToNull = false; // an empty text written to a field stores Null
    bool CacheCalcFields = false;   // stored
    bool DefaultValues = false;     // stored: unassigned columns are left to the server's defaults
    bool StrictUpdate = true;       // an UPDATE/DELETE must hit exactly one row
    bool RequiredFields = true;     // stored
    int CompressBlobMode = 0;       // stored
};

enum TLockMode { lmNone, lmPessimistic, lmOptimistic };
enum TRefreshOption { roAfterInsert, roAfterUpdate, roBeforeEdit };

using TDataSetNotifyEvent = std::function<void(TPgQuery& dataSet)>;

// What changed the rows of a data set, as its observers are told.
enum TDataChange { dcPost, dcDelete, dcRefresh, dcReopen };

// Watches a data set (the data source of the controls and of the condition lists). A data set
// tells its observers of state changes (open, close, edit, insert, browse), of changed rows and
// of its destruction; after DataSetDestroyed the observer is forgotten and must not touch the
// data set again. An observer that is destroyed first removes itself (TDataSource does so).
class TDataSetObserver {
public:
    virtual ~TDataSetObserver() = default;
    virtual void DataSetStateChanged(TPgQuery& /*dataSet*/) {}
    virtual void DataSetDataChanged(TPgQuery& /*dataSet*/, TDataChange /*what*/) {}
    virtual void DataSetDestroyed(TPgQuery& /*dataSet*/) {}
};

// An observer that holds a data set and calls handlers; it lets go of a destroyed data set
// and unregisters itself when it is destroyed.
class TDataSource : public TDataSetObserver {
public:
    TDataSource() = default;
    explicit TDataSource(TPgQuery* dataSet) { SetDataSet(dataSet); }
    ~TDataSource() override;
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    TPgQuery* DataSet() const { return dataSet_; }
    void SetDataSet(TPgQuery* dataSet);
    TDataSetState State() const;

    std::function<void(TDataSource& sender)> OnStateChange;
    std::function<void(TDataSource& sender, TDataChange what)> OnDataChange;

    void DataSetStateChanged(TPgQuery& dataSet) override;
    void DataSetDataChanged(TPgQuery& dataSet, TDataChange what) override;
    void DataSetDestroyed(TPgQuery& dataSet) override;

private:
    TPgQuery* dataSet_ = nullptr;
};

class TPgQuery : public TPgDataSet {
public:
    TPgQuery() = default;
    ~TPgQuery() override;

    // ---- statement ----
    const std::string& SQL() const { return sql_; }
    void SetSQL(const std::string& text); // closes the data set; parameters re-read (values kept)
    // The SQL text without the filter and order additions.
    const std::string& BaseSQL() const { return sql_; }
    // The statement as it is sent on open.
    std::string FinalSQL() const;
    const std::string& FilterSQL() const { return filterSQL_; }
    void SetFilterSQL(const std::string& v); // reopens an open data set
    const std::string& OrderBy() const { return orderBy_; }
    void SetOrderBy(const std::string& v); // reopens an open data set
    // Adds a condition (ANDed) to the statement's WHERE; cleared by SetSQL.
    void AddWhere(const std::string& condition);
    TParams& Params() { return params_; }
    TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
    TStringValues& SpecificOptions() { return specificOptions_; }
    TPgDataSetOptions& Options() { return options_; }

    // ---- activation ----
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool Active() const { return state_ != dsInactive; }
    virtual void SetActive(bool value);
    // Executes the statement without opening (statements without a result).
    void ExecSQL();
    int RowsAffected() const { return rowsAffected_; }
    // Re-runs the statement and returns to the same record number.
    void Refresh();
    // Reads the field definitions from the server without running the statement.
    void Prepare();
    // The definition of a column (names compared without regard to case): the field's when
    // open, otherwise from the prepared statement (prepared here when needed). Raises the
    // field-not-found error for a name that is no column.
    TFieldDef FieldDefOf(const std::string& name);
    void UnPrepare();
    bool Prepared() const { return prepared_; }

    // ---- fields ----
    const std::vector<TFieldDef>& FieldDefs() const { return fieldDefs_; }
    void ClearFieldDefs() { fieldDefs_.clear(); }
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int i) const { return *fields_.at(static_cast<std::size_t>(i)); }
    TField* FindField(const std::string& name) const; // names compared without regard to case
    TField& FieldByName(const std::string& name) const;
    // Declares a calculated field, created on every open after the data fields.
    void AddCalculatedField(const std::string& name, TFieldType type, int size = 0);
    // Names of bytea fields stored encrypted, separated by commas ("username,password").
    void SetEncryptedFields(const std::string& names) { encryptedFields_ = names; }
    const std::string& EncryptedFields() const { return encryptedFields_; }
    void SetEncryptor(const TFieldEncryptor* e) { encryptor_ = e; }
    const TFieldEncryptor* Encryptor() const { return encryptor_; }

    // ---- navigation ----
    TDataSetState State() const { return state_; }
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty() const { return rows_.empty(); }
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    int RecNo() const; // 1-based; -1 when there is no current record (empty or closed)
    void SetRecNo(int value);
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    int MoveBy(int distance);
    // Key fields separated by ";"; values a single Variant or a Variant array. An exact search
    // (no partial or sub-key option) on data fields scans the first time a field list is asked
    // for and builds an index of the fetched rows for it the second time; the index follows
    // Post, Insert and Delete and is built anew after a reopen, a refresh or a new client-side
    // sort.
    virtual bool Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options);
    // Number of indexes built so far for Locate (each build reads every row once).
    int LocateIndexBuilds() const { return indexBuilds_; }

    // ---- observers ----
    void AddObserver(TDataSetObserver* o);
    void RemoveObserver(TDataSetObserver* o);
    // While disabled (a nesting counter) observers are not told of changes; the last
    // EnableControls tells them once of what happened meanwhile.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // ---- editing ----
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool v) { readOnly_ = v; }
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    bool Modified() const { return modified_; }
    const std::string& KeyFields() const { return keyFields_; }
    void SetKeyFields(const std::string& v) { keyFields_ = v; }
    const std::string& IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(const std::string& v); // client-side sort: "A;B DESC"
    // The statement sent to the server by the last Post or Delete (empty when none was needed).
    const std::string& LastUpdateSQL() const { return lastUpdateSQL_; }

    // ---- raw values and BLOBs ----
    // The record form of a value: little-endian integers (Smallint, Word, Boolean 2 bytes;
    // Integer, AutoInc 4; Largeint 8), Date as 4 bytes of days since 0001-01-01 plus one,
    // Time as 4 bytes of milliseconds since midnight, DateTime as an IEEE double of
    // milliseconds since 0001-01-01, Float and Currency as IEEE doubles, String as the UTF-8
    // bytes with a terminating zero, BLOBs as their bytes. Returns std::nullopt for Null.
    std::optional<TBytes> GetFieldData(const TField& field) const;
    // Copies at most bufferSize bytes of that form; false for Null.
    bool GetFieldData(const TField& field, void* buffer, std::size_t bufferSize) const;
    std::unique_ptr<TBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

    // ---- nested data sets ----
    const std::vector<TPgQuery*>& NestedDataSets() const { return nested_; }
    void AddNestedDataSet(TPgQuery* ds);
    void RemoveNestedDataSet(TPgQuery* ds);

    // ---- stored options of the platform ----
    bool AutoCalcFields = true;
    bool AutoCommit = true;
    bool FetchAll = true;
    bool LocalConstraints = true;
    TLockMode LockMode = lmNone;
    unsigned RefreshOptions = 0; // bits of TRefreshOption

    // ---- events ----
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeEdit, AfterEdit, BeforeInsert,
        AfterInsert, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete,
        BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;

protected:
    // Steps the query component refines; each default fires the matching event.
    virtual void DoBeforeOpen();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoAfterClose();
    virtual void DoBeforeEdit();
    virtual void DoAfterEdit();
    virtual void DoBeforeInsert();
    virtual void DoAfterInsert();
    virtual void DoBeforePost();
    virtual void DoAfterPost();
    virtual void DoBeforeDelete();
    virtual void DoAfterDelete();
    virtual void DoBeforeScroll();
    virtual void DoAfterScroll();
    virtual void DoAfterRefresh();
    virtual void DoOnCalcFields();
    virtual void CreateFields();
    virtual void InternalLast();
    virtual void InternalRefresh();
    // The record buffers whose calculated fields are kept: here the current record only.
    int BufferCount() const { return rows_.empty() ? 0 : 1; }
    void CalculateFields(int buffer);
    // Called when a data set this one is nested in is destroyed.
    virtual void MasterDestroyed(TPgQuery* master);
    void ConnectionDestroyed() override;

private:
    friend class TField;
    friend class TBlobStream;
    struct TableMeta {
        unsigned Oid = 0;
        std::string QualifiedName;          // "schema"."table"
        std::map<int, std::string> Columns; // attnum -> name
        std::vector<int> PrimaryKey;        // attnums
    };
    using Row = std::vector<Variant>;

    void OpenCursor();
    void CloseCursor();
    std::vector<std::optional<std::string>> ParamValues(const std::vector<std::string>& names) const;
    std::string PreparedSQL(std::vector<std::string>& names) const;
    void BuildFieldDefs(const pg_result* r);
    void LoadRows(const pg_result* r);
    void SortRows();
    void CheckActive() const;
    void CheckBrowseMode();
    void SetCurrent(int index);
    Row& CurrentRow();
    void NotifyState();
    void NotifyData(TDataChange what);
    // Locate indexes: the rows of each key are kept in ascending row order.
    struct LocateIndex {
        std::vector<int> Slots;
        bool CaseInsensitive = false;
        std::unordered_map<std::string, std::vector<int>> Rows;
    };
    std::string IndexKey(const LocateIndex& ix, const Row& row) const;
    template <class ValueOf> std::string IndexKey(const LocateIndex& ix, ValueOf valueOf) const;
    LocateIndex* FindLocateIndex(const std::vector<TField*>& keys, bool ci);
    void IndexRemoveRow(int at, bool shift);
    void IndexAddRow(int at, bool shift);
    void DropLocateIndexes() {
        locateIndexes_.clear();
        locateAsked_.clear();
    }
    const Row* ActiveRow() const;
    const TableMeta& UpdatingTable();
    std::vector<TField*> KeyFieldList(const TableMeta& t);
    bool keylessWhere_ = false; // the last key list compares all columns
    std::string WhereClause(const std::vector<TField*>& keys, const Row& old,
                            std::vector<std::optional<std::string>>& values) const;
    std::optional<std::string> ParamTextOf(const TField& f, const Variant& v) const;
    void PostUpdate();
    void PostInsert();
    // Runs an UPDATE, INSERT or DELETE of the applied record and returns its result.
    PgResultPtr RunUpdate(const std::string& sql, const std::vector<std::optional<std::string>>& values);

    std::string sql_, filterSQL_, orderBy_, keyFields_, indexFieldNames_, encryptedFields_;
    std::vector<std::string> addedWhere_;
    TParams params_;
    TStringValues specificOptions_;
    TPgDataSetOptions options_;
    const TFieldEncryptor* encryptor_ = nullptr;
    bool prepared_ = false;
    std::vector<TFieldDef> fieldDefs_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<std::pair<std::string, std::pair<TFieldType, int>>> calcDefs_;
    std::vector<Row> rows_;
    int cur_ = -1;
    bool bof_ = true, eof_ = true;
    TDataSetState state_ = dsInactive;
    Row editRow_;
    std::vector<bool> assigned_;
    int insertAt_ = 0;
    bool modified_ = false;
    bool readOnly_ = false;
    int rowsAffected_ = -1;
    unsigned updatingTable_ = 0;
    std::optional<TableMeta> tableMeta_;
    std::string lastUpdateSQL_;
    std::vector<TPgQuery*> nested_;
    std::vector<TPgQuery*> masters_;
    std::vector<TDataSetObserver*> observers_;
    int disableCount_ = 0;
    TDataSetState stateAtDisable_ = dsInactive;
    std::optional<TDataChange> pendingChange_;
    std::vector<std::unique_ptr<LocateIndex>> locateIndexes_;
    std::vector<std::pair<std::vector<int>, bool>> locateAsked_; // field lists searched once
    int indexBuilds_ = 0;
    std::string locateFieldsText_;
    std::vector<TField*> locateFields_;
};

// Quotes a name for generated statements: always in double quotes, inner quotes doubled.
std::string QuoteIdent(const std::string& name);

} // namespace ostrolen
