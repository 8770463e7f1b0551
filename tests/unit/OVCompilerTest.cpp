/*
 * Checks the SQL SELECT analyser from outside. Each statement goes through SetCmd and then
 * Compile(false), and the resulting query model is compared either field by field or as the
 * compact text that Dump renders. Two parameterised suites hold the structure cases and the error
 * cases. An error case is checked through the whole what() text, which joins a message and an
 * excerpt of the statement split at the error position. The remaining tests call the single-item
 * analysers, IsIdent, LineUp and the exception constructor directly. They also pin the token
 * ordinals and the sorted keyword table.
 */
#include "dbaccess/OVCompiler.hpp"
#include "OVCompilerDump.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace ostrolen;
using ostrolen::test::Dump;

namespace {

// Compiles one statement on a fresh compiler and renders the whole query model with Dump, so a
// structure case compares a single string. Any ECompException propagates and fails the calling
// test.
std::string Analyze(const std::string& sql) {
    TPgCompiler c;
    c.SetCmd(sql);
    // Compile(false) is the only form used anywhere in this file.
    c.Compile(false);
    return Dump(c.Query());
}

// The message and excerpt of the error a statement raises, "" when it raises none.
std::string ErrorOf(const std::string& sql) {
    // A new compiler is built for every statement, so each error case is analysed on its own.
    TPgCompiler c;
    c.SetCmd(sql);
    try {
        c.Compile(false);
    } catch (const ECompException& e) {
        // Only ECompException is caught, so any other exception type still escapes and fails the
        // test. The what() text is returned whole, message and excerpt together.
        return e.what();
    }
    return "";
}

// Builds the expected what() text: the message, two CR LF pairs, then the excerpt with a bar at
// the error position. For example, Msg("E", "01234", "56789") gives "E\r\n\r\n01234|56789".
std::string Msg(const std::string& text, const std::string& left, const std::string& right) {
    return text + "\r\n\r\n" + left + "|" + right;
}

} // namespace

// One statement that touches most of the model at once: a select list, a keyword join with ON,
// WHERE, ORDER BY with DESC and NULLS LAST, and the comma form of LIMIT.
TEST(OVCompiler, ExampleStatementGivesTheFullModel) {
    TPgCompiler c;
    c.SetCmd("select a, b from t1 x join t2 y on x.id = y.ref where x.k = 1 order by a desc nulls last limit "
             "5, 10");
    c.Compile(false);
    TQueryExpr* q = c.Query();
    // There is no set operator, so the query expression holds exactly one select member.
    ASSERT_EQ(q->SelectCount(), 1);
    // GetSelect returns the member through its base type. The dynamic_cast confirms that member 0
    // is a plain select.
    auto* s = dynamic_cast<TSelect*>(q->GetSelect(0));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->ColumnCount(), 2);
    EXPECT_EQ(s->GetColumn(0)->Expr, "a");
    EXPECT_EQ(s->GetColumn(1)->Expr, "b");

    // The whole join is one FROM item that holds both tables, not two separate items.
    ASSERT_EQ(s->FromCount(), 1);
    auto* j = dynamic_cast<TJoin*>(s->GetFrom(0));
    ASSERT_NE(j, nullptr);
    // Besides stON, the join carries stWizardable. The structure cases render this as ON,WIZ for
    // equality joins and leave WIZ off for CROSS and NATURAL joins.
    EXPECT_EQ(j->JoinType, (TJoinFlags{stON, stWizardable}));
    EXPECT_EQ(j->Cond, "x.id = y.ref");
    // The table before JOIN is the destination side and the table after it is the source side, as
    // t1 and t2 show.
    auto* t1 = dynamic_cast<TDBTable*>(j->DstTable.GTable.get());
    auto* t2 = dynamic_cast<TDBTable*>(j->SrcTable.GTable.get());
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t1->Name, "t1");
    EXPECT_EQ(t1->Alias, "x");
    EXPECT_EQ(t2->Name, "t2");
    EXPECT_EQ(t2->Alias, "y");
    // Each side of the equality is resolved: x.id maps alias x back to table t1 and keeps the
    // column name id, and y.ref does the same for t2.
    EXPECT_EQ(j->DstTable.Table, t1);
    EXPECT_EQ(j->DstTable.Attr, "id");
    EXPECT_EQ(j->SrcTable.Table, t2);
    EXPECT_EQ(j->SrcTable.Attr, "ref");
    // The join graph: both base tables list the join.
    EXPECT_EQ(t1->Join(), std::vector<TJoin*>{j});
    EXPECT_EQ(t2->Join(), std::vector<TJoin*>{j});

    ASSERT_EQ(s->WhereCount(), 1);
    EXPECT_EQ(s->GetWhereCond(0)->Expr, "x.k = 1");
    // A single top-level condition has no neighbour to be bound to, so its Assoc stays stNone.
    EXPECT_EQ(s->GetWhereCond(0)->Assoc, stNone);

    ASSERT_EQ(q->OrderCount(), 1);
    EXPECT_EQ(q->GetOrder(0)->Expr, "a");
    EXPECT_TRUE(q->GetOrder(0)->Desc);
    EXPECT_EQ(q->GetOrder(0)->Nulls, noLast);
    // In "limit 5, 10" the first number lands in LimitOffset and the second in LimitCount.
    EXPECT_EQ(q->LimitOffset, "5");
    EXPECT_EQ(q->LimitCount, "10");
    // No unique key is known, so the master side cannot be decided.
    EXPECT_TRUE(c.NotInsertable());
    // Without a master side, InsertableJoin stays false for the same reason.
    EXPECT_FALSE(c.InsertableJoin());
}

// Pins several token ordinals, so a reordering of the token enumeration shows up here first.
TEST(OVCompiler, TokenOrdinalsAndKeywordTable) {
    EXPECT_EQ(stNone, 0);
    EXPECT_EQ(stSELECT, 6);
    EXPECT_EQ(stON, 26);
    EXPECT_EQ(stDstMaster, 36);
    EXPECT_EQ(stWizardable, 38);
    EXPECT_EQ(stEQ, 41);
    EXPECT_EQ(stExpr, 46);
    // The lookup stops at the first entry that sorts after the text: the table must be sorted.
    for (std::size_t i = 0; i < std::size(KeyWords); ++i) {
        // KeyLen must equal the byte length of KeyName for every entry in the table.
        EXPECT_EQ(static_cast<std::size_t>(KeyWords[i].KeyLen), std::strlen(KeyWords[i].KeyName));
        if (i) {
            // Strictly increasing strcmp order also rules out duplicate keywords. The failure
            // output names the entry that is out of place.
            EXPECT_LT(std::strcmp(KeyWords[i - 1].KeyName, KeyWords[i].KeyName), 0) << KeyWords[i].KeyName;
        }
    }
}

// One structure case: the statement and the Dump text its model must render to.
struct StructureCase {
    const char* sql;
    const char* model;
};

// Readable case names in test listings (the statement, not the bytes of the struct).
void PrintTo(const StructureCase& c, std::ostream* os) {
    *os << c.sql;
}

class OVCompilerStructure : public testing::TestWithParam<StructureCase> {};

TEST_P(OVCompilerStructure, BuildsTheModel) {
    // The statement is streamed after a mismatch, so the failing case can be identified in long
    // output.
    EXPECT_EQ(Analyze(GetParam().sql), GetParam().model) << GetParam().sql;
}

// In the Dump texts, a select is written in braces and a query expression with set operators,
// ORDER or LIMIT in brackets; list items are separated by a bar. A sub-query found in a column or
// condition follows that text in angle brackets holding the text before it, and text after the
// last sub-query gets its own empty pair. A join is written as (left TYPES right {cond}) followed
// by =dst.attr~src.attr, with ? when the left side is a derived table.
INSTANTIATE_TEST_SUITE_P(
    Cases, OVCompilerStructure,
    testing::Values(
        // Sub-queries: referenced from a column, skipped inside a function call, IN and EXISTS.
        StructureCase{"select (select max(d) from t2) as m from t",
                      "[{cols: (select max(d) from t2) AS m <>{cols: max(d) from: t2} from: t}]"},
        StructureCase{"select coalesce((select max(d) from t2), 0) as m from t",
                      "[{cols: coalesce((select max(d) from t2), 0) AS m from: t}]"},
        StructureCase{"select a from t where x in (select b from u) and exists (select 1 from v)",
                      "[{cols: a from: t where: x in (select b from u) AND exists (select 1 from v)}]"},
        StructureCase{
            "select a + (select 1 from t) + b as z into w from u",
            "[{cols: a + (select 1 from t) + b AS z INTO w <a + >{cols: 1 from: t} < + b> from: u}]"},
        StructureCase{"select a from t where b = (select max(c) from u where u.d = t.d) or not c",
                      "[{cols: a from: t where: b = (select max(c) from u where u.d = t.d) "
                      "<b = >{cols: max(c) from: u where: u.d = t.d} OR not c}]"},
        // DESC before ")" is not a keyword: it stays in the value of a bracketed sub-query.
        StructureCase{
            "select (select x from t order by x desc) as m from u",
            "[{cols: (select x from t order by x desc) AS m <>[{cols: x from: t} ORDER(x desc)] from: u}]"},
        // Condition groups: two members stay a group, one member is kept as text.
        StructureCase{"select a from t where a = 1 and (b = 2 or c = 3)",
                      "[{cols: a from: t where: a = 1 AND (b = 2 OR c = 3)}]"},
        StructureCase{"select a from t where (a = 1)", "[{cols: a from: t where: (a = 1)}]"},
        StructureCase{
            "select a from t where ((a = 1) or (b = 2)) and c = (select 1 from x where ((d = 2)))",
            "[{cols: a from: t where: ((a = 1) OR (b = 2)) AND c = (select 1 from x where ((d = 2))) "
            "<c = >{cols: 1 from: x where: ((d = 2))}}]"},
        // Statement ends.
        StructureCase{"select a from t;", "[{cols: a from: t}]"}, StructureCase{"select 1", "[{cols: 1}]"},
        StructureCase{"select a from t /* open comment ends the text", "[{cols: a from: t}]"},
        StructureCase{"  select a from t -- trailing\n ", "[{cols: a from: t}]"},
        // Clauses.
        StructureCase{"select distinct a from t group by a, lower(b) having count(*) > 1 and max(c) = 2",
                      "[{DISTINCT cols: a from: t group: a | lower(b) having: count(*) > 1 AND max(c) = 2}]"},
        StructureCase{"select a from t order by a, b asc nulls first limit 10 offset 5",
                      "[{cols: a from: t} ORDER(a, b NULLS FIRST) LIMIT(,10 offset 5)]"},
        StructureCase{"select a from t index ix1", "[{cols: a from: t INDEX(ix1)}]"},
        // A rename list names the derived table's columns.
        StructureCase{"select c, d from (select a, b from t) as q(c, d)",
                      "[{cols: c | d from: {cols: a AS c | b AS d from: t} q}]"},
        StructureCase{"select a from \"Sch\".\"Tab\" s, t2", "[{cols: a from: \"Sch\".\"Tab\" s | t2}]"},
        StructureCase{"select date'2020-01-01', X'0F', 'it''s', TIMESTAMP'2020-01-01 10:00' from t",
                      "[{cols: date'2020-01-01' | X'0F' | 'it''s' | TIMESTAMP'2020-01-01 10:00' from: t}]"},
        // A set-returning function is no FROM item; its alias and rename list are read and dropped.
        StructureCase{"select * from generate_series(1,3) as g(i), t", "[{cols: * from: t}]"},
        // Set operators and bracketed members (one member without ORDER BY stands for itself).
        StructureCase{"select * from t1 union all select * from t2 order by 1",
                      "[{cols: * from: t1} UNION ALL {cols: * from: t2} ORDER(1)]"},
        StructureCase{"(select a from t) union corresponding by (a, b) (select a from u)",
                      "[{cols: a from: t} UNION CORRESPONDING BY(a, b) {cols: a from: u}]"},
        StructureCase{"(select a from t order by a) except select b from u",
                      "[[{cols: a from: t} ORDER(a)] EXCEPT {cols: b from: u}]"},
        // Joins: left-deep for keyword chains, derived tables, USING, NATURAL without a connection.
        StructureCase{"select a from t1 cross join t2 left outer join t3 using (id)",
                      "[{cols: a from: ((t1 CROSS t2) USING,LEFT,OUTER,WIZ t3 {id})=t1.id~t3.id}]"},
        StructureCase{"select a from t1 x join t2 y on x.a = y.a join t3 z on (z.b = y.b)",
                      "[{cols: a from: ((t1 x ON,WIZ t2 y {x.a = y.a})=t1.a~t2.a ON,WIZ t3 z {z.b = y.b})"
                      "=t2.b~t3.b}]"},
        StructureCase{"select a from (select x from y) s join t on s.x = t.x",
                      "[{cols: a from: ({cols: x from: y} s ON,WIZ t {s.x = t.x})=?s.x~t.x}]"},
        StructureCase{"select a from (t1 join t2 on t1.a = t2.a)",
                      "[{cols: a from: (t1 ON,WIZ t2 {t1.a = t2.a})=t1.a~t2.a}]"},
        StructureCase{"select a from t1 natural join t2", "[{cols: a from: (t1 NATURAL t2)}]"},
        // Czech names are identifiers.
        StructureCase{"select účet, \"Číslo\" from faktury f join položky p on f.id = p.faktura",
                      "[{cols: účet | \"Číslo\" from: (faktury f ON,WIZ položky p {f.id = p.faktura})"
                      "=faktury.id~položky.faktura}]"}));

// NotInsertable is set by set operators, derived tables in FROM and cross joins. A sub-query
// inside a column leaves a plain select insertable.
TEST(OVCompiler, NotInsertableMarksSetOperatorsAndDerivedTables) {
    struct Case {
        const char* sql;
        bool notInsertable;
    } cases[] = {
        {"select a from t", false},
        {"select a from t union select a from u", true},
        {"select a from (select a from t) s", true},
        {"select a from t1 cross join t2", true},
        {"select (select 1 from u) from t", false},
    };
    for (const auto& k : cases) {
        TPgCompiler c;
        c.SetCmd(k.sql);
        c.Compile(false);
        EXPECT_EQ(c.NotInsertable(), k.notInsertable) << k.sql;
    }
}

TEST(OVCompiler, SourceTextOfQueryExpressions) {
    TPgCompiler c;
    c.SetCmd("(select a from t) union select b from u ;");
    c.Compile(false);
    // SourceText keeps the statement up to, but not including, the closing semicolon, and the
    // blank before it stays.
    EXPECT_EQ(c.Query()->SourceText, "(select a from t) union select b from u ");
    // A value takes expression fragments, so a semicolon right after it stays in the value.
    c.SetCmd("select b from u order by x;");
    // SetCmd starts a new model, so the second statement's order list is read on its own even
    // though the compiler is reused.
    c.Compile(false);
    EXPECT_EQ(c.Query()->GetOrder(0)->Expr, "x;");
}

// One error case: the statement, the expected message, and the excerpt parts to the left and right
// of the error position.
struct ErrorCase {
    const char* sql;
    const char* message;
    const char* left;
    const char* right;
};

// Names each error case by its statement in test listings.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.sql;
}

class OVCompilerErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(OVCompilerErrors, RaisesWithExcerpt) {
    const ErrorCase& k = GetParam();
    // The full what() text is compared, so a shifted error position fails just as a wrong message
    // does.
    EXPECT_EQ(ErrorOf(k.sql), Msg(k.message, k.left, k.right)) << k.sql;
}

// The position is where analysis stops: at the token that could not be accepted, or at the end for
// unclosed brackets and single-quoted strings. An unterminated double-quoted identifier is instead
// reported at its opening quote. For short statements the excerpt is the whole text. For longer
// ones it is cut, as the cases beginning "elect" and "from t" show.
INSTANTIATE_TEST_SUITE_P(
    Messages, OVCompilerErrors,
    testing::Values(
        ErrorCase{"select a from t having a > 1", "Očekávám konec příkazu", "select a from t ",
                  "having a > 1"},
        ErrorCase{"select a from t; select 2", "Očekávám konec příkazu", "select a from t; ", "select 2"},
        ErrorCase{"update t set a = 1", "Příkaz není SELECT", "", "update t set a = 1"},
        ErrorCase{"(select a from t", "Očekávám pravou závorku", "(select a from t", ""},
        // The left part of a long excerpt never includes the first character.
        ErrorCase{"select a from t where (a = 1 or b = 2", "Očekávám pravou závorku",
                  "elect a from t where (a = 1 or b = 2", ""},
        ErrorCase{"select a from (select a from t) as q(c", "Očekávám pravou závorku",
                  "elect a from (select a from t) as q(c", ""},
        ErrorCase{"select a from t join u using (id", "Očekávám pravou závorku",
                  "select a from t join u using (id", ""},
        ErrorCase{"select a from t union corresponding by (a", "Očekávám pravou závorku",
                  "from t union corresponding by (a", ""},
        ErrorCase{"select ((a)", "Očekávám pravou závorku", "select ((a)", ""},
        ErrorCase{"select f(a from t", "Očekávám pravou závorku", "select f(a from t", ""},
        ErrorCase{"select a from t order by (a", "Očekávám pravou závorku", "select a from t order by (a",
                  ""},
        ErrorCase{"select a from t join u using id", "Očekávám levou závorku",
                  "select a from t join u using ", "id"},
        ErrorCase{"select a from t union corresponding by a", "Očekávám levou závorku",
                  "a from t union corresponding by ", "a"},
        ErrorCase{"select a from t group a", "Očekávám BY", "select a from t group ", "a"},
        ErrorCase{"select a from t order a", "Očekávám BY", "select a from t order ", "a"},
        ErrorCase{"select a as b where c", "Očekávám FROM", "select a as b ", "where c"},
        ErrorCase{"select a from", "Očekávám jméno tabulky nebo SELECT", "select a from", ""},
        ErrorCase{"select from t", "Očekávám definici sloupce", "select ", "from t"},
        ErrorCase{"select x, a) from t", "Chyba v definici sloupce", "select x, ", "a) from t"},
        ErrorCase{"select a as 1 from t", "Očekávám identifikátor", "select a as ", "1 from t"},
        ErrorCase{"select a into 'x' from t", "Očekávám identifikátor", "select a into ", "'x' from t"},
        ErrorCase{"select a from (select a, b from t) as q(c, 1)", "Očekávám identifikátor",
                  "from (select a, b from t) as q(c, ", "1)"},
        ErrorCase{"select a from (select a, b from t) as q(c, d, e)",
                  "Počet identifikátorů v seznamu přejmenování je větší než počet sloupců",
                  "(select a, b from t) as q(c, d, ", "e)"},
        ErrorCase{"select a from 1", "Očekávám jméno tabulky nebo SELECT", "select a from ", "1"},
        ErrorCase{"select a from t left t2", "Očekávám JOIN", "select a from t left ", "t2"},
        ErrorCase{"select a from t natural inner x", "Očekávám JOIN", "select a from t natural inner ", "x"},
        ErrorCase{"select a from t order by a nulls middle, b", "Očekávám klíčové slovo FIRST nebo LAST",
                  "a from t order by a nulls middle", ", b"},
        ErrorCase{"select 'abc", "Řetězec není ukončený", "select 'abc", ""},
        ErrorCase{"select \"abc from t", "Řetězec není ukončený", "select ", "\"abc from t"},
        // Positions count characters: the Czech letters before the error do not shift it.
        ErrorCase{"select 'žluťoučký' as a b from t", "Očekávám FROM", "select 'žluťoučký' as a ",
                  "b from t"}));

// Calls the constructor directly to pin how the excerpt is cut from the statement and a character
// position. For "0123456789" at 5 the left part is 01234. At 0 the left part is empty, and at 10
// the right part is. In the 79-character text at 40, each side keeps 35 characters, ending at a
// blank.
TEST(ECompException, ExcerptAroundThePosition) {
    struct Case {
        const char* cmd;
        int pos;
        const char* left;
        const char* right;
    } cases[] = {
        {"0123456789", 5, "01234", "56789"},
        {"0123456789", 0, "", "0123456789"},
        {"0123456789", 10, "0123456789", ""},
        // Far from both ends the excerpt widens to the next separator on each side.
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp", 40,
         "bbbb cccc dddd eeee ffff gggg hhhh ", "iiii jjjj kkkk llll mmmm nnnn oooo "},
        // Without separators the excerpt runs to the ends of the statement.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 40,
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"řřřřř", 2, "řř", "řřř"},
    };
    // Positions count characters, not bytes: position 2 in the five-letter string of multi-byte
    // letters splits after two letters.
    for (const auto& k : cases)
        EXPECT_EQ(ECompException("E", std::string(k.cmd), k.pos).what(), Msg("E", k.left, k.right)) << k.cmd;
}

// IsIdent must agree with how the tokenizer reads a name. Keywords are refused, but words that
// only begin with one, such as ORDERS or fromage, pass. Dotted names, quoted parts and a star pass
// as well. Anything that leaves a second token, an unclosed quote or a typed literal such as
// date'x' is refused. Surrounding blanks are ignored.
TEST(OVCompiler, IsIdentFollowsTheTokenizer) {
    struct Case {
        const char* text;
        bool ident;
    } cases[] = {
        {"ORDERS", true}, {"ORDER", false},    {"desc", false},      {"select", false}, {"not", false},
        {"a.b", true},    {"\"A b\".c", true}, {"t.*", true},        {"*", true},       {"účet", true},
        {"_x1", true},    {"a.1", false},      {"1a", false},        {"f(x)", false},   {"a b", false},
        {"f(", false},    {"\"open", false},   {"  spaced  ", true}, {"x'1'", false},   {"X'1'", false},
        {"DESC,", false}, {"fromage", true},   {"date'x'", false},
    };
    TPgCompiler c;
    for (const auto& k : cases)
        EXPECT_EQ(c.IsIdent(k.text), k.ident) << k.text;
}

// AnalyzeOrderCond parses one ORDER BY item into the query's order list. It splits off a trailing
// ASC or DESC and NULLS FIRST or LAST, while COLLATE stays part of the expression.
TEST(OVCompiler, OrderItems) {
    struct Case {
        const char* text;
        const char* expr;
        bool desc;
        TNullsOrder nulls;
    } cases[] = {
        {"a", "a", false, noNone},
        {"a desc nulls last", "a", true, noLast},
        {"x.y asc nulls first", "x.y", false, noFirst},
        {"lower(a) DESC", "lower(a)", true, noNone},
        // DESC followed by ";" is no keyword: it stays in the value.
        {"a DESC;", "a DESC;", false, noNone},
        {"a collate \"C\" desc", "a collate \"C\"", true, noNone},
        {"'lit' desc", "'lit'", true, noNone},
    };
    TPgCompiler c;
    for (const auto& k : cases) {
        c.AnalyzeOrderCond(k.text);
        // Each call replaces the order list rather than appending to it, which is why exactly one
        // item is expected in every pass of the loop.
        ASSERT_EQ(c.Query()->OrderCount(), 1) << k.text;
        const TOrder* o = c.Query()->GetOrder(0);
        EXPECT_EQ(o->Expr, k.expr) << k.text;
        EXPECT_EQ(o->Desc, k.desc) << k.text;
        EXPECT_EQ(o->Nulls, k.nulls) << k.text;
    }
    // Analysing order items alone adds no select member to the query.
    EXPECT_EQ(c.Query()->SelectCount(), 0);
}

// Each single-item analyser accepts exactly one item. A comma or a further clause after it raises
// the left-over-text error.
TEST(OVCompiler, SingleItemsRefuseLeftOverText) {
    TPgCompiler c;
    auto leftover = [](auto&& f) {
        try {
            f();
        } catch (const ECompException& e) {
            // rfind at position 0 tests only that what() starts with the message, so the excerpt
            // is not compared here.
            return std::string(e.what()).rfind("Očekávám konec příkazu", 0) == 0;
        }
        return false;
    };
    EXPECT_TRUE(leftover([&] { c.AnalyzeOrderCond("a, b"); }));
    EXPECT_TRUE(leftover([&] { c.AnalyzeColumn("a, b"); }));
    EXPECT_TRUE(leftover([&] { c.AnalyzeColumn("a from t"); }));
    EXPECT_TRUE(leftover([&] { c.AnalyzeWhereCond("a = 1 and b = 2"); }));
}

// A column's text is split around its sub-queries. Each part holds the text before a sub-query
// together with that sub-query. A final part with a null query carries any text after the last
// one.
TEST(OVCompiler, SingleColumnAndCondition) {
    TPgCompiler c;
    std::unique_ptr<TQColumn> col = c.AnalyzeColumn("  (select max(x) from t) + 1 as m ");
    EXPECT_EQ(col->Expr, "(select max(x) from t) + 1");
    EXPECT_EQ(col->Alias, "m");
    // From "(select max(x) from t) + 1" there are two parts: the empty prefix with the sub-query,
    // then " + 1" with no query. Expr is trimmed and the alias is stripped off.
    ASSERT_EQ(col->QueryCount(), 2);
    EXPECT_EQ(col->GetQuery(0)->Prefix, "");
    EXPECT_EQ(Dump(col->GetQuery(0)->Query.get()), "{cols: max(x) from: t}");
    EXPECT_EQ(col->GetQuery(1)->Prefix, " + 1");
    EXPECT_EQ(col->GetQuery(1)->Query, nullptr);

    // ALL stays in the prefix before the bracketed sub-query. No text follows the sub-query, so no
    // trailing part is added and the count is one.
    std::unique_ptr<TCond> cond = c.AnalyzeWhereCond("a = all (select b from u)");
    EXPECT_EQ(cond->Expr, "a = all (select b from u)");
    ASSERT_EQ(cond->QueryCount(), 1);
    EXPECT_EQ(cond->GetQuery(0)->Prefix, "a = all ");
    EXPECT_EQ(Dump(cond->GetQuery(0)->Query.get()), "{cols: b from: u}");
}

// LineUp rewrites a text only when LineUpItems is set. It drops comments and turns each run of
// blanks, tabs and line breaks into one blank. Text inside single or double quotes is left as it
// is.
TEST(OVCompiler, LineUpNormalisesStoredTexts) {
    TPgCompiler c;
    std::string s = "a  /* x */\n+\tb -- c\n || 'two  blanks' || \"q  q\"";
    c.LineUp(s);
    EXPECT_EQ(s, "a  /* x */\n+\tb -- c\n || 'two  blanks' || \"q  q\"") << "only with LineUpItems";
    c.LineUpItems = true;
    c.LineUp(s);
    EXPECT_EQ(s, "a + b || 'two  blanks' || \"q  q\"");
    // A comment or a brace group glued between tokens becomes one blank, so the tokens stay apart.
    // The doubled quote in 'it''s  x' does not end the literal, so its two blanks are kept.
    std::string glued = "a/*x*/b 'it''s  x'{c}d";
    c.LineUp(glued);
    EXPECT_EQ(glued, "a b 'it''s  x' d");

    // LineUpItems is still on, so Compile stores the column, sub-query and condition texts already
    // normalised.
    c.SetCmd("select a  +\n b as s, (select  1 from t)  -- c\n from u where x  =  1");
    c.Compile(false);
    auto* sel = dynamic_cast<TSelect*>(c.Query()->GetSelect(0));
    EXPECT_EQ(sel->GetColumn(0)->Expr, "a + b");
    EXPECT_EQ(sel->GetColumn(1)->Expr, "(select 1 from t)");
    EXPECT_EQ(sel->GetWhereCond(0)->Expr, "x = 1");
}

TEST(OVCompiler, StatementIsTrimmedAndResetGivesOneEmptySelect) {
    TPgCompiler c;
    // SetCmd trims leading and trailing whitespace and control characters, including the \x01. It
    // also resets the model to one select with no columns, which becomes CurSelect.
    c.SetCmd("\t\r\n select 1 \x01\n");
    EXPECT_EQ(c.Statement(), "select 1");
    ASSERT_EQ(c.Query()->SelectCount(), 1);
    EXPECT_EQ(c.CurSelect(), c.Query()->GetSelect(0));
    EXPECT_EQ(c.CurSelect()->ColumnCount(), 0);
}

TEST(OVCompiler, DeepNestingIsRefusedWithTheAnalyzersException) {
    // The three statements nest in different ways: 5000 bracketed query levels, 5000 bracketed
    // condition levels, and a left-deep chain of 5000 joins.
    std::string deepQuery, deepCond = "select a from t where ", joins = "select a from t0";
    for (int i = 0; i < 5000; ++i)
        deepQuery += "(";
    deepQuery += "select 1";
    for (int i = 0; i < 5000; ++i)
        deepCond += "(";
    for (int i = 0; i < 5000; ++i)
        joins += " join t" + std::to_string(i + 1);
    for (const std::string& sql : {deepQuery, deepCond, joins}) {
        TPgCompiler c;
        c.SetCmd(sql);
        // Only the first 40 characters are printed on failure, which is enough to tell the three
        // statements apart.
        EXPECT_THROW(c.Compile(false), ECompException) << sql.substr(0, 40);
    }
    // Realistic depth passes.
    std::string ok = "select a from t where ";
    // Fifty levels of sub-query inside bracketed conditions, each closed by two brackets, must
    // still compile.
    for (int i = 0; i < 50; ++i)
        ok += "(x = (select 1 from u where ";
    ok += "y = 1";
    for (int i = 0; i < 50; ++i)
        ok += "))";
    EXPECT_NO_THROW(Analyze(ok));
}
