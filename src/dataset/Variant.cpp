/*
 * Converts a Variant to each target type, renders numbers as text, and compares Variants. Each As*
 * method switches on the stored type and throws EVariantTypeCastError through CastError for types
 * it cannot convert. String sources are parsed by the trimmed decimal readers below. Numeric
 * sources that must become integers round half to even, with a range check.
 */
#include "dataset/Variant.hpp"

#include "dataset/DbErrors.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ostrolen {

namespace {

// Trims the text and allows one leading '+', which from_chars rejects. The whole trimmed text must
// be consumed.
bool ParseInt64(const std::string& text, std::int64_t& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const char* b = t.data();
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// The character filter rejects words such as "inf" or "nan", while from_chars still decides
// whether the digits form a valid number.
bool ParseDouble(const std::string& text, double& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    // Only plain decimal numbers: no hexadecimal floats, no "inf" or "nan" words.
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return false;
    const char* b = t.data();
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// The bounds are -2^63 and 2^63, the range an int64 can hold. nearbyint under the default rounding
// mode gives 2.5 → 2 and 3.5 → 4.
std::int64_t RoundHalfEven(double v, const Variant& src) {
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
        throw EVariantTypeCastError(std::string("Could not convert variant of type (") + src.TypeName() +
                                    ") into type (Int64): value out of range");
    return static_cast<std::int64_t>(std::nearbyint(v)); // default rounding mode: half to even
}

} // namespace

// Stores four decimal places as a scaled integer: 1.23456 * 10000 = 12345.6, which rounds to
// 12346. The bound keeps the scaled value inside int64.
TCurrency TCurrency::FromDouble(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 922337203685477.0)
        throw EVariantTypeCastError("Could not convert a value into type (Currency): out of range");
    return TCurrency{static_cast<std::int64_t>(std::nearbyint(v * 10000.0))};
}

// DateTime reports itself as "Date", the name used in cast error messages.
const char* Variant::TypeName(TVarType t) {
    switch (t) {
    case TVarType::Empty:
        return "Empty";
    case TVarType::Null:
        return "Null";
    case TVarType::Boolean:
        return "Boolean";
    case TVarType::Integer:
        return "Integer";
    case TVarType::Int64:
        return "Int64";
    case TVarType::Double:
        return "Double";
    case TVarType::Currency:
        return "Currency";
    case TVarType::DateTime:
        return "Date";
    case TVarType::String:
        return "String";
    case TVarType::Bytes:
        return "Bytes";
    case TVarType::Array:
        return "Array";
    }
    return "Unknown";
}

bool Variant::IsNumeric() const {
    switch (VarType()) {
    case TVarType::Boolean:
    case TVarType::Integer:
    case TVarType::Int64:
    case TVarType::Double:
    case TVarType::Currency:
        return true;
    default:
        return false;
    }
}

// Always throws. A string source is quoted in the message so the failed text is visible.
void Variant::CastError(const char* to) const {
    std::string msg =
        std::string("Could not convert variant of type (") + TypeName() + ") into type (" + to + ")";
    if (VarType() == TVarType::String) msg += ": '" + std::get<std::string>(v_) + "'";
    throw EVariantTypeCastError(msg);
}

// Zero returns early, so -0.0 also prints as "0". Other values get 15 significant digits.
std::string FloatToStr(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    if (v == 0) return "0";
    // to_chars, not printf: the process locale (taken from the environment by the agent) may
    // have a decimal comma, and this text goes into SQL.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    // 1e+20 -> 1E20, 1.5e-07 -> 1.5E-7
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    std::size_t k = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    // Strips the exponent's leading zeros but keeps its last digit.
    while (k + 1 < exp.size() && exp[k] == '0')
        ++k;
    return mant + "E" + (neg ? "-" : "") + exp.substr(k);
}

// Negating as unsigned keeps the most negative value representable. Example: Scaled -12500 gives a
// = 12500, so "1" plus fraction 2500 → "2500" → "25", for "-1.25".
std::string CurrencyToStr(TCurrency c) {
    const bool neg = c.Scaled < 0;
    const std::uint64_t a =
        neg ? 0 - static_cast<std::uint64_t>(c.Scaled) : static_cast<std::uint64_t>(c.Scaled);
    std::string s = std::to_string(a / 10000);
    std::uint64_t frac = a % 10000;
    if (frac) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f = buf;
        while (f.back() == '0')
            f.pop_back();
        s += "." + f;
    }
    return neg ? "-" + s : s;
}

// Null and Array throw. Booleans give "True"/"False", unlike the "true"/"false" of
// PgTextOfVariant, and bytes are copied unchanged as characters.
std::string Variant::AsString() const {
    switch (VarType()) {
    case TVarType::Empty:
        return "";
    case TVarType::Boolean:
        return std::get<bool>(v_) ? "True" : "False";
    case TVarType::Integer:
        return std::to_string(std::get<std::int32_t>(v_));
    case TVarType::Int64:
        return std::to_string(std::get<std::int64_t>(v_));
    case TVarType::Double:
        return FloatToStr(std::get<double>(v_));
    case TVarType::Currency:
        return CurrencyToStr(std::get<TCurrency>(v_));
    case TVarType::DateTime:
        return DateTimeToText(std::get<TDateTime>(v_));
    case TVarType::String:
        return std::get<std::string>(v_);
    case TVarType::Bytes: {
        const auto& b = std::get<TBytes>(v_);
        return std::string(b.begin(), b.end());
    }
    default:
        CastError("String");
    }
}

std::int64_t Variant::AsInt64() const {
    switch (VarType()) {
    case TVarType::Empty:
        return 0;
    case TVarType::Boolean:
        // True maps to -1, and AsFloat does the same.
        return std::get<bool>(v_) ? -1 : 0;
    case TVarType::Integer:
        return std::get<std::int32_t>(v_);
    case TVarType::Int64:
        return std::get<std::int64_t>(v_);
    case TVarType::Double:
        return RoundHalfEven(std::get<double>(v_), *this);
    case TVarType::Currency:
        return RoundHalfEven(std::get<TCurrency>(v_).ToDouble(), *this);
    case TVarType::DateTime:
        return RoundHalfEven(std::get<TDateTime>(v_).Value, *this);
    // Integer text is tried first so large values keep full precision. Decimal text is then
    // rounded: "2.5" gives 2.
    case TVarType::String: {
        std::int64_t r;
        if (ParseInt64(std::get<std::string>(v_), r)) return r;
        double d;
        if (ParseDouble(std::get<std::string>(v_), d)) return RoundHalfEven(d, *this);
        CastError("Int64");
    }
    default:
        CastError("Int64");
    }
}

std::int32_t Variant::AsInteger() const {
    // These types fail fast. Any failure in AsInt64 is rethrown as a cast to Integer.
    if (VarType() == TVarType::Null || VarType() == TVarType::Array || VarType() == TVarType::Bytes)
        CastError("Integer");
    std::int64_t v;
    try {
        v = AsInt64();
    } catch (const EVariantTypeCastError&) {
        CastError("Integer");
    }
    // Values that convert but do not fit 32 bits raise a separate error that shows the value.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw EVariantTypeCastError(std::string("Could not convert variant of type (") + TypeName() +
                                    ") into type (Integer): " + std::to_string(v) + " is out of range");
    return static_cast<std::int32_t>(v);
}

double Variant::AsFloat() const {
    switch (VarType()) {
    case TVarType::Empty:
        return 0;
    case TVarType::Boolean:
        return std::get<bool>(v_) ? -1 : 0;
    case TVarType::Integer:
        return std::get<std::int32_t>(v_);
    case TVarType::Int64:
        return static_cast<double>(std::get<std::int64_t>(v_));
    case TVarType::Double:
        return std::get<double>(v_);
    case TVarType::Currency:
        return std::get<TCurrency>(v_).ToDouble();
    case TVarType::DateTime:
        return std::get<TDateTime>(v_).Value;
    case TVarType::String: {
        double d;
        if (ParseDouble(std::get<std::string>(v_), d)) return d;
        CastError("Double");
    }
    default:
        CastError("Double");
    }
}

bool Variant::AsBoolean() const {
    switch (VarType()) {
    case TVarType::Empty:
        return false;
    case TVarType::Boolean:
        return std::get<bool>(v_);
    case TVarType::Integer:
        return std::get<std::int32_t>(v_) != 0;
    case TVarType::Int64:
        return std::get<std::int64_t>(v_) != 0;
    case TVarType::Double:
        return std::get<double>(v_) != 0;
    case TVarType::Currency:
        return std::get<TCurrency>(v_).Scaled != 0;
    // Accepts "true", "t", "false" and "f" in any case, with surrounding spaces, then any decimal
    // number, where "0.0" is false. Text such as "yes" throws.
    case TVarType::String: {
        std::string t = Trim(std::get<std::string>(v_));
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        if (t == "true" || t == "t") return true;
        if (t == "false" || t == "f") return false;
        double d;
        if (ParseDouble(t, d)) return d != 0;
        CastError("Boolean");
    }
    default:
        CastError("Boolean");
    }
}

TDateTime Variant::AsDateTime() const {
    switch (VarType()) {
    case TVarType::Empty:
        return TDateTime(0);
    case TVarType::Integer:
    case TVarType::Int64:
    case TVarType::Double:
    case TVarType::Currency:
        // Numbers become the TDateTime's Value directly. Boolean is not listed, so it throws.
        return TDateTime(AsFloat());
    case TVarType::DateTime:
        return std::get<TDateTime>(v_);
    case TVarType::String: {
        if (auto d = TryTextToDateTime(std::get<std::string>(v_))) return *d;
        CastError("Date");
    }
    default:
        CastError("Date");
    }
}

TCurrency Variant::AsCurrency() const {
    switch (VarType()) {
    case TVarType::Currency:
        return std::get<TCurrency>(v_);
    case TVarType::Integer:
    case TVarType::Int64:
        // Integer sources are scaled exactly, without passing through a double.
        return TCurrency{AsInt64() * 10000};
    case TVarType::Null:
    case TVarType::Array:
    case TVarType::Bytes:
        CastError("Currency");
    default:
        // Every other type goes through AsFloat and FromDouble, so true becomes -1.0000 and a
        // string is parsed as a decimal.
        return TCurrency::FromDouble(AsFloat());
    }
}

TBytes Variant::AsBytes() const {
    switch (VarType()) {
    case TVarType::Empty:
        return {};
    case TVarType::Bytes:
        return std::get<TBytes>(v_);
    // A string's characters are taken as raw bytes, with no decoding.
    case TVarType::String: {
        const auto& s = std::get<std::string>(v_);
        return TBytes(s.begin(), s.end());
    }
    default:
        CastError("Bytes");
    }
}

std::size_t Variant::ArrayLength() const {
    return Items().size();
}

const std::vector<Variant>& Variant::Items() const {
    if (VarType() != TVarType::Array) CastError("Array");
    return std::get<std::vector<Variant>>(v_);
}

const Variant& Variant::operator[](std::size_t i) const {
    const auto& items = Items();
    if (i >= items.size())
        throw EConvertError("Variant array index " + std::to_string(i) + " out of bounds (" +
                            std::to_string(items.size()) + " elements)");
    return items[i];
}

// Shares the const version's type and bounds checks.
Variant& Variant::operator[](std::size_t i) {
    return const_cast<Variant&>(static_cast<const Variant&>(*this)[i]);
}

// The rules apply in order. Empty and Null equal only their own kind. Arrays and bytes must be the
// same type with equal contents. Any string side compares as text, so Integer 1 equals "1".
// Integer, Int64 and Boolean compare as Int64, so true equals -1. Two Currencies compare exactly,
// and everything else compares as double.
bool operator==(const Variant& a, const Variant& b) {
    const TVarType ta = a.VarType(), tb = b.VarType();
    if (ta == TVarType::Empty || tb == TVarType::Empty || ta == TVarType::Null || tb == TVarType::Null)
        return ta == tb;
    if (ta == TVarType::Array || tb == TVarType::Array) return ta == tb && a.v_ == b.v_;
    if (ta == TVarType::Bytes || tb == TVarType::Bytes) return ta == tb && a.v_ == b.v_;
    if (ta == TVarType::String || tb == TVarType::String) return a.AsString() == b.AsString();
    if ((ta == TVarType::Integer || ta == TVarType::Int64 || ta == TVarType::Boolean) &&
        (tb == TVarType::Integer || tb == TVarType::Int64 || tb == TVarType::Boolean))
        return a.AsInt64() == b.AsInt64();
    if (ta == TVarType::Currency && tb == TVarType::Currency) return a.AsCurrency() == b.AsCurrency();
    return a.AsFloat() == b.AsFloat();
}

} // namespace ostrolen
