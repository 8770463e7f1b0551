// Variant conversions and TDateTime arithmetic.
#include "dataset/DbErrors.hpp"
#include "dataset/PgTypes.hpp"
#include "dataset/SqlParams.hpp"
#include "dataset/Variant.hpp"

#include <array>
#include <climits>
#include <clocale>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace ostrolen;

// Dates count days from 1899-12-30, so 1899-12-31 is 1 and the day before the epoch is -1.
// 1900-03-01 is 61 because 1900 has no 29 February, which the invalid-parts test also requires.
// Every case must also decode back to the same year, month and day, from year 1 up to 9999.
TEST(DatasetDateTime, KnownDayNumbers) {
    struct Case {
        int y, m, d;
        double value;
    } cases[] = {
        {1899, 12, 30, 0},  {1899, 12, 31, 1},   {1900, 1, 1, 2},
        {1900, 3, 1, 61},   {2000, 1, 1, 36526}, {2024, 2, 29, 45351},
        {1899, 12, 29, -1}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d).Value, c.value) << c.y << "-" << c.m << "-" << c.d;
        const auto p = DecodeDateTime(TDateTime(c.value));
        EXPECT_EQ((std::array<int, 3>{p.Year, p.Month, p.Day}), (std::array<int, 3>{c.y, c.m, c.d}));
    }
}

TEST(DatasetDateTime, TimeOfDayAndDatesBeforeTheEpoch) {
    // Before 1899-12-30 the time of day is the absolute value of the fraction.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0).Value, -1.25);
    EXPECT_EQ(DecodeDateTime(TDateTime(-1.25)), (TDateTimeParts{1899, 12, 29, 6, 0, 0, 0}));
    EXPECT_EQ(DecodeDateTime(TDateTime(2.75)), (TDateTimeParts{1900, 1, 1, 18, 0, 0, 0}));
    const TDateTimeParts p{2024, 3, 15, 23, 59, 59, 999};
    // The last millisecond of a day must survive encoding and decoding without rounding into the
    // next second.
    EXPECT_EQ(DecodeDateTime(EncodeDateTime(p)), p);
    // A value a hair below midnight rounds to the next day, not to 24:00.
    EXPECT_EQ(DecodeDateTime(TDateTime(1.0 - 1e-10)), (TDateTimeParts{1899, 12, 31, 0, 0, 0, 0}));
    // IsMidnight rounds the same way as DecodeDateTime, so this value counts as midnight. One real
    // second past midnight does not.
    EXPECT_TRUE(IsMidnight(TDateTime(1.0 - 1e-10)));
    EXPECT_FALSE(IsMidnight(EncodeDateTime(2024, 1, 1, 0, 0, 1, 0)));
}

TEST(DatasetDateTime, InvalidPartsRaise) {
    // 2023 is not a leap year, 2000 is and 1900 is not, so the century rule applies. Year 0, month
    // 13, hour 24, minute 60 and millisecond 1000 are each out of range.
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2024, 13, 1), EConvertError);
    EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_NO_THROW(EncodeDate(2000, 2, 29));
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
}

TEST(DatasetDateTime, TextForms) {
    const TDateTime dt = EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
    // Each text form is a fixed, zero-padded layout, and the millisecond form always writes three
    // digits, so 45 becomes 045.
    EXPECT_EQ(DateToText(dt), "2024-03-05");
    EXPECT_EQ(TimeToText(dt), "07:08:09");
    EXPECT_EQ(DateTimeToText(dt), "2024-03-05 07:08:09");
    EXPECT_EQ(DateTimeToTextMs(dt), "2024-03-05 07:08:09.045");
    // A value with no time of day leaves out the time part entirely.
    EXPECT_EQ(DateTimeToText(EncodeDate(2024, 3, 5)), "2024-03-05");
}

TEST(DatasetDateTime, ReadingText) {
    struct Case {
        const char* text;
        TDateTimeParts parts;
    } cases[] = {
        {"2024-03-05", {2024, 3, 5, 0, 0, 0, 0}},
        {"2024-03-05 07:08:09", {2024, 3, 5, 7, 8, 9, 0}},
        {"2024-03-05T07:08", {2024, 3, 5, 7, 8, 0, 0}},
        {"2024-03-05 07:08:09.123456", {2024, 3, 5, 7, 8, 9, 123}},
        {"2024-03-05 07:08:09.9996", {2024, 3, 5, 7, 8, 10, 0}},
        {"2024-03-05 07:08:09+01", {2024, 3, 5, 7, 8, 9, 0}},
        {"2024-03-05 07:08:09.5-05:30", {2024, 3, 5, 7, 8, 9, 500}},
        {"0001-01-01 12:00:00", {1, 1, 1, 12, 0, 0, 0}},
        {"13:14:15", {1899, 12, 30, 13, 14, 15, 0}},
        {" 2024-03-05 ", {2024, 3, 5, 0, 0, 0, 0}},
    };
    // Fractions beyond milliseconds are rounded, so .123456 gives 123 and .9996 carries into the
    // next second. A zone suffix is accepted, but the parts stay as written, with no shift. Text
    // with only a time lands on 1899-12-30, and blanks around the text are ignored.
    for (const auto& c : cases) {
        auto v = TryTextToDateTime(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(DecodeDateTime(*v), c.parts) << c.text;
    }
    // 24:00:00 is accepted and gives one whole day, that is, midnight of 1899-12-31.
    EXPECT_EQ(TryTextToDateTime("24:00:00")->Value, 1.0);
    // Besides wrong syntax, an impossible date or time, the infinity keyword, an era suffix and
    // trailing characters are all rejected. The Try form returns an empty result for these, while
    // TextToDateTime throws.
    for (const char* bad : {"", "infinity", "2024-02-30", "2024-03-05 25:00:00", "2024/03/05", "12:60",
                            "2024-03-05 07:08:09 BC", "abc", "2024-03-05x"})
        EXPECT_FALSE(TryTextToDateTime(bad)) << bad;
    EXPECT_THROW(TextToDateTime("infinity"), EConvertError);
}

TEST(DatasetVariant, ConversionsTable) {
    const TDateTime noon = EncodeDateTime(2024, 3, 5, 12, 0, 0, 0);
    struct Case {
        Variant v;
        const char* str;
        std::int64_t i;
        double f;
        bool b;
    } cases[] = {
        {Variant(), "", 0, 0, false},
        {Variant(true), "True", -1, -1, true},
        {Variant(false), "False", 0, 0, false},
        {Variant(42), "42", 42, 42, true},
        {Variant(-7LL), "-7", -7, -7, true},
        {Variant(9000000000LL), "9000000000", 9000000000LL, 9e9, true},
        {Variant(2.5), "2.5", 2, 2.5, true}, // half to even
        {Variant(3.5), "3.5", 4, 3.5, true},
        {Variant(-2.5), "-2.5", -2, -2.5, true},
        {Variant(0.1), "0.1", 0, 0.1, true},
        {Variant(TCurrency{123456}), "12.3456", 12, 12.3456, true},
        {Variant(TCurrency{-50000}), "-5", -5, -5, true},
        {Variant("17"), "17", 17, 17, true},
        {Variant(" 17 "), " 17 ", 17, 17, true},
        {Variant("2.5"), "2.5", 2, 2.5, true},
        {Variant("0"), "0", 0, 0, false},
        {Variant(noon), "2024-03-05 12:00:00", 45356, 45356.5, true},
    };
    // Booleans read as -1 in numbers and as True or False in text. Fractions round half to even:
    // 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. TCurrency holds ten-thousandths, so 123456 reads as
    // 12.3456. Noon on 2024-03-05 reads as 45356.5, which rounds to the even 45356. Text is
    // parsed, blanks around digits are allowed, and "0" is false.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.v.TypeName()) + " " + c.str);
        EXPECT_EQ(c.v.AsString(), c.str);
        EXPECT_EQ(c.v.AsInt64(), c.i);
        // AsInteger is 32-bit, so it is only checked where the value fits. 9000000000 would raise,
        // as the failure table shows.
        if (c.i >= INT32_MIN && c.i <= INT32_MAX) {
            EXPECT_EQ(c.v.AsInteger(), c.i);
        }
        EXPECT_DOUBLE_EQ(c.v.AsFloat(), c.f);
        if (c.v.VarType() != TVarType::DateTime) {
            EXPECT_EQ(c.v.AsBoolean(), c.b);
        }
    }
}

// Each message names the source and target types in parentheses. Text that fails to parse is
// quoted after a colon, an Int64 out of range adds its value, and a double too large for Int64
// adds a fixed phrase. A decimal comma is not accepted.
TEST(DatasetVariant, FailedConversionsNameTheTypes) {
    struct Case {
        Variant v;
        std::function<void(const Variant&)> read;
        const char* message;
    } cases[] = {
        {Variant::Null(), [](const Variant& v) { (void)v.AsString(); },
         "Could not convert variant of type (Null) into type (String)"},
        {Variant::Null(), [](const Variant& v) { (void)v.AsInteger(); },
         "Could not convert variant of type (Null) into type (Integer)"},
        {Variant("abc"), [](const Variant& v) { (void)v.AsInteger(); },
         "Could not convert variant of type (String) into type (Integer): 'abc'"},
        {Variant("1,5"), [](const Variant& v) { (void)v.AsFloat(); },
         "Could not convert variant of type (String) into type (Double): '1,5'"},
        {Variant("ano"), [](const Variant& v) { (void)v.AsBoolean(); },
         "Could not convert variant of type (String) into type (Boolean): 'ano'"},
        {Variant("05.03.2024"), [](const Variant& v) { (void)v.AsDateTime(); },
         "Could not convert variant of type (String) into type (Date): '05.03.2024'"},
        {Variant(9000000000LL), [](const Variant& v) { (void)v.AsInteger(); },
         "Could not convert variant of type (Int64) into type (Integer): 9000000000 is out of range"},
        {Variant(true), [](const Variant& v) { (void)v.AsDateTime(); },
         "Could not convert variant of type (Boolean) into type (Date)"},
        {Variant(std::vector<Variant>{1, 2}), [](const Variant& v) { (void)v.AsString(); },
         "Could not convert variant of type (Array) into type (String)"},
        {Variant(1e300), [](const Variant& v) { (void)v.AsInt64(); },
         "Could not convert variant of type (Double) into type (Int64): value out of range"},
    };
    for (const auto& c : cases) {
        try {
            // Each reader must throw EVariantTypeCastError with exactly the listed text. A reader
            // that returns normally counts as a failure.
            c.read(c.v);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const EVariantTypeCastError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DatasetVariant, DatesFromTextAndBooleansFromText) {
    // ISO text converts to a date, and a number is taken unchanged as the day value.
    EXPECT_EQ(Variant("2024-03-05 12:00").AsDateTime(), EncodeDateTime(2024, 3, 5, 12, 0, 0, 0));
    EXPECT_EQ(Variant(45356.5).AsDateTime().Value, 45356.5);
    // Boolean text is matched regardless of case, and one-letter forms and the numbers 1, -1 and 0
    // are also accepted. Other words such as ano raise, as the failure table shows.
    for (const char* t : {"true", "TRUE", "t", "1", "-1"})
        EXPECT_TRUE(Variant(t).AsBoolean()) << t;
    for (const char* f : {"false", "False", "f", "0"})
        EXPECT_FALSE(Variant(f).AsBoolean()) << f;
}

TEST(DatasetVariant, FloatText) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"},           {1, "1"},
        {-1.5, "-1.5"},     {1e20, "1E20"},
        {1.5e-7, "1.5E-7"}, {123456789012345.0, "123456789012345"},
        {0.1 + 0.2, "0.3"}, {1234567.125, "1234567.125"},
        {1e15, "1E15"},     {0.0001, "0.0001"},
    };
    // Digits are limited, so 0.1 + 0.2 prints as 0.3, yet 123456789012345 prints in full. From
    // 1E15 upward, and for values as small as 1.5E-7, the output switches to a capital E with no
    // plus sign or leading zeros, while 0.0001 stays plain.
    for (const auto& c : cases)
        EXPECT_EQ(FloatToStr(c.v), c.text) << c.v;
    // The agent takes its locale from the environment; a decimal comma there must not leak
    // into numbers that end up in SQL text.
    if (std::setlocale(LC_NUMERIC, "cs_CZ.UTF-8")) {
        for (const auto& c : cases)
            EXPECT_EQ(FloatToStr(c.v), c.text) << c.v << " under cs_CZ";
        EXPECT_EQ(Variant(2.25).AsString(), "2.25");
        std::setlocale(LC_NUMERIC, "C");
    }
}

TEST(DatasetVariant, Equality) {
    struct Case {
        Variant a, b;
        bool equal;
    } cases[] = {
        {Variant(), Variant(), true},
        {Variant::Null(), Variant::Null(), true},
        {Variant(), Variant::Null(), false},
        {Variant::Null(), Variant(0), false},
        {Variant(), Variant(""), false},
        {Variant(1), Variant(1LL), true},
        {Variant(1), Variant(1.0), true},
        {Variant(1), Variant(1.5), false},
        {Variant(TCurrency{15000}), Variant(1.5), true},
        {Variant("a"), Variant("a"), true},
        {Variant("a"), Variant("A"), false},
        {Variant("5"), Variant(5), true},
        {Variant(true), Variant(-1), true},
        {Variant(TBytes{1, 2}), Variant(TBytes{1, 2}), true},
        {Variant(TBytes{1, 2}), Variant(TBytes{1, 3}), false},
        {Variant(std::vector<Variant>{1, "x"}), Variant(std::vector<Variant>{1, "x"}), true},
        {Variant(std::vector<Variant>{1, "x"}), Variant(std::vector<Variant>{1, "y"}), false},
        {Variant(EncodeDate(2024, 1, 1)), Variant(EncodeDate(2024, 1, 1)), true},
    };
    // Empty and Null differ from each other and from zero or an empty string. Numbers compare by
    // value across integer, Int64, double and currency, numeric text equals its number, and true
    // equals -1. Text compares with case. Bytes and arrays compare element by element. Both orders
    // are checked, so equality must be symmetric.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.TypeName() << " vs " << c.b.TypeName();
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(DatasetVariant, Arrays) {
    // Array(3) holds three Empty elements. Indexing gives an element that can be assigned, and an
    // index past the end raises EConvertError. Asking a non-array for its length is a type cast
    // error instead.
    Variant a = Variant::Array(3);
    EXPECT_EQ(a.ArrayLength(), 3u);
    EXPECT_TRUE(a[2].IsEmpty());
    a[1] = Variant("x");
    EXPECT_EQ(a[1].AsString(), "x");
    EXPECT_THROW((void)a[3], EConvertError);
    EXPECT_THROW((void)Variant(1).ArrayLength(), EVariantTypeCastError);
}

TEST(DatasetPgText, ParameterTextOfVariants) {
    struct Case {
        Variant v;
        std::optional<std::string> text;
    } cases[] = {
        {Variant(), std::nullopt},
        {Variant::Null(), std::nullopt},
        {Variant(true), "true"},
        {Variant(-3), "-3"},
        {Variant(0.1), "0.1"},
        {Variant(1.0 / 3), "0.3333333333333333"},
        {Variant(TCurrency{12345}), "1.2345"},
        {Variant(EncodeDateTime(2024, 3, 5, 7, 8, 9, 10)), "2024-03-05 07:08:09.010"},
        {Variant("O'Neil"), "O'Neil"},
        {Variant(TBytes{0, 0xab, 0xff}), "\\x00abff"},
        {Variant(std::vector<Variant>{1, "a\"b", Variant::Null()}), "{\"1\",\"a\\\"b\",NULL}"},
    };
    // Empty and Null both give no text, so the parameter is sent as NULL. Booleans become true and
    // false, 1/3 keeps 16 significant digits, and dates get milliseconds. Text stays unquoted
    // because it is a value, not SQL. Bytes use the backslash-x hex form. Arrays become a brace
    // list with each element in quotes and inner quotes escaped, while NULL stays bare.
    for (const auto& c : cases)
        EXPECT_EQ(PgTextOfVariant(c.v), c.text);
}

TEST(DatasetPgText, ValuesFromServerText) {
    // The server text is passed as a pointer and a length, not as a terminated string.
    auto read = [](TFieldType t, const std::string& s) { return VariantFromPgText(t, s.data(), s.size()); };
    EXPECT_EQ(read(ftBoolean, "t").VarType(), TVarType::Boolean);
    EXPECT_TRUE(read(ftBoolean, "t").AsBoolean());
    EXPECT_FALSE(read(ftBoolean, "f").AsBoolean());
    // The lowest int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int.
    EXPECT_EQ(read(ftInteger, "-2147483648").AsInteger(), -2147483647 - 1);
    EXPECT_EQ(read(ftLargeint, "9223372036854775807").AsInt64(), 9223372036854775807LL);
    EXPECT_EQ(read(ftFloat, "12.50").AsFloat(), 12.5);
    EXPECT_TRUE(std::isinf(read(ftFloat, "-Infinity").AsFloat()));
    EXPECT_EQ(read(ftDate, "2024-03-05").AsDateTime(), EncodeDate(2024, 3, 5));
    // Bytes are read in both forms. One is backslash-x followed by hex pairs. The other is the
    // escape form, where a doubled backslash is one backslash and a backslash with three octal
    // digits is one byte, so 001 gives 1.
    EXPECT_EQ(read(ftBlob, "\\x00ff41").AsBytes(), (TBytes{0, 0xff, 0x41}));
    EXPECT_EQ(read(ftBlob, "a\\\\b\\001").AsBytes(), (TBytes{'a', '\\', 'b', 1}));
    EXPECT_EQ(read(ftString, "žluť").AsString(), "žluť");
    // Trailing characters, infinity for a timestamp and a bad hex digit all raise rather than
    // yielding a partial value.
    EXPECT_THROW(read(ftInteger, "12x"), EConvertError);
    EXPECT_THROW(read(ftDateTime, "infinity"), EConvertError);
    EXPECT_THROW(read(ftBlob, "\\x0g"), EConvertError);
}

TEST(DatasetPgText, FieldTypeOrdinalsAndMapping) {
    EXPECT_EQ(static_cast<int>(ftTimeStamp), 36);
    EXPECT_EQ(static_cast<int>(ftWideMemo), 39);
    EXPECT_EQ(static_cast<int>(ftString), 1);
    EXPECT_EQ(static_cast<int>(ftLargeint), 25);
    struct Case {
        unsigned oid;
        TFieldType type;
    } cases[] = {{16, ftBoolean}, {21, ftSmallint}, {23, ftInteger},  {20, ftLargeint},   {1700, ftFloat},
                 {701, ftFloat},  {1082, ftDate},   {1083, ftTime},   {1114, ftDateTime}, {1184, ftDateTime},
                 {17, ftBlob},    {25, ftString},   {1043, ftString}, {2950, ftString}};
    // Several type ids share one field type: 1700 and 701 both give ftFloat, 1114 and 1184 give
    // ftDateTime, and 25, 1043 and 2950 give ftString.
    for (const auto& c : cases)
        EXPECT_EQ(FieldTypeOfPg(c.oid), c.type) << c.oid;
    // For this type a modifier of 34 gives a size of 30, and -1, meaning no modifier, gives 0.
    EXPECT_EQ(FieldSizeOfPg(1043, 34), 30); // varchar(30)
    EXPECT_EQ(FieldSizeOfPg(1043, -1), 0);
}

TEST(DatasetSqlParams, PlaceholdersOutsideLiteralsOnly) {
    struct Case {
        const char* in;
        const char* out;
        std::vector<std::string> names;
    } cases[] = {
        {"select :a, :b, :A", "select $1, $2, $1", {"a", "b"}},
        {"select x::int from t where y = :y", "select x::int from t where y = $1", {"y"}},
        {"select ':x', \":y\", :z", "select ':x', \":y\", $1", {"z"}},
        {"select 'it''s :x' || :p", "select 'it''s :x' || $1", {"p"}},
        {"select E'a\\' :x' || :p", "select E'a\\' :x' || $1", {"p"}},
        {"-- :c\nselect /* :d /* :e */ :f */ :g", "-- :c\nselect /* :d /* :e */ :f */ $1", {"g"}},
        {"select $$ :x $$, $q$ :y $q$, :z", "select $$ :x $$, $q$ :y $q$, $1", {"z"}},
        {"select a[1:2], :č_1", "select a[1:2], $1", {"č_1"}},
        {"x := 1", "x := 1", {}},
    };
    // Names become $n, numbered in order of first appearance. A repeated name, even in another
    // case, reuses its number, and Names keeps the first spelling. Nothing is replaced inside
    // quoted strings, E-strings with backslash escapes, quoted identifiers, line comments, nested
    // block comments or dollar-quoted bodies. Double colons, := and array slices are not
    // placeholders, and names may contain non-ASCII letters and digits.
    for (const auto& c : cases) {
        const auto p = ParseSqlParams(c.in);
        EXPECT_EQ(p.Text, c.out) << c.in;
        EXPECT_EQ(p.Names, c.names) << c.in;
    }
}
