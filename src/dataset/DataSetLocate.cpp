// The data set's client sort and keyed look-up: Locate and the indexes it keeps.
#include "dataset/DataSet.hpp"

#include "dataset/DataSetHelpers.hpp"

#include <algorithm>
#include <cstring>

namespace ostrolen {

using namespace dataset;

namespace {

bool IsStringType(TFieldType t) {
    return t == ftString || t == ftWideString || t == ftFixedChar || t == ftFixedWideChar || t == ftMemo ||
           t == ftWideMemo || t == ftGuid;
}

// Ordering for the client-side sort: Null first, then by value.
int Compare(const Variant& a, const Variant& b) {
    // Null and Empty count as equal and lowest, so they sort first when ascending and last when
    // descending.
    if (a.IsNull() || a.IsEmpty()) return (b.IsNull() || b.IsEmpty()) ? 0 : -1;
    if (b.IsNull() || b.IsEmpty()) return 1;
    // When either side is a string, both are compared by their string forms byte by byte, so a
    // number against a text compares as text.
    if (a.VarType() == TVarType::String || b.VarType() == TVarType::String) {
        const std::string x = a.AsString(), y = b.AsString();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.VarType() == TVarType::Bytes || b.VarType() == TVarType::Bytes) {
        const TBytes x = a.AsBytes(), y = b.AsBytes();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Only two integer kinds compare as 64-bit integers; every other mix, booleans and dates
    // included, falls back to doubles.
    if ((a.VarType() == TVarType::Integer || a.VarType() == TVarType::Int64) &&
        (b.VarType() == TVarType::Integer || b.VarType() == TVarType::Int64)) {
        const auto x = a.AsInt64(), y = b.AsInt64();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.AsFloat(), y = b.AsFloat();
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // namespace

// ---- TPgQuery ----

void TPgQuery::SetIndexFieldNames(const std::string& v) {
    // Setting the same text again does nothing, so the current record is kept.
    if (v == indexFieldNames_) return;
    indexFieldNames_ = v;
    // Only an open, browsing, non-empty set is re-sorted here. Row numbers change, so the Locate
    // indexes, which hold row numbers, are dropped, and the cursor moves to the first row.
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
        // A trailing " DESC" or " ASC" in any case sets the direction when a name remains before
        // it: "Name desc" sorts Name descending, while an item that is only "DESC" is taken as a
        // field name.
        for (const char* suffix : {" DESC", " ASC"}) {
            const std::size_t sl = std::strlen(suffix);
            if (up.size() > sl && up.compare(up.size() - sl, sl, suffix) == 0) {
                desc = suffix[1] == 'D';
                name = Trim(item.substr(0, item.size() - sl));
                break;
            }
        }
        // Each key is kept as the field's slot in the row vector, so the comparator indexes rows
        // directly.
        keys.emplace_back(FieldByName(name).slot_, desc);
    }
    // The stable sort keeps rows that tie on every key in their previous order.
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
        for (const auto& [slot, desc] : keys) {
            int c = Compare(a[static_cast<std::size_t>(slot)], b[static_cast<std::size_t>(slot)]);
            if (c != 0) return desc ? c > 0 : c < 0;
        }
        return false;
    });
}

// ---- navigation ----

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
    // A field list with no names finds nothing.
    if (keys.empty()) return false;
    std::vector<Variant> values;
    if (keys.size() == 1) {
        // An array gives its first value (a record identification may hold more slots).
        values.push_back(keyValues.IsArray() && keyValues.ArrayLength() >= 1 ? keyValues[0] : keyValues);
    } else {
        // Several keys need an array with at least as many values; extra values are ignored.
        if (!keyValues.IsArray() || keyValues.ArrayLength() < keys.size())
            throw EDatabaseError("Locate needs " + std::to_string(keys.size()) + " key values");
        for (std::size_t i = 0; i < keys.size(); ++i)
            values.push_back(keyValues[i]);
    }
    // Search values are brought into compare form once: text and encrypted fields as strings,
    // upper-cased for a case-insensitive search, other fields through Convert to the field's type.
    // Null and Empty stay as they are and match only null fields.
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
    // Only exact searches can use an index. Partial and sub-key searches always scan, and so do
    // the cases where FindLocateIndex returns null: a field list's first request, or calculated or
    // encrypted keys.
    const bool exact = !options.Contains(loPartialKey) && !options.Contains(loSubKey);
    if (LocateIndex* ix = exact ? FindLocateIndex(keys, ci) : nullptr) {
        const auto it =
            ix->Rows.find(IndexKey(*ix, [&](std::size_t k) -> const Variant& { return values[k]; }));
        // Each key's row list is ascending, so front() is the first matching row, the same one the
        // scan would find.
        if (it != ix->Rows.end() && !it->second.empty()) found = it->second.front();
    } else {
        // The scan moves cur_ itself, without scroll events, so each row is read through Value,
        // and cur_ is put back before any scroll.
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
                    // Only the row's text is upper-cased here; the search text was already folded
                    // above. When both options are set, the sub-key search wins over the partial
                    // key.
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
                    // Other types use the Variant's equality, against the search value already
                    // converted to the field's type.
                    match = v == want;
                }
            }
            if (match) found = i;
        }
        cur_ = saved;
    }
    // Scroll events fire only on a hit; a miss leaves the current record, Bof and Eof unchanged.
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
    // Each value is tagged by kind, and texts and bytes carry an 8-byte length, so ("ab","c") and
    // ("a","bc") give different keys. Booleans share the integer form, so true and 1 give the same
    // key.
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
                // Only text fields are folded; a String value in a slot of another type keeps its
                // case.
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
            // Assigning 0 replaces -0.0, whose bytes differ from 0.0, so both give the same key.
            if (d == 0) d = 0; // -0.0 equals 0.0
            raw(&d, sizeof d);
            break;
        }
        }
    }
    return key;
}

TPgQuery::LocateIndex* TPgQuery::FindLocateIndex(const std::vector<TField*>& keys, bool ci) {
    // An index matches only with the same case option and the same slots in the same order, so
    // "A;B" and "B;A" are kept apart.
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
    // locateAsked_ remembers each slot list and case option asked for. On the first request the
    // pair is recorded and null is returned, so Locate scans.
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
    // Rows are added in ascending order, which keeps each key's list sorted as Locate expects.
    for (int i = 0; i < RecordCount(); ++i)
        ix->Rows[IndexKey(*ix, rows_[static_cast<std::size_t>(i)])].push_back(i);
    ++indexBuilds_;
    locateIndexes_.push_back(std::move(ix));
    return locateIndexes_.back().get();
}

// The key is read from rows_[at], so this must run while the row still holds the values it was
// indexed with. With shift, higher row numbers drop by one to follow the removed row.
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

// Runs once the row sits at position at. With shift, numbers at or above at move up first, then
// lower_bound inserts at in its sorted place.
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

} // namespace ostrolen
