/*
 * Tests the query model that the OV compiler works on: TSelect with its columns, conditions,
 * groups and FROM items, TConds condition lists, and join trees. A join tree is built from TJoin
 * nodes that own their two sides, while each TDBTable also keeps raw pointers in FJoin to every
 * join that touches it. Root lookup, join deletion and tree rebuilding depend on the tree and this
 * graph agreeing. Some tests build the model by hand with the helpers below, others let
 * TPgCompiler parse SQL, and results are compared through the text from Dump.
 */
#include "OVCompilerDump.hpp"
#include "dbaccess/OVCompiler.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;
using ostrolen::test::Dump;

namespace {

std::unique_ptr<TDBTable> Table(const std::string& name, const std::string& alias = "") {
    auto t = std::make_unique<TDBTable>();
    t->Name = name;
    t->Alias = alias;
    return t;
}

// A join of two items on the given base tables, entered in the graph.
std::unique_ptr<TJoin> Join(std::unique_ptr<TGTable> dst, TGTable* dstTable, const std::string& dstAttr,
                            std::unique_ptr<TGTable> src, TGTable* srcTable, const std::string& srcAttr) {
    auto j = std::make_unique<TJoin>();
    j->DstTable = {std::move(dst), dstTable, dstAttr};
    j->SrcTable = {std::move(src), srcTable, srcAttr};
    j->JoinType = {stON, stJOIN, stWizardable};
    // Both base tables record the join even when the owned sides are null, as in the BuildJoin
    // test, so the graph edges exist apart from the tree.
    dstTable->FJoin.push_back(j.get());
    srcTable->FJoin.push_back(j.get());
    return j;
}

// Joins the dumps of all FROM items with a bar, so a whole FROM list can be compared as one
// string.
std::string FromList(const TSelect& s) {
    std::string r;
    for (int i = 0; i < s.FromCount(); ++i)
        r += (i ? " | " : "") + Dump(s.GetFrom(i));
    return r;
}

} // namespace

TEST(OVCompilerDefs, IndexedGettersAppendOneItemAtOrBeyondTheCount) {
    TSelect s;
    TQColumn* c0 = s.GetColumn(0);
    EXPECT_EQ(s.ColumnCount(), 1);
    EXPECT_EQ(s.GetColumn(0), c0);
    // An index at or past the count appends exactly one item. Asking for 5 with one column
    // therefore creates index 1, not index 5, and returns that new item.
    TQColumn* c5 = s.GetColumn(5);
    EXPECT_EQ(s.ColumnCount(), 2);
    EXPECT_EQ(s.GetColumn(1), c5);

    EXPECT_EQ(s.WhereCount(), 0);
    s.GetWhereCond(3);
    EXPECT_EQ(s.WhereCount(), 1);
    EXPECT_EQ(s.HavingCount(), 0);
    s.GetHavingCond(0);
    s.GetHavingCond(7);
    EXPECT_EQ(s.HavingCount(), 2);

    TCond c;
    EXPECT_EQ(c.QueryCount(), 0);
    TColumnQuery* q = c.GetQuery(4);
    EXPECT_EQ(c.QueryCount(), 1);
    EXPECT_EQ(c.GetQuery(0), q);
    EXPECT_EQ(c.SubCondCount(), 0);
    EXPECT_TRUE(c.Empty());
    // GetSubCond creates the nested list when first asked. Once that list holds a condition the
    // condition is no longer Empty, and DeleteSubCond frees the list and sets the pointer to null.
    c.GetSubCond().GetCond(2);
    EXPECT_EQ(c.SubCondCount(), 1);
    EXPECT_FALSE(c.Empty());
    c.DeleteSubCond();
    EXPECT_EQ(c.FSubCond, nullptr);
}

TEST(OVCompilerDefs, SettersOfColumnsGroupsOrdersAndConditions) {
    TSelect s;
    s.SetColumn(0, "a", "x");
    // Each setter clears the other's field: SetColumnInto sets Into and clears Alias, and
    // SetColumn sets Alias and clears Into.
    s.SetColumnInto(0, "b", "v");
    EXPECT_EQ(s.GetColumn(0)->Expr, "b");
    EXPECT_EQ(s.GetColumn(0)->Into, "v");
    EXPECT_EQ(s.GetColumn(0)->Alias, "");
    s.SetColumn(0, "c", "y");
    EXPECT_EQ(s.GetColumn(0)->Into, "");
    EXPECT_EQ(s.GetColumn(0)->Alias, "y");

    EXPECT_EQ(s.GroupCount(), 0);
    // With no groups, index 3 appends at 0. Index 0 then overwrites that item, so g1 is gone.
    s.SetGroup(3, "g1");
    s.SetGroup(0, "g0");
    s.AddGroup("g2");
    EXPECT_EQ(s.Groups(), (std::vector<std::string>{"g0", "g2"}));

    s.SetWhereCond(0, "a = 1", stOR);
    // Each condition's Assoc joins it to the next one. Index 9 appends as the second condition.
    s.SetWhereCond(9, "b = 2", stNone);
    EXPECT_EQ(test::DumpConds(s.Where()), "a = 1 OR b = 2");

    TQueryExpr q;
    EXPECT_EQ(q.OrderCount(), 0);
    // Orders follow the same append-then-overwrite rule, leaving a single ascending order on b.
    q.SetOrder(2, "a", true);
    q.SetOrder(0, "b", false);
    ASSERT_EQ(q.OrderCount(), 1);
    EXPECT_EQ(q.GetOrder(0)->Expr, "b");
    EXPECT_FALSE(q.GetOrder(0)->Desc);
}

TEST(OVCompilerDefs, RemovingALeavesNeverASingleGroup) {
    TConds list;
    TCond* a = list.AddCond();
    a->Expr = "a = 1";
    a->Assoc = stAND;
    TCond* g = list.AddCond();
    g->GetSubCond().SetCond(0, "b = 2", stOR);
    g->GetSubCond().SetCond(1, "c = 3", stNone);
    // Removing a leaves a single member that is a group, so that group's conditions take its place
    // in the list.
    list.Remove(a);
    // The group left alone gives its members to the list.
    EXPECT_EQ(test::DumpConds(list), "b = 2 OR c = 3");
    EXPECT_FALSE(list.OnlyAndConds());

    TConds two;
    two.SetCond(0, "a", stAND);
    two.SetCond(1, "b", stOR);
    two.SetCond(2, "c", stNone);
    // Removing the middle condition keeps a with its own AND. When c goes too, the one condition
    // left gets stNone because nothing follows it.
    two.Remove(two[1]);
    EXPECT_EQ(test::DumpConds(two), "a AND c");
    two.Remove(two[1]);
    EXPECT_EQ(two[0]->Assoc, stNone);
    two.Remove(nullptr); // not a member: nothing happens
    EXPECT_EQ(two.Count(), 1);
}

TEST(OVCompilerDefs, OnlyAndConds) {
    TConds one;
    one.SetCond(0, "a", stOR); // the connective after the last condition does not count
    EXPECT_TRUE(one.OnlyAndConds());
    TConds mixed;
    mixed.SetCond(0, "a", stAND);
    mixed.SetCond(1, "b", stOR);
    mixed.SetCond(2, "c", stNone);
    EXPECT_FALSE(mixed.OnlyAndConds());
    // Only the connectives between conditions count, so changing the middle one to AND is enough.
    mixed[1]->Assoc = stAND;
    EXPECT_TRUE(mixed.OnlyAndConds());
}

TEST(OVCompilerDefs, RootTableFollowsTheMasterSide) {
    auto a = Table("a"), b = Table("b"), c = Table("c");
    TDBTable *pa = a.get(), *pb = b.get(), *pc = c.get();
    auto inner = Join(std::move(b), pb, "id", std::move(c), pc, "id");
    TJoin* pi = inner.get();
    // outer has a as destination and inner as source, and inner's destination is b. Without flags
    // the root is taken from the destination side, giving pa. stDstMaster on outer switches to the
    // source side, giving inner's root pb, and the same flag on inner then leads on to pc.
    auto outer = Join(std::move(a), pa, "id", std::move(inner), pb, "id");
    EXPECT_EQ(outer->GetRootTable(), pa);
    outer->JoinType.Include(stDstMaster);
    EXPECT_EQ(outer->GetRootTable(), pb);
    pi->JoinType.Include(stDstMaster);
    EXPECT_EQ(outer->GetRootTable(), pc);
    EXPECT_TRUE(outer->FindTable(pc));
    // A plain table searches only itself, so pa does not find pc.
    EXPECT_FALSE(pa->FindTable(pc));
}

TEST(OVCompilerDefs, SearchesOverFromItems) {
    TSelect s;
    auto t1 = Table("t1", "x"), t2 = Table("T2"), t3 = Table("t1", "z");
    TDBTable *p1 = t1.get(), *p2 = t2.get(), *p3 = t3.get();
    s.AddFrom(Join(std::move(t1), p1, "a", std::move(t2), p2, "a"));
    s.AddFrom(std::move(t3));
    // Lookup ignores case, so X finds the alias x.
    EXPECT_EQ(s.FindTable("X"), p1);
    EXPECT_EQ(s.FindTable("t2"), p2); // a table without alias is found by its name
    EXPECT_EQ(s.FindTable("t1"), p1); // a named table is found by its name as well as by its alias
    EXPECT_EQ(s.FindTable("nope"), nullptr);
    // FindRoot returns the FROM item that holds the table, which here is the whole join.
    EXPECT_EQ(s.FindRoot("t2"), s.GetFrom(0));
    EXPECT_EQ(s.FindRoot(p3), p3);
    // With an alias given, name and alias must both match. An empty alias matches neither of the
    // aliased t1 tables.
    EXPECT_EQ(s.FindTable("t1", "z"), p3);
    EXPECT_EQ(s.FindTable("t1", "x"), p1);
    EXPECT_EQ(s.FindTable("t1", ""), nullptr);

    auto old = s.SetFrom(1, Table("t4"));
    EXPECT_EQ(old.get(), p3); // handed back, not freed
    EXPECT_EQ(FromList(s), "(t1 x ON,JOIN,WIZ T2)=t1.a~T2.a | t4");
}

TEST(OVCompilerDefs, AliasOfNumberedTables) {
    TPgCompiler c;
    c.SetCmd("select * from t1 x join t2 on x.a = t2.a, (select 1 from u) d");
    c.Compile(true);
    // Tables are numbered from 1 in FROM order, and a subquery counts as one. A table with no
    // alias gives its name, and a number past the last gives an empty string.
    EXPECT_EQ(c.GetAlias(1), "x");
    EXPECT_EQ(c.GetAlias(2), "t2");
    EXPECT_EQ(c.GetAlias(3), "d");
    EXPECT_EQ(c.GetAlias(4), "");
}

TEST(OVCompilerDefs, DeleteJoinSplitsTheTreeAlongTheGraph) {
    // a - b - c - d, a chain; deleting b-c leaves the trees a-b and c-d.
    TSelect s;
    auto a = Table("a"), b = Table("b"), c = Table("c"), d = Table("d");
    TDBTable *pa = a.get(), *pb = b.get(), *pc = c.get(), *pd = d.get();
    auto ab = Join(std::move(a), pa, "x", std::move(b), pb, "x");
    auto abc = Join(std::move(ab), pb, "y", std::move(c), pc, "y");
    TJoin* bc = abc.get();
    s.AddFrom(Join(std::move(abc), pc, "z", std::move(d), pd, "z"));
    // Each half is rebuilt from the graph, with b and c at the start of their trees. This turns
    // the a-b join around, and b and c keep one join each.
    ASSERT_TRUE(s.DeleteJoin(bc));
    EXPECT_EQ(FromList(s), "(b ON,JOIN,WIZ a)=b.x~a.x | (c ON,JOIN,WIZ d)=c.z~d.z");
    EXPECT_EQ(pb->Join().size(), 1u);
    EXPECT_EQ(pc->Join().size(), 1u);

    // A join that is in no FROM tree of the block is left alone.
    TSelect other;
    // other has no FROM items, so DeleteJoin returns false and the join of a stays as it was.
    EXPECT_FALSE(other.DeleteJoin(pa->Join().front()));
}

TEST(OVCompilerDefs, BuildJoinTurnsJoinsTowardsTheStartTable) {
    // b is the destination of both joins; building from a turns a-b around and keeps the flags
    // with their tables.
    TSelect::TPool pool;
    auto a = Table("a"), b = Table("b"), c = Table("c");
    TDBTable *pa = a.get(), *pb = b.get(), *pc = c.get();
    auto ba = Join(nullptr, pb, "ka", nullptr, pa, "a1");
    ba->JoinType.Include(stLEFT);
    ba->JoinType.Include(stSrcMaster);
    auto bc = Join(nullptr, pb, "kc", nullptr, pc, "c1");
    for (auto* p : {static_cast<TGTable*>(ba.release()), static_cast<TGTable*>(bc.release())})
        pool.emplace_back(p);
    pool.push_back(std::move(a));
    pool.push_back(std::move(b));
    pool.push_back(std::move(c));
    // Every join and table reachable from a leaves the pool for the one tree. Turning b-a around
    // swaps its sides, so LEFT becomes RIGHT, and the source master flag becomes DSTM because a is
    // now the destination.
    std::unique_ptr<TGTable> tree = TSelect::BuildJoin(pa, pool);
    EXPECT_TRUE(pool.empty());
    EXPECT_EQ(Dump(tree.get()), "((a ON,RIGHT,JOIN,DSTM,WIZ b)=a.a1~b.ka ON,JOIN,WIZ c)=b.kc~c.c1");
}

TEST(OVCompilerDefs, DeleteTableRemovesItsJoinsAndKeepsTheOtherItems) {
    TPgCompiler c;
    c.SetCmd("select * from t1 x join t2 y on x.a = y.a join t4 on t4.b = y.b cross join t3");
    c.Compile(false);
    TSelect* s = c.CurSelect();
    ASSERT_EQ(s->FromCount(), 1);
    TGTable* y = s->FindTable("y");
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->Join().size(), 2u);
    // y has two joins, one to x and one to t4, and both must be dropped from the tree and from the
    // join lists of the tables.
    s->DeleteTable(y);
    // The joins of y are gone; the items that hung on them stay in FROM as items of their own.
    EXPECT_EQ(FromList(*s), "t1 x | t3 | t4");
    for (int i = 0; i < s->FromCount(); ++i)
        EXPECT_TRUE(s->GetFrom(i)->Join().empty());
}
