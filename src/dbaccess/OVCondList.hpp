#pragma once
// Condition lists: a tree of record conditions (key/value tests, free SQL texts and nested
// lists joined by AND / OR / NOT) that produces one SQL boolean expression for a query. The
// query filters by it when the list's Filtrate flag is set.
#include "dbaccess/OVQuery.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrolen {

// How a condition joins the conditions before it (bit positions; bit values 1, 2, 4, 8).
enum TOVCondBind : std::uint8_t { cb_AND = 0, cb_OR = 1, cb_NOT = 2, cb_All = 3 };

// A one-byte set of TOVCondBind.
class TOVCondBinds {
public:
    constexpr TOVCondBinds() = default;
    constexpr TOVCondBinds(std::initializer_list<TOVCondBind> b) {
        for (auto x : b)
            bits_ = static_cast<std::uint8_t>(bits_ | (1u << x));
    }
    constexpr bool Contains(TOVCondBind b) const { return bits_ & (1u << b); }
    constexpr std::uint8_t Bits() const { return bits_; }
    static constexpr TOVCondBinds FromBits(std::uint8_t b) {
        TOVCondBinds r;
        r.bits_ = b;
        return r;
    }
    friend constexpr bool operator==(TOVCondBinds, TOVCondBinds) = default;

private:
    std::uint8_t bits_ = 0;
};

inline constexpr TOVCondBinds cbClear{};
inline constexpr TOVCondBinds cbAND{cb_AND};
inline constexpr TOVCondBinds cbOR{cb_OR};
inline constexpr TOVCondBinds cbANDNOT{cb_AND, cb_NOT};
inline constexpr TOVCondBinds cbORNOT{cb_OR, cb_NOT};
inline constexpr TOVCondBinds cbAllAND{cb_AND, cb_All};
inline constexpr TOVCondBinds cbAllOR{cb_OR, cb_All};
inline constexpr TOVCondBinds cbAllANDNOT{cb_AND, cb_NOT, cb_All};
inline constexpr TOVCondBinds cbAllORNOT{cb_OR, cb_NOT, cb_All};

class TOVCondList;
class TOVCond;

// A saved condition list that cannot be read back (truncated, damaged or nested too deeply).
class EOVCondStreamError : public Exception {
public:
    using Exception::Exception;
};
class CondStreamReader;
class CondStreamWriter;

// Base of conditions and lists.
class TOVCustomCond {
public:
    virtual ~TOVCustomCond();
    TOVCustomCond(const TOVCustomCond&) = delete;
    TOVCustomCond& operator=(const TOVCustomCond&) = delete;

    virtual void Reset(bool aFromDataSet);
    virtual std::string GetWhereCond();

    const std::string& KeyName() const { return FKeyName; }
    void SetKeyName(const std::string& aValue);
    const Variant& KeyValue() const { return FKeyValue; }
    void SetKeyValue(const Variant& aValue);
    TLocateOptions Options() const { return FOptions; }
    void SetOptions(TLocateOptions aValue);
    TOVCondBinds Bind() const { return FBind; }
    void SetBind(TOVCondBinds aValue);
    bool Disabled() const { return FDisabled; }
    void SetDisabled(bool aValue);
    std::string WhereCond() { return GetWhereCond(); }
    // Makes this a text condition.
    void SetWhereCond(const std::string& aValue);
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& aValue) { FHint = aValue; }
    const std::string& Name() const { return FName; }
    // Raises "Podmínka %s už v seznamu existuje" when the tree already holds the name.
    void SetName(const std::string& aValue);

    int SubCondCount() const;
    // The nested list, created on first use; a list is its own SubConds.
    virtual TOVCondList& SubConds();
    bool HasSubConds() const { return FSubConds != nullptr; }
    // The list that holds a condition, or the condition that holds a nested list.
    TOVCustomCond* Owner() const { return FOwner; }

    // Streaming (format described in OVCondListStream.cpp and doc/data-access.md).
    void Save(std::ostream& aStream);
    void Load(std::istream& aStream);

protected:
    friend class TOVCondList;
    friend class TOVCond;
    friend class CondStreamReader;
    friend class CondStreamWriter;
    TOVCustomCond(TOVCustomCond* aOwner, TOVCondBinds aBind);

    TOVCondList* OwnerList() const;
    // A change below this condition: its generated text no longer holds.
    void ClearGenerated();
    void ClearSubConds();
    virtual void WriteState(CondStreamWriter& w);
    virtual void ReadState(CondStreamReader& r, int depth);
    void WriteProperties(CondStreamWriter& w);
    void ReadProperties(CondStreamReader& r);

    std::string FKeyName;
    Variant FKeyValue;
    TOVCondBinds FBind;
    TLocateOptions FOptions;
    std::string FWhereCond;
    bool FOwnText = false; // FWhereCond is the condition's own text, not a generated one
    std::string FHint;
    std::unique_ptr<TOVCondList> FSubConds;
    bool FDisabled = false;
    bool FLoading = false;
    std::string FName;
    TOVCustomCond* FOwner = nullptr;
};

class TOVCond : public TOVCustomCond {
public:
    explicit TOVCond(TOVCondList* aList, TOVCondBinds aBind = cbClear);
    TOVCond(TOVCondList* aList, const std::string& aKeyName, const Variant& aKeyValue, TOVCondBinds aBind,
            TLocateOptions aOpts);
    TOVCond(TOVCondList* aList, const std::string& aCond, TOVCondBinds aBind);
    // Copy: KeyName, KeyValue, WhereCond, Bind, Options, Disabled and a deep copy of the nested
    // list; Hint and Name stay empty.
    TOVCond(TOVCondList* aList, const TOVCustomCond& aCond);

    // Copies KeyName, KeyValue, WhereCond, Bind, Options, Disabled and a copy of the nested list.
    void AssignTo(TOVCond& aDest) const;
};

// One run of the membership cache: records RecNO … RecNO + (Count & bltMask) - 1, selected
// (matching) when bltFlag is set.
struct TCondListCacheRec {
    std::int32_t RecNO = 0;
    std::uint32_t Count = 0;
};
inline constexpr std::uint32_t bltMask = 0x7FFFFFFF;
inline constexpr std::uint32_t bltFlag = 0x80000000;

using TOVCondNotifyEvent = std::function<void(TOVCondList& sender)>;

class TOVCondList : public TOVCustomCond, public TOVCondListLink {
public:
    static constexpr int coNoRecNo = -1;

    // A query owner becomes the data set directly.
    explicit TOVCondList(TOVQuery* aDataSetOwner = nullptr);
    ~TOVCondList() override;

    void Reset(bool aFromDataSet) override;
    std::string GetWhereCond() override;
    TOVCondList& SubConds() override { return *this; }

    TOVCond& Add(const std::string& aKeyName, const Variant& aKeyValue, TOVCondBinds aBind = cbAND,
                 TLocateOptions aOpts = {});
    TOVCond& Add(const std::string& aCond, TOVCondBinds aBind = cbAND);
    TOVCond& Add(const char* aCond, TOVCondBinds aBind = cbAND) { return Add(std::string(aCond), aBind); }
    TOVCond& Add(const TOVCondList& aCond, TOVCondBinds aBind = cbAND);
    TOVCond& Add(TOVCondBinds aBind);

    bool Remove(const TOVCond* aCond);
    bool Remove(int aIndex);
    bool Remove(const std::string& aKeyName, const Variant& aKeyValue);
    bool Remove(const std::string& aCond);

    TOVCond* Find(const TOVCond* aCond);
    TOVCond* Find(const std::string& aKeyName, const Variant& aKeyValue);
    TOVCond* Find(const std::string& aCond);
    TOVCond* CondByName(const std::string& aName);

    void Clear() override;
    TOVCond& Items(int aIndex) const;
    int Count() const { return static_cast<int>(FList.size()); }

    // Copies the data set, FromActive, EmptyMeansAll, Filtrate and a copy of every item.
    void AssignTo(TOVCondList& aDest) const;

    // The data set of this list or, when none, of the topmost list above it.
    TOVQuery* DataSet() const;
    void SetDataSet(TOVQuery* aValue);
    bool FromActive() const { return FFromActive; }
    void SetFromActive(bool aValue);
    bool EmptyMeansAll() const { return FEmptyMeansAll; }
    void SetEmptyMeansAll(bool aValue);
    bool Filtrate() const override { return FFiltrate; }
    void SetFiltrate(bool aValue);

    TOVCondNotifyEvent OnChanged, OnShowFlagChanged;

    // The text of one condition of this list (cached in the condition).
    std::string GetSubCond(TOVCustomCond& aCond);
    // The key/value test on a field of the data set. An array value matches any of its values;
    // several fields ("A;B") take an array of one value per field, or an array of such arrays.
    std::string Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions);
    static std::string GetSQLLiteral(const Variant& aValue, TFieldType aType);

    // Creates the list of a query (registered with TOVQuery).
    static std::unique_ptr<TOVCondListLink> MakeForQuery(TOVQuery& aOwner, const TOVCondListLink* aCopyFrom);

    // TOVCondListLink
    std::string WhereCond() override { return GetWhereCond(); }

    // ---- membership and navigation over the query's matching records ----
    // Whether the query's current record matches (False while it is being edited or inserted).
    bool BelongsTo();
    int RecordCount();
    bool First();
    bool Next();
    bool Prev();
    bool Last();
    // Makes the current record match with a condition for it (nullptr when it already matches).
    TOVCond* AddRecord();
    // Makes the current record stop matching: takes its mark away or, when that is not enough,
    // adds an exclusion. The exclusion added; nullptr when taking the mark away sufficed.
    TOVCond* RemoveRecord();

    // The cache, one line per run: index, ":", tab, first record, tab, length, tab, Sel/Unsel, CR LF.
    std::string GetCacheDescr() const;

protected:
    // ---- membership cache: sorted runs, no overlaps, touching runs of one flag merged ----
    int CacheSize() const { return static_cast<int>(FCache.size()); }
    int CacheCount(int i) const {
        return static_cast<int>(FCache[static_cast<std::size_t>(i)].Count & bltMask);
    }
    bool CacheFlag(int i) const { return FCache[static_cast<std::size_t>(i)].Count & bltFlag; }
    int CacheRecNO(int i) const { return FCache[static_cast<std::size_t>(i)].RecNO; }
    // Whether the record lies in a run; aCachePos is that run, or where a run for it would go.
    bool IsInCache(int aRecNO, int& aCachePos) const;
    // Records the run aRecNO … aRecNO + aCount - 1: appended to the run before it, prepended or
    // appended to the run at aIndex when they touch with the same flag, else inserted; then
    // merged with its neighbours. aIndex is where the caller expects the run; the run is placed
    // by its records whatever the hint, and a learned fact replaces older runs of the other flag
    // where they overlap.
    void AddToCache(int aIndex, int aRecNO, int aCount, bool aSelected);
    // Widens run aIndex to cover aRecNO … aRecNO + aCount - 1 with the flag aSelected, absorbing
    // the runs of that flag it reaches and cutting back those of the other flag.
    void ModiCache(int aIndex, int aRecNO, int aCount, bool aSelected);
    // Merges run aIndex into the run before it when they touch or overlap and both carry the
    // flag aSelected.
    void CheckPrevCache(int aIndex, bool aSelected);
    // Merges the run after aIndex into it when they touch or overlap and both carry aSelected.
    void CheckNextCache(int aIndex, bool aSelected);
    void ClearCache();
    // Types left out of a record's identification.
    static bool IsBLOB(TFieldType aType);
    // Types whose literals do not find their rows again: kept out of a record's condition text.
    static bool IsInexact(TFieldType aType);

    // ---- the matching rows ----
    // The condition query: the identifying columns of the query's rows that satisfy the list,
    // opened once per reset. Its row order is the server's, not the query's.
    TOVQuery& CondDataSet();
    // Positions aDestDS on the record of aSourceDS's current record (same identifying values):
    // nothing to do when it is already there, else a keyed Locate. False when there is none.
    bool FindRecord(TOVQuery& aSourceDS, TOVQuery& aDestDS);
    // Moves the query to the nearest matching record after (aForward) or before its current
    // record; False, with the query left where it was, when there is none. aActiveSelected
    // tells that the current record is known to match (it is then simply skipped).
    bool FindRecord(bool aActiveSelected, bool aForward);
    // The identifications of the matching rows (nullptr when every row matches); read once per
    // reset from the condition query and kept up to date by marks.
    // Each identification with the number of matching rows that carry it (kAllRows: all do).
    using TMatchKeys = std::unordered_map<std::string, int>;
    static constexpr int kAllRows = 0x7FFFFFFF;
    const TMatchKeys* MatchKeys();
    // Whether the rows of the identification match; raises when only some of them do.
    bool KeyMatches(TOVQuery& q, const std::string& aKey);
    // Whether the query's current row is among them.
    bool CurrentMatches(TOVQuery& q);
    // The query's record numbers of the matching rows, ascending: the condition query's key
    // values mapped to the query's records on the client.
    const std::vector<int>& Matches();
    // The query's record numbers by identification (one walk of the query).
    const std::unordered_map<std::string, std::vector<int>>& RecordIndex();
    bool MoveToExt(int aPos);
    // Next of a list without conditions: every record when EmptyMeansAll is set, else none.
    bool NextOfAll(TOVQuery& q);
    // The fields identifying a record: the key fields, else every comparable data field.
    std::vector<TField*> IdentFields(TOVQuery& q) const;
    // The condition on the current record's identifying values.
    // Raises when the values its literals can find do not tell the record's rows from others.
    std::string RecordCondText(TOVQuery& q, const std::vector<TField*>& fields);
    // Whether every row of the query with the current record's values of aPart also has its
    // values of aAll.
    bool TellsRowsApart(TOVQuery& q, const std::vector<TField*>& aPart, const std::vector<TField*>& aAll);

    virtual void DoChanged();
    virtual void DoShowFlagChanged();
    // The data set; raises "Komponenta není napojena na dataset" without one.
    TOVQuery& ds() const;
    void WriteState(CondStreamWriter& w) override;
    void ReadState(CondStreamReader& r, int depth) override;

private:
    friend class TOVCustomCond;
    TOVCond& AddCond(std::unique_ptr<TOVCond> aCond);
    // The list holding aCond (this one or one below), with the index; nullptr when none.
    TOVCondList* Holder(const TOVCond* aCond, std::size_t& aIndex);
    TOVCondList* Topmost();
    // Forgets the cache, the matching rows and the record index; closes the condition query.
    void ForgetLearned();
    void CheckLearnedOrder(TOVQuery& q);
    // Whether a mark on a record identified by aFields can bring what was learned up to date.
    bool CanKeepLearned(TOVQuery& q, const std::vector<TField*>& aFields);
    // The rows identified by aKey now match (or no longer do).
    void LearnMark(const std::string& aKey, bool aSelected);
    // Runs a change of the list whose reset keeps what was learned when aKeep is set.
    template <class F> auto KeepingLearned(bool aKeep, F change) -> decltype(change());
    // The items joined by their bindings, each item's text given by aTextOf.
    std::string JoinTexts(const std::function<std::string(TOVCond&)>& aTextOf);
    // The list's text as it reads for the rows of the current record's key: marks on the key
    // are decided on the client (TRUE for this key, FALSE for another), so that the server
    // is asked a short question however many marks there are.
    std::string TextForRecord(TOVQuery& q, const std::vector<std::string>& aKeys,
                              const std::vector<TField*>& aFields);
    // Whether a row of the query satisfies both conditions (one small request).
    bool RowsMatch(const std::string& aWhere, const std::string& aRecordCond);
    // The first enabled condition below this list, not negated, that marks a record by the key
    // name and value (no options) or by the text given.
    TOVCond* FindMark(const std::string& aKeyName, const Variant& aKeyValue, const std::string& aText);
    // Whether taking aCond away leaves the membership of rows it does not select unchanged.
    bool RemovalKeepsOthers(const TOVCond& aCond);
    TOVCond* FindByName(const std::string& aName);
    // The names (upper case) of the conditions below this list.
    void CollectNames(std::unordered_set<std::string>& aNames) const;
    // A condition of this tree was renamed: the name hash follows.
    void NameChanged(const std::string& aOld, const std::string& aNew);

    std::vector<std::unique_ptr<TOVCond>> FList;
    std::vector<TCondListCacheRec> FCache;
    std::unique_ptr<TOVQuery> FCondDataSet;
    std::vector<int> FMatches;
    bool FMatchesValid = false;
    TMatchKeys FMatchKeys;
    bool FMatchKeysValid = false, FAllMatch = false;
    std::unordered_map<std::string, std::vector<int>> FRecIndex;
    bool FRecIndexValid = false;
    // The query's client sort when the record numbers were learned: a new sort renumbers them.
    std::string FLearnedOrder;
    // Set while a mark brings what was learned up to date itself: the reset keeps it.
    bool FKeepLearned = false;
    TOVQuery* FDataSet = nullptr;
    std::unique_ptr<TDataSource> FDataSource;
    int FActRecNO = coNoRecNo;
    int FSelRecCount = -1;
    bool FFromActive = false, FInReset = false, FEmptyMeansAll = false, FFiltrate = false;
    bool FDestroying = false;
    // Next has passed the last match: it answers False until navigation starts afresh.
    bool FPastEnd = false;
    // The item list has held items: clearing it is a change even when it is empty.
    bool FListMade = false;
    // The names of the tree (kept by its topmost list): a superset of the names in use.
    std::unordered_set<std::string> FNameIndex;
    bool FNameIndexValid = false;
};

// The condition list of a query (created on first use, named "CondList").
TOVCondList& CondListOf(TOVQuery& aQuery);

} // namespace ostrolen
