/*
 * Translates between PostgreSQL's wire forms and the data layer. FieldTypeOfPg and FieldSizeOfPg
 * type result columns from their OID and type modifier. VariantFromPgText turns a column's server
 * text into a Variant of that field type. PgTextOfVariant renders Variants as parameter text the
 * server parses. BytesToPgHex and PgByteaToBytes write and read bytea text, and both conversion
 * directions go through them for binary values.
 */
#include "dataset/PgTypes.hpp"

#include "dataset/DbErrors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ostrolen {

// The table is indexed by the enum's ordinal, so its order must match TFieldType entry for entry.
// Any out-of-range value yields "Unknown".
const char* FieldTypeName(TFieldType t) {
    static const char* const names[] = {
        "Unknown",    "String",          "Smallint",      "Integer",     "Word",         "Boolean",
        "Float",      "Currency",        "BCD",           "Date",        "Time",         "DateTime",
        "Bytes",      "VarBytes",        "AutoInc",       "Blob",        "Memo",         "Graphic",
        "FmtMemo",    "ParadoxOle",      "DBaseOle",      "TypedBinary", "Cursor",       "FixedChar",
        "WideString", "Largeint",        "ADT",           "Array",       "Reference",    "DataSet",
        "OraBlob",    "OraClob",         "Variant",       "Interface",   "IDispatch",    "Guid",
        "TimeStamp",  "FMTBcd",          "FixedWideChar", "WideMemo",    "OraTimeStamp", "OraInterval",
        "LongWord",   "Shortint",        "Byte",          "Extended",    "Connection",   "Params",
        "Stream",     "TimeStampOffset", "Object",        "Single"};
    const int i = static_cast<int>(t);
    return i >= 0 && i < static_cast<int>(std::size(names)) ? names[i] : "Unknown";
}

// Any OID not listed, such as text, name, uuid or an array type, falls back to ftString, and the
// value is kept in the server's text form.
TFieldType FieldTypeOfPg(unsigned oid) {
    switch (oid) {
    case pgoid::Bool:
        return ftBoolean;
    case pgoid::Int2:
        return ftSmallint;
    case pgoid::Int4:
        return ftInteger;
    case pgoid::Int8:
    case pgoid::Oid:
        return ftLargeint;
    case pgoid::Float4:
    case pgoid::Float8:
    case pgoid::Numeric:
        return ftFloat;
    case pgoid::Date:
        return ftDate;
    case pgoid::Time:
    case pgoid::TimeTz:
        return ftTime;
    case pgoid::Timestamp:
    case pgoid::TimestampTz:
        return ftDateTime;
    case pgoid::Bytea:
        return ftBlob;
    default:
        return ftString;
    }
}

// For varchar(n) and char(n) the type modifier is n + 4. For example, varchar(20) arrives as 24
// and yields 20, while an unbounded column (-1) yields 0.
int FieldSizeOfPg(unsigned oid, int typmod) {
    if ((oid == pgoid::VarChar || oid == pgoid::BpChar) && typmod > 4) return typmod - 4;
    return 0;
}

namespace {

// Throws unless from_chars consumes the whole text, so "12x", an empty string, a leading '+' or a
// value outside T's range all raise EConvertError.
template <class T> T ParseNumber(const char* text, std::size_t len, const char* what) {
    T v{};
    auto [p, ec] = std::from_chars(text, text + len, v);
    if (ec != std::errc() || p != text + len)
        throw EConvertError("'" + std::string(text, len) + "' is not a valid " + what + " value");
    return v;
}

// Returns -1 for any non-hex character, which PgByteaToBytes treats as malformed.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// to_chars writes infinities and NaN as "inf", "-inf", "nan" or "-nan". These are renamed to the
// spellings the server's float input accepts.
std::string DoubleText(double d) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d); // shortest form that reads back exactly
    std::string s(buf, p);
    if (s == "inf") return "Infinity";
    if (s == "-inf") return "-Infinity";
    if (s == "nan" || s == "-nan") return "NaN";
    return s;
}

// Quotes every element and escapes '"' and '\' with a backslash: a"b becomes "a\"b". Null and
// Empty become an unquoted NULL.
std::string ArrayElement(const Variant& v) {
    auto t = PgTextOfVariant(v);
    if (!t) return "NULL";
    std::string out = "\"";
    for (char c : *t) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

Variant VariantFromPgText(TFieldType type, const char* text, std::size_t len) {
    switch (type) {
    case ftBoolean:
        // The server sends booleans as 't' or 'f'. Any other text, and empty text, reads as false.
        return Variant(len > 0 && (text[0] == 't' || text[0] == 'T'));
    case ftSmallint:
    case ftInteger:
        // Both types are parsed into an int, so a smallint column yields an Integer Variant.
        return Variant(ParseNumber<int>(text, len, "integer"));
    case ftLargeint:
        return Variant(ParseNumber<long long>(text, len, "bigint"));
    case ftFloat: {
        std::string s(text, len);
        // These are the server's text forms for special float values, which from_chars would
        // reject.
        if (s == "Infinity") return Variant(HUGE_VAL);
        if (s == "-Infinity") return Variant(-HUGE_VAL);
        if (s == "NaN") return Variant(std::nan(""));
        return Variant(ParseNumber<double>(text, len, "float"));
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
        // The same text reader serves all three types, so a time-only or date-only column yields a
        // TDateTime as well. A timestamp such as 'infinity' raises an error.
        auto d = TryTextToDateTime(std::string_view(text, len));
        if (!d) throw EConvertError("'" + std::string(text, len) + "' is not a valid date and time");
        return Variant(*d);
    }
    case ftBlob:
        return Variant(PgByteaToBytes(text, len));
    default:
        return Variant(std::string(text, len));
    }
}

std::optional<std::string> PgTextOfVariant(const Variant& v) {
    switch (v.VarType()) {
    case TVarType::Empty:
    case TVarType::Null:
        return std::nullopt;
    case TVarType::Boolean:
        return v.AsBoolean() ? "true" : "false";
    case TVarType::Double:
        // Uses DoubleText rather than AsString, whose FloatToStr keeps only 15 significant digits
        // and spells infinity "INF".
        return DoubleText(v.AsFloat());
    case TVarType::DateTime:
        return DateTimeToTextMs(v.AsDateTime());
    case TVarType::Bytes:
        return BytesToPgHex(v.AsBytes());
    case TVarType::Array: {
        // Each element goes through ArrayElement, so even numbers are quoted: Integer 1, Null and
        // "x" give {"1",NULL,"x"}.
        std::string out = "{";
        bool first = true;
        for (const auto& item : v.Items()) {
            if (!first) out += ",";
            first = false;
            out += ArrayElement(item);
        }
        return out + "}";
    }
    default:
        // Integer, Int64, Currency and String values use AsString, whose text has no
        // locale-dependent separators.
        return v.AsString();
    }
}

// Example: bytes 0x0A 0xFF give "\x0aff". The high nibble comes first, then the low nibble.
std::string BytesToPgHex(const TBytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + b.size() * 2);
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TBytes PgByteaToBytes(const char* text, std::size_t len) {
    TBytes out;
    // The hex form needs the two-character prefix. Anything else is read as the escape form below.
    if (len >= 2 && text[0] == '\\' && text[1] == 'x') {
        out.reserve((len - 2) / 2);
        for (std::size_t i = 2; i < len;) {
            // Whitespace is skipped between digit pairs. A pair split by whitespace still fails,
            // because lo reads the very next character.
            if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r') {
                ++i;
                continue;
            }
            // An odd number of digits leaves lo at -1 for the last digit, so the input is
            // rejected.
            int hi = HexDigit(text[i]), lo = i + 1 < len ? HexDigit(text[i + 1]) : -1;
            if (hi < 0 || lo < 0) throw EConvertError("invalid hexadecimal bytea text");
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            i += 2;
        }
        return out;
    }
    for (std::size_t i = 0; i < len;) {
        if (text[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(text[i++]));
        } else if (i + 1 < len && text[i + 1] == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (i + 3 < len && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
                   text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<std::uint8_t>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                                    (text[i + 3] - '0')));
            i += 4;
        } else {
            // A lone trailing backslash, or one followed by anything other than a backslash or a
            // valid octal triple, is malformed.
            throw EConvertError("invalid escaped bytea text");
        }
    }
    return out;
}

} // namespace ostrolen
