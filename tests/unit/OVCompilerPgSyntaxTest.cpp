// PostgreSQL's own syntax in real statements: whatever the analyzer accepts must be modelled as
// the server reads it (strings, comments, FROM items, join nesting, set operations); whatever it
// cannot model is refused with its error, never turned into another query.
#include "OVCompilerDump.hpp"
#include "dbaccess/OVCompiler.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;
using ostrolen::test::Dump;

namespace {

struct ModelCase {
    const char* sql;
    const char* model;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.sql;
}

class OVCompilerPgSyntax : public testing::TestWithParam<ModelCase> {};

TEST_P(OVCompilerPgSyntax, ModelMeansTheStatement) {
    TPgCompiler c;
    c.SetCmd(GetParam().sql);
    ASSERT_NO_THROW(c.Compile(false)) << GetParam().sql;
    EXPECT_EQ(Dump(c.Query()), GetParam().model) << GetParam().sql;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OVCompilerPgSyntax,
    testing::Values(
        // Dollar-quoted strings are one string token, whatever they hold.
        ModelCase{"SELECT $$a -- b$$, a FROM t", "[{cols: $$a -- b$$ | a from: t}]"},
        ModelCase{"SELECT $$ SELECT x FROM y $$ AS q", "[{cols: $$ SELECT x FROM y $$ AS q}]"},
        ModelCase{"SELECT $fn$ it's {x} /* $$ $fn$ AS s FROM t",
                  "[{cols: $fn$ it's {x} /* $$ $fn$ AS s from: t}]"},
        ModelCase{"SELECT a||$$x, y$$ FROM t", "[{cols: a||$$x, y$$ from: t}]"},
        // Parameters and dollars inside names stay what they were.
        ModelCase{"SELECT $1, a$b FROM t WHERE a = $2", "[{cols: $1 | a$b from: t where: a = $2}]"},
        // Escape strings end at the first quote that is not escaped.
        ModelCase{"SELECT E'it\\'s -- x' AS s FROM t", "[{cols: E'it\\'s -- x' AS s from: t}]"},
        ModelCase{"SELECT e'\\\\', 'x\\' FROM t", "[{cols: e'\\\\' | 'x\\' from: t}]"},
        // Block comments nest.
        ModelCase{"SELECT a /* x /* y */ FROM u */ FROM t", "[{cols: a from: t}]"},

        // FROM items: ONLY and "*" qualify a table, LATERAL a derived table or a function.
        ModelCase{"SELECT * FROM ONLY t", "[{cols: * from: t}]"},
        ModelCase{"SELECT * FROM ONLY (t) x, u* y", "[{cols: * from: t x | u y}]"},
        ModelCase{"SELECT * FROM t, LATERAL (SELECT a FROM u WHERE u.b = t.b) s",
                  "[{cols: * from: t | {cols: a from: u where: u.b = t.b} s}]"},
        ModelCase{"SELECT * FROM t, LATERAL f(t.x) g", "[{cols: * from: t}]"},
        ModelCase{"SELECT * FROM t LEFT JOIN LATERAL (SELECT a FROM u) s ON true",
                  "[{cols: * from: (t ON,LEFT {cols: a from: u} s {true})}]"},

        // A bracketed member keeps its LIMIT, in FROM and in a set operation.
        ModelCase{"SELECT * FROM t JOIN (SELECT f1 FROM u LIMIT 1) ss ON t.a = ss.f1",
                  "[{cols: * from: (t ON,WIZ [{cols: f1 from: u} LIMIT(,1)] ss {t.a = ss.f1})=t.a~?ss.f1}]"},
        ModelCase{"(SELECT a FROM t LIMIT 1) UNION SELECT b FROM u",
                  "[[{cols: a from: t} LIMIT(,1)] UNION {cols: b from: u}]"},
        ModelCase{"SELECT * FROM ((SELECT a FROM t)) s", "[{cols: * from: {cols: a from: t} s}]"},

        // A rename list names the derived table's columns, not the outer block's.
        ModelCase{
            "select c_count, count(*) as custdist from (select c_custkey, count(o_orderkey) from customer "
            "left outer join orders on c_custkey = o_custkey and o_comment not like '%special%' "
            "group by c_custkey) as c_orders (c_custkey, c_count) group by c_count",
            "[{cols: c_count | count(*) AS custdist from: {cols: c_custkey AS c_custkey | "
            "count(o_orderkey) AS c_count from: (customer ON,LEFT,OUTER orders "
            "{c_custkey = o_custkey and o_comment not like '%special%'}) group: c_custkey} c_orders "
            "group: c_count}]"},
        ModelCase{"SELECT x FROM (SELECT a FROM t UNION SELECT b FROM u) s(x)",
                  "[{cols: x from: [{cols: a AS x from: t} UNION {cols: b from: u}] s}]"},

        // Joins associate to the left; a join without its ON yet takes the following ones.
        ModelCase{"SELECT * FROM a CROSS JOIN b JOIN c ON a.x = c.x",
                  "[{cols: * from: ((a CROSS b) ON,WIZ c {a.x = c.x})=a.x~c.x}]"},
        ModelCase{"SELECT * FROM s1 NATURAL JOIN s2 NATURAL JOIN s3",
                  "[{cols: * from: ((s1 NATURAL s2) NATURAL s3)}]"},
        ModelCase{"SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.y = b.y",
                  "[{cols: * from: (a ON,WIZ (b ON,WIZ c {b.x = c.x})=b.x~c.x {a.y = b.y})=a.y~b.y}]"},
        ModelCase{"SELECT * FROM a LEFT JOIN (b JOIN c ON b.x = c.x) ON a.y = b.y FULL JOIN d USING (z)",
                  "[{cols: * from: ((a ON,LEFT,WIZ (b ON,WIZ c {b.x = c.x})=b.x~c.x {a.y = b.y})=a.y~b.y "
                  "USING,FULL,WIZ d {z})=a.z~d.z}]"},

        // Members without FROM end at their set operator, bracket, ORDER BY or LIMIT.
        ModelCase{"SELECT '42' UNION ALL SELECT '43'", "[{cols: '42'} UNION ALL {cols: '43'}]"},
        ModelCase{"(SELECT 1) UNION (SELECT 2 ORDER BY 1) ORDER BY 1 LIMIT 1",
                  "[{cols: 1} UNION [{cols: 2} ORDER(1)] ORDER(1) LIMIT(,1)]"},
        ModelCase{"SELECT (SELECT 1) AS one, a FROM t",
                  "[{cols: (SELECT 1) AS one <>{cols: 1} | a from: t}]"},

        // BETWEEN keeps its AND; IS DISTINCT FROM and WITHIN GROUP are parts of expressions.
        ModelCase{
            "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b NOT BETWEEN SYMMETRIC c AND d OR e = 1",
            "[{cols: a from: t where: a BETWEEN 1 AND 2 AND b NOT BETWEEN SYMMETRIC c AND d OR e = 1}]"},
        ModelCase{"SELECT a IS DISTINCT FROM b AS d FROM t", "[{cols: a IS DISTINCT FROM b AS d from: t}]"},
        ModelCase{"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t",
                  "[{cols: percentile_cont(0.5) WITHIN GROUP (ORDER BY a) from: t}]"},
        ModelCase{"SELECT ALL a FROM t", "[{cols: a from: t}]"}));

struct RefusalCase {
    const char* sql;
    const char* message;
    const char* at; // the excerpt's text right after the error position
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.sql;
}

class OVCompilerPgRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(OVCompilerPgRefusals, RefusesWithTheAnalyzersError) {
    const RefusalCase& k = GetParam();
    TPgCompiler c;
    c.SetCmd(k.sql);
    try {
        c.Compile(false);
        FAIL() << "accepted: " << k.sql << " as " << Dump(c.Query());
    } catch (const ECompException& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.substr(0, what.find('\r')), k.message) << k.sql;
        EXPECT_EQ(what.substr(what.find('|') + 1, std::string(k.at).size()), k.at) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OVCompilerPgRefusals,
    testing::Values(
        RefusalCase{"SELECT $$abc FROM t", "Řetězec není ukončený", ""},
        RefusalCase{"SELECT E'abc\\' FROM t", "Řetězec není ukončený", ""},
        // A function call is no item, so it cannot be a side of a join.
        RefusalCase{"SELECT * FROM t JOIN generate_series(1, 3) g ON g = t.a",
                    "Očekávám jméno tabulky nebo SELECT", "generate_series"},
        RefusalCase{"SELECT * FROM generate_series(1, 3) g JOIN t ON true",
                    "Očekávám jméno tabulky nebo SELECT", "generate_series"},
        RefusalCase{"SELECT * FROM t CROSS JOIN LATERAL unnest(t.a)", "Očekávám jméno tabulky nebo SELECT",
                    "unnest"},
        // The columns of a named table have no place in the model.
        RefusalCase{"SELECT c FROM t AS q(c)", "Očekávám konec příkazu", "(c)"},
        RefusalCase{"SELECT * FROM (SELECT a FROM t) s(x, y)",
                    "Počet identifikátorů v seznamu přejmenování je větší než počet sloupců", "y)"},
        // Constructs outside the analyzer's grammar.
        RefusalCase{"WITH x AS (SELECT 1) SELECT * FROM x", "Příkaz není SELECT", "WITH"},
        // A query inside an expression that goes on after its sub-query's bracket, or whose
        // SELECT follows a WITH clause: the model would hold another query.
        RefusalCase{"SELECT ((SELECT 2) UNION SELECT 2)", "Chyba v definici sloupce", "UNION"},
        RefusalCase{"SELECT a, ((SELECT 2) EXCEPT (SELECT 3)) AS b FROM t", "Chyba v definici sloupce",
                    "EXCEPT"},
        RefusalCase{"select (with cte(foo) as (values (f1)) select (select foo from cte)) from int4_tbl",
                    "Chyba v definici sloupce", "select (select"},
        RefusalCase{"SELECT a FROM t WHERE a = ((SELECT 1) INTERSECT SELECT 2)", "Očekávám pravou závorku",
                    "INTERSECT"},
        RefusalCase{"SELECT a FROM t WHERE a = (WITH w AS (SELECT 1) SELECT b FROM w)",
                    "Očekávám pravou závorku", "SELECT b FROM w"},
        RefusalCase{"SELECT * FROM (VALUES (1), (2)) v(a)", "Očekávám jméno tabulky nebo SELECT", "VALUES"},
        RefusalCase{"SELECT 1 UNION VALUES (2)", "Očekávám konec příkazu", "VALUES"},
        RefusalCase{"SELECT a FROM t WINDOW w AS (ORDER BY a)", "Očekávám konec příkazu", "w AS"},
        RefusalCase{"SELECT a FROM t x WINDOW w AS (ORDER BY a)", "Očekávám konec příkazu", "WINDOW"},
        RefusalCase{"SELECT a FROM t ORDER BY a OFFSET 5", "Očekávám konec příkazu", "OFFSET"},
        RefusalCase{"SELECT a FROM t WHERE a = 1 OFFSET 5", "Očekávám konec příkazu", "OFFSET"},
        RefusalCase{"SELECT a FROM t ORDER BY a FETCH FIRST 1 ROW ONLY", "Očekávám konec příkazu", "FETCH"},
        RefusalCase{"SELECT a FROM t WHERE a = 1 FOR UPDATE", "Očekávám konec příkazu", "FOR"},
        RefusalCase{"SELECT a FROM t LIMIT 1 OFFSET 2 FOR SHARE", "Očekávám konec příkazu", "FOR"},
        RefusalCase{"SELECT a FROM t x JOIN u y ON x.a = y.a FOR UPDATE", "Očekávám konec příkazu", "FOR"},
        RefusalCase{"SELECT a FROM t WHERE (a, b) = (1, 2)", "Očekávám pravou závorku", ","},
        RefusalCase{"SELECT DISTINCT ON (a) a, b FROM t", "Očekávám definici sloupce", "ON"},
        RefusalCase{"SELECT 1 WHERE true", "Očekávám FROM", "WHERE"}));

TEST(OVCompilerPgSyntax, LineUpNeverChangesStringContents) {
    TPgCompiler c;
    c.LineUpItems = true;
    c.SetCmd("SELECT $$a  b -- c {2,1}$$  ||  x AS s, E'it\\'s  /* x */' AS e, $r$ {2,1}\n$r$ AS r "
             "FROM t WHERE c  ~  $q$a  {1,2}$q$ /* x /* y */ z */ AND d = 1");
    c.Compile(false);
    auto* s = dynamic_cast<TSelect*>(c.Query()->GetSelect(0));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetColumn(0)->Expr, "$$a  b -- c {2,1}$$ || x");
    EXPECT_EQ(s->GetColumn(1)->Expr, "E'it\\'s  /* x */'");
    EXPECT_EQ(s->GetColumn(2)->Expr, "$r$ {2,1}\n$r$");
    ASSERT_EQ(s->WhereCount(), 2);
    EXPECT_EQ(s->GetWhereCond(0)->Expr, "c ~ $q$a  {1,2}$q$");
}

TEST(OVCompilerPgSyntax, WhereToJoinKeepsBetweenWhole) {
    TPgCompiler c;
    c.SetCmd("SELECT * FROM t, u, v WHERE t.a BETWEEN u.c AND v.d AND t.b = u.b AND t.e IS NULL");
    c.Compile(false);
    EXPECT_TRUE(c.WhereToJoin());
    EXPECT_EQ(Dump(c.CurSelect()),
              "{cols: * from: v | (t ON,JOIN,WIZ u {t.b = u.b})=t.b~u.b where: t.a BETWEEN u.c AND v.d AND "
              "t.e IS NULL}");
}

} // namespace
