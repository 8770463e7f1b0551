// Condition lists: Save and Load, the stream reader and writer.
#include "dbaccess/OVCondList.hpp"

#include <cstring>
#include <istream>
#include <ostream>

namespace ostrolen {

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
// Tag numbers are the stored format, so renumbering makes existing streams unreadable. Tags 9 to
// 11 are accepted only on a TOVCondList, and TOVCondList::WriteState always writes them.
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
// No values are given, so the tags run from 0 to 10 in declaration order. Inserting an entry
// shifts every later tag and breaks saved streams.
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
// ReadState rejects depth greater than 64 with the root at 0, so 65 levels of conditions can be
// read.
constexpr int kMaxDepth = 64;
// 16 << 20 is 16777216 bytes. The limit applies to writing and reading texts and byte values.
constexpr std::uint32_t kMaxText = 16u << 20;
// At most 1048576 items in one array, on both the writing and the reading side.
constexpr std::uint32_t kMaxArrayItems = 1u << 20;
// Conditions and array items of one stream together: an item takes little room in the stream
// and far more in memory.
constexpr std::uint64_t kMaxStreamItems = 1u << 20;
// Value rejects an array found at depth 8 or more with the top value at 0, so arrays nest at most
// 8 deep.
constexpr int kMaxArrayDepth = 8;
} // namespace

// Writes every number little-endian, one byte at a time. Individual writes are not checked; Save
// tests the stream state once at the end.
class CondStreamWriter {
public:
    explicit CondStreamWriter(std::ostream& s) : s_(s) {}
    void Byte(std::uint8_t b) { s_.put(static_cast<char>(b)); }
    // The lowest byte goes first, so 0x01020304 is written as 04 03 02 01.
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
    // Copies the raw bit pattern, so any double value survives the round trip through
    // CondStreamReader::Double.
    void Double(double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        U64(u);
    }
    // Writes a ValTag and then the payload. A negative Integer goes out as its two's-complement
    // bits: -1 becomes FF FF FF FF, and the reader restores the sign through int32.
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
            // A date-time is stored as its underlying double value.
            Byte(vtDateTime), Double(v.AsDateTime().Value);
            break;
        case TVarType::Currency:
            // A currency is stored as its scaled 64-bit integer, not as a double.
            Byte(vtCurrency), U64(static_cast<std::uint64_t>(v.AsCurrency().Scaled));
            break;
        case TVarType::Bytes: {
            const TBytes b = v.AsBytes();
            Byte(vtBytes);
            // Bytes reuse the Text encoding, so they share its length prefix and the 16 MiB limit.
            Text(std::string(b.begin(), b.end()));
            break;
        }
        case TVarType::Array:
            // The length is checked before the array tag is written.
            if (v.ArrayLength() > kMaxArrayItems) throw Exception("Condition value array too long to save");
            Byte(vtArray), U32(static_cast<std::uint32_t>(v.ArrayLength()));
            for (const Variant& item : v.Items())
                Value(item);
            break;
        // Variant types not handled above cannot be streamed and raise an exception.
        default:
            throw Exception(std::string("A condition value of type ") + v.TypeName() + " cannot be saved");
        }
    }

private:
    std::ostream& s_;
};

// Each read goes through Byte or Text, so a short stream raises EOVCondStreamError instead of
// returning garbage. items_ counts conditions and array items across everything this reader reads.
class CondStreamReader {
public:
    explicit CondStreamReader(std::istream& s) : s_(s) {}
    // Static, so ReadProperties, ReadState and Load can report damage without a reader at hand.
    [[noreturn]] static void Damaged(const std::string& what) {
        throw EOVCondStreamError("Damaged condition list stream: " + what);
    }
    std::uint8_t Byte() {
        // get returns an int so that end of stream can be told apart from byte 0xFF.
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
            // The piece is the smaller of the remaining length and 4096. A 10000-byte text is read
            // as 4096, 4096 and 1808.
            const std::uint32_t piece = left < sizeof buf ? left : static_cast<std::uint32_t>(sizeof buf);
            s_.read(buf, piece);
            if (s_.gcount() != static_cast<std::streamsize>(piece)) Damaged("unexpected end");
            out.append(buf, piece);
            left -= piece;
        }
        return out;
    }
    // depth counts only array nesting, not condition nesting.
    Variant Value(int depth = 0) {
        switch (Byte()) {
        case vtEmpty:
            return Variant();
        case vtNull:
            return Variant::Null();
        case vtBool:
            return Variant(Byte() != 0);
        case vtInt32:
            // Going through int32 gives back the sign written by the writer's cast to uint32.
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
                // Counting before the recursive read means items of nested arrays also count
                // toward the stream limit.
                CountItem();
                items.push_back(Value(depth + 1));
            }
            return Variant(std::move(items));
        }
        default:
            // Damaged never returns, so this case needs no return value.
            Damaged("unknown value type");
        }
    }
    void Expect(std::uint8_t b, const char* what) {
        if (Byte() != b) Damaged(what);
    }
    // One more condition or array item of the stream.
    void CountItem() {
        // The count is increased first, so the 1048577th item is rejected.
        if (++items_ > kMaxStreamItems) Damaged("more items than a condition list may hold");
    }

private:
    std::istream& s_;
    std::uint64_t items_ = 0;
};

// Optional properties are written only when they differ from empty or zero. Bind is always
// written, which overrides the cbAND given to sub-conditions created during reading.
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

// After the property run comes one sub-condition block. Without sub-conditions it is just the
// bytes 1 and 0.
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

// Tags may come in any order and may repeat, with the last value winning. A property whose tag is
// absent keeps the value the object already has.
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
            // The byte is consumed before the check, so damage is reported with the stream
            // positioned after the value.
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

// Each nested condition is read with depth + 1, so kMaxDepth bounds the recursion.
void TOVCustomCond::ReadState(CondStreamReader& r, int depth) {
    if (depth > kMaxDepth) CondStreamReader::Damaged("nested too deeply");
    ReadProperties(r);
    r.Expect(1, "missing list start");
    for (;;) {
        const std::uint8_t b = r.Byte();
        if (b == 0) break;
        if (b != 2) CondStreamReader::Damaged("bad list item marker");
        r.CountItem();
        // Created with cbAND; the ptBind value read next replaces it.
        TOVCond& c = SubConds().Add(cbAND);
        c.ReadState(r, depth + 1);
    }
    // The saved text of a condition holding a sub-list was generated from it: a cache that the
    // sub-list's next change clears, not a text of its own.
    if (!dynamic_cast<TOVCondList*>(this) && SubCondCount() > 0) FOwnText = false;
}

// The magic is written raw, followed by the version byte and the object. Failures of individual
// writes show up only in the stream check at the end.
void TOVCustomCond::Save(std::ostream& aStream) {
    CondStreamWriter w(aStream);
    aStream.write(kMagic, sizeof kMagic);
    w.Byte(kVersion);
    WriteState(w);
    if (!aStream) throw Exception("Condition list could not be written");
}

// FLoading is set only while the state is read and is cleared when an exception passes through.
// Reset(false) runs only after a complete read.
void TOVCustomCond::Load(std::istream& aStream) {
    CondStreamReader r(aStream);
    char magic[sizeof kMagic];
    aStream.read(magic, sizeof magic);
    if (aStream.gcount() != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0)
        CondStreamReader::Damaged("not a condition list");
    // A version other than 1 is rejected.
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

// The three list flags are always written. Next comes an empty sub-condition block, so that the
// base ReadState finds its block. The items follow in a second block, read by
// TOVCondList::ReadState.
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

// FList is cleared first, so the loaded items replace the current ones instead of being added to
// them.
void TOVCondList::ReadState(CondStreamReader& r, int depth) {
    FList.clear();
    TOVCustomCond::ReadState(r, depth);
    r.Expect(1, "missing item list start");
    for (;;) {
        const std::uint8_t b = r.Byte();
        if (b == 0) break;
        if (b != 2) CondStreamReader::Damaged("bad list item marker");
        r.CountItem();
        // Each item is owned by this list and starts with cbAND until its own ptBind is read.
        FList.push_back(std::make_unique<TOVCond>(this, cbAND));
        FListMade = true;
        FList.back()->ReadState(r, depth + 1);
    }
}
} // namespace ostrolen
