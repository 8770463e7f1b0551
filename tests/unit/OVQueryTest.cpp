// TOVQuery without a server: command text handling, literals, options.
#include "dbaccess/OVQuery.hpp"

#include <clocale>
#include <gtest/gtest.h>

using namespace ostrolen;

TEST(OVQueryOffline, NullRewriting) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=null", "a is null"},
        {"a =NULL and b^=null", "a  is null and b is null"},
        {"a<>null", "a<>null"},
        {"a!=null", "a! is null"},
        {"a=null and b>=null", "a=null and b>=null"},
        {"a=null and b<=null", "a=null and b<=null"},
        {"a=null and b>=NULL", "a is null and b> is null"}, // the guard is case-sensitive
        {"x = 'a=null'", "x = 'a is null'"},                 // literals are not spared
        {"a^=NuLl", "a is null"},
        {"a=nullif(b, 0)", "a is nullif(b, 0)"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RewriteNullComparisons(c.in), c.out) << c.in;
}

TEST(OVQueryOffline, CommandTextAndTypeBuildTheSql) {
    TOVQuery q;
    EXPECT_EQ(q.CommandType(), ovdsctTable);
    q.SetCommandText("firma7.faktury");
    EXPECT_EQ(q.SQL(), "SELECT * FROM firma7.faktury");
    EXPECT_EQ(q.CommandText(), "firma7.faktury");
    q.SetCommandText("moje tabulka"); // a blank splits the name
    EXPECT_EQ(q.SQL(), "SELECT * FROM moje.tabulka");
    q.SetCommandText("účty");
    EXPECT_EQ(q.SQL(), "SELECT * FROM \"účty\"");
    EXPECT_EQ(q.CommandText(), "účty");

    q.SetCommandType(ovdsctQuery); // the bare table name becomes the SQL text
    EXPECT_EQ(q.SQL(), "účty");
    q.SetCommandText("  select 1 where a=null  ");
    EXPECT_EQ(q.SQL(), "  select 1 where a is null  ");
    EXPECT_EQ(q.CommandText(), "select 1 where a is null");

    // SQL written behind the component: read back as it is, replaced when the type changes.
    q.SetCommandType(ovdsctTable);
    q.SetSQL("select 2");
    EXPECT_EQ(q.CommandText(), "select 2");
    q.SetCommandType(ovdsctTable); // unchanged type: nothing happens
    EXPECT_EQ(q.SQL(), "select 2");
    q.SetCommandType(ovdsctQuery);
    EXPECT_EQ(q.SQL(), "  select 1 where a is null  ");

    TOVQuery fresh;
    fresh.SetSQL("select 3");
    fresh.SetCommandType(ovdsctQuery);
    EXPECT_EQ(fresh.SQL(), ""); // CommandText never set
    fresh.SetCommandText("");
    EXPECT_EQ(fresh.SQL(), "");
}

TEST(OVQueryOffline, Defaults) {
    TOVQuery q;
    EXPECT_TRUE(q.AutoCalcFields);
    EXPECT_TRUE(q.AutoCommit);
    EXPECT_TRUE(q.FetchAll);
    EXPECT_TRUE(q.LocalConstraints);
    EXPECT_TRUE(q.Options().SetEmptyStrToNull);
    EXPECT_TRUE(q.Options().CacheCalcFields);
    EXPECT_TRUE(q.Options().DefaultValues);
    EXPECT_FALSE(q.Options().StrictUpdate);
    EXPECT_TRUE(q.GetOptions().Empty());
    EXPECT_EQ(q.SequenceMode(), ovsmPost); // no connection
    TOVConnection c;
    q.SetConnection(&c);
    q.SetSequenceMode(ovsmInsert);
    EXPECT_EQ(q.SpecificOptions().Values("SequenceMode"), "smInsert");
    EXPECT_EQ(q.SequenceMode(), ovsmInsert);
    q.SetConnection(nullptr);
    EXPECT_EQ(q.SequenceMode(), ovsmPost);
    q.SetConnection(&c);
    q.SetSequenceMode(ovsmPost);
    EXPECT_EQ(q.SpecificOptions().Values("SequenceMode"), "smPost");
    EXPECT_EQ(TOVDSOptions{ovdsoAutoPrimaryKey}.Bits(), 16);
    EXPECT_EQ(TLocateOptions{loSubKey}.Bits(), 16);
    q.PgOptions().SetCompressBlobMode(ovcbServer);
    EXPECT_EQ(q.Options().CompressBlobMode, 2);
}

TEST(OVQueryOffline, GetSQLLiteral) {
    const TDateTime midnight = EncodeDate(2024, 3, 5);
    const TDateTime noonish = EncodeDateTime(2024, 3, 5, 13, 4, 5, 600);
    struct Case {
        Variant v;
        TFieldType t;
        const char* lit;
    } cases[] = {
        {Variant("O'Neil"), ftString, "'O''Neil'"},
        {Variant("a''b"), ftWideString, "'a''''b'"},
        {Variant(12), ftString, "'12'"},
        {Variant(1.5), ftFloat, "1.5"},
        {Variant(1.0 / 3), ftFloat, "0.333333333333333"},
        {Variant(1e20), ftCurrency, "1E20"},
        {Variant(TCurrency{123400}), ftCurrency, "12.34"},
        {Variant(midnight), ftDate, "DATE '2024-03-05'"},
        {Variant(noonish), ftDate, "DATE '2024-03-05'"},
        {Variant(noonish), ftTime, "TIME '13:04:05'"},
        {Variant(midnight), ftDateTime, "TIMESTAMP '2024-03-05'"},
        {Variant(noonish), ftTimeStamp, "TIMESTAMP '2024-03-05 13:04:05'"},
        {Variant("2024-03-05 00:00:00"), ftDateTime, "TIMESTAMP '2024-03-05'"},
        {Variant(42), ftInteger, "42"},
        {Variant(true), ftBoolean, "True"},
        {Variant(9000000000LL), ftLargeint, "9000000000"},
        {Variant("x y"), ftInteger, "x y"}, // other types: the plain text, unquoted
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOVQuery::GetSQLLiteral(c.v, c.t), c.lit) << c.lit;
    // The literal formats are fixed for the process, whatever locale the environment selects.
    if (std::setlocale(LC_ALL, "cs_CZ.UTF-8")) {
        for (const auto& c : cases)
            EXPECT_EQ(TOVQuery::GetSQLLiteral(c.v, c.t), c.lit) << c.lit << " under cs_CZ";
        std::setlocale(LC_ALL, "C");
    }
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant("abc"), ftFloat), EConvertError);
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant("abc"), ftDate), EConvertError);
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant::Null(), ftString), EConvertError);
    EXPECT_STREQ(OVSQLFormatSettings().ShortDateFormat, "yyyy-MM-dd");
}

TEST(OVQueryOffline, SignExcludedFieldNamesCommaText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a,b", "a,b"},
        {"a b", "a,b"},
        {" a , b ", "a,b"},
        {"\"x y\",z", "\"x y\",z"},
        {"\"q\"\"t\"", "\"q\"\"t\""},
        {"", ""},
    };
    for (const auto& c : cases) {
        TOVQuery q;
        q.SetSignExcludedFieldNames(c.in);
        EXPECT_EQ(q.SignExcludedFieldNames(), c.out) << c.in;
    }
}

TEST(OVQueryOffline, ParamDataSetRegistersAsNested) {
    TOVQuery master;
    auto detail = std::make_unique<TOVQuery>();
    detail->SetParamDataSet(&master);
    EXPECT_EQ(master.NestedDataSets(), std::vector<TPgQuery*>{detail.get()});
    TOVQuery other;
    detail->SetParamDataSet(&other);
    EXPECT_TRUE(master.NestedDataSets().empty());
    EXPECT_EQ(other.NestedDataSets().size(), 1u);
    detail.reset();
    EXPECT_TRUE(other.NestedDataSets().empty());
    // A master destroyed first is forgotten by its detail.
    TOVQuery d2;
    {
        TOVQuery m2;
        d2.SetParamDataSet(&m2);
    }
    EXPECT_EQ(d2.ParamDataSet(), nullptr);
}

TEST(OVQueryOffline, OpenWithoutConnectionAndMissingParameter) {
    TOVQuery q;
    q.SetSQL("select :a");
    EXPECT_THROW(q.Open(), EDatabaseError);
    EXPECT_FALSE(q.Active());
    q.ParamByName("A").SetValue(5);
    EXPECT_EQ(q.Params().Items(0).Value().AsInteger(), 5);
    q.SetSQL("select :a, :b"); // values of kept names survive a new text
    EXPECT_EQ(q.ParamByName("a").Value().AsInteger(), 5);
    EXPECT_TRUE(q.ParamByName("b").IsNull());
    try {
        q.ParamByName("c");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Parameter 'c' not found");
    }
}
