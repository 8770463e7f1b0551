// Condition lists: membership of the query's records, the matching rows and the navigation
// over them.
#include "dbaccess/OVCondList.hpp"

#include "dbaccess/OVCondListHelpers.hpp"

#include <algorithm>

namespace ostrolen {

using namespace condlist;

// ---------------------------------------------------------------------------------------------
// Membership and navigation
//
// The matching rows are read once per reset from the condition query (the query's statement
// wrapped with the list's condition) and mapped to the query's record numbers on the client by
// their identifying values: the server may return them in any order, and the query may sort on
// the client.

bool TOVCondList::IsBLOB(TFieldType aType) {
    return aType == ftVarBytes || aType == ftBlob || aType == ftMemo || aType == ftGraphic ||
           aType == ftFmtMemo || aType == ftBytes;
}

bool TOVCondList::IsInexact(TFieldType aType) {
    return aType == ftFloat || aType == ftCurrency || aType == ftTime || aType == ftDateTime ||
           aType == ftTimeStamp;
}

std::vector<TField*> TOVCondList::IdentFields(TOVQuery& q) const {
    std::vector<TField*> out;
    const auto keys = SplitKeys(q.KeyFields());
    if (!keys.empty()) {
        for (const auto& k : keys)
            out.push_back(&q.FieldByName(k));
        return out;
    }
    for (int i = 0; i < q.FieldCount(); ++i) {
        TField& f = q.Fields(i);
        if (f.FieldKind() == fkData && f.ProviderFlags().Contains(pfInWhere) && !IsBLOB(f.DataType()))
            out.push_back(&f);
    }
    return out;
}

void TOVCondList::ForgetLearned() {
    FSelRecCount = -1;
    ClearCache();
    FMatches.clear();
    FMatchesValid = false;
    FMatchKeys.clear();
    FMatchKeysValid = false;
    FAllMatch = false;
    FRecIndex.clear();
    FRecIndexValid = false;
    FPastEnd = false;
    if (FCondDataSet) FCondDataSet->Close();
}

void TOVCondList::CheckLearnedOrder(TOVQuery& q) {
    // A client sort renumbers the records without telling anyone.
    if (q.IndexFieldNames() == FLearnedOrder) return;
    ForgetLearned();
    FActRecNO = coNoRecNo;
    FLearnedOrder = q.IndexFieldNames();
}

TOVQuery& TOVCondList::CondDataSet() {
    TOVQuery& q = ds();
    if (!FCondDataSet) FCondDataSet = std::make_unique<TOVQuery>(q.GetConnection());
    TOVQuery& c = *FCondDataSet;
    if (c.Active()) return c;
    FlagScope guard(FInReset); // opening the query changes nothing the list knows
    if (!q.Active()) q.Open();
    const std::vector<TField*> fields = IdentFields(q);
    if (fields.empty()) throw Exception("The query's records cannot be told apart: no comparable fields");
    // Only the identifying columns, so that matching rows are told by the same values the
    // query's records are.
    std::string cols;
    for (TField* f : fields)
        cols += (cols.empty() ? "" : ", ") + GetProperIdent(f->FieldName());
    const std::string w = GetWhereCond();
    c.SetConnection(q.GetConnection());
    c.SetCommandType(ovdsctQuery);
    c.SetCommandText("SELECT " + cols + " FROM (" + q.FinalSQL() + ") __CondList__" +
                     (w.empty() ? std::string() : " WHERE " + w));
    c.Params().AssignValues(q.Params());
    c.Open();
    return c;
}

bool TOVCondList::FindRecord(TOVQuery& aSourceDS, TOVQuery& aDestDS) {
    if (aSourceDS.RecNo() < 1 || !aDestDS.Active() || aDestDS.RecordCount() == 0) return false;
    const std::vector<TField*> fields = IdentFields(ds());
    if (fields.empty()) return false;
    std::string names;
    std::vector<Variant> values;
    bool there = aDestDS.RecNo() > 0;
    for (TField* f : fields) {
        const Variant v = ValueOf(aSourceDS.FieldByName(f->FieldName()));
        if (there) there = v == ValueOf(aDestDS.FieldByName(f->FieldName()));
        names += (names.empty() ? "" : ";") + f->FieldName();
        values.push_back(v);
    }
    if (there) return true;
    FlagScope guard(FInReset); // the move changes nothing the list knows
    return aDestDS.Locate(names, values.size() == 1 ? values[0] : Variant(std::move(values)), {});
}

const TOVCondList::TMatchKeys* TOVCondList::MatchKeys() {
    if (FMatchKeysValid) return FAllMatch ? nullptr : &FMatchKeys;
    TOVQuery& q = ds();
    {
        FlagScope guard(FInReset);
        if (!q.Active()) q.Open();
    }
    FMatchKeys.clear();
    const std::string w = GetWhereCond();
    FAllMatch = w.empty();
    if (!FAllMatch && q.RecordCount() > 0) {
        TOVQuery& c = CondDataSet();
        std::vector<TField*> cf;
        for (TField* f : IdentFields(q))
            cf.push_back(&c.FieldByName(f->FieldName()));
        for (c.First(); !c.Eof(); c.Next())
            ++FMatchKeys[IdentKey(cf)];
    }
    FMatchKeysValid = true;
    return FAllMatch ? nullptr : &FMatchKeys;
}

bool TOVCondList::CurrentMatches(TOVQuery& q) {
    const auto* keys = MatchKeys();
    if (!keys) return true;
    if (keys->empty()) return false;
    return KeyMatches(q, IdentKey(IdentFields(q)));
}

bool TOVCondList::KeyMatches(TOVQuery& q, const std::string& aKey) {
    const auto it = FMatchKeys.find(aKey);
    if (it == FMatchKeys.end()) return false;
    // Key fields tell the rows apart by their definition.
    if (it->second == kAllRows || !SplitKeys(q.KeyFields()).empty()) return true;
    // Without them, rows may look alike to the client (a time to the microsecond is held to the
    // millisecond, BLOBs are left out) and still differ on the server: when only some of such
    // rows match, no record of them can be said to.
    const auto& index = RecordIndex();
    const auto rows = index.find(aKey);
    if (rows == index.end() || it->second >= static_cast<int>(rows->second.size())) return true;
    throw Exception("The records cannot be told apart: rows whose values look alike here (times to a "
                    "fraction of a millisecond, BLOBs) differ in whether they match");
}

const std::vector<int>& TOVCondList::Matches() {
    if (FMatchesValid) return FMatches;
    TOVQuery& q = ds();
    const auto* keys = MatchKeys();
    FlagScope guard(FInReset); // our own moves change nothing the list knows
    std::vector<int> out;
    const int n = q.RecordCount();
    if (!keys) {
        out.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = i + 1;
    } else if (!keys->empty() && SplitKeys(q.KeyFields()).empty()) {
        // Each identification once, with all the records that carry it.
        for (const auto& [key, records] : RecordIndex())
            if (KeyMatches(q, key)) out.insert(out.end(), records.begin(), records.end());
        std::sort(out.begin(), out.end());
    } else if (!keys->empty()) {
        const std::vector<TField*> fields = IdentFields(q);
        WalkRecords(q, [&](int r) {
            if (keys->count(IdentKey(fields))) out.push_back(r);
        });
    }
    FMatches = std::move(out);
    FMatchesValid = true;
    return FMatches;
}

const std::unordered_map<std::string, std::vector<int>>& TOVCondList::RecordIndex() {
    if (FRecIndexValid) return FRecIndex;
    TOVQuery& q = ds();
    FlagScope guard(FInReset);
    FRecIndex.clear();
    const std::vector<TField*> fields = IdentFields(q);
    WalkRecords(q, [&](int r) { FRecIndex[IdentKey(fields)].push_back(r); });
    FRecIndexValid = true;
    return FRecIndex;
}

bool TOVCondList::BelongsTo() {
    TOVQuery& q = ds();
    const int r = q.RecNo();
    if (r == -1) return false;
    // Values not yet posted are not what the server would test.
    if (q.State() == dsEdit || q.State() == dsInsert) return false;
    if (Count() == 0) return FEmptyMeansAll;
    CheckLearnedOrder(q);
    int pos = 0;
    if (IsInCache(r, pos)) return CacheFlag(pos);
    const bool sel = CurrentMatches(q);
    AddToCache(pos, r, 1, sel);
    return sel;
}

int TOVCondList::RecordCount() {
    CheckLearnedOrder(ds());
    if (FSelRecCount == -1) FSelRecCount = static_cast<int>(Matches().size());
    return FSelRecCount;
}

bool TOVCondList::MoveToExt(int aPos) {
    TOVQuery& q = ds();
    FlagScope guard(FInReset);
    q.SetRecNo(aPos);
    FActRecNO = aPos;
    FPastEnd = false;
    return true;
}

bool TOVCondList::FindRecord(bool aActiveSelected, bool aForward) {
    (void)aActiveSelected; // the current record is passed over either way
    TOVQuery& q = ds();
    const int r = q.RecNo();
    if (r < 1) return false;
    const auto& m = Matches();
    int target = 0;
    if (aForward) {
        const auto it = std::upper_bound(m.begin(), m.end(), r);
        if (it == m.end()) return false;
        target = *it;
    } else {
        const auto it = std::lower_bound(m.begin(), m.end(), r);
        if (it == m.begin()) return false;
        target = *(it - 1);
    }
    FlagScope guard(FInReset);
    q.SetRecNo(target);
    return true;
}

bool TOVCondList::First() {
    TOVQuery& q = ds();
    CheckLearnedOrder(q);
    FPastEnd = false;
    const auto& m = Matches();
    if (m.empty()) return false;
    const int f = m.front();
    AddToCache(0, 1, f - 1, false);
    AddToCache(0, f, 1, true);
    return MoveToExt(f);
}

bool TOVCondList::Last() {
    TOVQuery& q = ds();
    CheckLearnedOrder(q);
    FPastEnd = false;
    const auto& m = Matches();
    if (m.empty()) return false;
    const int f = m.back();
    AddToCache(0, f, 1, true);
    AddToCache(0, f + 1, q.RecordCount() - f, false);
    return MoveToExt(f);
}

bool TOVCondList::Next() {
    TOVQuery& q = ds();
    CheckLearnedOrder(q);
    if (Count() == 0) return NextOfAll(q);
    // Past the last match: no wrapping round until navigation starts afresh.
    if (FPastEnd) return false;
    const bool fresh = FActRecNO == coNoRecNo;
    if (fresh && !FFromActive) return First();
    const int c = q.RecNo();
    if (c < 1) return false;
    const auto& m = Matches();
    // Starting at the current record: it counts itself when it matches.
    if (fresh && std::binary_search(m.begin(), m.end(), c)) {
        AddToCache(0, c, 1, true);
        return MoveToExt(c);
    }
    int pos = 0;
    const bool activeSel = IsInCache(c, pos) && CacheFlag(pos);
    if (!FindRecord(activeSel, true)) {
        AddToCache(0, c + 1, q.RecordCount() - c, false);
        FActRecNO = coNoRecNo;
        FPastEnd = true;
        return false;
    }
    const int f = q.RecNo();
    AddToCache(0, c + 1, f - c - 1, false);
    AddToCache(0, f, 1, true);
    FActRecNO = f;
    return true;
}

bool TOVCondList::NextOfAll(TOVQuery& q) {
    // Without conditions every record matches or none does; the query's own cursor decides.
    if (!FEmptyMeansAll) return false;
    FlagScope guard(FInReset); // our own moves change nothing the list knows
    if (!q.Active()) q.Open();
    if (FActRecNO == coNoRecNo && !FFromActive) {
        q.First();
    } else {
        if (q.RecNo() < 1 || q.RecNo() >= q.RecordCount()) return false;
        q.Next();
    }
    if (q.RecNo() < 1) return false;
    FActRecNO = q.RecNo();
    return true;
}

bool TOVCondList::Prev() {
    TOVQuery& q = ds();
    CheckLearnedOrder(q);
    if (FActRecNO == coNoRecNo && !FFromActive) return false;
    const int c = q.RecNo();
    if (c < 1) return false;
    int pos = 0;
    const bool activeSel = IsInCache(c, pos) && CacheFlag(pos);
    if (!FindRecord(activeSel, false)) {
        AddToCache(0, 1, c - 1, false);
        const auto& m = Matches();
        if (!std::binary_search(m.begin(), m.end(), c)) FActRecNO = coNoRecNo;
        return false;
    }
    const int f = q.RecNo();
    AddToCache(0, f + 1, c - 1 - f, false);
    AddToCache(0, f, 1, true);
    FActRecNO = f;
    FPastEnd = false;
    return true;
}
} // namespace ostrolen
