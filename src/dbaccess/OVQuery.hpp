#pragma once
// TOVQuery: the suite's query component over the data set.
//
// It adds a command type (a table name or a whole statement) with the rewriting of comparisons
// with null, fixed option defaults, upper-case field names after every open, calculated fields
// deferred during bulk moves, the values of a record as they were when editing began, SQL
// literal and condition formatting, and the hooks where the condition list, record signing and
// the source-table analysis attach.
#include "dataset/DataSet.hpp"
#include "dbaccess/OVConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrolen {

class TOVQuery;
class TCertificate;
class TCryptHash;
class TMD5Hash;

enum TOVCmdType { ovdsctTable, ovdsctQuery };
enum TOVBookmarkType { ovbmtDefault, ovbmtUniKey, ovbmtAllValues, ovbmtRecNO };
enum TOVFieldNamesCase { fncDefault, fncUpper, fncLower };
enum TOVDSOption {
    ovdsoTransactedPost,
    ovdsoLockedEdit,
    ovdsoRefreshedEdit,
    ovdsoAutoParams,
    ovdsoAutoPrimaryKey,
    ovdsoHiddenColumns,
    ovdsoAutoRefresh
};
enum TOVCompressBlobMode { ovcbNone, ovcbClient, ovcbServer, ovcbClientServer };
enum TOVLockMode { ovlmNone, ovlmPessimistic, ovlmOptimistic };
enum TOVSequenceMode { ovsmInsert, ovsmPost };
enum TOVRefreshOption { ovroAfterInsert, ovroAfterUpdate, ovroBeforeEdit };

// A one-byte set of TOVDSOption (ovdsoAutoPrimaryKey has the bit value 16).
class TOVDSOptions {
public:
    TOVDSOptions() = default;
    TOVDSOptions(std::initializer_list<TOVDSOption> o) {
        for (auto x : o)
            Include(x);
    }
    bool Contains(TOVDSOption o) const { return bits_ & (1u << o); }
    void Include(TOVDSOption o) { bits_ = static_cast<std::uint8_t>(bits_ | (1u << o)); }
    void Exclude(TOVDSOption o) { bits_ = static_cast<std::uint8_t>(bits_ & ~(1u << o)); }
    std::uint8_t Bits() const { return bits_; }
    bool Empty() const { return bits_ == 0; }

private:
    std::uint8_t bits_ = 0;
};

using TOVRefreshOptions = unsigned; // bits of TOVRefreshOption, same as the data set's

// The declared type of PgOptions: a view of the data set's own options object. Only
// CompressBlobMode reaches the data set; the other options are stored only.
class TOVPgDataSetOptions {
public:
    explicit TOVPgDataSetOptions(TPgDataSetOptions& o) : o_(o) {}
    TOVCompressBlobMode CompressBlobMode() const {
        return static_cast<TOVCompressBlobMode>(o_.CompressBlobMode);
    }
    void SetCompressBlobMode(TOVCompressBlobMode v) { o_.CompressBlobMode = static_cast<int>(v); }
    bool OIDAsInt = false;
    bool CacheBlobs = true;
    bool DeferredBlobRead = false;
    bool AutoDeleteBlob = true;
    bool UnknownAsString = false;
    bool UnpreparedExecute = false;
    bool UseParamTypes = false;
    bool CursorWithHold = false;
    bool DistinctParams = true;

private:
    TPgDataSetOptions& o_;
};

// Where the condition list attaches. The condition-list unit implements it and registers a
// factory; the query creates the list on first use and tells it when the data changes.
class TOVCondListLink {
public:
    virtual ~TOVCondListLink() = default;
    virtual void Clear() = 0;                 // the query's SQL changed
    virtual void Reset(bool fromDataSet) = 0; // the rows changed
    virtual bool Filtrate() const = 0;        // whether the list filters the query
    virtual std::string WhereCond() = 0;      // the list's condition as SQL
};
// Creates the list for a query; copyFrom, when given, is the list to copy (Assign).
using TOVCondListFactory =
    std::function<std::unique_ptr<TOVCondListLink>(TOVQuery& owner, const TOVCondListLink* copyFrom)>;

using TOVEventOccuredEvent = std::function<void(TOVQuery& sender, TOVEvent& event)>;
using TOVQueryNotifyEvent = std::function<void(TOVQuery& sender)>;

// The process-wide format settings of SQL literals.
struct TOVSQLFormatSettings {
    const char* ShortDateFormat = "yyyy-MM-dd";
    const char* LongTimeFormat = "HH:mm:ss";
    const char* ShortTimeFormat = "HH:mm:ss";
    char TimeSeparator = ':';
    char DecimalSeparator = '.';
    char ThousandSeparator = '\0'; // none
};
const TOVSQLFormatSettings& OVSQLFormatSettings();

class TOVQuery : public TPgQuery {
public:
    TOVQuery();
    explicit TOVQuery(TOVConnection* connection);
    ~TOVQuery() override;

    TOVConnection* GetConnection() const { return static_cast<TOVConnection*>(Connection()); }
    void SetConnection(TOVConnection* c) { TPgQuery::SetConnection(c); }
    void SetConnection(std::nullptr_t) { TPgQuery::SetConnection(nullptr); }

    // ---- command ----
    TOVCmdType CommandType() const { return FCommandType; }
    void SetCommandType(TOVCmdType value);
    std::string GetCommandText() const;
    std::string CommandText() const { return GetCommandText(); }
    void SetCommandText(const std::string& aValue);

    void SetActive(bool value) override;
    bool Deactivating() const { return FDeactivating; }
    bool Activating() const { return FActivating; }
    bool InReopen() const { return FInReOpen; }

    // ---- options ----
    TOVBookmarkType BookmarkType() const { return FBookmarkType; }
    void SetBookmarkType(TOVBookmarkType v) { FBookmarkType = v; }
    TOVDSOptions& GetOptions() { return FOptions; }
    void SetOptions(TOVDSOptions v) { FOptions = v; }
    TOVLockMode GetLockMode() const { return static_cast<TOVLockMode>(LockMode); }
    void SetLockMode(TOVLockMode v) { LockMode = static_cast<TLockMode>(v); }
    TOVRefreshOptions GetRefreshOptions() const { return RefreshOptions; }
    void SetRefreshOptions(TOVRefreshOptions v) { RefreshOptions = v; }
    TOVPgDataSetOptions& PgOptions() { return FPgOptions; }
    TOVSequenceMode SequenceMode() const;
    void SetSequenceMode(TOVSequenceMode v);

    // ---- nested parameter data set ----
    TPgQuery* ParamDataSet() const { return FParamDataSet; }
    void SetParamDataSet(TPgQuery* aValue);

    // ---- fields ----
    void SetFieldNamesCase(TOVFieldNamesCase aValue);
    Variant OriginalValue(const TField& aField) const;
    bool FieldModified(const TField& aField) const;

    bool Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) override;
    TOVQueryNotifyEvent OnBeforeLocate, OnAfterLocate;

    // ---- SQL text services ----
    static std::string GetSQLLiteral(const Variant& aValue, TFieldType aType);
    std::string Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions) const;

    // ---- notifications ----
    TOVEventOccuredEvent OnOVEvent;
    virtual void DoOnOVEvent(TOVEvent& event);

    // ---- condition list ----
    static void SetCondListFactory(TOVCondListFactory factory);
    TOVCondListLink* GetCondList(); // created on first call
    TOVCondListLink* CondListIfAny() const { return FCondList.get(); }
    void SetCondList(const TOVCondListLink* aValue);
    TOVQueryNotifyEvent OnCondChanged, OnCondShowFlagChanged;
    void DoCondChanged() {
        if (OnCondChanged) OnCondChanged(*this);
    }
    void DoCondShowFlagChanged() {
        if (OnCondShowFlagChanged) OnCondShowFlagChanged(*this);
    }

    // ---- record signing state ----
    // Excluded names as comma text (items separated by commas or blanks, double quotes for
    // items holding either).
    std::string SignExcludedFieldNames() const;
    void SetSignExcludedFieldNames(const std::string& aValue);
    const std::string& SignTargetFieldName() const { return FSignTargetFieldName; }
    void SetSignTargetFieldName(const std::string& aValue);

    // ---- record signing (OVQuerySign.cpp) ----
    enum TRecSignatureState {
        rssOK,
        rssNotSigned,
        rssSignatureDamaged,
        rssDataChanged,
        rssSignatureInvalid,
        rssCertificateInvalid,
        rssRecordChanging
    };
    static constexpr std::size_t coHashSize = 16;
    static constexpr std::size_t coHashBufferSize = 65536;
    // Signs the current record with a certificate file (a PFX opened with aPassStore) or, when
    // no such file exists, with the first certificate of store aPassStore ("MY" when empty)
    // whose subject contains aCertName.
    void SignRecord(const std::string& aCertName, const std::string& aPassStore);
    // Signs with the certificate of a store (empty: "MY") found by its SHA-1 thumbprint.
    void SignRecord(const std::vector<std::uint8_t>& aCertHash, const std::string& aStoreName);
    void SignRecord(TCertificate& cert);
    TRecSignatureState VerifyRecordSignature();
    TRecSignatureState GetRecordSignatureTimeStamp(TDateTime& aTimeStamp);
    // Hands out a new certificate only with rssOK.
    TRecSignatureState GetRecordSignatureCertificate(std::unique_ptr<TCertificate>& aCertificate);
    static const char* RecSignatureStateName(TRecSignatureState aState);

    // ---- source tables, key, filter and order ----
    // The source tables (entries unique without regard to case), nullptr when none could be
    // determined; the list belongs to the query. Rebuilt when the base SQL changed.
    const std::vector<std::string>* SrcTables() { return GetSrcTables(); }
    virtual const std::vector<std::string>* GetSrcTables();
    // The definition of the view named by CommandText, or "Table" when it is no view; empty
    // while not connected.
    std::string ViewSource();
    const std::string& ViewSourceCache() const { return FViewSource; }
    std::string PrimaryKey() { return GetPrimaryKey(); }
    virtual std::string GetPrimaryKey();
    void SetPrimaryKey(const std::string& aValue) { SetKeyFields(aValue); }
    // The key columns of one table from the server: the primary key in key order, else the
    // columns of the first unique constraint by name; joined with ";". Empty without a key.
    std::string GetKeyFields(const std::string& aTableName);
    // The current record's key names (";"-separated) and values; false without records.
    bool GetRecordIdentification(std::string& aKey, Variant& aValue);
    const std::string& Filter() const { return FFilter; }
    void SetFilter(const std::string& aValue);
    bool Filtered() const { return FFiltered; }
    void SetFiltered(bool value);
    const std::string& Order() const { return FOrder; }
    void SetOrder(const std::string& aValue);
    bool Ordered() const { return FOrdered; }
    void SetOrdered(bool value);
    // Applies Filter (when Filtered) and the condition list's condition (when it filters) as the
    // data set's filter clause, reopening an open query without passing on close and open, and
    // returns to the record that was current.
    virtual void DoSetFilter();
    // The order clause for an order text: each top-level item gets NULLS FIRST (ascending) or
    // NULLS LAST (descending) unless the text already places its nulls.
    static std::string OrderClause(const std::string& aText);
    // Whether the text states a NULLS FIRST / NULLS LAST placement.
    static bool ContainsNulls(const std::string& aText);
    // Whether the order item sorts descending (the first DESC, standing as a word after the
    // column, decides).
    static bool ContainsDESC(const std::string& aItem);

protected:
    virtual void DoSetOrder(const std::string& aText);
    // The automatic primary-key step of the before-open handling (ovdsoAutoPrimaryKey).
    virtual void AutoPrimaryKey();
    // Base SQL of the last open.
    const std::string& LastSQL() const { return FLastSQL; }
    std::vector<TField*>* SignSourceFields() { return FSignSourceFields.get(); }
    TField* SignTargetField() const { return FSignTargetField; }
    void SetSignTargetField(TField* f) { FSignTargetField = f; }
    std::vector<std::uint8_t>& HashBuffer() { return FHashBuffer; }
    void SetSrcTables(std::unique_ptr<std::vector<std::string>> t) { FSrcTables = std::move(t); }
    void SetViewSourceCache(const std::string& v) { FViewSource = v; }
    void RecalcBuffers();
    void SetInReOpen(bool v) { FInReOpen = v; }
    // Record signing steps (OVQuerySign.cpp).
    virtual void DoSignRecord(TCertificate& aCertificate);
    std::unique_ptr<TMD5Hash> GetHash(TCertificate& aCertificate);
    // The signature field's bytes of the current record; rssRecordChanging or rssNotSigned
    // when the readers answer before looking at them.
    TRecSignatureState ReadSignatureField(std::optional<TBytes>& aData);
    void HashData(TCryptHash& aHash, TField& aField);
    TField* GetSignTargetField();
    const std::vector<TField*>& GetSignSourceFields();

    void DoBeforeOpen() override;
    void DoAfterOpen() override;
    void DoBeforeClose() override;
    void DoAfterClose() override;
    void DoBeforeEdit() override;
    void DoAfterScroll() override;
    void DoAfterRefresh() override;
    void DoAfterDelete() override;
    void DoAfterInsert() override;
    void DoOnCalcFields() override;
    void CreateFields() override;
    void InternalLast() override;
    void InternalRefresh() override;
    void MasterDestroyed(TPgQuery* master) override;

private:
    // A suite query works on a suite connection only: the data set's setter for any
    // connection is declared here so that it is not hidden, and kept out of reach.
    using TPgQuery::SetConnection;

    void ApplyCommandSQL();
    std::unique_ptr<std::vector<std::string>> AnalyzeSrcTables(const std::string& aSQL);
    // Runs a catalogue look-up with text parameters in a temporary data set.
    std::vector<std::vector<std::string>> LookUp(const std::string& aSQL,
                                                 const std::vector<Variant>& aParams);
    // Closes and reopens an open query through change() without passing on close and open,
    // then returns to the record that was current.
    template <class F> void HiddenReopen(F change);
    bool HasCalcFields() const;

    TOVBookmarkType FBookmarkType = ovbmtDefault;
    TOVCmdType FCommandType = ovdsctTable;
    std::string FCommandText;
    std::string FLastSQL;
    std::string FViewSource;
    std::vector<std::string> FSignExcludedFieldNames;
    std::unique_ptr<std::vector<TField*>> FSignSourceFields;
    TField* FSignTargetField = nullptr;
    std::string FSignTargetFieldName;
    std::vector<std::uint8_t> FHashBuffer;
    std::string FFilter;
    bool FFiltered = false;
    std::string FOrder;
    bool FOrdered = false;
    TPgQuery* FParamDataSet = nullptr;
    std::unique_ptr<std::vector<std::string>> FSrcTables;
    std::string FSrcTablesSQL; // the base SQL the source tables were read from
    TOVDSOptions FOptions;
    std::unique_ptr<TOVCondListLink> FCondList;
    bool FActivating = false, FDeactivating = false, FInReOpen = false, FCalcDisabled = false;
    std::vector<Variant> FOriginalValues;
    TOVPgDataSetOptions FPgOptions{Options()};
};

// Each byte as two upper-case hexadecimal digits followed by a blank.
std::string BytesToHex(const void* aBuf, std::size_t aSize);

// The null rewriting of command texts: without ">=null" and "<=null" in the text, every
// "^=null" and then every "=null" (any case) becomes " is null".
std::string RewriteNullComparisons(const std::string& text);

} // namespace ostrolen
