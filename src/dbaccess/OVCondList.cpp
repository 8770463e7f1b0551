#include "dbaccess/OVCondList.hpp"

#include "dataset/DbErrors.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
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

} // namespace

// ---------------------------------------------------------------------------------------------
// Streaming
//
// A stream starts with "OVCL" and the format version 1, followed by one object. An object is a
// run of properties, each a tag byte and its value, closed by the tag 0; then a block of nested
// conditions (a list writes a second block with its items). A block is the byte 1, then per
// condition the byte 2 and the condition as an object, and the byte 0. Texts are a 32-bit
// little-endian length and UTF-8 bytes; values are a type byte and the value.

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
    vtBytes
};
constexpr char kMagic[4] = {'O', 'V', 'C', 'L'};
constexpr std::uint8_t kVersion = 1;
constexpr int kMaxDepth = 64;
constexpr std::uint32_t kMaxText = 16u << 20;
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
    Variant Value() {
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
        default:
            Damaged("unknown value type");
        }
    }
    void Expect(std::uint8_t b, const char* what) {
        if (Byte() != b) Damaged(what);
    }

private:
    std::istream& s_;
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
    if (!aValue.empty()) {
        TOVCondList* list = dynamic_cast<TOVCondList*>(this);
        if (!list) list = OwnerList();
        if (list && list->CondByName(aValue))
            throw Exception("Podmínka " + aValue + " už v seznamu existuje");
    }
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
        TOVCond& c = SubConds().Add(cbAND);
        c.ReadState(r, depth + 1);
    }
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
    struct Leave {
        bool& f;
        ~Leave() { f = false; }
    } leave{FInReset};
    FWhereCond.clear();
    FActRecNO = coNoRecNo;
    FSelRecCount = -1;
    ClearCache();
    FMatches.clear();
    FMatchesValid = false;
    FMatchKeys.clear();
    FMatchKeysValid = false;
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
    std::string out;
    for (const auto& item : FList) {
        std::string t = GetSubCond(*item);
        if (t.empty()) continue;
        const TOVCondBinds b = item->FBind;
        if (out.empty()) {
            if (b.Contains(cb_NOT)) out = "NOT ";
        } else {
            if (b.Contains(cb_All)) out = "(" + out + ")";
            out += b.Contains(cb_OR) ? " OR " : " AND ";
            if (b.Contains(cb_NOT)) out += "NOT ";
        }
        if (!IsOneGroup(t)) t = "(" + t + ")";
        out += t;
    }
    FWhereCond = out;
    return out;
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
    return ds().Cond(aKey, aValue, aOptions);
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
}

void TOVCondList::SetEmptyMeansAll(bool aValue) {
    if (aValue == FEmptyMeansAll) return;
    FEmptyMeansAll = aValue;
    // The text of an empty list depends on the flag.
    if (FList.empty()) {
        FWhereCond.clear();
        if (FOwner) FOwner->ClearGenerated();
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
    for (const auto& item : FList)
        if (item->FOwnText && item->FWhereCond == aCond) return item.get();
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
    return Topmost()->FindByName(aName);
}

void TOVCondList::Clear() {
    if (FList.empty()) return;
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
        FList.push_back(std::make_unique<TOVCond>(this, cbAND));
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

void TOVCondList::AddToCache(int /*aIndex*/, int aRecNO, int aCount, bool aSelected) {
    if (aCount <= 0) return;
    try {
        const std::int64_t s = aRecNO, e = static_cast<std::int64_t>(aRecNO) + aCount;
        auto endOf = [](const TCondListCacheRec& r) {
            return static_cast<std::int64_t>(r.RecNO) + (r.Count & bltMask);
        };
        // First run that ends at or after the start (it may touch or overlap).
        std::size_t lo = static_cast<std::size_t>(
            std::lower_bound(FCache.begin(), FCache.end(), s,
                             [&](const TCondListCacheRec& r, std::int64_t v) { return endOf(r) < v; }) -
            FCache.begin());
        std::size_t hi = lo;
        std::int64_t ns = s, ne = e;
        std::vector<TCondListCacheRec> keep; // runs of the other flag, or their parts outside the new run
        auto make = [](std::int64_t a, std::int64_t b, bool sel) {
            TCondListCacheRec r;
            r.RecNO = static_cast<std::int32_t>(a);
            r.Count = static_cast<std::uint32_t>(b - a) | (sel ? bltFlag : 0u);
            return r;
        };
        while (hi < FCache.size() && FCache[hi].RecNO <= e) {
            const TCondListCacheRec r = FCache[hi++];
            const std::int64_t rs = r.RecNO, re = endOf(r);
            const bool sel = r.Count & bltFlag;
            if (sel == aSelected) {
                ns = std::min(ns, rs);
                ne = std::max(ne, re);
            } else {
                if (rs < s) keep.push_back(make(rs, std::min(re, s), sel));
                if (re > e) keep.push_back(make(std::max(rs, e), re, sel));
            }
        }
        keep.push_back(make(ns, ne, aSelected));
        std::sort(keep.begin(), keep.end(),
                  [](const TCondListCacheRec& a, const TCondListCacheRec& b) { return a.RecNO < b.RecNO; });
        FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(lo),
                     FCache.begin() + static_cast<std::ptrdiff_t>(hi));
        FCache.insert(FCache.begin() + static_cast<std::ptrdiff_t>(lo), keep.begin(), keep.end());
    } catch (const std::bad_alloc&) {
        // Without memory the cache just learns nothing.
    }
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

std::string IdentKey(const std::vector<TField*>& fields) {
    std::string k;
    for (TField* f : fields) {
        if (f->IsNull())
            k += "\x01N";
        else
            k += "\x02" + f->Value().AsString();
        k += '\x1f';
    }
    return k;
}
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
        if (f.FieldKind() == fkData && f.ProviderFlags().Contains(pfInWhere) && !IsBLOB(f.DataType()) &&
            !IsInexact(f.DataType()))
            out.push_back(&f);
    }
    return out;
}

const std::unordered_set<std::string>* TOVCondList::MatchKeys() {
    if (FMatchKeysValid) return FAllMatch ? nullptr : &FMatchKeys;
    TOVQuery& q = ds();
    const bool wasInReset = FInReset;
    FInReset = true; // opening the query changes nothing the list knows
    struct Leave {
        bool& f;
        bool v;
        ~Leave() { f = v; }
    } leave{FInReset, wasInReset};
    if (!q.Active()) q.Open();
    FMatchKeys.clear();
    const std::string w = GetWhereCond();
    FAllMatch = w.empty();
    if (!FAllMatch && q.RecordCount() > 0) {
        const std::vector<TField*> fields = IdentFields(q);
        if (fields.empty()) throw Exception("The query's records cannot be told apart: no comparable fields");
        std::string cols;
        for (TField* f : fields)
            cols += (cols.empty() ? "" : ", ") + GetProperIdent(f->FieldName());
        TOVQuery c(q.GetConnection());
        c.SetCommandType(ovdsctQuery);
        c.SetCommandText("SELECT " + cols + " FROM (" + q.FinalSQL() + ") __CondList__ WHERE " + w);
        c.Params().AssignValues(q.Params());
        c.Open();
        std::vector<TField*> cf;
        for (TField* f : fields)
            cf.push_back(&c.FieldByName(f->FieldName()));
        for (c.First(); !c.Eof(); c.Next())
            FMatchKeys.insert(IdentKey(cf));
    }
    FMatchKeysValid = true;
    return FAllMatch ? nullptr : &FMatchKeys;
}

bool TOVCondList::CurrentMatches(TOVQuery& q) {
    const auto* keys = MatchKeys();
    if (!keys) return true;
    if (keys->empty()) return false;
    return keys->count(IdentKey(IdentFields(q))) > 0;
}

const std::vector<int>& TOVCondList::Matches() {
    if (FMatchesValid) return FMatches;
    TOVQuery& q = ds();
    const auto* keys = MatchKeys();
    const bool wasInReset = FInReset;
    FInReset = true; // our own moves change nothing the list knows
    struct Leave {
        bool& f;
        bool v;
        ~Leave() { f = v; }
    } leave{FInReset, wasInReset};
    std::vector<int> out;
    const int n = q.RecordCount();
    if (!keys) {
        out.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = i + 1;
    } else if (!keys->empty()) {
        const std::vector<TField*> fields = IdentFields(q);
        // Walk the query once, quietly, and come back.
        const int back = q.RecNo();
        q.DisableControls();
        struct Enable {
            TOVQuery& q;
            ~Enable() { q.EnableControls(); }
        } enable{q};
        for (q.First(); !q.Eof(); q.Next())
            if (keys->count(IdentKey(fields))) out.push_back(q.RecNo());
        if (back > 0) q.SetRecNo(back);
    }
    FMatches = std::move(out);
    FMatchesValid = true;
    return FMatches;
}

bool TOVCondList::BelongsTo() {
    TOVQuery& q = ds();
    const int r = q.RecNo();
    if (r == -1) return false;
    // Values not yet posted are not what the server would test.
    if (q.State() == dsEdit || q.State() == dsInsert) return false;
    if (Count() == 0) return FEmptyMeansAll;
    int pos = 0;
    if (IsInCache(r, pos)) return CacheFlag(pos);
    const bool sel = CurrentMatches(q);
    AddToCache(pos, r, 1, sel);
    return sel;
}

int TOVCondList::RecordCount() {
    if (FSelRecCount == -1) FSelRecCount = static_cast<int>(Matches().size());
    return FSelRecCount;
}

bool TOVCondList::MoveToExt(int aPos) {
    TOVQuery& q = ds();
    const bool wasInReset = FInReset;
    FInReset = true;
    struct Leave {
        bool& f;
        bool v;
        ~Leave() { f = v; }
    } leave{FInReset, wasInReset};
    q.SetRecNo(aPos);
    FActRecNO = aPos;
    return true;
}

bool TOVCondList::First() {
    TOVQuery& q = ds();
    const auto& m = Matches();
    if (m.empty()) return false;
    const int f = m.front();
    AddToCache(0, 1, f - 1, false);
    AddToCache(0, f, 1, true);
    (void)q;
    return MoveToExt(f);
}

bool TOVCondList::Last() {
    TOVQuery& q = ds();
    const auto& m = Matches();
    if (m.empty()) return false;
    const int f = m.back();
    AddToCache(0, f, 1, true);
    AddToCache(0, f + 1, q.RecordCount() - f, false);
    return MoveToExt(f);
}

bool TOVCondList::Next() {
    TOVQuery& q = ds();
    const auto& m = Matches();
    const bool fresh = FActRecNO == coNoRecNo;
    if (fresh && !FFromActive) return First();
    const int c = q.RecNo();
    if (c < 1) return false;
    // From the current record itself when starting there, else after it.
    const auto it = fresh ? std::lower_bound(m.begin(), m.end(), c) : std::upper_bound(m.begin(), m.end(), c);
    const int from = fresh ? c : c + 1;
    if (it == m.end()) {
        AddToCache(0, from, q.RecordCount() - from + 1, false);
        FActRecNO = coNoRecNo;
        return false;
    }
    AddToCache(0, from, *it - from, false);
    AddToCache(0, *it, 1, true);
    return MoveToExt(*it);
}

bool TOVCondList::Prev() {
    TOVQuery& q = ds();
    const auto& m = Matches();
    if (FActRecNO == coNoRecNo && !FFromActive) return false;
    const int c = q.RecNo();
    if (c < 1) return false;
    const auto it = std::lower_bound(m.begin(), m.end(), c);
    if (it == m.begin()) {
        AddToCache(0, 1, c - 1, false);
        if (!std::binary_search(m.begin(), m.end(), c)) FActRecNO = coNoRecNo;
        return false;
    }
    const int f = *(it - 1);
    AddToCache(0, f + 1, c - 1 - f, false);
    AddToCache(0, f, 1, true);
    return MoveToExt(f);
}

std::string TOVCondList::RecordCondText(TOVQuery& /*q*/, const std::vector<TField*>& fields) {
    std::string t;
    for (TField* f : fields)
        t +=
            (t.empty() ? "" : " AND ") + Cond(f->FieldName(), f->IsNull() ? Variant::Null() : f->Value(), {});
    return t;
}

TOVCond* TOVCondList::AddRecord() {
    TOVQuery& q = ds();
    if (q.RecNo() == -1) return nullptr;
    if (Count() > 0 && BelongsTo()) return nullptr;
    const auto keys = SplitKeys(q.KeyFields());
    if (keys.size() == 1) {
        TField& f = q.FieldByName(keys[0]);
        return &Add(keys[0], f.IsNull() ? Variant::Null() : f.Value(), cbAllOR);
    }
    const std::string t = RecordCondText(q, IdentFields(q));
    if (t.empty()) return nullptr;
    return &Add(t, cbAllOR);
}

TOVCond* TOVCondList::RemoveRecord() {
    TOVQuery& q = ds();
    if (q.RecNo() == -1 || !BelongsTo()) return nullptr;
    const auto keys = SplitKeys(q.KeyFields());
    if (keys.size() == 1) {
        TField& f = q.FieldByName(keys[0]);
        const Variant v = f.IsNull() ? Variant::Null() : f.Value();
        if (Remove(keys[0], v)) return nullptr;
        return &Add(keys[0], v, cbAllANDNOT);
    }
    // Several key fields, or none: the record's text condition, removed when AddRecord gave it.
    const std::string t = RecordCondText(q, IdentFields(q));
    if (t.empty()) return nullptr;
    if (Remove(t)) return nullptr;
    return &Add(t, cbAllANDNOT);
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
