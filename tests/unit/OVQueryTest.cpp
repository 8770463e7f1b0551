// TOVQuery without a server: command text handling, literals, options.
#include "dbaccess/OVQuery.hpp"

#include <clocale>
#include <cmath>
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
        {"x = 'a=null'", "x = 'a is null'"},                // literals are not spared
        {"a^=NuLl", "a is null"},
        {"a=nullif(b, 0)", "a is nullif(b, 0)"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RewriteNullComparisons(c.in), c.out) << c.in;
}

// A new query starts in table mode, where the command text is a table name and SQL() is built as a
// SELECT of every column from it; a dotted name passes through, while a name with non-ASCII
// letters is wrapped in double quotes in SQL() and still read back bare from CommandText().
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
    // In query mode SQL() keeps the outer blanks while CommandText() returns the text trimmed, and
    // both carry the null rewrite.
    q.SetCommandText("  select 1 where a=null  ");
    EXPECT_EQ(q.SQL(), "  select 1 where a is null  ");
    EXPECT_EQ(q.CommandText(), "select 1 where a is null");

    // SQL written behind the component: read back as it is, replaced when the type changes.
    q.SetCommandType(ovdsctTable);
    // SQL set directly is read back unchanged through CommandText(), even in table mode.
    q.SetSQL("select 2");
    EXPECT_EQ(q.CommandText(), "select 2");
    q.SetCommandType(ovdsctTable); // unchanged type: nothing happens
    EXPECT_EQ(q.SQL(), "select 2");
    // Switching to query mode rebuilds SQL() from the last command text, so the directly set
    // "select 2" is dropped.
    q.SetCommandType(ovdsctQuery);
    EXPECT_EQ(q.SQL(), "  select 1 where a is null  ");

    // Only CommandText feeds a type switch; a query whose command text was never set ends with
    // empty SQL, and setting an empty text keeps it empty.
    TOVQuery fresh;
    fresh.SetSQL("select 3");
    fresh.SetCommandType(ovdsctQuery);
    EXPECT_EQ(fresh.SQL(), ""); // CommandText never set
    fresh.SetCommandText("");
    EXPECT_EQ(fresh.SQL(), "");
}

// Fixes the default flags and options of an unconnected query, and shows that the sequence mode is
// kept in the specific options.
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
    // With a connection, SetSequenceMode writes the value into SpecificOptions under
    // "SequenceMode" as "smInsert" or "smPost", and SequenceMode() reads it back.
    q.SetConnection(&c);
    q.SetSequenceMode(ovsmInsert);
    EXPECT_EQ(q.SpecificOptions().Values("SequenceMode"), "smInsert");
    EXPECT_EQ(q.SequenceMode(), ovsmInsert);
    // Once the connection is cleared, SequenceMode() reports ovsmPost again, whatever was stored.
    q.SetConnection(nullptr);
    EXPECT_EQ(q.SequenceMode(), ovsmPost);
    q.SetConnection(&c);
    q.SetSequenceMode(ovsmPost);
    EXPECT_EQ(q.SpecificOptions().Values("SequenceMode"), "smPost");
    EXPECT_EQ(TOVDSOptions{ovdsoAutoPrimaryKey}.Bits(), 16);
    EXPECT_EQ(TLocateOptions{loSubKey}.Bits(), 16);
    // PgOptions() and Options() are two views of the same settings: ovcbServer set through one
    // reads back as 2 through the other.
    q.PgOptions().SetCompressBlobMode(ovcbServer);
    EXPECT_EQ(q.Options().CompressBlobMode, 2);
}

// GetSQLLiteral turns a value and a field type into SQL text. Strings double each quote, bytes
// become a quoted \x hex string, and floats keep 15 significant digits (1/3 gives
// 0.333333333333333). A TCurrency of 123400 prints as 12.34, and the midnight timestamp loses its
// time part. The 600 ms of noonish never appear in TIME or TIMESTAMP.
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
        {Variant("12"), ftInteger, "12"},
        {Variant(-7), ftSmallint, "-7"},
        {Variant(false), ftBoolean, "False"},
        {Variant("true"), ftBoolean, "True"},
        {Variant(TBytes{0, 0xff, 0x27}), ftBlob, "'\\x00ff27'"},
        {Variant(TBytes{}), ftVarBytes, "'\\x'"},
        {Variant("it's"), ftMemo, "'it''s'"}, // text-like types are quoted, never bare
        // Not numbers: typed literals, never words the server would read as column names.
        {Variant(std::nan("")), ftFloat, "'NaN'::float8"},
        {Variant(HUGE_VAL), ftFloat, "'Infinity'::float8"},
        {Variant(-HUGE_VAL), ftCurrency, "'-Infinity'::float8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOVQuery::GetSQLLiteral(c.v, c.t), c.lit) << c.lit;
    // The literal formats are fixed for the process, whatever locale the environment selects.
    if (std::setlocale(LC_ALL, "cs_CZ.UTF-8")) {
        for (const auto& c : cases)
            EXPECT_EQ(TOVQuery::GetSQLLiteral(c.v, c.t), c.lit) << c.lit << " under cs_CZ";
        // Restores the C locale so later tests see the usual formats.
        std::setlocale(LC_ALL, "C");
    }
    // Text that cannot be converted to the target type, and a Null value, raise EConvertError
    // instead of giving a literal.
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant("abc"), ftFloat), EConvertError);
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant("abc"), ftDate), EConvertError);
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant::Null(), ftString), EConvertError);
    // A value that is no number cannot reach the statement as one.
    for (const char* bad : {"1 OR TRUE", "1; drop table x", "x y", ""})
        EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant(bad), ftInteger), EConvertError) << bad;
    EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant("maybe"), ftBoolean), EConvertError);
    // An unassigned value is no 0, False or 1899-12-30: it would silently match those rows.
    for (TFieldType t :
         {ftInteger, ftSmallint, ftLargeint, ftFloat, ftCurrency, ftBoolean, ftDate, ftTime, ftDateTime})
        EXPECT_THROW(TOVQuery::GetSQLLiteral(Variant(), t), EConvertError) << FieldTypeName(t);
    EXPECT_STREQ(OVSQLFormatSettings().ShortDateFormat, "yyyy-MM-dd");
}

// SetSignExcludedFieldNames splits the list at commas or blanks, trims each name and rejoins the
// names with bare commas. Double-quoted names keep their blanks and doubled quotes, and empty
// input stays empty.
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

// SetParamDataSet adds the detail to the master's NestedDataSets. Pointing it at another master
// removes it from the first, and destroying the detail removes it from the master it has.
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
        // m2 is destroyed at the end of this block, before d2, which must then report no param
        // dataset.
        TOVQuery m2;
        d2.SetParamDataSet(&m2);
    }
    EXPECT_EQ(d2.ParamDataSet(), nullptr);
}

// Open fails with EDatabaseError while there is no connection and :a is unbound, and the query
// stays inactive.
TEST(OVQueryOffline, OpenWithoutConnectionAndMissingParameter) {
    TOVQuery q;
    q.SetSQL("select :a");
    EXPECT_THROW(q.Open(), EDatabaseError);
    EXPECT_FALSE(q.Active());
    // Parameter lookup ignores letter case: "A" finds the :a parsed from the text.
    q.ParamByName("A").SetValue(5);
    EXPECT_EQ(q.Params().Items(0).Value().AsInteger(), 5);
    q.SetSQL("select :a, :b"); // values of kept names survive a new text
    EXPECT_EQ(q.ParamByName("a").Value().AsInteger(), 5);
    EXPECT_TRUE(q.ParamByName("b").IsNull());
    // An unknown name throws EDatabaseError with a message naming it, and never returns a
    // parameter.
    try {
        q.ParamByName("c");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Parameter 'c' not found");
    }
}

// OrderClause splits the text at top-level commas only, skipping those inside parentheses and
// quotes. It appends NULLS LAST to items containing DESC and NULLS FIRST to the rest. If any item
// already has NULLS followed by FIRST or LAST, the whole text is returned unchanged.
TEST(OVQueryOffline, OrderClausePlacesNullsPerTopLevelItem) {
    struct Case {
        const char* order;
        const char* clause;
    } cases[] = {
        {"a, b desc", "a NULLS FIRST, b desc NULLS LAST"},
        {"a nulls last", "a nulls last"},
        {"a NULLS FIRST, b", "a NULLS FIRST, b"}, // a placement anywhere: the text stays
        {"a, xnulls, b nulls\tfirst", "a, xnulls, b nulls\tfirst"},
        {"a, xnulls", "a NULLS FIRST, xnulls NULLS FIRST"},
        {"description desc", "description desc NULLS FIRST"}, // the first DESC decides
        {"datum DESC", "datum DESC NULLS LAST"},
        {"coalesce(a,b) desc", "coalesce(a,b) desc NULLS LAST"},
        {"substr(b, 1, 2), 'x,y' || b desc", "substr(b, 1, 2) NULLS FIRST, 'x,y' || b desc NULLS LAST"},
        {"\"a,b\" desc,c", "\"a,b\" desc NULLS LAST,c NULLS FIRST"},
        {"nulls last", "nulls last NULLS FIRST"}, // NULLS at the start is no placement
        // Any white space between the two words.
        {"a nulls  last", "a nulls  last"},
        {"a nulls \t\r\n first, b", "a nulls \t\r\n first, b"},
        {"a NULLS\t\tLAST", "a NULLS\t\tLAST"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOVQuery::OrderClause(c.order), c.clause) << c.order;
    // ContainsDESC wants DESC, in any case, as a separate word after some other word. A lone
    // "desc" or a longer word such as "descending" does not count.
    EXPECT_TRUE(TOVQuery::ContainsDESC("b desc"));
    EXPECT_TRUE(TOVQuery::ContainsDESC("b\tDESC "));
    EXPECT_FALSE(TOVQuery::ContainsDESC("desc"));
    EXPECT_FALSE(TOVQuery::ContainsDESC("b descending"));
    // NULLS with no FIRST or LAST after it is no placement.
    EXPECT_FALSE(TOVQuery::ContainsNulls("a  nulls"));
}

// SrcTables reads the table names from the statement text alone. Unquoted names fold to lower case
// and repeats are dropped. A quoted name stays quoted only when it has upper case. Names are cut
// to 64 characters, and tables in FROM, WHERE and HAVING subqueries are listed in text order.
TEST(OVQueryOffline, SrcTablesWalkTheStatementWithoutAConnection) {
    // At 70 characters, this name is longer than the cut, so only its first 64 characters are
    // expected back.
    const std::string longName(70, 'x');
    struct Case {
        std::string sql;
        std::vector<std::string> tables;
    } cases[] = {
        {"select * from a join b on a.id = b.id join c on c.id = b.id", {"a", "b", "c"}},
        {"select * from s.t, S.T, s.\"Tab\", s.\"tab\"", {"s.t", "s.\"Tab\"", "s.tab"}},
        {"select * from s." + longName, {"s." + std::string(64, 'x')}},
        {"select * from účty", {"\"účty\""}},
        {"select a from (select * from x) q where a = 1 and (b = (select 1 from y) or c = 2) group by a "
         "having count(*) > (select 1 from z)",
         {"x", "y", "z"}},
    };
    for (const auto& c : cases) {
        TOVQuery q;
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText(c.sql);
        // A null list stops this case before it is dereferenced.
        ASSERT_NE(q.SrcTables(), nullptr) << c.sql;
        EXPECT_EQ(*q.SrcTables(), c.tables) << c.sql;
    }
}

// Each observer unregisters itself when it is freed. When the dataset goes first, it detaches
// every observer still attached and tells it once of the state change.
TEST(OVQueryOffline, ObserversNeverHoldAFreedDataSet) {
    TDataSource kept;
    int told = 0;
    kept.OnStateChange = [&](TDataSource&) { ++told; };
    {
        auto q = std::make_unique<TOVQuery>();
        kept.SetDataSet(q.get());
        auto gone = std::make_unique<TDataSource>(q.get());
        gone.reset(); // an observer freed first unregisters itself
        // A closed dataset has no current record, so RecNo() is -1.
        EXPECT_EQ(q->RecNo(), -1);
        EXPECT_EQ(kept.State(), dsInactive);
        // The count is reset so that only the notification caused by destroying q is counted
        // below.
        told = 0;
    }
    // Freeing q cleared kept's dataset and fired OnStateChange exactly once, leaving kept
    // inactive.
    EXPECT_EQ(kept.DataSet(), nullptr);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(kept.State(), dsInactive);
    // Controls: a nesting counter; one EnableControls too many is harmless.
    TOVQuery q;
    q.DisableControls();
    q.DisableControls();
    q.EnableControls();
    // After two DisableControls calls, one EnableControls still leaves controls disabled, since
    // each disable needs its own enable.
    EXPECT_TRUE(q.ControlsDisabled());
    q.EnableControls();
    q.EnableControls();
    EXPECT_FALSE(q.ControlsDisabled());
}
