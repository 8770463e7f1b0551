#include "dbaccess/OVCondList.hpp"

#include "dataset/DbErrors.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>

namespace ostrolen {

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return utf8::Upper(a) == utf8::Upper(b);
}

// Whether the text is one parenthesised group: its first "(" closes at its last character.
// Quoted parts are skipped; anything unclear counts as not one group (enclosing is always safe).
bool IsOneGroup(const std::string& t) {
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

std::vector<std::string> SplitKeys(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s + ";") {
        if (c == ';') {
            while (!cur.empty() && cur.back() == ' ')
                cur.pop_back();
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else if (!(c == ' ' && cur.empty())) {
            cur += c;
        }
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Streaming
//
// A stream starts with "OVCL" and the format version 1, followed by one object. An object is a
// run of properties, each a tag byte and its value, closed by the tag 0; then a block of nested
// conditions (a list writes a second block with its items). A block is the byte 1, then per
// condition the byte 2 and the condition as an object, and the byte 0. Texts are a 32-bit
// little-endian length and UTF-8 bytes; values are a type byte and the value, an array its
// 32-bit item count and the items as values.

namespace {
enum PropTag : std::uint8_t {
    ptEnd = 0,
    ptKeyName = 1,
    ptKeyValue = 2,
    ptOptions = 3,
    ptBind = 4,
    ptHint = 5,
    ptWhereCond = 6,
    ptDisabled = 7,
    ptName = 8,
    ptFromActive = 9,
    ptEmptyMeansAll = 10,
    ptFiltrate = 11
};
enum ValTag : std::uint8_t {
    vtEmpty,
    vtNull,
    vtBool,
    vtInt32,
    vtInt64,
    vtDouble,
    vtString,
    vtDateTime,
    vtCurrency,
    vtBytes,
    vtArray
};
constexpr char kMagic[4] = {'O', 'V', 'C', 'L'};
constexpr std::uint8_t kVersion = 1;
constexpr int kMaxDepth = 64;
constexpr std::uint32_t kMaxText = 16u << 20;
constexpr std::uint32_t kMaxArrayItems = 1u << 20;
// Conditions and array items of one stream together: an item takes little room in the stream
// and far more in memory.
constexpr std::uint64_t kMaxStreamItems = 1u << 20;
constexpr int kMaxArrayDepth = 8;
} // namespace

class CondStreamWriter {
public:
    explicit CondStreamWriter(std::ostream& s) : s_(s) {}
    void Byte(std::uint8_t b) { s_.put(static_cast<char>(b)); }
    void U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void U64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            Byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Text(const std::string& t) {
        if (t.size() > kMaxText) throw Exception("Condition text too long to save");
        U32(static_cast<std::uint32_t>(t.size()));
        s_.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
    void Double(double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        U64(u);
    }
    void Value(const Variant& v) {
        switch (v.VarType()) {
        case TVarType::Empty:
            Byte(vtEmpty);
            break;
        case TVarType::Null:
            Byte(vtNull);
            break;
        case TVarType::Boolean:
            Byte(vtBool), Byte(v.AsBoolean() ? 1 : 0);
            break;
        case TVarType::Integer:
            Byte(vtInt32), U32(static_cast<std::uint32_t>(v.AsInteger()));
            break;
        case TVarType::Int64:
            Byte(vtInt64), U64(static_cast<std::uint64_t>(v.AsInt64()));
            break;
        case TVarType::Double:
            Byte(vtDouble), Double(v.AsFloat());
            break;
        case TVarType::String:
            Byte(vtString), Text(v.AsString());
            break;
        case TVarType::DateTime:
            Byte(vtDateTime), Double(v.AsDateTime().Value);
            break;
        case TVarType::Currency:
            Byte(vtCurrency), U64(static_cast<std::uint64_t>(v.AsCurrency().Scaled));
            break;
        case TVarType::Bytes: {
            const TBytes b = v.AsBytes();
            Byte(vtBytes);
            Text(std::string(b.begin(), b.end()));
            break;
        }
        case TVarType::Array:
            if (v.ArrayLength() > kMaxArrayItems) throw Exception("Condition value array too long to save");
            Byte(vtArray), U32(static_cast<std::uint32_t>(v.ArrayLength()));
            for (const Variant& item : v.Items())
                Value(item);
            break;
        default:
            throw Exception(std::string("A condition value of type ") + v.TypeName() + " cannot be saved");
        }
    }

private:
    std::ostream& s_;
};

class CondStreamReader {
public:
    explicit CondStreamReader(std::istream& s) : s_(s) {}
    [[noreturn]] static void Damaged(const std::string& what) {
        throw EOVCondStreamError("Damaged condition list stream: " + what);
    }
    std::uint8_t Byte() {
        const int c = s_.get();
        if (c == std::char_traits<char>::eof()) Damaged("unexpected end");
        return static_cast<std::uint8_t>(c);
    }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    std::uint64_t U64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        return v;
    }
    double Double() {
        const std::uint64_t u = U64();
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    std::string Text() {
        const std::uint32_t n = U32();
        if (n > kMaxText) Damaged("text length out of range");
        // Read in pieces so that a false length cannot allocate more than the stream holds.
        std::string out;
        char buf[4096];
        std::uint32_t left = n;
        while (left > 0) {
            const std::uint32_t piece = left < sizeof buf ? left : static_cast<std::uint32_t>(sizeof buf);
            s_.read(buf, piece);
            if (s_.gcount() != static_cast<std::streamsize>(piece)) Damaged("unexpected end");
            out.append(buf, piece);
            left -= piece;
        }
        return out;
    }
    Variant Value(int depth = 0) {
        switch (Byte()) {
        case vtEmpty:
            return Variant();
        case vtNull:
            return Variant::Null();
        case vtBool:
            return Variant(Byte() != 0);
        case vtInt32:
            return Variant(static_cast<int>(static_cast<std::int32_t>(U32())));
        case vtInt64:
            return Variant(static_cast<long long>(U64()));
        case vtDouble:
            return Variant(Double());
        case vtString:
            return Variant(Text());
        case vtDateTime:
            return Variant(TDateTime(Double()));
        case vtCurrency: {
            TCurrency c;
            c.Scaled = static_cast<std::int64_t>(U64());
            return Variant(c);
        }
        case vtBytes: {
            const std::string t = Text();
            return Variant(TBytes(t.begin(), t.end()));
        }
        case vtArray: {
            if (depth >= kMaxArrayDepth) Damaged("arrays nested too deeply");
            const std::uint32_t n = U32();
            if (n > kMaxArrayItems) Damaged("array length out of range");
            // Items are read one by one: a false length runs into the end of the stream first.
            std::vector<Variant> items;
            for (std::uint32_t i = 0; i < n; ++i) {
                CountItem();
                items.push_back(Value(depth + 1));
            }
            return Variant(std::move(items));
        }
        default:
            Damaged("unknown value type");
        }
    }
    void Expect(std::uint8_t b, const char* what) {
        if (Byte() != b) Damaged(what);
    }
    // One more condition or array item of the stream.
    void CountItem() {
        if (++items_ > kMaxStreamItems) Damaged("more items than a condition list may hold");
    }

private:
    std::istream& s_;
    std::uint64_t items_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TOVCustomCond

TOVCustomCond::TOVCustomCond(TOVCustomCond* aOwner, TOVCondBinds aBind) : FBind(aBind), FOwner(aOwner) {}

TOVCustomCond::~TOVCustomCond() = default;

TOVCondList* TOVCustomCond::OwnerList() const {
    return dynamic_cast<TOVCondList*>(FOwner);
}

void TOVCustomCond::Reset(bool /*aFromDataSet*/) {
    if (auto* l = OwnerList()) l->Reset(false);
}

void TOVCustomCond::ClearGenerated() {
    if (!FOwnText) FWhereCond.clear();
}

void TOVCustomCond::ClearSubConds() {
    if (FSubConds) FSubConds->Clear();
}

std::string TOVCustomCond::GetWhereCond() {
    if (!FWhereCond.empty()) return FWhereCond;
    if (auto* l = OwnerList()) return l->GetSubCond(*this);
    return {};
}

void TOVCustomCond::SetKeyName(const std::string& aValue) {
    if (aValue == FKeyName) return;
    FKeyName = aValue;
    FWhereCond.clear();
    FOwnText = false;
    ClearSubConds();
    Reset(false);
}

void TOVCustomCond::SetKeyValue(const Variant& aValue) {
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
    TOVCondList* list = dynamic_cast<TOVCondList*>(this);
    const bool isItem = !list;
    if (!list) list = OwnerList();
    if (!aValue.empty() && list && list->CondByName(aValue))
        throw Exception("Podmínka " + aValue + " už v seznamu existuje");
    if (list && isItem) list->Topmost()->NameChanged(FName, aValue);
    FName = aValue;
}

int TOVCustomCond::SubCondCount() const {
    return FSubConds ? FSubConds->Count() : 0;
}

TOVCondList& TOVCustomCond::SubConds() {
    if (!FSubConds) {
        FSubConds = std::make_unique<TOVCondList>();
        FSubConds->FOwner = this;
    }
    return *FSubConds;
}

void TOVCustomCond::WriteProperties(CondStreamWriter& w) {
    if (!FKeyName.empty()) w.Byte(ptKeyName), w.Text(FKeyName);
    if (!FKeyValue.IsEmpty()) w.Byte(ptKeyValue), w.Value(FKeyValue);
    if (FOptions.Bits()) w.Byte(ptOptions), w.Byte(FOptions.Bits());
    w.Byte(ptBind), w.Byte(FBind.Bits());
    if (!FHint.empty()) w.Byte(ptHint), w.Text(FHint);
    if (!FWhereCond.empty()) w.Byte(ptWhereCond), w.Text(FWhereCond);
    if (FDisabled) w.Byte(ptDisabled), w.Byte(1);
    if (!FName.empty()) w.Byte(ptName), w.Text(FName);
}

void TOVCustomCond::WriteState(CondStreamWriter& w) {
    WriteProperties(w);
    w.Byte(ptEnd);
    w.Byte(1);
    if (FSubConds)
        for (const auto& c : FSubConds->FList) {
            w.Byte(2);
            c->WriteState(w);
        }
    w.Byte(0);
}

void TOVCustomCond::ReadProperties(CondStreamReader& r) {
    auto* list = dynamic_cast<TOVCondList*>(this);
    for (;;) {
        const std::uint8_t tag = r.Byte();
        switch (tag) {
        case ptEnd:
            return;
        case ptKeyName:
            SetKeyName(r.Text());
            break;
        case ptKeyValue:
            SetKeyValue(r.Value());
            break;
        case ptOptions:
            SetOptions(TLocateOptions::FromBits(r.Byte()));
            break;
        case ptBind:
            SetBind(TOVCondBinds::FromBits(r.Byte()));
            break;
        case ptHint:
            SetHint(r.Text());
            break;
        case ptWhereCond:
            SetWhereCond(r.Text());
            break;
        case ptDisabled:
            SetDisabled(r.Byte() != 0);
            break;
        case ptName:
            SetName(r.Text());
            break;
        case ptFromActive:
        case ptEmptyMeansAll:
        case ptFiltrate: {
            const bool v = r.Byte() != 0;
            if (!list) CondStreamReader::Damaged("list property on a condition");
            if (tag == ptFromActive) list->FFromActive = v;
            if (tag == ptEmptyMeansAll) list->FEmptyMeansAll = v;
            if (tag == ptFiltrate) list->FFiltrate = v;
            break;
        }
        default:
            CondStreamReader::Damaged("unknown property");
        }
    }
}

void TOVCustomCond::ReadState(CondStreamReader& r, int depth) {
    if (depth > kMaxDepth) CondStreamReader::Damaged("nested too deeply");
    ReadProperties(r);
    r.Expect(1, "missing list start");
    for (;;) {
        const std::uint8_t b = r.Byte();
        if (b == 0) break;
        if (b != 2) CondStreamReader::Damaged("bad list item marker");
        r.CountItem();
        TOVCond& c = SubConds().Add(cbAND);
        c.ReadState(r, depth + 1);
    }
    // The saved text of a condition holding a sub-list was generated from it: a cache that the
    // sub-list's next change clears, not a text of its own.
    if (!dynamic_cast<TOVCondList*>(this) && SubCondCount() > 0) FOwnText = false;
}

void TOVCustomCond::Save(std::ostream& aStream) {
    CondStreamWriter w(aStream);
    aStream.write(kMagic, sizeof kMagic);
    w.Byte(kVersion);
    WriteState(w);
    if (!aStream) throw Exception("Condition list could not be written");
}

void TOVCustomCond::Load(std::istream& aStream) {
    CondStreamReader r(aStream);
    char magic[sizeof kMagic];
    aStream.read(magic, sizeof magic);
    if (aStream.gcount() != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0)
        CondStreamReader::Damaged("not a condition list");
    if (r.Byte() != kVersion) CondStreamReader::Damaged("unknown format version");
    FLoading = true;
    try {
        ReadState(r, 0);
    } catch (...) {
        FLoading = false;
        throw;
    }
    FLoading = false;
    Reset(false);
}

// ---------------------------------------------------------------------------------------------
// TOVCond

TOVCond::TOVCond(TOVCondList* aList, TOVCondBinds aBind) : TOVCustomCond(aList, aBind) {}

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
    aDest.Reset(false);
}

// ---------------------------------------------------------------------------------------------
// TOVCondList

TOVCondList::TOVCondList(TOVQuery* aDataSetOwner)
    : TOVCustomCond(nullptr, cbClear), FDataSet(aDataSetOwner) {}

TOVCondList::~TOVCondList() {
    FDestroying = true;
    FDataSource.reset();
    FList.clear();
}

TOVCondList* TOVCondList::Topmost() {
    TOVCondList* top = this;
    for (TOVCustomCond* o = FOwner; o; o = o->FOwner)
        if (auto* l = dynamic_cast<TOVCondList*>(o)) top = l;
    return top;
}

void TOVCondList::Reset(bool aFromDataSet) {
    if (FInReset) return;
    FInReset = true;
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
        FOwner->Reset(false);
        return;
    }
    if (FLoading || FDestroying) return;
    if (!aFromDataSet && FFiltrate && FDataSet && FDataSet->CondListIfAny() == this) FDataSet->DoSetFilter();
    DoChanged();
}

std::string TOVCondList::GetWhereCond() {
    if (FDisabled || !FWhereCond.empty()) return FWhereCond;
    if (FList.empty()) return FEmptyMeansAll ? "TRUE" : "FALSE";
    FWhereCond = JoinTexts([this](TOVCond& c) { return GetSubCond(c); });
    return FWhereCond;
}

std::string TOVCondList::JoinTexts(const std::function<std::string(TOVCond&)>& aTextOf) {
    // Enclosing everything written so far only ever adds "(" at the very start: they are
    // counted and put there at the end, so that a long list of marks is not copied per item.
    std::string out;
    std::size_t opened = 0;
    bool any = false;
    for (const auto& item : FList) {
        const std::string t = aTextOf(*item);
        if (t.empty()) continue;
        const TOVCondBinds b = item->FBind;
        if (!any) {
            if (b.Contains(cb_NOT)) out = "NOT ";
        } else {
            if (b.Contains(cb_All)) ++opened, out += ')';
            out += b.Contains(cb_OR) ? " OR " : " AND ";
            if (b.Contains(cb_NOT)) out += "NOT ";
        }
        any = true;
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
    if (aCond.FDisabled) return {};
    if (!aCond.FWhereCond.empty()) return aCond.FWhereCond;
    std::string t;
    if (aCond.FSubConds && aCond.FSubConds->Count() > 0) {
        const std::string inner = aCond.FSubConds->GetWhereCond();
        // A nested list of disabled conditions says nothing ("()" would not parse).
        if (!inner.empty()) t = "(" + inner + ")";
    } else if (!aCond.FKeyName.empty()) {
        t = Cond(aCond.FKeyName, aCond.FKeyValue, aCond.FOptions);
    }
    aCond.FWhereCond = t;
    aCond.FOwnText = false;
    return t;
}

std::string TOVCondList::Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions) {
    // The query's own conversion: values become literals of the field's type or raise.
    TOVQuery& q = ds();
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
            if (!v.IsArray() || v.ArrayLength() != names.size())
                throw Exception("The condition on " + aKey + " needs " + std::to_string(names.size()) +
                                " values in an array");
            std::string t;
            for (std::size_t i = 0; i < names.size(); ++i)
                t += (t.empty() ? "" : " AND ") + q.Cond(names[i], v[i], aOptions);
            return t;
        };
        if (aValue.IsArray() && aValue.ArrayLength() > 0 && aValue[0].IsArray()) {
            std::vector<std::string> tests;
            for (const Variant& v : aValue.Items())
                tests.push_back(tuple(v));
            return anyOf(tests);
        }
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
    if (!q) throw Exception("Komponenta není napojena na dataset");
    return *q;
}

TOVQuery* TOVCondList::DataSet() const {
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
        if (!FDataSource) FDataSource = std::make_unique<TDataSource>();
        FDataSource->OnStateChange = [this](TDataSource&) { Reset(false); };
    } else if (FDataSource) {
        FDataSource->OnStateChange = nullptr;
    }
    if (FDataSource) FDataSource->SetDataSet(aValue);
    Reset(false);
}

void TOVCondList::SetFromActive(bool aValue) {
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
    if (aCond->FBind == cbClear) FList.clear();
    FList.push_back(std::move(aCond));
    FListMade = true;
    TOVCond& c = *FList.back();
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
    aCond.AssignTo(sub);
    sub.FDataSet = FDataSet;
    return AddCond(std::move(c));
}

TOVCond& TOVCondList::Add(TOVCondBinds aBind) {
    return AddCond(std::make_unique<TOVCond>(this, aBind));
}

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
    h->Reset(false);
    return true;
}

bool TOVCondList::Remove(int aIndex) {
    if (aIndex < 0 || aIndex >= Count()) return false;
    FList.erase(FList.begin() + aIndex);
    Reset(false);
    return true;
}

bool TOVCondList::Remove(const std::string& aKeyName, const Variant& aKeyValue) {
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
    const auto it = top->FNameIndex.find(utf8::Upper(aName));
    if (it == top->FNameIndex.end()) return nullptr;
    TOVCond* found = top->FindByName(aName);
    if (!found) top->FNameIndex.erase(it);
    return found;
}

void TOVCondList::CollectNames(std::unordered_set<std::string>& aNames) const {
    for (const auto& item : FList) {
        if (!item->FName.empty()) aNames.insert(utf8::Upper(item->FName));
        if (item->FSubConds) item->FSubConds->CollectNames(aNames);
    }
}

void TOVCondList::NameChanged(const std::string& aOld, const std::string& aNew) {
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
    if (aIndex < 0 || aIndex >= Count())
        throw Exception("List index out of bounds (" + std::to_string(aIndex) + ")");
    return *FList[static_cast<std::size_t>(aIndex)];
}

void TOVCondList::AssignTo(TOVCondList& aDest) const {
    if (&aDest == this) return;
    aDest.FDataSet = FDataSet;
    aDest.FFromActive = FFromActive;
    aDest.FEmptyMeansAll = FEmptyMeansAll;
    aDest.FFiltrate = FFiltrate;
    aDest.FList.clear();
    for (const auto& item : FList)
        aDest.FList.push_back(std::make_unique<TOVCond>(&aDest, *item));
    if (!FList.empty()) aDest.FListMade = true;
    // One reset for the whole copy, so that the texts above follow.
    aDest.Reset(false);
}

void TOVCondList::WriteState(CondStreamWriter& w) {
    WriteProperties(w);
    w.Byte(ptFromActive), w.Byte(FFromActive);
    w.Byte(ptEmptyMeansAll), w.Byte(FEmptyMeansAll);
    w.Byte(ptFiltrate), w.Byte(FFiltrate);
    w.Byte(ptEnd);
    w.Byte(1);
    w.Byte(0);
    w.Byte(1);
    for (const auto& c : FList) {
        w.Byte(2);
        c->WriteState(w);
    }
    w.Byte(0);
}

void TOVCondList::ReadState(CondStreamReader& r, int depth) {
    FList.clear();
    TOVCustomCond::ReadState(r, depth);
    r.Expect(1, "missing item list start");
    for (;;) {
        const std::uint8_t b = r.Byte();
        if (b == 0) break;
        if (b != 2) CondStreamReader::Damaged("bad list item marker");
        r.CountItem();
        FList.push_back(std::make_unique<TOVCond>(this, cbAND));
        FListMade = true;
        FList.back()->ReadState(r, depth + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Membership cache

void TOVCondList::ClearCache() {
    FCache.clear();
    // The storage is kept for the next round unless it grew very large.
    if (FCache.capacity() > (1u << 20)) FCache.shrink_to_fit();
}

bool TOVCondList::IsInCache(int aRecNO, int& aCachePos) const {
    // The first run that ends after the record.
    const auto it =
        std::upper_bound(FCache.begin(), FCache.end(), aRecNO, [](int r, const TCondListCacheRec& e) {
            return static_cast<std::int64_t>(r) < static_cast<std::int64_t>(e.RecNO) + (e.Count & bltMask);
        });
    aCachePos = static_cast<int>(it - FCache.begin());
    return it != FCache.end() && it->RecNO <= aRecNO;
}

namespace {
std::int64_t EndOf(const TCondListCacheRec& r) {
    return static_cast<std::int64_t>(r.RecNO) + (r.Count & bltMask);
}
TCondListCacheRec MakeRun(std::int64_t aFrom, std::int64_t aTo, bool aSelected) {
    TCondListCacheRec r;
    r.RecNO = static_cast<std::int32_t>(aFrom);
    r.Count = static_cast<std::uint32_t>(aTo - aFrom) | (aSelected ? bltFlag : 0u);
    return r;
}
bool FlagOf(const TCondListCacheRec& r) {
    return (r.Count & bltFlag) != 0;
}
// Runs of the other flag lose their records aFrom … aTo - 1: what was learned last holds.
void CutOther(std::vector<TCondListCacheRec>& c, std::int64_t aFrom, std::int64_t aTo, bool aSelected) {
    const auto lo = std::upper_bound(c.begin(), c.end(), aFrom,
                                     [](std::int64_t v, const TCondListCacheRec& r) { return v < EndOf(r); });
    auto hi = lo;
    std::vector<TCondListCacheRec> keep;
    bool cut = false;
    for (; hi != c.end() && hi->RecNO < aTo; ++hi) {
        if (FlagOf(*hi) == aSelected) {
            keep.push_back(*hi);
            continue;
        }
        cut = true;
        if (hi->RecNO < aFrom) keep.push_back(MakeRun(hi->RecNO, aFrom, !aSelected));
        if (EndOf(*hi) > aTo) keep.push_back(MakeRun(aTo, EndOf(*hi), !aSelected));
    }
    if (!cut) return;
    const auto at = c.erase(lo, hi);
    c.insert(at, keep.begin(), keep.end());
}
} // namespace

void TOVCondList::AddToCache(int aIndex, int aRecNO, int aCount, bool aSelected) {
    if (aCount <= 0) return;
    (void)aIndex; // the run's own records decide where it goes
    try {
        const std::int64_t s = aRecNO, e = s + aCount;
        CutOther(FCache, s, e, aSelected);
        int i = 0;
        IsInCache(aRecNO, i);
        const int n = CacheSize();
        // Appended to the run before it.
        if (i > 0 && EndOf(FCache[static_cast<std::size_t>(i - 1)]) == s && CacheFlag(i - 1) == aSelected) {
            ModiCache(i - 1, CacheRecNO(i - 1), CacheCount(i - 1) + aCount, aSelected);
            return;
        }
        if (i < n && CacheFlag(i) == aSelected) {
            const std::int64_t rs = CacheRecNO(i), re = EndOf(FCache[static_cast<std::size_t>(i)]);
            // Prepended to run i.
            if (rs <= e && e <= re) {
                ModiCache(i, aRecNO, aCount, aSelected);
                CheckPrevCache(i, aSelected);
                return;
            }
            // Run i extended.
            if (rs <= s && s <= re) {
                ModiCache(i, CacheRecNO(i), static_cast<int>(e - rs), aSelected);
                CheckNextCache(i, aSelected);
                return;
            }
        }
        // A run of its own; it may still cover runs of its flag after it.
        FCache.insert(FCache.begin() + i, MakeRun(s, e, aSelected));
        ModiCache(i, aRecNO, aCount, aSelected);
        CheckPrevCache(i, aSelected);
    } catch (const std::bad_alloc&) {
        // Without memory the cache just learns nothing.
    }
}

void TOVCondList::ModiCache(int aIndex, int aRecNO, int aCount, bool aSelected) {
    if (aIndex < 0 || aIndex >= CacheSize() || aCount < 0) return;
    const auto at = static_cast<std::size_t>(aIndex);
    std::int64_t from = std::min<std::int64_t>(FCache[at].RecNO, aRecNO);
    std::int64_t to = std::max<std::int64_t>(EndOf(FCache[at]), static_cast<std::int64_t>(aRecNO) + aCount);
    // Following runs it reaches: those of its flag are absorbed, the others cut back.
    std::size_t j = at + 1;
    while (j < FCache.size() && FCache[j].RecNO <= to) {
        if (FlagOf(FCache[j]) == aSelected) {
            to = std::max(to, EndOf(FCache[j]));
        } else if (EndOf(FCache[j]) > to) {
            if (FCache[j].RecNO < to) FCache[j] = MakeRun(to, EndOf(FCache[j]), !aSelected);
            break;
        }
        ++j;
    }
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 FCache.begin() + static_cast<std::ptrdiff_t>(j));
    // Runs before it that a lower start reaches, the same way.
    std::size_t k = at;
    while (k > 0 && EndOf(FCache[k - 1]) >= from) {
        const TCondListCacheRec& p = FCache[k - 1];
        if (FlagOf(p) == aSelected) {
            from = std::min<std::int64_t>(from, p.RecNO);
        } else if (p.RecNO < from) {
            if (EndOf(p) > from) FCache[k - 1] = MakeRun(p.RecNO, from, !aSelected);
            break;
        }
        --k;
    }
    FCache[at] = MakeRun(from, to, aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(k),
                 FCache.begin() + static_cast<std::ptrdiff_t>(at));
}

void TOVCondList::CheckPrevCache(int aIndex, bool aSelected) {
    if (aIndex < 1 || aIndex >= CacheSize()) return;
    const auto at = static_cast<std::size_t>(aIndex);
    const TCondListCacheRec &p = FCache[at - 1], &c = FCache[at];
    if (EndOf(p) < c.RecNO || FlagOf(p) != aSelected || FlagOf(c) != aSelected) return;
    FCache[at - 1] = MakeRun(std::min(p.RecNO, c.RecNO), std::max(EndOf(p), EndOf(c)), aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at));
}

void TOVCondList::CheckNextCache(int aIndex, bool aSelected) {
    if (aIndex < 0 || aIndex >= CacheSize() - 1) return;
    const auto at = static_cast<std::size_t>(aIndex);
    const TCondListCacheRec &c = FCache[at], &nx = FCache[at + 1];
    if (EndOf(c) < nx.RecNO || FlagOf(c) != aSelected || FlagOf(nx) != aSelected) return;
    FCache[at] = MakeRun(std::min(c.RecNO, nx.RecNO), std::max(EndOf(c), EndOf(nx)), aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

std::string TOVCondList::GetCacheDescr() const {
    std::string out;
    for (int i = 0; i < CacheSize(); ++i)
        out += std::to_string(i) + ":\t" + std::to_string(CacheRecNO(i)) + "\t" +
               std::to_string(CacheCount(i)) + "\t" + (CacheFlag(i) ? "Sel" : "Unsel") + "\r\n";
    return out;
}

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

namespace {
// A value as it identifies a row: numbers and times to the last bit the client holds (the
// shortest text that reads back as the same double), everything else as text.
std::string ExactText(const Variant& v) {
    double d = 0;
    switch (v.VarType()) {
    case TVarType::Double:
        d = v.AsFloat();
        break;
    case TVarType::DateTime:
        d = v.AsDateTime().Value;
        break;
    default:
        return v.AsString();
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

std::string IdentKey(const std::vector<TField*>& fields) {
    std::string k;
    for (TField* f : fields) {
        if (f->IsNull())
            k += "\x01N";
        else
            k += "\x02" + ExactText(f->Value());
        k += '\x1f';
    }
    return k;
}

Variant ValueOf(const TField& f) {
    return f.IsNull() ? Variant::Null() : f.Value();
}

// Holds a flag set for a scope and gives back its former value.
class FlagScope {
public:
    explicit FlagScope(bool& f) : f_(f), was_(f) { f_ = true; }
    ~FlagScope() { f_ = was_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& f_;
    bool was_;
};
} // namespace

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

namespace {
// Walks every record of the query quietly and comes back to the record that was current.
template <class F> void WalkRecords(TOVQuery& q, F each) {
    const int back = q.RecNo();
    q.DisableControls();
    const ScopeExit enable([&q] { q.EnableControls(); });
    for (q.First(); !q.Eof(); q.Next())
        each(q.RecNo());
    if (back > 0) q.SetRecNo(back);
}
} // namespace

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
        list->FDataSet = &aOwner;
    }
    list->OnChanged = [&aOwner](TOVCondList&) { aOwner.DoCondChanged(); };
    list->OnShowFlagChanged = [&aOwner](TOVCondList&) { aOwner.DoCondShowFlagChanged(); };
    // Posted edits change which records match: forget what was learned.
    list->FDataSource = std::make_unique<TDataSource>(&aOwner);
    TOVCondList* self = list.get();
    list->FDataSource->OnDataChange = [self](TDataSource&, TDataChange) { self->Reset(true); };
    return list;
}

namespace {
const bool kRegistered = [] {
    TOVQuery::SetCondListFactory(&TOVCondList::MakeForQuery);
    return true;
}();
} // namespace

TOVCondList& CondListOf(TOVQuery& aQuery) {
    (void)kRegistered;
    return dynamic_cast<TOVCondList&>(*aQuery.GetCondList());
}

} // namespace ostrolen
