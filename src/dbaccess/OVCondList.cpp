// Condition lists: the tree of conditions, its changes, names and copies, and the SQL texts it
// produces.
#include "dbaccess/OVCondList.hpp"

#include "dbaccess/OVCondListHelpers.hpp"
#include "platform/ScopeExit.hpp"

#include <algorithm>

namespace ostrolen {

using namespace condlist;

namespace {

// Whether the text is one parenthesised group: its first "(" closes at its last character.
// Quoted parts are skipped; anything unclear counts as not one group (enclosing is always safe).
bool IsOneGroup(const std::string& t) {
    // Anything shorter than "()" or not starting with "(" and ending with ")" is rejected at once.
    // Example: for "(a) AND (b)" the first "(" closes at index 2, and 3 differs from the size 11,
    // so the text counts as not one group and gets enclosed.
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') return false;
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = t.find(c, i + 1);
            if (close == std::string::npos) return false;
            i = close; // a doubled quote simply reopens at the next character
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i + 1 == t.size();
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TOVCustomCond

TOVCustomCond::TOVCustomCond(TOVCustomCond* aOwner, TOVCondBinds aBind) : FBind(aBind), FOwner(aOwner) {}

TOVCustomCond::~TOVCustomCond() = default;

TOVCondList* TOVCustomCond::OwnerList() const {
    // Null when the owner is a condition (the owner of a nested list) or when there is no owner.
    return dynamic_cast<TOVCondList*>(FOwner);
}

void TOVCustomCond::Reset(bool /*aFromDataSet*/) {
    // A condition keeps no state of its own to reset. It passes the change to the list holding it,
    // whose reset carries it up the tree.
    if (auto* l = OwnerList()) l->Reset(false);
}

void TOVCustomCond::ClearGenerated() {
    // Own texts are kept; only a generated text is dropped, so that GetSubCond builds it again.
    if (!FOwnText) FWhereCond.clear();
}

void TOVCustomCond::ClearSubConds() {
    if (FSubConds) FSubConds->Clear();
}

std::string TOVCustomCond::GetWhereCond() {
    // A cached text, own or generated, wins. Otherwise the holding list builds the text through
    // GetSubCond and caches it in this condition.
    if (!FWhereCond.empty()) return FWhereCond;
    if (auto* l = OwnerList()) return l->GetSubCond(*this);
    return {};
}

void TOVCustomCond::SetKeyName(const std::string& aValue) {
    if (aValue == FKeyName) return;
    FKeyName = aValue;
    // A key name makes this a key/value test, so any text is dropped, own or generated, and so is
    // the nested list.
    FWhereCond.clear();
    FOwnText = false;
    ClearSubConds();
    Reset(false);
}

void TOVCustomCond::SetKeyValue(const Variant& aValue) {
    // An empty stored value never short-circuits. A value that is equal by == but of another
    // VarType still counts as a change.
    if (!FKeyValue.IsEmpty() && aValue == FKeyValue && aValue.VarType() == FKeyValue.VarType()) return;
    FKeyValue = aValue;
    FWhereCond.clear();
    FOwnText = false;
    ClearSubConds();
    Reset(false);
}

void TOVCustomCond::SetOptions(TLocateOptions aValue) {
    if (aValue.Bits() == FOptions.Bits()) return;
    FOptions = aValue;
    ClearGenerated();
    Reset(false);
}

void TOVCustomCond::SetBind(TOVCondBinds aValue) {
    if (aValue == FBind) return;
    FBind = aValue;
    Reset(false);
}

void TOVCustomCond::SetDisabled(bool aValue) {
    if (aValue == FDisabled) return;
    FDisabled = aValue;
    Reset(false);
}

void TOVCustomCond::SetWhereCond(const std::string& aValue) {
    // Only an own text equal to the value is a no-op. An equal generated text still becomes the
    // condition's own text. An empty value leaves nothing to generate from, since the key and
    // nested list are cleared, so the condition then contributes no text.
    if (FOwnText && aValue == FWhereCond) return;
    FWhereCond = aValue;
    FOwnText = !aValue.empty();
    FKeyName.clear();
    FKeyValue = Variant::Null();
    FOptions = TLocateOptions();
    ClearSubConds();
    Reset(false);
}

void TOVCustomCond::SetName(const std::string& aValue) {
    if (aValue == FName) return;
    // A list checks names against its own tree and does not update the name hash. The hash holds
    // only item names; an item also reports the rename to the topmost list.
    TOVCondList* list = dynamic_cast<TOVCondList*>(this);
    const bool isItem = !list;
    if (!list) list = OwnerList();
    // CondByName searches the whole tree from the topmost list, case-insensitively. The empty name
    // is never checked for duplicates.
    if (!aValue.empty() && list && list->CondByName(aValue))
        throw Exception("Podmínka " + aValue + " už v seznamu existuje");
    if (list && isItem) list->Topmost()->NameChanged(FName, aValue);
    FName = aValue;
}

int TOVCustomCond::SubCondCount() const {
    return FSubConds ? FSubConds->Count() : 0;
}

TOVCondList& TOVCustomCond::SubConds() {
    // Created lazily. Setting FOwner lets resets travel up and lets DataSet resolve through the
    // holding list.
    if (!FSubConds) {
        FSubConds = std::make_unique<TOVCondList>();
        FSubConds->FOwner = this;
    }
    return *FSubConds;
}

// ---------------------------------------------------------------------------------------------
// TOVCond

TOVCond::TOVCond(TOVCondList* aList, TOVCondBinds aBind) : TOVCustomCond(aList, aBind) {}

// Fields are set directly, so construction triggers no reset; AddCond resets once the item is in
// the list.
TOVCond::TOVCond(TOVCondList* aList, const std::string& aKeyName, const Variant& aKeyValue,
                 TOVCondBinds aBind, TLocateOptions aOpts)
    : TOVCustomCond(aList, aBind) {
    FKeyName = aKeyName;
    FKeyValue = aKeyValue;
    FOptions = aOpts;
}

TOVCond::TOVCond(TOVCondList* aList, const std::string& aCond, TOVCondBinds aBind)
    : TOVCustomCond(aList, aBind) {
    FWhereCond = aCond;
    FOwnText = !aCond.empty();
}

TOVCond::TOVCond(TOVCondList* aList, const TOVCustomCond& aCond) : TOVCustomCond(aList, aCond.FBind) {
    FKeyName = aCond.FKeyName;
    FKeyValue = aCond.FKeyValue;
    FWhereCond = aCond.FWhereCond;
    FOwnText = aCond.FOwnText;
    FOptions = aCond.FOptions;
    FDisabled = aCond.FDisabled;
    // SubConds() creates this condition's own nested list. AssignTo then fills it, which resets up
    // through this condition to aList.
    if (aCond.FSubConds) aCond.FSubConds->AssignTo(SubConds());
}

void TOVCond::AssignTo(TOVCond& aDest) const {
    if (&aDest == this) return;
    aDest.FKeyName = FKeyName;
    aDest.FKeyValue = FKeyValue;
    aDest.FWhereCond = FWhereCond;
    aDest.FOwnText = FOwnText;
    aDest.FBind = FBind;
    aDest.FOptions = FOptions;
    aDest.FDisabled = FDisabled;
    // Each condition owns its nested list: the destination gets a copy.
    if (FSubConds)
        FSubConds->AssignTo(aDest.SubConds());
    else
        aDest.FSubConds.reset();
    // The reset reaches the destination's list, which regenerates its text and notifies.
    aDest.Reset(false);
}

// ---------------------------------------------------------------------------------------------
// TOVCondList

TOVCondList::TOVCondList(TOVQuery* aDataSetOwner)
    : TOVCustomCond(nullptr, cbClear), FDataSet(aDataSetOwner) {}

TOVCondList::~TOVCondList() {
    // Set before the items go, so any Reset reached during teardown stops before notifying.
    FDestroying = true;
    FDataSource.reset();
    FList.clear();
}

// Only lists count; conditions in the owner chain are skipped. Example: from a nested list, o is
// first its condition (skipped), then the top list, which becomes the result.
TOVCondList* TOVCondList::Topmost() {
    TOVCondList* top = this;
    for (TOVCustomCond* o = FOwner; o; o = o->FOwner)
        if (auto* l = dynamic_cast<TOVCondList*>(o)) top = l;
    return top;
}

void TOVCondList::Reset(bool aFromDataSet) {
    // Filtering or the OnChanged handler may lead back into Reset; the flag makes such a nested
    // call return at once.
    if (FInReset) return;
    FInReset = true;
    // Cleared on every exit, including exceptions and the early returns below.
    const ScopeExit leave([this] { FInReset = false; });
    FWhereCond.clear();
    FActRecNO = coNoRecNo;
    FPastEnd = false;
    if (FKeepLearned) {
        // A mark has brought what was learned up to date; only the condition query is stale.
        if (FCondDataSet) FCondDataSet->Close();
    } else {
        ForgetLearned();
    }
    if (FOwner) {
        // A nested list: the text of the condition holding it and every text above go stale.
        FOwner->ClearGenerated();
        // The topmost list is reached this way and does the filtering and notification, so a
        // nested list stops here.
        FOwner->Reset(false);
        return;
    }
    // While loading or being destroyed, texts are cleared but the query is neither refiltered nor
    // notified.
    if (FLoading || FDestroying) return;
    // aFromDataSet is set when the reset comes from the query's own data change, so the filter is
    // not applied again from inside that change. Only the query's current list filters.
    if (!aFromDataSet && FFiltrate && FDataSet && FDataSet->CondListIfAny() == this) FDataSet->DoSetFilter();
    DoChanged();
}

std::string TOVCondList::GetWhereCond() {
    // A disabled list returns whatever is cached, which is empty after any reset.
    if (FDisabled || !FWhereCond.empty()) return FWhereCond;
    // Not cached: the text of an empty list follows FEmptyMeansAll.
    if (FList.empty()) return FEmptyMeansAll ? "TRUE" : "FALSE";
    // Cached until the next Reset clears it.
    FWhereCond = JoinTexts([this](TOVCond& c) { return GetSubCond(c); });
    return FWhereCond;
}

std::string TOVCondList::JoinTexts(const std::function<std::string(TOVCond&)>& aTextOf) {
    // Enclosing everything written so far only ever adds "(" at the very start: they are
    // counted and put there at the end, so that a long list of marks is not copied per item.
    std::string out;
    std::size_t opened = 0;
    bool any = false;
    // Example: A (cbAND), B (cbOR), C (cbAllAND) with texts a, b, c. This gives "(a)", then "(a)
    // OR (b)", then C closes ")" and counts one opening, giving "((a) OR (b)) AND (c)".
    for (const auto& item : FList) {
        const std::string t = aTextOf(*item);
        // Empty texts (disabled items) are skipped with their bindings, so the next item with text
        // becomes the first one.
        if (t.empty()) continue;
        const TOVCondBinds b = item->FBind;
        if (!any) {
            // The first item's OR and All bits are ignored; only NOT applies.
            if (b.Contains(cb_NOT)) out = "NOT ";
        } else {
            if (b.Contains(cb_All)) ++opened, out += ')';
            out += b.Contains(cb_OR) ? " OR " : " AND ";
            if (b.Contains(cb_NOT)) out += "NOT ";
        }
        any = true;
        // A text that is one group already is not wrapped again.
        if (IsOneGroup(t)) {
            out += t;
        } else {
            out += '(';
            out += t;
            out += ')';
        }
    }
    return std::string(opened, '(') + out;
}

std::string TOVCondList::GetSubCond(TOVCustomCond& aCond) {
    // Empty means that JoinTexts leaves the item out.
    if (aCond.FDisabled) return {};
    if (!aCond.FWhereCond.empty()) return aCond.FWhereCond;
    std::string t;
    // A non-empty nested list takes precedence over a key name.
    if (aCond.FSubConds && aCond.FSubConds->Count() > 0) {
        const std::string inner = aCond.FSubConds->GetWhereCond();
        // A nested list of disabled conditions says nothing ("()" would not parse).
        if (!inner.empty()) t = "(" + inner + ")";
    } else if (!aCond.FKeyName.empty()) {
        t = Cond(aCond.FKeyName, aCond.FKeyValue, aCond.FOptions);
    }
    // An empty result is cached too, but being empty it is rebuilt on each call. FOwnText false
    // lets ClearGenerated drop the text later.
    aCond.FWhereCond = t;
    aCond.FOwnText = false;
    return t;
}

std::string TOVCondList::Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions) {
    // The query's own conversion: values become literals of the field's type or raise.
    TOVQuery& q = ds();
    // Several fields are written "A;B".
    const std::vector<std::string> names = SplitKeys(aKey);
    auto anyOf = [](const std::vector<std::string>& tests) {
        if (tests.empty()) return std::string("FALSE"); // an empty list of values matches nothing
        if (tests.size() == 1) return tests.front();
        std::string t;
        for (const auto& x : tests)
            t += (t.empty() ? "(" : " OR (") + x + ")";
        return t;
    };
    if (names.size() > 1) {
        // Several fields: one array of their values, or an array of such arrays (any of them).
        auto tuple = [&](const Variant& v) {
            // Example: key "A;B" with [1, 2] gives the test of A with 1, " AND ", then the test of
            // B with 2. The value [1] raises.
            if (!v.IsArray() || v.ArrayLength() != names.size())
                throw Exception("The condition on " + aKey + " needs " + std::to_string(names.size()) +
                                " values in an array");
            std::string t;
            for (std::size_t i = 0; i < names.size(); ++i)
                t += (t.empty() ? "" : " AND ") + q.Cond(names[i], v[i], aOptions);
            return t;
        };
        // Only the first element decides that this is an array of arrays. A later non-array
        // element then raises inside tuple.
        if (aValue.IsArray() && aValue.ArrayLength() > 0 && aValue[0].IsArray()) {
            std::vector<std::string> tests;
            for (const Variant& v : aValue.Items())
                tests.push_back(tuple(v));
            return anyOf(tests);
        }
        // An empty array matches nothing, as in anyOf.
        if (aValue.IsArray() && aValue.ArrayLength() == 0) return "FALSE";
        return tuple(aValue);
    }
    if (aValue.IsArray()) {
        // A list of values: the field equals (or starts with, contains) any of them.
        std::vector<std::string> tests;
        for (const Variant& v : aValue.Items()) {
            if (v.IsArray())
                throw Exception("The condition on " + aKey + " holds an array inside its list of values");
            tests.push_back(q.Cond(aKey, v, aOptions));
        }
        return anyOf(tests);
    }
    return q.Cond(aKey, aValue, aOptions);
}

std::string TOVCondList::GetSQLLiteral(const Variant& aValue, TFieldType aType) {
    return TOVQuery::GetSQLLiteral(aValue, aType);
}

TOVQuery& TOVCondList::ds() const {
    TOVQuery* q = DataSet();
    // Every text generated from a key needs the query, so a list without one raises here.
    if (!q) throw Exception("Komponenta není napojena na dataset");
    return *q;
}

TOVQuery* TOVCondList::DataSet() const {
    // Walks the owner chain upwards and takes the first list that has a data set. When none has
    // one, the result is nullptr.
    if (FDataSet) return FDataSet;
    const TOVCondList* top = this;
    for (const TOVCustomCond* o = FOwner; o; o = o->FOwner)
        if (auto* l = dynamic_cast<const TOVCondList*>(o)) {
            top = l;
            if (l->FDataSet) return l->FDataSet;
        }
    return top->FDataSet;
}

void TOVCondList::SetDataSet(TOVQuery* aValue) {
    FDataSet = aValue;
    if (aValue) {
        // The data source is created once and kept. Its state changes reset the list.
        if (!FDataSource) FDataSource = std::make_unique<TDataSource>();
        FDataSource->OnStateChange = [this](TDataSource&) { Reset(false); };
    } else if (FDataSource) {
        // Without a data set the data source stays but no longer resets the list.
        FDataSource->OnStateChange = nullptr;
    }
    if (FDataSource) FDataSource->SetDataSet(aValue);
    // Resets even when the same data set is set again.
    Reset(false);
}

void TOVCondList::SetFromActive(bool aValue) {
    // Only navigation restarts; the text is unchanged, so there is no reset.
    FFromActive = aValue;
    FActRecNO = coNoRecNo;
    FPastEnd = false;
}

void TOVCondList::SetEmptyMeansAll(bool aValue) {
    if (aValue == FEmptyMeansAll) return;
    FEmptyMeansAll = aValue;
    // The text of an empty list depends on the flag, and so does what was learned from it.
    if (FList.empty()) {
        FWhereCond.clear();
        if (FOwner) FOwner->ClearGenerated();
        // Walks up through the holding conditions to the topmost list, so that no list above keeps
        // results learned with the old text. A non-empty list's text does not depend on the flag,
        // so it is left as it is.
        for (TOVCondList* l = this; l; l = l->FOwner ? l->FOwner->OwnerList() : nullptr) {
            l->ForgetLearned();
            l->FActRecNO = coNoRecNo;
            l->FPastEnd = false;
            l->FWhereCond.clear();
        }
    }
    DoShowFlagChanged();
}

void TOVCondList::SetFiltrate(bool aValue) {
    if (aValue == FFiltrate) return;
    FFiltrate = aValue;
    // Only a topmost list that is the query's current list refilters the query.
    if (FDataSet && !FOwner && FDataSet->CondListIfAny() == this) FDataSet->DoSetFilter();
    DoShowFlagChanged();
}

void TOVCondList::DoChanged() {
    if (OnChanged) OnChanged(*this);
}

void TOVCondList::DoShowFlagChanged() {
    if (OnShowFlagChanged) OnShowFlagChanged(*this);
}

TOVCond& TOVCondList::AddCond(std::unique_ptr<TOVCond> aCond) {
    // cbClear, which is also the default binding of TOVCond(aList), replaces every item. Example:
    // Add("x", cbClear) leaves x alone in the list.
    if (aCond->FBind == cbClear) FList.clear();
    FList.push_back(std::move(aCond));
    FListMade = true;
    TOVCond& c = *FList.back();
    // The returned reference stays valid while the item remains in the list, since FList owns it.
    Reset(false);
    return c;
}

TOVCond& TOVCondList::Add(const std::string& aKeyName, const Variant& aKeyValue, TOVCondBinds aBind,
                          TLocateOptions aOpts) {
    return AddCond(std::make_unique<TOVCond>(this, aKeyName, aKeyValue, aBind, aOpts));
}

TOVCond& TOVCondList::Add(const std::string& aCond, TOVCondBinds aBind) {
    return AddCond(std::make_unique<TOVCond>(this, aCond, aBind));
}

TOVCond& TOVCondList::Add(const TOVCondList& aCond, TOVCondBinds aBind) {
    auto c = std::make_unique<TOVCond>(this, aBind);
    TOVCondList& sub = c->SubConds();
    // AssignTo gives the copy aCond's data set and resets it; the line below rebinds it to this
    // list's data set. A null one makes DataSet resolve upward.
    aCond.AssignTo(sub);
    sub.FDataSet = FDataSet;
    return AddCond(std::move(c));
}

TOVCond& TOVCondList::Add(TOVCondBinds aBind) {
    return AddCond(std::make_unique<TOVCond>(this, aBind));
}

// Searches this list's own items first, then each nested tree in item order.
TOVCondList* TOVCondList::Holder(const TOVCond* aCond, std::size_t& aIndex) {
    for (std::size_t i = 0; i < FList.size(); ++i)
        if (FList[i].get() == aCond) {
            aIndex = i;
            return this;
        }
    for (const auto& item : FList)
        if (item->FSubConds)
            if (auto* h = item->FSubConds->Holder(aCond, aIndex)) return h;
    return nullptr;
}

bool TOVCondList::Remove(const TOVCond* aCond) {
    if (!aCond) return false;
    std::size_t i = 0;
    TOVCondList* h = Holder(aCond, i);
    if (!h) return false;
    h->FList.erase(h->FList.begin() + static_cast<std::ptrdiff_t>(i));
    // The holding list's reset carries the change up to the topmost list.
    h->Reset(false);
    return true;
}

bool TOVCondList::Remove(int aIndex) {
    // Indexes count this list's own items only.
    if (aIndex < 0 || aIndex >= Count()) return false;
    FList.erase(FList.begin() + aIndex);
    Reset(false);
    return true;
}

bool TOVCondList::Remove(const std::string& aKeyName, const Variant& aKeyValue) {
    // Removes the first match, which may lie in a nested list. False when there is none.
    return Remove(Find(aKeyName, aKeyValue));
}

bool TOVCondList::Remove(const std::string& aCond) {
    return Remove(Find(aCond));
}

TOVCond* TOVCondList::Find(const TOVCond* aCond) {
    std::size_t i = 0;
    TOVCondList* h = Holder(aCond, i);
    return h ? h->FList[i].get() : nullptr;
}

TOVCond* TOVCondList::Find(const std::string& aKeyName, const Variant& aKeyValue) {
    // Key names are compared case-insensitively and values with ==. Own items are searched before
    // nested lists.
    for (const auto& item : FList)
        if (SameText(item->FKeyName, aKeyName) && item->FKeyValue == aKeyValue) return item.get();
    for (const auto& item : FList)
        if (item->FSubConds)
            if (TOVCond* c = item->FSubConds->Find(aKeyName, aKeyValue)) return c;
    return nullptr;
}

TOVCond* TOVCondList::Find(const std::string& aCond) {
    // Own texts and generated ones alike; no condition is found by the empty text.
    if (aCond.empty()) return nullptr;
    // A generated text is matched only once GetSubCond has cached it since the condition's last
    // change.
    for (const auto& item : FList)
        if (item->FWhereCond == aCond) return item.get();
    for (const auto& item : FList)
        if (item->FSubConds)
            if (TOVCond* c = item->FSubConds->Find(aCond)) return c;
    return nullptr;
}

TOVCond* TOVCondList::FindByName(const std::string& aName) {
    for (const auto& item : FList)
        if (SameText(item->FName, aName)) return item.get();
    for (const auto& item : FList)
        if (item->FSubConds)
            if (TOVCond* c = item->FSubConds->FindByName(aName)) return c;
    return nullptr;
}

TOVCond* TOVCondList::CondByName(const std::string& aName) {
    TOVCondList* top = Topmost();
    // The names of the tree are hashed on first use, so that naming n conditions (as loading a
    // saved list does) is not quadratic. The hash may hold names of conditions removed since,
    // never lacks one: only a hit is confirmed by walking the tree.
    if (!top->FNameIndexValid) {
        top->FNameIndex.clear();
        top->CollectNames(top->FNameIndex);
        top->FNameIndexValid = true;
    }
    // Names are hashed upper-cased, which makes lookups case-insensitive like FindByName.
    const auto it = top->FNameIndex.find(utf8::Upper(aName));
    if (it == top->FNameIndex.end()) return nullptr;
    TOVCond* found = top->FindByName(aName);
    // A stale hit (a removed condition) is erased, so the next lookup of that name is answered
    // from the hash.
    if (!found) top->FNameIndex.erase(it);
    return found;
}

void TOVCondList::CollectNames(std::unordered_set<std::string>& aNames) const {
    for (const auto& item : FList) {
        // Only item names are collected; the lists' own names are not.
        if (!item->FName.empty()) aNames.insert(utf8::Upper(item->FName));
        if (item->FSubConds) item->FSubConds->CollectNames(aNames);
    }
}

void TOVCondList::NameChanged(const std::string& aOld, const std::string& aNew) {
    // Without a hash there is nothing to update; the next CondByName builds it from the tree.
    if (!FNameIndexValid) return;
    if (!aOld.empty()) FNameIndex.erase(utf8::Upper(aOld));
    if (!aNew.empty()) FNameIndex.insert(utf8::Upper(aNew));
}

void TOVCondList::Clear() {
    // Once the list has held items, clearing it is a change even when it is empty now.
    if (!FListMade) return;
    FList.clear();
    Reset(false);
}

TOVCond& TOVCondList::Items(int aIndex) const {
    // Unlike Remove(int), a bad index raises instead of returning false.
    if (aIndex < 0 || aIndex >= Count())
        throw Exception("List index out of bounds (" + std::to_string(aIndex) + ")");
    return *FList[static_cast<std::size_t>(aIndex)];
}

void TOVCondList::AssignTo(TOVCondList& aDest) const {
    // Names and hints are not copied. Each item copy gets aDest as its list.
    if (&aDest == this) return;
    aDest.FDataSet = FDataSet;
    aDest.FFromActive = FFromActive;
    aDest.FEmptyMeansAll = FEmptyMeansAll;
    aDest.FFiltrate = FFiltrate;
    aDest.FList.clear();
    for (const auto& item : FList)
        aDest.FList.push_back(std::make_unique<TOVCond>(&aDest, *item));
    // FListMade is only ever set here, never cleared by copying an empty list.
    if (!FList.empty()) aDest.FListMade = true;
    // One reset for the whole copy, so that the texts above follow.
    aDest.Reset(false);
}

// ---------------------------------------------------------------------------------------------
// The query's list

std::unique_ptr<TOVCondListLink> TOVCondList::MakeForQuery(TOVQuery& aOwner,
                                                           const TOVCondListLink* aCopyFrom) {
    auto list = std::make_unique<TOVCondList>(&aOwner);
    list->FName = "CondList";
    if (auto* src = dynamic_cast<const TOVCondList*>(aCopyFrom)) {
        // Quietly: the query is between two lists while this runs.
        list->FLoading = true;
        src->AssignTo(*list);
        list->FLoading = false;
        // AssignTo copied the source's data set; the new list is bound to its own query.
        list->FDataSet = &aOwner;
    }
    // The query hears changes of its list through these callbacks.
    list->OnChanged = [&aOwner](TOVCondList&) { aOwner.DoCondChanged(); };
    list->OnShowFlagChanged = [&aOwner](TOVCondList&) { aOwner.DoCondShowFlagChanged(); };
    // Posted edits change which records match: forget what was learned.
    list->FDataSource = std::make_unique<TDataSource>(&aOwner);
    TOVCondList* self = list.get();
    // Reset(true) keeps a data change from reapplying the filter during that change.
    list->FDataSource->OnDataChange = [self](TDataSource&, TDataChange) { self->Reset(true); };
    return list;
}

namespace {
const bool kRegistered = [] {
    // Runs during static initialisation, so that TOVQuery creates its lists through MakeForQuery.
    TOVQuery::SetCondListFactory(&TOVCondList::MakeForQuery);
    return true;
}();
} // namespace

TOVCondList& CondListOf(TOVQuery& aQuery) {
    (void)kRegistered;
    // The reference dynamic_cast throws std::bad_cast if the query's list is not a TOVCondList.
    return dynamic_cast<TOVCondList&>(*aQuery.GetCondList());
}
} // namespace ostrolen
