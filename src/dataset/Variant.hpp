#pragma once
// Variant: the value type of fields, parameters and stored-function arguments.
//
// Conversions follow the suite's runtime: Empty reads as 0, "" or false; Null cannot be read as
// a value (EVariantTypeCastError) — fields turn Null into the default themselves; Boolean reads
// as "True"/"False" and as -1/0; doubles read as integers by rounding half to even; texts are
// read as numbers with "." as decimal separator and as dates in the ISO form ("yyyy-mm-dd
// hh:mm:ss"). Every failed conversion raises EVariantTypeCastError naming both types and the value.
#include "dataset/DateTime.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ostrolen {

enum class TVarType {
    Empty,
    Null,
    Boolean,
    Integer,
    Int64,
    Double,
    Currency,
    DateTime,
    String,
    Bytes,
    Array
};

using TBytes = std::vector<std::uint8_t>;

// Fixed-point money value: the amount times 10 000.
struct TCurrency {
    std::int64_t Scaled = 0;
    static TCurrency FromDouble(double v);
    double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
    friend bool operator==(TCurrency, TCurrency) = default;
};

class Variant {
public:
    Variant() = default; // Empty
    Variant(bool v) : v_(v) {}
    Variant(int v) : v_(static_cast<std::int32_t>(v)) {}
    Variant(long v) : v_(static_cast<std::int64_t>(v)) {}
    Variant(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Variant(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
    Variant(double v) : v_(v) {}
    Variant(TCurrency v) : v_(v) {}
    Variant(TDateTime v) : v_(v) {}
    Variant(std::string v) : v_(std::move(v)) {}
    Variant(const char* v) : v_(std::string(v)) {}
    Variant(std::string_view v) : v_(std::string(v)) {}
    Variant(TBytes v) : v_(std::move(v)) {}
    Variant(std::vector<Variant> items) : v_(std::move(items)) {}

    static Variant Null() {
        Variant v;
        v.v_ = NullTag{};
        return v;
    }
    static Variant Empty() { return Variant(); }
    // A Variant array of n Empty elements (indexed 0 .. n-1).
    static Variant Array(std::size_t n) { return Variant(std::vector<Variant>(n)); }

    TVarType VarType() const { return static_cast<TVarType>(v_.index()); }
    bool IsEmpty() const { return VarType() == TVarType::Empty; }
    bool IsNull() const { return VarType() == TVarType::Null; }
    bool IsArray() const { return VarType() == TVarType::Array; }
    bool IsNumeric() const; // Boolean, integers, Double, Currency
    const char* TypeName() const { return TypeName(VarType()); }
    static const char* TypeName(TVarType t);

    std::string AsString() const;
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;
    TCurrency AsCurrency() const;
    TBytes AsBytes() const;

    // Array access; reading a non-array raises EVariantTypeCastError, an index out of range
    // raises EConvertError.
    std::size_t ArrayLength() const;
    const Variant& operator[](std::size_t i) const;
    Variant& operator[](std::size_t i);
    const std::vector<Variant>& Items() const;

    // Equality as the runtime compares variants: Empty equals Empty, Null equals Null, numbers of
    // any kind compare by value, texts exactly, a text and a number compare as texts, arrays
    // element by element, anything else is unequal.
    friend bool operator==(const Variant& a, const Variant& b);

private:
    struct NullTag {
        friend bool operator==(NullTag, NullTag) { return true; }
    };
    [[noreturn]] void CastError(const char* to) const;
    std::variant<std::monostate, NullTag, bool, std::int32_t, std::int64_t, double, TCurrency, TDateTime,
                 std::string, TBytes, std::vector<Variant>>
        v_;
};

// Formats a double in the general format with up to 15 significant digits, "." as decimal
// separator, no thousands separator, exponent as "E" with no "+" and no leading zeros (1E20).
std::string FloatToStr(double v);
std::string CurrencyToStr(TCurrency c);

} // namespace ostrolen
