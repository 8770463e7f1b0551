// Condition lists: marking and unmarking the current record (AddRecord, RemoveRecord).
#include "dbaccess/OVCondList.hpp"

#include "dbaccess/OVCondListHelpers.hpp"

#include <algorithm>

namespace ostrolen {

using namespace condlist;

std::string TOVCondList::RecordCondText(TOVQuery& q, const std::vector<TField*>& fields) {
    // Literals of floating-point and time values do not find their rows again (digits and
    // fractions of a second are lost): the text is made of the other values, and it must still
    // tell the record's rows from all others, or the record cannot be marked by a condition.
    std::vector<TField*> exact;
    for (TField* f : fields)
        if (!IsInexact(f->DataType())) exact.push_back(f);
    if (exact.size() < fields.size() && !TellsRowsApart(q, exact, fields))
        throw Exception("The record cannot be marked: only floating-point or time values tell its row "
                        "from others, and a condition cannot find such values again");
    std::string t;
    for (TField* f : exact)
        t += (t.empty() ? "" : " AND ") + Cond(f->FieldName(), ValueOf(*f), {});
    return t;
}

bool TOVCondList::TellsRowsApart(TOVQuery& q, const std::vector<TField*>& aPart,
                                 const std::vector<TField*>& aAll) {
    if (aPart.empty()) return false;
    const std::string part = IdentKey(aPart), all = IdentKey(aAll);
    FlagScope guard(FInReset); // our own moves change nothing the list knows
    bool apart = true;
    WalkRecords(q, [&](int) {
        if (apart && IdentKey(aPart) == part && IdentKey(aAll) != all) apart = false;
    });
    return apart;
}

// ---- marks ----
//
// A mark changes the list, and every change resets it; but a mark's effect on the matching rows
// is known: a record condition OR-ed to everything before it adds the rows of that record's
// identification, one AND NOT-ed takes them away. The mark then brings what was learned up to
// date itself (the identifications, the runs and the record numbers of those rows) and the
// reset keeps it, so that marking does not ask the server again each time.

bool TOVCondList::CanKeepLearned(TOVQuery& q, const std::vector<TField*>& aFields) {
    if (!FMatchKeysValid || FAllMatch || q.State() != dsBrowse || aFields.empty()) return false;
    if (q.IndexFieldNames() != FLearnedOrder) return false;
    // A filtering list makes the query read its rows again.
    if (Topmost()->FFiltrate) return false;
    // The record's condition must select exactly the rows with its identification.
    for (TField* f : aFields)
        if (IsInexact(f->DataType()) || IsBLOB(f->DataType())) return false;
    return true;
}

void TOVCondList::LearnMark(const std::string& aKey, bool aSelected) {
    if (aSelected)
        FMatchKeys[aKey] = kAllRows;
    else
        FMatchKeys.erase(aKey);
    if (!FMatchesValid && FCache.empty()) return; // nothing known by record number yet
    const auto& index = RecordIndex();
    const auto it = index.find(aKey);
    if (it == index.end()) return;
    for (const int r : it->second) {
        int pos = 0;
        IsInCache(r, pos);
        AddToCache(pos, r, 1, aSelected);
        if (!FMatchesValid) continue;
        const auto m = std::lower_bound(FMatches.begin(), FMatches.end(), r);
        const bool in = m != FMatches.end() && *m == r;
        if (aSelected && !in) {
            FMatches.insert(m, r);
            if (FSelRecCount >= 0) ++FSelRecCount;
        } else if (!aSelected && in) {
            FMatches.erase(m);
            if (FSelRecCount >= 0) --FSelRecCount;
        }
    }
}

template <class F> auto TOVCondList::KeepingLearned(bool aKeep, F change) -> decltype(change()) {
    FKeepLearned = aKeep;
    try {
        auto result = change();
        FKeepLearned = false;
        return result;
    } catch (...) {
        FKeepLearned = false;
        ForgetLearned();
        throw;
    }
}

std::string TOVCondList::TextForRecord(TOVQuery& q, const std::vector<std::string>& aKeys,
                                       const std::vector<TField*>& aFields) {
    if (aKeys.empty() || FList.empty()) return GetWhereCond();
    for (TField* f : aFields)
        if (f->IsNull()) return GetWhereCond(); // "K=v" is then not false but unknown
    const std::string keyName = aKeys.size() == 1 ? aKeys[0] : q.KeyFields();
    Variant value;
    if (aKeys.size() == 1) {
        value = aFields[0]->Value();
    } else {
        std::vector<Variant> items;
        for (TField* f : aFields)
            items.push_back(f->Value());
        value = Variant(std::move(items));
    }
    // A mark on the key is decided for this record by comparing its text with the text the
    // record's own values give (literals are written one way per type).
    std::unordered_map<std::string, std::string> own; // by the spelling of the key name
    return JoinTexts([&](TOVCond& c) -> std::string {
        std::string t = GetSubCond(c);
        if (t.empty() || c.FSubConds || c.FOptions.Bits() != 0 || c.FKeyName.empty() ||
            !SameText(c.FKeyName, keyName))
            return t;
        auto it = own.find(c.FKeyName);
        if (it == own.end()) it = own.emplace(c.FKeyName, Cond(c.FKeyName, value, {})).first;
        return t == it->second ? "TRUE" : "FALSE";
    });
}

bool TOVCondList::RowsMatch(const std::string& aWhere, const std::string& aRecordCond) {
    TOVQuery& q = ds();
    TOVQuery c(q.GetConnection());
    c.SetCommandType(ovdsctQuery);
    c.SetCommandText("SELECT 1 FROM (" + q.FinalSQL() + ") __CondList__ WHERE (" + aWhere + ") AND (" +
                     aRecordCond + ") LIMIT 1");
    c.Params().AssignValues(q.Params());
    c.Open();
    return c.RecordCount() > 0;
}

TOVCond* TOVCondList::FindMark(const std::string& aKeyName, const Variant& aKeyValue,
                               const std::string& aText) {
    for (const auto& item : FList) {
        const TOVCond& c = *item;
        if (c.FDisabled || c.FBind.Contains(cb_NOT) || c.FSubConds) continue;
        if (!aKeyName.empty() && c.FOptions.Bits() == 0 && c.FKeyValue == aKeyValue &&
            SameText(c.FKeyName, aKeyName))
            return item.get();
        if (!aText.empty() && c.FOwnText && c.FWhereCond == aText) return item.get();
    }
    for (const auto& item : FList)
        if (item->FSubConds && !item->FDisabled && !item->FBind.Contains(cb_NOT))
            if (TOVCond* c = item->FSubConds->FindMark(aKeyName, aKeyValue, aText)) return c;
    return nullptr;
}

bool TOVCondList::RemovalKeepsOthers(const TOVCond& aCond) {
    // The record's condition must be OR-ed with the rest so that, where it is false, the rest
    // reads the same with and without it: "(before) OR (this)", or "(this) OR (next)" when it
    // is the first, with every later item enclosing all before it.
    if (aCond.FDisabled || aCond.FSubConds || aCond.FOptions.Bits() != 0 || aCond.FBind.Contains(cb_NOT))
        return false;
    std::size_t at = FList.size();
    for (std::size_t i = 0; i < FList.size(); ++i)
        if (FList[i].get() == &aCond) at = i;
    if (at == FList.size()) return false;
    for (std::size_t i = at + 1; i < FList.size(); ++i)
        if (!FList[i]->FBind.Contains(cb_All)) return false;
    for (std::size_t i = 0; i < at; ++i)
        if (!GetSubCond(*FList[i]).empty())
            return aCond.FBind.Contains(cb_OR) && aCond.FBind.Contains(cb_All);
    for (std::size_t i = at + 1; i < FList.size(); ++i)
        if (!GetSubCond(*FList[i]).empty())
            return FList[i]->FBind.Contains(cb_OR) && !FList[i]->FBind.Contains(cb_NOT);
    return false; // the only one: the list's meaning changes altogether
}

TOVCond* TOVCondList::AddRecord() {
    TOVQuery& q = ds();
    if (q.RecNo() == -1) return nullptr;
    if (Count() > 0 && BelongsTo()) return nullptr;
    CheckLearnedOrder(q);
    const auto keys = SplitKeys(q.KeyFields());
    const std::vector<TField*> fields = IdentFields(q);
    // "(everything before) OR (this record)": the matches grow by this record's rows. An empty
    // list that means all records shrinks to them instead.
    const bool keep = CanKeepLearned(q, fields) && (Count() > 0 || !FEmptyMeansAll);
    const std::string key = IdentKey(fields);
    if (keys.size() == 1) {
        const Variant v = ValueOf(q.FieldByName(keys[0]));
        return KeepingLearned(keep, [&]() -> TOVCond* {
            if (keep) LearnMark(key, true);
            return &Add(keys[0], v, cbAllOR);
        });
    }
    if (keys.size() > 1) {
        // Several key fields: one key/value condition on all of them with their values in an
        // array, found again by them as a single key's condition is.
        std::vector<Variant> values;
        for (TField* f : fields)
            values.push_back(ValueOf(*f));
        Variant v(std::move(values));
        return KeepingLearned(keep, [&]() -> TOVCond* {
            if (keep) LearnMark(key, true);
            return &Add(q.KeyFields(), v, cbAllOR);
        });
    }
    const std::string t = RecordCondText(q, fields);
    if (t.empty()) return nullptr;
    return KeepingLearned(keep, [&]() -> TOVCond* {
        if (keep) LearnMark(key, true);
        return &Add(t, cbAllOR);
    });
}

TOVCond* TOVCondList::RemoveRecord() {
    TOVQuery& q = ds();
    if (q.RecNo() == -1 || !BelongsTo()) return nullptr;
    CheckLearnedOrder(q);
    const auto keys = SplitKeys(q.KeyFields());
    const std::vector<TField*> fields = IdentFields(q);
    const bool keep = CanKeepLearned(q, fields);
    const std::string key = IdentKey(fields);
    // The record's own mark: a key/value condition on the key field(s) or its text, OR-ed in
    // (an exclusion found here would only let the record match again).
    Variant v; // the key value, an array of them for several key fields
    const std::string keyName = keys.size() == 1 ? keys[0] : q.KeyFields();
    std::string t;
    if (keys.size() == 1) {
        v = ValueOf(q.FieldByName(keys[0]));
    } else {
        t = RecordCondText(q, fields);
        if (t.empty()) return nullptr;
        if (keys.size() > 1) {
            std::vector<Variant> items;
            for (TField* f : fields)
                items.push_back(ValueOf(*f));
            v = Variant(std::move(items));
        }
    }
    TOVCond* found = FindMark(keys.empty() ? std::string() : keyName, v, t);
    if (found) {
        std::size_t at = 0;
        const bool direct = Holder(found, at) == this;
        const bool keepOthers = keep && direct && RemovalKeepsOthers(*found);
        KeepingLearned(keepOthers, [&] {
            if (keepOthers) LearnMark(key, false);
            return Remove(found);
        });
        bool still = false;
        if (keepOthers) {
            // Whether the record still matches through the other conditions is the server's to say.
            const std::string recordCond = keys.empty() ? t : Cond(keyName, v, {});
            try {
                still = RowsMatch(TextForRecord(q, keys, fields), recordCond);
                if (still) LearnMark(key, true);
            } catch (...) {
                ForgetLearned();
                throw;
            }
        } else {
            still = BelongsTo();
        }
        // Matching through other conditions as well: it is excluded, as asked.
        if (!still) return nullptr;
    }
    // "(everything before) AND NOT (this record)": the matches lose this record's rows.
    const bool keepNow = CanKeepLearned(q, fields);
    return KeepingLearned(keepNow, [&]() -> TOVCond* {
        if (keepNow) LearnMark(key, false);
        return keys.empty() ? &Add(t, cbAllANDNOT) : &Add(keyName, v, cbAllANDNOT);
    });
}
} // namespace ostrolen
