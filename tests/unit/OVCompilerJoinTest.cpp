/*
 * Tests the join analysis of TPgCompiler by compiling statements and comparing the current
 * SELECT's FROM list, rendered with Dump, against expected model text. KnowingCompiler overrides
 * the column-list, unique-key and natural-join hooks so that a test can fix their answers, and it
 * counts natural-join requests. Compiled sets the command, compiles it and returns FromOf's
 * rendering. The remaining tests call analyzer helpers directly and check their outputs together
 * with the NotInsertable and InsertableJoin flags.
 */
#include "OVCompilerDump.hpp"
#include "dbaccess/OVCompiler.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ostrolen;
using ostrolen::test::Dump;

namespace {

// An analyzer that knows some column lists, unique keys and natural-join columns.
class KnowingCompiler : public TPgCompiler {
public:
    // Column lists keyed by table name. A name that is not in the map gives nullopt, which the
    // analyzer treats as a table that may have any column.
    std::map<std::string, std::vector<std::string>> Columns;
    std::map<std::string, std::string> UniqueKeys; // table -> key column
    // Returned for every pair of named tables in a natural join; NaturalCalls lets a test check
    // that a derived-table side is never asked.
    std::string Natural;
    int NaturalCalls = 0;

    // True only when the attribute matches the stored key exactly; the comparison is
    // case-sensitive.
    bool IsUniKey(const std::string& Table, const std::string& Attr) override {
        auto it = UniqueKeys.find(Table);
        return it != UniqueKeys.end() && it->second == Attr;
    }

protected:
    // Only a named table listed in Columns gets a list. Joins and derived tables get nullopt, and
    // count runs first so that operator[] never inserts.
    std::optional<std::vector<std::string>> GetColumns(TGTable* Table) override {
        auto t = dynamic_cast<TDBTable*>(Table);
        if (!t || !Columns.count(t->Name)) return std::nullopt;
        return Columns[t->Name];
    }
    std::string NaturalJoinColumn(const TDBTable&, const TDBTable&) override {
        ++NaturalCalls;
        return Natural;
    }
};

// Items are separated by " | " with no leading separator, e.g. "t1 x | t2 y".
std::string FromOf(TPgCompiler& c) {
    TSelect* s = c.CurSelect();
    std::string r;
    for (int i = 0; i < s->FromCount(); ++i)
        r += (i ? " | " : "") + Dump(s->GetFrom(i));
    return r;
}

// The number flag goes straight to Compile. Some tests reuse one compiler for several statements.
std::string Compiled(TPgCompiler& c, const std::string& sql, bool number = false) {
    c.SetCmd(sql);
    c.Compile(number);
    return FromOf(c);
}

} // namespace

// Each FROM text is prefixed with "select * from ". WIZ and "=dst.attr~src.attr" appear only when
// both sides resolve; ">" still resolves. An AND in the condition, an unknown alias, two columns
// in USING or both columns on one table leave the join unresolved. "(t1  t2)" has two spaces
// because DumpFlags returns an empty string.
TEST(OVCompilerJoin, ResolvesJoinAttributes) {
    struct Case {
        const char* from;
        const char* model;
    } cases[] = {
        {"t1 x join t2 y on x.id = y.ref", "(t1 x ON,WIZ t2 y {x.id = y.ref})=t1.id~t2.ref"},
        // Written the other way round: resolved crosswise, the sides keep their tables.
        {"t1 x join t2 y on y.ref = x.id", "(t1 x ON,WIZ t2 y {y.ref = x.id})=t1.id~t2.ref"},
        {"t1 x join t2 y on x.id > y.ref", "(t1 x ON,WIZ t2 y {x.id > y.ref})=t1.id~t2.ref"},
        {"t1 join t2 using (a, b)", "(t1 USING t2 {a, b})"},
        {"t1 join t2 using (a)", "(t1 USING,WIZ t2 {a})=t1.a~t2.a"},
        {"t1 cross join t2", "(t1 CROSS t2)"},
        {"t1 join t2", "(t1  t2)"},
        // Unprefixed names: without column lists every table is taken to have the column.
        {"t1 join t2 on id = ref", "(t1 ON,WIZ t2 {id = ref})=t1.id~t2.ref"},
        {"t1 x join t2 y on x.id = z.ref", "(t1 x ON t2 y {x.id = z.ref})=t1.id~-."},
        {"t1 x join t2 y on x.id = x.ref", "(t1 x ON t2 y {x.id = x.ref})=t1.id~-."},
        {"t1 x join t2 y on x.id = y.ref and x.k = 1", "(t1 x ON t2 y {x.id = y.ref and x.k = 1})"},
        // A name prefix is matched against the table's name as written.
        {"t1 join t2 on t1.id = t2.ref", "(t1 ON,WIZ t2 {t1.id = t2.ref})=t1.id~t2.ref"},
        {"(select a from t) s join u on t.a = u.a", "({cols: a from: t} s ON,WIZ u {t.a = u.a})=?s.a~u.a"},
    };
    for (const auto& k : cases) {
        TPgCompiler c;
        EXPECT_EQ(Compiled(c, std::string("select * from ") + k.from), k.model) << k.from;
        // A plain TPgCompiler knows no unique keys, so no case is expected to be insertable.
        EXPECT_TRUE(c.NotInsertable()) << k.from;
        EXPECT_FALSE(c.InsertableJoin()) << k.from;
    }
}

// Each table's Join() list holds one entry per resolved join it takes part in. Here y is in two
// joins, and w's cross join adds nothing.
TEST(OVCompilerJoin, GraphListsHoldOnlyResolvedJoins) {
    TPgCompiler c;
    Compiled(c, "select * from t1 x join t2 y on x.a = y.a join t3 z on z.b = y.b cross join t4 w");
    TSelect* s = c.CurSelect();
    EXPECT_EQ(s->FindTable("x")->Join().size(), 1u);
    EXPECT_EQ(s->FindTable("y")->Join().size(), 2u);
    EXPECT_EQ(s->FindTable("z")->Join().size(), 1u);
    EXPECT_TRUE(s->FindTable("w")->Join().empty());
}

// A unique key on the source column sets SRCM, one on the destination sets DSTM, and either makes
// the join insertable. The later checks require a single FROM item that is a join and no set
// operator.
TEST(OVCompilerJoin, MasterSideFromUniqueKeys) {
    struct Case {
        const char* table;
        const char* key;
        const char* flags;
    } cases[] = {
        {"t2", "ref", "ON,SRCM,WIZ"},
        {"t1", "id", "ON,DSTM,WIZ"},
    };
    for (const auto& k : cases) {
        KnowingCompiler c;
        c.UniqueKeys[k.table] = k.key;
        Compiled(c, "select * from t1 x join t2 y on x.id = y.ref");
        auto* j = dynamic_cast<TJoin*>(c.CurSelect()->GetFrom(0));
        EXPECT_EQ(test::DumpFlags(j->JoinType), k.flags);
        EXPECT_FALSE(c.NotInsertable());
        EXPECT_TRUE(c.InsertableJoin());
    }
    KnowingCompiler c;
    c.UniqueKeys["t2"] = "ref";
    Compiled(c, "select * from t1 x join t2 y on x.id = y.ref, t3");
    EXPECT_FALSE(c.NotInsertable());
    EXPECT_FALSE(c.InsertableJoin()) << "two FROM items";
    Compiled(c, "select * from t1");
    EXPECT_FALSE(c.InsertableJoin()) << "no join";
    Compiled(c, "select * from t1 x join t2 y on x.id = y.ref union select * from t3");
    EXPECT_FALSE(c.InsertableJoin()) << "set operator";
}

// Unprefixed names are matched case-insensitively against the lists; t2's "ID" matches "id". "id =
// ref" therefore resolves crosswise to t1.ref~t2.id. A name found in no list leaves the join
// unresolved, and USING (a) resolves only the side whose list holds a.
TEST(OVCompilerJoin, ColumnListsDecideUnprefixedAttributes) {
    KnowingCompiler c;
    c.Columns["t1"] = {"ref", "a"};
    c.Columns["t2"] = {"ID"};
    EXPECT_EQ(Compiled(c, "select * from t1 join t2 on id = ref"), "(t1 ON,WIZ t2 {id = ref})=t1.ref~t2.id");
    EXPECT_EQ(Compiled(c, "select * from t1 join t2 on a = id"), "(t1 ON,WIZ t2 {a = id})=t1.a~t2.id");
    EXPECT_EQ(Compiled(c, "select * from t1 join t2 on nope = id"), "(t1 ON t2 {nope = id})");
    EXPECT_EQ(Compiled(c, "select * from t1 join t2 using (a)"), "(t1 USING t2 {a})=t1.a~-.");

    // NeedsPrefix is true when another FROM item has, or may have, the column. For (t1,"id"), t2
    // lists ID, so it is true; for (t2,"id"), t1 lacks it, so it is false.
    Compiled(c, "select * from t1, t2");
    TSelect* s = c.CurSelect();
    EXPECT_TRUE(c.NeedsPrefix(s->GetFrom(0), "id"));
    EXPECT_FALSE(c.NeedsPrefix(s->GetFrom(1), "id"));
    EXPECT_FALSE(c.NeedsPrefix(s->GetFrom(0), "ref"));
    EXPECT_TRUE(c.NeedsPrefix(s->GetFrom(1), "REF"));
    // Compile stores GetColumns' answer on the item.
    EXPECT_TRUE(s->GetFrom(0)->ColumnsNames.has_value());
    Compiled(c, "select * from t1, t2, t3");
    EXPECT_TRUE(c.NeedsPrefix(c.CurSelect()->GetFrom(1), "id")) << "t3 has no list: it may have the column";
}

// Without lists every other table may have the column, so any second table forces a prefix and a
// single table never does.
TEST(OVCompilerJoin, NeedsPrefixWithoutColumnLists) {
    TPgCompiler c;
    Compiled(c, "select * from t1 x join t2 y on x.a = y.a");
    TGTable* x = c.CurSelect()->FindTable("x");
    EXPECT_TRUE(c.NeedsPrefix(x, "a"));
    Compiled(c, "select * from t1");
    EXPECT_FALSE(c.NeedsPrefix(c.CurSelect()->GetFrom(0), "a"));
}

// A named-table pair triggers one request. When a side is a derived table nothing is asked and the
// join stays unresolved, and so does an empty answer.
TEST(OVCompilerJoin, NaturalJoinAsksTheColumnSourceForNamedTablesOnly) {
    KnowingCompiler c;
    c.Natural = "id";
    EXPECT_EQ(Compiled(c, "select * from t1 natural join t2"), "(t1 NATURAL,WIZ t2)=t1.id~t2.id");
    EXPECT_EQ(c.NaturalCalls, 1);
    EXPECT_EQ(Compiled(c, "select * from t1 natural join (select id from t2) s"),
              "(t1 NATURAL {cols: id from: t2} s)");
    EXPECT_EQ(c.NaturalCalls, 1);
    EXPECT_TRUE(c.NotInsertable());
    c.Natural = "";
    EXPECT_EQ(Compiled(c, "select * from t1 natural left join t2"), "(t1 NATURAL,LEFT t2)");
    EXPECT_TRUE(c.NotInsertable());
}

// stEQ means column = column; stExpr means another comparison between two columns, with the
// outputs still filled; stNone clears all four outputs from "?" to "". A missing closing bracket
// is accepted, an extra one is not, and quoted identifiers keep their quotes.
TEST(OVCompilerJoin, IsEqualJoin) {
    struct Case {
        const char* expr;
        TSQLToken result;
        const char *dstAlias, *dstAttr, *srcAlias, *srcAttr;
    } cases[] = {
        {"x.id = y.ref", stEQ, "x", "id", "y", "ref"},
        {"(a=b)", stEQ, "", "a", "", "b"},
        {"( a = b", stEQ, "", "a", "", "b"},
        {"\"T\".\"Id\" = u.id", stEQ, "\"T\"", "\"Id\"", "u", "id"},
        {"x.id > y.ref", stExpr, "x", "id", "y", "ref"},
        {"a = 1", stNone, "", "", "", ""},
        {"a = b and c = d", stNone, "", "", "", ""},
        {"f(a) = b", stNone, "", "", "", ""},
        {"a = b)", stNone, "", "", "", ""},
        {"a =", stNone, "", "", "", ""},
        {"a = 'open", stNone, "", "", "", ""},
    };
    TPgCompiler c;
    c.SetCmd("select 1");
    for (const auto& k : cases) {
        // The out-parameters run alias then attribute for each side; dt and st receive aliases
        // despite their names.
        std::string da = "?", dt = "?", sa = "?", st = "?";
        EXPECT_EQ(c.IsEqualJoin(k.expr, dt, da, st, sa), k.result) << k.expr;
        EXPECT_EQ(dt, k.dstAlias) << k.expr;
        EXPECT_EQ(da, k.dstAttr) << k.expr;
        EXPECT_EQ(st, k.srcAlias) << k.expr;
        EXPECT_EQ(sa, k.srcAttr) << k.expr;
    }
    // Parsing the test expressions must leave the compiled command unchanged.
    EXPECT_EQ(c.Statement(), "select 1");
}

// The alias is the text before the first dot and the attribute is the next part, so "s.t.c" gives
// s and t. Without a dot the alias is empty. "a b" stops at the space, and non-ASCII letters count
// as identifier characters.
TEST(OVCompilerJoin, AliasAttrFromIdent) {
    struct Case {
        const char *in, *attr, *alias;
    } cases[] = {
        {"x.id", "id", "x"}, {"id", "id", ""},        {"\"A\".\"b c\"", "\"b c\"", "\"A\""},
        {"s.t.c", "t", "s"}, {"x.*", "*", "x"},       {"1x", "1x", ""},
        {"x.1", "1", "x"},   {"účet.č", "č", "účet"}, {"a b", "a", ""},
    };
    for (const auto& k : cases) {
        std::string attr = k.in, alias = "?";
        TPgCompiler::AliasAttrFromIdent(attr, alias);
        EXPECT_EQ(attr, k.attr) << k.in;
        EXPECT_EQ(alias, k.alias) << k.in;
    }
}

// WhereToJoin nests FROM items linked by column-to-column conditions into joins marked JOIN, moves
// those conditions into ON and keeps the rest in WHERE. It returns whether anything changed, so a
// second call returns false.
TEST(OVCompilerJoin, WhereEqualitiesBecomeJoins) {
    TPgCompiler c;
    Compiled(c, "select * from t1 x, t2 y, t3 where x.a = y.a and y.b = t3.b and x.c = 1");
    ASSERT_TRUE(c.WhereToJoin());
    EXPECT_EQ(FromOf(c),
              "((t1 x ON,JOIN,WIZ t2 y {x.a = y.a})=t1.a~t2.a ON,JOIN,WIZ t3 {y.b = t3.b})=t2.b~t3.b");
    EXPECT_EQ(test::DumpConds(c.CurSelect()->Where()), "x.c = 1");
    EXPECT_EQ(c.CurSelect()->FindTable("y")->Join().size(), 2u);
    EXPECT_TRUE(c.NotInsertable());
    EXPECT_FALSE(c.WhereToJoin()) << "nothing left to convert";
}

// The "<" case shows that non-equality comparisons are converted as well.
TEST(OVCompilerJoin, WhereToJoinLeavesDisjunctionsAlone) {
    struct Case {
        const char* sql;
        bool changed;
        const char* from;
        const char* where;
    } cases[] = {
        {"select * from t1 x, t2 y where x.a = y.a or x.b = 1", false, "t1 x | t2 y", "x.a = y.a OR x.b = 1"},
        // Both tables already lie in one FROM item.
        {"select * from t1 x join t2 y on x.a = y.a where x.b = y.b", false,
         "(t1 x ON,WIZ t2 y {x.a = y.a})=t1.a~t2.a", "x.b = y.b"},
        // The last group comes up into the list when its partner is taken: its members are
        // alternatives, so none of them may become a join.
        {"select * from t1 x, t2 y, t3 z where x.a = y.a and (y.b = z.b or z.c = 1)", true,
         "t3 z | (t1 x ON,JOIN,WIZ t2 y {x.a = y.a})=t1.a~t2.a", "y.b = z.b OR z.c = 1"},
        {"select * from t1 x, t2 y where x.a < y.a", true, "(t1 x ON,JOIN,WIZ t2 y {x.a < y.a})=t1.a~t2.a",
         ""},
        {"select * from t1", false, "t1", ""},
    };
    // Each case uses a fresh compiler, and an empty WHERE is rendered as "" without calling
    // Where().
    for (const auto& k : cases) {
        TPgCompiler c;
        Compiled(c, k.sql);
        EXPECT_EQ(c.WhereToJoin(), k.changed) << k.sql;
        EXPECT_EQ(FromOf(c), k.from) << k.sql;
        std::string where = c.CurSelect()->WhereCount() ? test::DumpConds(c.CurSelect()->Where()) : "";
        EXPECT_EQ(where, k.where) << k.sql;
    }
}

// Aliases resolve directly to FROM items, and the sides follow written order: "y.b = x.a" makes y
// the destination. An unknown alias or a constant makes the call return false.
TEST(OVCompilerJoin, WhereCondToJoinResolvesBothSides) {
    TPgCompiler c;
    Compiled(c, "select * from t1 x, t2 y");
    TGTable *dt = nullptr, *st = nullptr;
    std::string da, sa;
    ASSERT_TRUE(c.WhereCondToJoin("y.b = x.a", dt, da, st, sa));
    EXPECT_EQ(dt, c.CurSelect()->GetFrom(1));
    EXPECT_EQ(da, "b");
    EXPECT_EQ(st, c.CurSelect()->GetFrom(0));
    EXPECT_EQ(sa, "a");
    EXPECT_FALSE(c.WhereCondToJoin("y.b = q.a", dt, da, st, sa));
    EXPECT_FALSE(c.WhereCondToJoin("y.b = 1", dt, da, st, sa));
}

// Tables are numbered in order of first reference by the columns: y.b comes before x.a, giving y
// #1 and x #2. z is never referenced, so it gets no number. With "*", items are numbered in FROM
// order. After a set operator only the first block is numbered.
TEST(OVCompilerJoin, CompileNumbersTheTablesOfTheFirstBlock) {
    struct Case {
        const char* sql;
        const char* from;
    } cases[] = {
        {"select y.b, x.a, 1, f(c), x.* from t1 x, t2 y, t3 z", "t1 x #2 | t2 y #1 | t3 z"},
        {"select * from t1 x join t2 y on x.a = y.a, t3",
         "(t1 x #1 ON,WIZ t2 y #2 {x.a = y.a})=t1.a~t2.a | t3 #3"},
        {"select * from (select 1 from u) d, t", "{cols: 1 from: u} d #1 | t #2"},
        // An unprefixed column belongs to the first table that may have it.
        {"select c from t1, t2", "t1 #1 | t2"},
        {"select t2.c from t1, t2 union select c from t3", "t1 | t2 #1"},
    };
    for (const auto& k : cases) {
        TPgCompiler c;
        EXPECT_EQ(Compiled(c, k.sql, true), k.from) << k.sql;
    }
    TPgCompiler c;
    // Passing false leaves every table unnumbered.
    Compiled(c, "select c from t1, t2", false);
    EXPECT_EQ(FromOf(c), "t1 | t2") << "numbering only on request";
}

// ":<" and ":>" markers become plain ":name". Names marked ":>" in the INTO list become OutNames,
// and that INTO clause is removed while its surrounding spaces stay. Markers inside strings,
// quoted names and comments, "::" casts, ":>" outside a SELECT INTO and INSERT INTO are left
// alone.
TEST(OVCompilerJoin, DirectionMarkedParameters) {
    struct Case {
        const char* sql;
        const char* text;
        std::vector<std::string> outs;
    } cases[] = {
        {"SELECT Column_name INTO :>ColName FROM  (SELECT c FROM v WHERE s=:<Appl AND t=:<DstTable) d",
         "SELECT Column_name  FROM  (SELECT c FROM v WHERE s=:Appl AND t=:DstTable) d",
         {"ColName"}},
        {"SELECT a, b into :>x , :>y FROM t WHERE k = :k", "SELECT a, b  FROM t WHERE k = :k", {"x", "y"}},
        {"SELECT :<a::int, ':<b', \":>c\" -- :<d\n FROM t",
         "SELECT :a::int, ':<b', \":>c\" -- :<d\n FROM t",
         {}},
        {"SELECT into_x, f(:>z) FROM t", "SELECT into_x, f(:z) FROM t", {}},
        {"INSERT INTO t VALUES (:<v)", "INSERT INTO t VALUES (:v)", {}},
    };
    for (const auto& k : cases) {
        TDirectedSql d = ParseDirectedSql(k.sql);
        EXPECT_EQ(d.Text, k.text) << k.sql;
        EXPECT_EQ(d.OutNames, k.outs) << k.sql;
    }
}
