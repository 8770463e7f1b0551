// Condition lists against the private cluster: the texts run on the server and select the rows
// the conditions mean; the query filters by its list.
#include "dbaccess/OVCondList.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

using Ids = std::set<int>;

// Each test gets its own connection and a schema named by the process id, holding zaznam: four
// rows covering integer, numeric, float, boolean, text, date, time and timestamp columns, nulls,
// and mixed-case Czech, Cyrillic and Greek text for the case-insensitive cases. q reads it ordered
// by id but is not opened here.
class OVCondListServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        PointAtCluster(conn, "postgres");
        conn.Connect();
        schema = "ovcl_" + std::to_string(::getpid());
        // Dropping first lets a schema left by an earlier run with the same process id be replaced
        // instead of failing the create.
        conn.SQL_execute("drop schema if exists " + schema + " cascade; create schema " + schema);
        conn.SQL_execute(
            "create table " + schema +
            ".zaznam (id int primary key, i bigint, n numeric(12,2), f float8, b boolean, t text, "
            "v varchar(20), d date, tm time, ts timestamp, nic text)");
        // Row 3 holds null in b, d and tm; nic is null everywhere but in row 2; 'O''Neill' is
        // SQL's doubled quote for O'Neill.
        conn.SQL_execute(
            "insert into " + schema +
            ".zaznam values "
            "(1, 10, 1.5, 0.25, true, 'Žluťoučký kůň', 'O''Neill', '2024-01-31', '13:05:09', '2024-01-31 "
            "00:00', null),"
            "(2, 20, 2.25, 0.5, false, 'žluťoučký KŮŇ', 'Novák', '2024-02-01', '00:00', '2024-01-31 "
            "13:05:09', 'Жук ωμέγα'),"
            "(3, 30, 1.5, 1e20, null, 'kůň', 'o''neill', null, null, '2024-01-31 13:05:10', null),"
            "(4, -5, 0, 0.25, true, 'Ďábel', 'ďábel', '2024-01-31', '13:05:09', null, null)");
        q = std::make_unique<TOVQuery>(&conn);
        q->SetCommandType(ovdsctQuery);
        q->SetCommandText("select * from " + schema + ".zaznam order by id");
    }
    void TearDown() override {
        // The query goes before the schema is dropped, so it never outlives its table.
        q.reset();
        conn.SQL_execute("drop schema if exists " + schema + " cascade");
    }

    // The rows the server selects with the text as WHERE.
    Ids OnServer(const std::string& where) {
        // The server's own answer for a condition text, used as the reference: the text is put
        // verbatim after WHERE in a separate query.
        TOVQuery s(&conn);
        s.SetCommandType(ovdsctQuery);
        s.SetCommandText("select id from " + schema + ".zaznam where " + where);
        s.Open();
        return Shown(s);
    }
    // Walks the open data set from its first record to Eof, leaving the cursor past the end.
    static Ids Shown(TOVQuery& d) {
        Ids out;
        for (d.First(); !d.Eof(); d.Next())
            out.insert(d.FieldByName("ID").AsInteger());
        return out;
    }

    TOVConnection conn;
    std::string schema;
    std::unique_ptr<TOVQuery> q;
};

} // namespace

TEST_F(OVCondListServerTest, KeyValueConditionsSelectTheExpectedRows) {
    // Each case replaces the list's single condition with cbClear, so the list holds one item,
    // checked at the end. Traced: N = 1.5 matches rows 1 and 3; "kůň" with loPartialKey alone must
    // begin the text with the same case, so only row 3; with loSubKey and case-insensitive it may
    // stand anywhere, giving 1, 2 and 3; a timestamp compared with a bare date matches only row
    // 1's midnight.
    const TLocateOptions ci{loCaseInsensitive};
    struct Case {
        const char* key;
        Variant value;
        TLocateOptions opts;
        Ids expected;
    } cases[] = {
        {"ID", Variant(2), {}, {2}},
        {"I", Variant(10LL), {}, {1}},
        {"N", Variant(1.5), {}, {1, 3}},
        {"F", Variant(0.25), {}, {1, 4}},
        {"F", Variant(1e20), {}, {3}},
        {"B", Variant(true), {}, {1, 4}},
        {"B", Variant(false), {}, {2}},
        {"T", Variant("žluťoučký kůň"), ci, {1, 2}},
        {"T", Variant("Žluťoučký kůň"), {}, {1}},
        {"T", Variant("kůň"), {loCaseInsensitive, loSubKey}, {1, 2, 3}},
        {"T", Variant("kůň"), {loCaseInsensitive, loSubKey, loPartialKey}, {1, 2, 3}},
        {"T", Variant("žluť"), {loCaseInsensitive, loPartialKey}, {1, 2}},
        {"T", Variant("kůň"), {loPartialKey}, {3}},
        {"V", Variant("O'Neill"), {}, {1}},
        {"V", Variant("o'neill"), ci, {1, 3}},
        {"V", Variant("ĎÁB"), {loCaseInsensitive, loPartialKey}, {4}},
        {"D", Variant(EncodeDate(2024, 1, 31)), {}, {1, 4}},
        {"TM", Variant(EncodeTime(13, 5, 9, 0)), {}, {1, 4}},
        {"TM", Variant(EncodeTime(0, 0, 0, 0)), {}, {2}},
        {"TS", Variant(EncodeDate(2024, 1, 31)), {}, {1}},
        {"TS", Variant(EncodeDateTime(2024, 1, 31, 13, 5, 9, 0)), {}, {2}},
        {"NIC", Variant::Null(), {}, {1, 3, 4}},
        {"NIC", Variant("жук ΩΜΈΓΑ"), ci, {2}},
        {"T", Variant::Null(), ci, {}},
        {"D", Variant::Null(), {}, {3}},
    };
    // The list belongs to q and is reused for every case.
    TOVCondList& list = CondListOf(*q);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " +
                     (c.value.IsNull() ? std::string("Null") : c.value.AsString()));
        list.Add(c.key, c.value, cbClear, c.opts);
        const std::string w = list.WhereCond();
        EXPECT_EQ(OnServer(w), c.expected) << w;
    }
    EXPECT_EQ(list.Count(), 1);
}

TEST_F(OVCondListServerTest, LiteralsAreConvertedOrRaise) {
    TOVCondList& list = CondListOf(*q);
    // A text that is no integer must raise when the condition text is built, never reach the SQL.
    list.Add("ID", Variant("1 OR TRUE"), cbAND);
    EXPECT_THROW(list.WhereCond(), Exception);
    list.Add("ID", Variant("3"), cbClear);
    EXPECT_EQ(list.WhereCond(), "(ID=3)");
    EXPECT_EQ(OnServer(list.WhereCond()), Ids{3});
    // An unknown field is accepted by Add and raises only in WhereCond.
    list.Add("CHYBI", Variant(1), cbClear);
    EXPECT_THROW(list.WhereCond(), Exception);
    EXPECT_EQ(TOVCondList::GetSQLLiteral(Variant(EncodeDate(2024, 1, 31)), ftDateTime),
              "TIMESTAMP '2024-01-31'");
    EXPECT_EQ(TOVCondList::GetSQLLiteral(Variant(EncodeDateTime(2024, 1, 31, 13, 5, 9, 0)), ftTimeStamp),
              "TIMESTAMP '2024-01-31 13:05:09'");
    // Case-insensitive partial key: the value is upper-cased with its quote doubled, and POSITION
    // = 1 demands it at the start.
    EXPECT_EQ(list.Cond("V", Variant("O'Neill"), {loCaseInsensitive, loPartialKey}),
              "POSITION('O''NEILL' IN UPPER(V)) = 1");
    EXPECT_EQ(list.Cond("V", Variant::Null(), {loCaseInsensitive}), "UPPER(V) IS NULL");
}

TEST_F(OVCondListServerTest, TreesSelectWhatTheyMean) {
    // Each case is built into the cleared list and compared with what the server selects for its
    // text. Traced: "all and not" is (ID 1 OR ID 2) AND NOT F = 0.25, {1,2} without {1,4}, so {2};
    // "all or" gets nothing from ID 1 AND B false, adds IDs 4 and 3, then drops the rows
    // containing kůň, {1,2,3}, leaving {4}.
    const TLocateOptions ci{loCaseInsensitive};
    struct Case {
        const char* name;
        std::function<void(TOVCondList&)> build;
        Ids expected;
    } cases[] = {
        {"or",
         [&](TOVCondList& l) {
             l.Add("B", Variant(true), cbAND);
             l.Add("V", Variant("o'neill"), cbOR, ci);
         },
         {1, 3, 4}},
        {"and not",
         [](TOVCondList& l) {
             l.Add("N", Variant(1.5), cbAND);
             l.Add("ID", Variant(3), cbANDNOT);
         },
         {1}},
        {"all and not",
         [](TOVCondList& l) {
             l.Add("ID", Variant(1), cbAND);
             l.Add("ID", Variant(2), cbOR);
             l.Add("F", Variant(0.25), cbAllANDNOT);
         },
         {2}},
        {"all or",
         [&](TOVCondList& l) {
             l.Add("ID", Variant(1), cbAND);
             l.Add("B", Variant(false), cbAND);
             l.Add("ID", Variant(4), cbAllOR);
             l.Add("ID", Variant(3), cbOR);
             l.Add("T", Variant("kůň"), cbAllANDNOT, {loCaseInsensitive, loSubKey});
         },
         {4}},
        {"all or not",
         [](TOVCondList& l) {
             l.Add("ID", Variant(1), cbAND);
             l.Add("ID", Variant(2), cbAND);
             // ID 1 AND ID 2 selects nothing; ORing NOT (NIC IS NULL) adds row 2, the only one
             // with a value.
             l.Add("NIC", Variant::Null(), cbAllORNOT);
         },
         {2}},
        {"nested not",
         [](TOVCondList& l) {
             l.Add("NIC", Variant::Null(), cbAND);
             // Add with a bind alone creates a holder whose SubConds form one group: NIC null
             // {1,3,4} and not (ID 1 or ID 3) leaves {4}.
             TOVCond& h = l.Add(cbANDNOT);
             h.SubConds().Add("ID", Variant(1), cbAND);
             h.SubConds().Add("ID", Variant(3), cbOR);
         },
         {4}},
        {"copied list",
         [](TOVCondList& l) {
             TOVCondList other;
             other.Add("ID", Variant(1), cbAND);
             other.Add("ID", Variant(2), cbOR);
             l.Add("B", Variant(true), cbAND);
             // The other list enters as one group: B true {1,4} and not (ID 1 or ID 2) leaves {4}.
             l.Add(other, cbANDNOT);
         },
         {4}},
        // NOT covers the whole text, not only its first group.
        {"not before an or text",
         [](TOVCondList& l) {
             l.Add("N", Variant(1.5), cbAND);
             l.Add("(id = 1) OR (id = 2)", cbANDNOT);
         },
         {3}},
        {"disabled nested list",
         [](TOVCondList& l) {
             l.Add("B", Variant(true), cbAND);
             TOVCond& h = l.Add(cbOR);
             // The group's only sub-condition is disabled, so the group adds no rows and B true
             // alone decides.
             h.SubConds().Add("ID", Variant(2), cbAND).SetDisabled(true);
         },
         {1, 4}},
    };
    TOVCondList& list = CondListOf(*q);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list.Clear();
        c.build(list);
        const std::string w = list.WhereCond();
        EXPECT_EQ(OnServer(w), c.expected) << w;
    }
}

TEST_F(OVCondListServerTest, FiltrateAndDeepChangesChangeTheShownRows) {
    TOVCondList& list = CondListOf(*q);
    // With Filtrate on, each change of the list or of a condition deep in it must refilter q at
    // once; changed counts OnCondChanged calls, flags OnCondShowFlagChanged calls.
    int changed = 0, flags = 0;
    q->OnCondChanged = [&](TOVQuery&) { ++changed; };
    q->OnCondShowFlagChanged = [&](TOVQuery&) { ++flags; };
    // The first open clears the list (a new statement): the conditions come after it.
    q->Open();
    list.Add("B", Variant(true), cbAND);
    TOVCond& holder = list.Add(cbOR);
    TOVCond& deep = holder.SubConds().Add("ID", Variant(2), cbAND);
    // Filtrate is still off, so the conditions do not limit the rows.
    EXPECT_EQ(Shown(*q), (Ids{1, 2, 3, 4}));
    list.SetFiltrate(true);
    EXPECT_EQ(flags, 1);
    // B true {1,4} or ID 2.
    EXPECT_EQ(Shown(*q), (Ids{1, 2, 4}));
    changed = 0;
    // A deep change reaches the query's event, and the rows follow: {1,4} or ID 3.
    deep.SetKeyValue(Variant(3));
    EXPECT_GE(changed, 1);
    EXPECT_EQ(Shown(*q), (Ids{1, 3, 4}));
    deep.SetDisabled(true);
    EXPECT_EQ(Shown(*q), (Ids{1, 4}));
    // Rows whose text starts with žluť in any case, 1 and 2, join {1,4}.
    holder.SubConds().Add("T", Variant("ŽLUŤ"), cbOR, {loCaseInsensitive, loPartialKey});
    EXPECT_EQ(Shown(*q), (Ids{1, 2, 4}));
    list.Remove(&holder);
    EXPECT_EQ(Shown(*q), (Ids{1, 4}));
    list.SetFiltrate(false);
    EXPECT_EQ(Shown(*q), (Ids{1, 2, 3, 4}));

    // A copy assigned to the query filters it the same way.
    TOVCondList other;
    other.Add("ID", Variant(2), cbAND);
    other.SetFiltrate(true);
    q->SetCondList(&other);
    q->DoSetFilter();
    EXPECT_EQ(Shown(*q), (Ids{2}));
    // Edits through the list the query now holds refilter it as well.
    CondListOf(*q).Items(0).SetKeyValue(Variant(4));
    EXPECT_EQ(Shown(*q), (Ids{4}));
}

TEST_F(OVCondListServerTest, SavedGeneratedTextLoadsAsTextCondition) {
    // Once WhereCond has generated the text, Save stores the condition as that text: loaded back,
    // the item has no key name, value or options, and the whole list still reads the same.
    TOVCondList& list = CondListOf(*q);
    list.Add("V", Variant("O'Neill"), cbAND, {loCaseInsensitive});
    TOVCond& h = list.Add(cbOR);
    h.SubConds().Add("ID", Variant(4), cbAND);
    const std::string w = list.WhereCond();
    std::stringstream s;
    list.Save(s);
    TOVCondList back;
    back.Load(s);
    EXPECT_EQ(back.Items(0).KeyName(), "");
    EXPECT_TRUE(back.Items(0).KeyValue().IsNull());
    EXPECT_EQ(back.Items(0).Options().Bits(), 0);
    EXPECT_EQ(back.Items(0).WhereCond(), "UPPER(V)='O''NEILL'");
    EXPECT_EQ(back.WhereCond(), w);
    // V equal to O'Neill in any case gives {1,3}; OR ID 4 adds row 4.
    EXPECT_EQ(OnServer(back.WhereCond()), (Ids{1, 3, 4}));
}

namespace {
// The record numbers of the open query whose K is in the set, in the query's order.
std::vector<int> RecNosOf(TOVQuery& q, const std::set<int>& keys) {
    // Record numbers come out ascending; the query is left at Eof.
    std::vector<int> out;
    for (q.First(); !q.Eof(); q.Next())
        if (keys.count(q.FieldByName("K").AsInteger())) out.push_back(q.RecNo());
    return out;
}
// A table (k key, g group of `groups`, s text) of `rows` rows in random physical order, vacuumed
// so that the server prefers an index-only scan in key order.
void CreateShuffledTable(TOVConnection& conn, const std::string& t, int rows, int groups) {
    // g is k times a constant modulo groups and s the md5 text of k, so ordering by s or g
    // scatters k; rows are inserted in random order.
    conn.SQL_execute("create table " + t + " (k int primary key, g int, s text)");
    conn.SQL_execute("insert into " + t + " select k, (k * 7919) % " + std::to_string(groups) +
                     ", md5(k::text) from generate_series(1, " + std::to_string(rows) +
                     ") k order by random()");
    conn.SQL_execute("vacuum analyze " + t);
}

} // namespace

// Navigation visits exactly the rows the server selects, in the query's order, whatever order
// the server returns them in (an index-only scan after VACUUM gives key order).
TEST_F(OVCondListServerTest, NavigationVisitsExactlyTheMatchingRecords) {
    // The list is G = 13 OR k < 500, then AND NOT (k % 5 = 0) over all of that. Two orders are SQL
    // orders, the third a client sort set after Open; expected is the server's rows mapped to
    // nav's record numbers.
    const std::string t = schema + ".velka";
    CreateShuffledTable(conn, t, 20000, 100);
    struct Case {
        const char* order; // the query's SQL order, or a client sort
        bool clientSort;
    } orders[] = {{"order by s", false}, {"order by g desc, k", false}, {"G DESC;S", true}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.order);
        TOVQuery nav(&conn);
        nav.SetCommandType(ovdsctQuery);
        nav.SetCommandText("select k, g, s from " + t + (o.clientSort ? "" : std::string(" ") + o.order));
        nav.SetKeyFields("K");
        nav.Open();
        if (o.clientSort) nav.SetIndexFieldNames(o.order);
        TOVCondList& list = CondListOf(nav);
        list.Add("G", Variant(13), cbAND);
        list.Add("k < 500", cbOR);
        TOVCond& sub = list.Add(cbAllANDNOT);
        sub.SubConds().Add("k % 5 = 0", cbAND);

        std::set<int> keys;
        // Psql evaluates the list's text apart from nav and the list, giving the reference keys.
        for (const auto& line : Lines(Psql("select k from " + t + " where " + list.WhereCond())))
            keys.insert(std::stoi(line));
        const std::vector<int> expected = RecNosOf(nav, keys);
        ASSERT_FALSE(expected.empty());
        nav.First();
        list.Reset(false);
        EXPECT_EQ(list.RecordCount(), static_cast<int>(expected.size()));

        // Forward and backward walks must give the same ascending record numbers; the backward
        // walk inserts at the front to keep that order.
        std::vector<int> forward;
        for (bool ok = list.First(); ok; ok = list.Next())
            forward.push_back(nav.RecNo());
        EXPECT_EQ(forward, expected);
        std::vector<int> backward;
        for (bool ok = list.Last(); ok; ok = list.Prev())
            backward.insert(backward.begin(), nav.RecNo());
        EXPECT_EQ(backward, expected);

        // Membership agrees on every record, the cache on the second pass too.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<int> belongs;
            for (nav.First(); !nav.Eof(); nav.Next())
                if (list.BelongsTo()) belongs.push_back(nav.RecNo());
            EXPECT_EQ(belongs, expected);
        }
    }
}

TEST_F(OVCondListServerTest, CacheFollowsTheEdgeCaseOfTenRecords) {
    // Ten records, matching at 3 and 7. Each cache line reads as index, first record, run length
    // and whether the run matches: "2: 4 3 Unsel" covers records 4 to 6. Finding the first match
    // learns records 1 to 3, the next one records 4 to 7.
    conn.SQL_execute("create table " + schema + ".deset (k int primary key)");
    conn.SQL_execute("insert into " + schema + ".deset select generate_series(1, 10)");
    TOVQuery d(&conn);
    d.SetCommandType(ovdsctQuery);
    d.SetCommandText("select k from " + schema + ".deset order by k");
    d.SetKeyFields("K");
    d.Open();
    TOVCondList& list = CondListOf(d);
    list.Add("k in (3, 7)", cbAND);
    ASSERT_TRUE(list.First());
    EXPECT_EQ(d.RecNo(), 3);
    EXPECT_EQ(list.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t1\tSel\r\n");
    ASSERT_TRUE(list.Next());
    EXPECT_EQ(d.RecNo(), 7);
    EXPECT_EQ(list.GetCacheDescr(),
              "0:\t1\t2\tUnsel\r\n1:\t3\t1\tSel\r\n2:\t4\t3\tUnsel\r\n3:\t7\t1\tSel\r\n");
    // Records 8 to 10 do not match, so there is no next.
    EXPECT_FALSE(list.Next());
    list.Clear();
    // With the list cleared, EmptyMeansAll alone decides whether the current record belongs; a
    // closed query has no record that belongs.
    list.SetEmptyMeansAll(true);
    d.First();
    EXPECT_TRUE(list.BelongsTo());
    list.SetEmptyMeansAll(false);
    EXPECT_FALSE(list.BelongsTo());
    d.Close();
    EXPECT_FALSE(list.BelongsTo());
}

TEST_F(OVCondListServerTest, RowsThatDifferOnlyInFloatOrTimeAreTwoRecords) {
    // No key fields are set, so records are told apart by their values; rows sharing k differ only
    // in a float or time column. markFirst is true only where the first row has a k of its own.
    struct Case {
        const char* columns;
        const char* rows;
        const char* cond;
        std::vector<bool> belongs; // per record, in the query's order
        bool markFirst;            // whether a condition can tell the first row from the others
    } cases[] = {
        {"k int, f float8", "(1, 0.5), (1, 0.7), (2, 0.9)", "f > 0.6", {false, true, true}, false},
        {"k int, f real", "(1, 0.1), (1, 0.2)", "f > 0.15", {false, true}, false},
        {"k int, t time", "(1, '10:00:00.25'), (1, '10:00:00.5')", "t > '10:00:00.3'", {false, true}, false},
        {"k int, ts timestamp",
         "(1, '2024-01-31 10:00:00.002'), (1, '2024-01-31 10:00:00.001')",
         "ts > '2024-01-31 10:00:00.0015'",
         {false, true},
         false},
        {"k int, f float8", "(1, 0.5), (2, 0.7)", "f > 0.6", {false, true}, true},
        // Rows the client reads alike (microseconds are held to the millisecond) but the
        // condition tells apart: no answer is right for either record.
        {"k int, ts timestamp",
         "(1, '2024-01-31 10:00:00.000001'), (1, '2024-01-31 10:00:00.000002')",
         "ts = '2024-01-31 10:00:00.000002'",
         {},
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.columns) + ": " + c.rows);
        // A numbered table per case, so earlier tables never clash.
        const std::string t = schema + ".bezklice" + std::to_string(n++);
        conn.SQL_execute("create table " + t + " (" + c.columns + ")");
        conn.SQL_execute("insert into " + t + " values " + c.rows);
        TOVQuery d(&conn);
        d.SetCommandType(ovdsctQuery);
        d.SetCommandText("select * from " + t + " order by 2");
        d.Open();
        TOVCondList& list = CondListOf(d);
        list.Add(c.cond, cbAND);
        // The case without answers: each of the three questions, asked at the first record, must
        // raise the refusal instead of returning.
        if (c.belongs.empty()) {
            const std::string refusal = "The records cannot be told apart";
            for (const auto& ask : std::vector<std::function<void()>>{
                     [&] { list.RecordCount(); }, [&] { list.First(); }, [&] { list.BelongsTo(); }}) {
                d.First();
                try {
                    ask();
                    ADD_FAILURE() << "answered for rows it cannot tell apart";
                } catch (const Exception& e) {
                    EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
                }
            }
            continue;
        }
        // The number of true entries, e.g. {false,true,true} gives 2.
        const int matching = static_cast<int>(std::count(c.belongs.begin(), c.belongs.end(), true));
        EXPECT_EQ(list.RecordCount(), matching);
        std::vector<bool> belongs;
        for (d.First(); !d.Eof(); d.Next())
            belongs.push_back(list.BelongsTo());
        EXPECT_EQ(belongs, c.belongs);
        std::vector<int> walk;
        for (bool ok = list.First(); ok; ok = list.Next())
            walk.push_back(d.RecNo());
        EXPECT_EQ(static_cast<int>(walk.size()), matching);
        // Marking the first row: a condition that would select its neighbours too is refused.
        d.First();
        // In the fifth case the first row (1, 0.5) is the only one with k 1, so it can be marked.
        // Elsewhere its k is shared and only a float or time value differs, so the mark must be
        // refused and the list and its answers stay as they were.
        if (c.markFirst) {
            ASSERT_NE(list.AddRecord(), nullptr);
            EXPECT_TRUE(list.BelongsTo());
            EXPECT_EQ(list.RecordCount(), matching + 1);
        } else {
            try {
                list.AddRecord();
                ADD_FAILURE() << "a row told apart by float or time values only was marked";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find("The record cannot be marked"), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(list.Count(), 1);
            EXPECT_FALSE(list.BelongsTo());
            EXPECT_EQ(list.RecordCount(), matching);
        }
    }
}

TEST_F(OVCondListServerTest, NavigationStopsAtTheEndAndTheEmptyFlagForgets) {
    q->SetKeyFields("ID");
    q->Open();
    TOVCondList& list = CondListOf(*q);
    // An empty list that learned "nothing matches" and then comes to mean all records.
    EXPECT_EQ(list.RecordCount(), 0);
    EXPECT_FALSE(list.Next());
    list.SetEmptyMeansAll(true);
    EXPECT_EQ(list.RecordCount(), 4);
    std::vector<int> all;
    // Six calls to Next: the first lands on record 1, the fourth on record 4, and the last two
    // return false without moving.
    for (int i = 0; i < 6; ++i)
        all.push_back(list.Next() ? q->RecNo() : 0);
    // Every record, then False at the last one every time.
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(q->RecNo(), 4);
    // Switching EmptyMeansAll off must drop the count learned under it.
    list.SetEmptyMeansAll(false);
    EXPECT_EQ(list.RecordCount(), 0);
    EXPECT_FALSE(list.First());

    // With conditions: False past the last match, and again, until a fresh start.
    list.Add("B", Variant(true), cbAND);
    // B is true in rows 1 and 4; Next keeps returning false past row 4 until First restarts the
    // walk.
    std::vector<int> walk;
    for (int i = 0; i < 5; ++i)
        walk.push_back(list.Next() ? q->RecNo() : 0);
    EXPECT_EQ(walk, (std::vector<int>{1, 4, 0, 0, 0}));
    EXPECT_TRUE(list.First());
    EXPECT_EQ(q->RecNo(), 1);
    EXPECT_TRUE(list.Next());
    EXPECT_EQ(q->RecNo(), 4);
}

TEST_F(OVCondListServerTest, AddAndRemoveRecordWithEveryKindOfKey) {
    // Three key layouts: jeden has a one-column key beside float, timestamp and bytea columns, dva
    // a two-column key, zadny no key at all.
    conn.SQL_execute("create table " + schema +
                     ".jeden (k int primary key, f float8, ts timestamp, b bytea)");
    conn.SQL_execute("create table " + schema + ".dva (a int, b text, f float8, primary key (a, b))");
    conn.SQL_execute("create table " + schema + ".zadny (a int, b text, f float8, ts timestamp, by bytea)");
    // Steps of 1.001 seconds give each row a different millisecond part.
    conn.SQL_execute("insert into " + schema +
                     ".jeden select g, g / 3.0, now() - g * interval '1.001 second', '\\x00ff'::bytea "
                     "from generate_series(1, 6) g");
    conn.SQL_execute("insert into " + schema +
                     ".dva select g % 3, 'x' || (g / 3), g / 3.0 from generate_series(1, 6) g");
    conn.SQL_execute("insert into " + schema +
                     ".zadny select g % 3, 'Ž' || (g / 3), g / 3.0, now() - g * interval '1.001 second', "
                     "'\\x00ff'::bytea from generate_series(1, 6) g");
    struct Case {
        const char* table;
        const char* keys;
    } cases[] = {{"jeden", "K"}, {"dva", "A;B"}, {"zadny", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        TOVQuery d(&conn);
        d.SetCommandType(ovdsctQuery);
        d.SetCommandText(std::string("select * from ") + schema + "." + c.table);
        d.Open();
        // Key fields are set after Open here; for zadny the list has to identify the row by its
        // values.
        d.SetKeyFields(c.keys);
        TOVCondList& list = CondListOf(d);
        d.SetRecNo(2);
        // Marking record 2 adds one condition ORed with the whole list; marking it again adds
        // nothing and returns nullptr.
        TOVCond* added = list.AddRecord();
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->Bind(), cbAllOR);
        EXPECT_EQ(list.AddRecord(), nullptr);
        d.SetRecNo(5);
        ASSERT_NE(list.AddRecord(), nullptr);
        EXPECT_EQ(list.RecordCount(), 2);
        std::vector<int> walk;
        for (bool ok = list.First(); ok; ok = list.Next())
            walk.push_back(d.RecNo());
        EXPECT_EQ(walk, (std::vector<int>{2, 5}));
        // Removing what AddRecord added takes the condition away.
        d.SetRecNo(2);
        // Unmarking a record that matched only through its own mark removes that mark and returns
        // nullptr.
        EXPECT_EQ(list.RemoveRecord(), nullptr);
        EXPECT_EQ(list.Count(), 1);
        EXPECT_FALSE(list.BelongsTo());
        EXPECT_EQ(list.RecordCount(), 1);
        // A record matching through another condition gets an excluding one.
        list.Clear();
        // TRUE matches all six rows, so unmarking record 4 must add an AND NOT over the whole
        // list, leaving five.
        list.Add("TRUE", cbAND);
        d.SetRecNo(4);
        TOVCond* excl = list.RemoveRecord();
        ASSERT_NE(excl, nullptr);
        EXPECT_EQ(excl->Bind(), cbAllANDNOT);
        EXPECT_FALSE(list.BelongsTo());
        EXPECT_EQ(list.RecordCount(), 5);
    }
}

TEST_F(OVCondListServerTest, BelongsToFollowsPostedEdits) {
    // Only posted values count: row 2 has B false, still does not match while edited, matches
    // after Post with the count going from 2 to 3, then drops back to 2.
    q->SetKeyFields("ID");
    q->Open();
    TOVCondList& list = CondListOf(*q);
    list.Add("B", Variant(true), cbAND);
    q->SetRecNo(2);
    EXPECT_FALSE(list.BelongsTo());
    q->Edit();
    q->FieldByName("B").SetValue(Variant(true));
    EXPECT_FALSE(list.BelongsTo()); // not posted yet
    q->Post();
    EXPECT_TRUE(list.BelongsTo());
    EXPECT_EQ(list.RecordCount(), 3);
    q->Edit();
    q->FieldByName("B").SetValue(Variant(false));
    q->Post();
    EXPECT_FALSE(list.BelongsTo());
    EXPECT_EQ(list.RecordCount(), 2);
}

TEST_F(OVCondListServerTest, ArrayValuesSelectAnyOfTheirValuesOrTuples) {
    using V = std::vector<Variant>;
    // Each case puts the array condition between two disabled ones, B true and FALSE, so the text
    // must reduce to the array condition alone. One key matches any of the values; with several
    // keys one flat array is one tuple and an array of arrays several tuples; an empty array
    // matches nothing.
    const TLocateOptions ci{loCaseInsensitive};
    struct Case {
        const char* key;
        Variant value;
        TLocateOptions opts;
        Ids expected;
    } cases[] = {
        {"ID", Variant(V{Variant(1), Variant(3)}), {}, {1, 3}},
        {"ID", Variant(V{Variant(4)}), {}, {4}},
        {"ID", Variant(V{}), {}, {}},
        {"V", Variant(V{Variant("o'neill"), Variant("NOVÁK")}), ci, {1, 2, 3}},
        {"NIC", Variant(V{Variant::Null(), Variant("x")}), {}, {1, 3, 4}},
        {"ID;V", Variant(V{Variant(1), Variant("O'Neill")}), {}, {1}},
        {"ID;V", Variant(V{Variant(3), Variant("O'Neill")}), {}, {}},
        {"ID; V",
         Variant(V{Variant(V{Variant(1), Variant("O'Neill")}), Variant(V{Variant(3), Variant("o'neill")}),
                   Variant(V{Variant(4), Variant("x")})}),
         {},
         {1, 3}},
        {"D;NIC", Variant(V{Variant(EncodeDate(2024, 1, 31)), Variant::Null()}), {}, {1, 4}},
        {"ID;V", Variant(V{}), {}, {}},
    };
    TOVCondList& list = CondListOf(*q);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // cbClear empties the list first, so the three items sit at indexes 0 to 2.
        list.Add("B", Variant(true), cbClear);
        list.Add(c.key, c.value, cbAllOR, c.opts);
        list.Add("FALSE", cbAND);
        list.Items(0).SetDisabled(true);
        list.Items(2).SetDisabled(true);
        const std::string w = list.WhereCond();
        EXPECT_EQ(OnServer(w), c.expected) << w;
        // Saved before its text is generated, loaded, and the text still selects the same rows.
        TOVCondList fresh;
        // This list is saved before any text is generated, so the key and value themselves are
        // stored and must come back equal.
        fresh.Add(c.key, c.value, cbAND, c.opts);
        std::stringstream s;
        fresh.Save(s);
        // back is the same list as list, cleared before loading.
        TOVCondList& back = CondListOf(*q);
        back.Clear();
        back.Load(s);
        EXPECT_EQ(back.Items(0).KeyValue(), c.value);
        EXPECT_EQ(OnServer(back.WhereCond()), c.expected) << back.WhereCond();
    }
    // Values that do not fit the fields raise when the text is built.
    for (const Variant& bad :
         {Variant(V{Variant(1)}), Variant(1), Variant(V{Variant(V{Variant(1)}), Variant(2)})}) {
        // A tuple too short, a scalar for two keys, and a tuple mixing a tuple with a scalar must
        // each raise.
        list.Add("ID;V", bad, cbClear);
        EXPECT_THROW(list.WhereCond(), Exception);
    }
    // A nested array for a single key raises, and so does a non-integer text among the integers.
    list.Add("ID", Variant(V{Variant(V{Variant(1)})}), cbClear);
    EXPECT_THROW(list.WhereCond(), Exception);
    list.Add("ID", Variant(V{Variant(1), Variant("1 OR TRUE")}), cbClear);
    EXPECT_THROW(list.WhereCond(), Exception);
}

namespace {
// Opens the record matching of a list to the tests.
class FindProbe : public TOVCondList {
public:
    using TOVCondList::CondDataSet;
    using TOVCondList::FindRecord;
};
} // namespace

// The condition query holds the matching rows in the server's order (key order after an
// index-only scan); record matching finds each record in it and back, and the neighbour search
// moves the query to the nearest matching record in the query's own order.
TEST_F(OVCondListServerTest, CondDataSetAndFindRecordWorkWhateverTheServerOrder) {
    // The list is attached to nav directly through FindProbe, which exposes CondDataSet and
    // FindRecord.
    const std::string t = schema + ".hledat";
    CreateShuffledTable(conn, t, 3000, 50);
    TOVQuery nav(&conn);
    nav.SetCommandType(ovdsctQuery);
    nav.SetCommandText("select k, g, s from " + t + " order by s");
    nav.SetKeyFields("K");
    nav.Open();
    FindProbe list;
    list.SetDataSet(&nav);
    list.Add("g < 7", cbAND);
    list.Add("k < 100", cbOR);

    std::set<int> keys;
    for (const auto& line : Lines(Psql("select k from " + t + " where " + list.WhereCond())))
        keys.insert(std::stoi(line));
    const std::vector<int> expected = RecNosOf(nav, keys);

    // The condition query holds only the key field, one row per matching key.
    TOVQuery& cond = list.CondDataSet();
    EXPECT_EQ(cond.RecordCount(), static_cast<int>(keys.size()));
    EXPECT_EQ(cond.FieldCount(), 1);
    // Condition query → query: every row lands on the record with its key.
    for (cond.First(); !cond.Eof(); cond.Next()) {
        // Every condition row is a row of the query, so moving nav to its key must succeed each
        // time.
        ASSERT_TRUE(list.FindRecord(cond, nav));
        ASSERT_EQ(nav.FieldByName("K").AsInteger(), cond.FieldByName("K").AsInteger());
    }
    // Query → condition query: found exactly for the matching records.
    for (nav.First(); !nav.Eof(); nav.Next()) {
        const int k = nav.FieldByName("K").AsInteger();
        // The other way round, FindRecord succeeds exactly for keys the server selected, leaving
        // cond on that key.
        ASSERT_EQ(list.FindRecord(nav, cond), keys.count(k) == 1) << k;
        if (keys.count(k)) {
            ASSERT_EQ(cond.FieldByName("K").AsInteger(), k);
        }
    }
    // Neighbours from every tenth record, both ways; no neighbour leaves the query in place.
    for (int r = 1; r <= nav.RecordCount(); r += 10) {
        // upper_bound gives the first match after r and lower_bound the first at or after r, so
        // the element before it is the last match before r; r is never its own neighbour. Example:
        // matches {3,8} and r = 3: forward goes to 8, backward finds none and stays at 3.
        const auto after = std::upper_bound(expected.begin(), expected.end(), r);
        nav.SetRecNo(r);
        ASSERT_EQ(list.FindRecord(false, true), after != expected.end()) << r;
        EXPECT_EQ(nav.RecNo(), after != expected.end() ? *after : r);
        const auto before = std::lower_bound(expected.begin(), expected.end(), r);
        nav.SetRecNo(r);
        ASSERT_EQ(list.FindRecord(false, false), before != expected.begin()) << r;
        EXPECT_EQ(nav.RecNo(), before != expected.begin() ? *(before - 1) : r);
    }
    // A change of the list closes the condition query; it follows the new text.
    list.Add("k = 2999", cbAllOR);
    EXPECT_FALSE(cond.Active());
    // k = 2999 adds one row unless that key already matched.
    EXPECT_EQ(list.CondDataSet().RecordCount(), static_cast<int>(keys.size() + (keys.count(2999) ? 0 : 1)));
}

// Marking and unmarking at random, with membership tests and walks in between, against the
// server's answer for the list's text after every step: the marks bring what the list has
// learned up to date themselves, and it must stay what the server says.
TEST_F(OVCondListServerTest, MarksKeepMembershipAndNavigationTrue) {
    // t has no primary key; a = k % 17 and b = 'b' || k/17 together determine k, so A;B identifies
    // every row.
    const std::string t = schema + ".znacky";
    conn.SQL_execute("create table " + t + " (k int, a int, b text, f float8)");
    conn.SQL_execute(
        "insert into " + t +
        " select k, k % 17, 'b' || (k / 17), random() from generate_series(1, 300) k order by random()");
    struct Case {
        const char* keys;
        const char* start; // the list's condition before marking
    } cases[] = {{"K", "a = 3"}, {"A;B", "a = 3"}, {"", "a = 3"}, {"K", ""}, {"A;B", "f < 0.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " / " + c.start);
        TOVQuery nav(&conn);
        nav.SetCommandType(ovdsctQuery);
        nav.SetCommandText("select k, a, b, f from " + t + " order by b desc, a");
        nav.Open();
        nav.SetKeyFields(c.keys);
        // Entry 0 is a placeholder so that record numbers index the vector directly.
        std::vector<int> keyOfRec(1);
        for (nav.First(); !nav.Eof(); nav.Next())
            keyOfRec.push_back(nav.FieldByName("K").AsInteger());
        const int n = nav.RecordCount();
        TOVCondList& list = CondListOf(nav);
        if (*c.start) list.Add(c.start, cbAND);

        // The server's rows for the list's present text, turned into nav's record numbers in
        // ascending order.
        auto truth = [&] {
            std::vector<int> recs;
            std::set<int> ks;
            TOVQuery s(&conn);
            s.SetCommandType(ovdsctQuery);
            s.SetCommandText("select k from " + t + " where " + list.WhereCond());
            s.Open();
            for (s.First(); !s.Eof(); s.Next())
                ks.insert(s.FieldByName("K").AsInteger());
            for (int r = 1; r <= n; ++r)
                if (ks.count(keyOfRec[static_cast<std::size_t>(r)])) recs.push_back(r);
            return recs;
        };
        // The seed depends only on the case's strings, so each case repeats the same steps run
        // after run.
        std::mt19937 rng(static_cast<unsigned>(std::strlen(c.keys) * 31 + std::strlen(c.start)));
        std::vector<int> expected = *c.start ? truth() : std::vector<int>{};
        for (int step = 0; step < 120; ++step) {
            // A pool of 40 records, so that marks, unmarks and the user's conditions meet.
            const int r = 1 + static_cast<int>(rng() % 40) * 7;
            nav.SetRecNo(r);
            // 0 to 2 mark, 3 and 4 unmark, 5 only asks membership, 6 adds the user's own
            // condition.
            const int op = static_cast<int>(rng() % 7);
            if (op < 3) {
                list.AddRecord();
            } else if (op < 5) {
                list.RemoveRecord();
            } else if (op == 5) {
                list.BelongsTo();
                continue;
            } else {
                // The user's own condition on the record, alongside the marks: a later
                // RemoveRecord must see that the record still matches through it.
                const std::string keys = c.keys;
                // One condition in the form of the case's key, ORed with the whole list.
                if (keys == "K")
                    list.Add("K", nav.FieldByName("K").Value(), cbAllOR);
                else if (keys == "A;B")
                    list.Add("A;B",
                             Variant(std::vector<Variant>{nav.FieldByName("A").Value(),
                                                          nav.FieldByName("B").Value()}),
                             cbAllOR);
                else
                    list.Add("k = " + nav.FieldByName("K").AsString(), cbAllOR);
            }
            expected = truth();
            nav.SetRecNo(r);
            // Membership of r must equal the server's answer for the list's new text.
            ASSERT_EQ(list.BelongsTo(), std::binary_search(expected.begin(), expected.end(), r))
                << "step " << step << " op " << op << " record " << r << "\n"
                << list.WhereCond();
            // After an unmark the record must not match even when a user condition selected it;
            // after a mark or a user condition it must.
            if (op == 3 || op == 4) {
                ASSERT_FALSE(list.BelongsTo()) << "an unmarked record still matches";
            } else {
                ASSERT_TRUE(list.BelongsTo()) << "a marked record does not match";
            }
            // Every fifteenth step a full membership pass, the count and a walk are compared with
            // the server.
            if (step % 15 == 14) {
                std::vector<int> belongs;
                for (nav.First(); !nav.Eof(); nav.Next())
                    if (list.BelongsTo()) belongs.push_back(nav.RecNo());
                ASSERT_EQ(belongs, expected) << "step " << step;
                ASSERT_EQ(list.RecordCount(), static_cast<int>(expected.size()));
                std::vector<int> walk;
                for (bool ok = list.First(); ok; ok = list.Next())
                    walk.push_back(nav.RecNo());
                ASSERT_EQ(walk, expected) << "step " << step;
            }
        }
    }
}

// A client sort renumbers the records without a data notice: what the list learned by record
// number before it no longer holds.
TEST_F(OVCondListServerTest, ClientSortAfterNavigationRenumbersTheMatches) {
    // Before the sort the walk visits IDs 1, 3 and 4 by record number; after ID DESC the same
    // numbers hold other rows, and the answers must follow the rows, not the numbers.
    q->SetKeyFields("ID");
    q->Open();
    TOVCondList& list = CondListOf(*q);
    list.Add("B", Variant(true), cbAND);
    list.Add("ID", Variant(3), cbOR);
    auto walk = [&] {
        std::vector<int> ids;
        for (bool ok = list.First(); ok; ok = list.Next())
            ids.push_back(q->FieldByName("ID").AsInteger());
        return ids;
    };
    EXPECT_EQ(walk(), (std::vector<int>{1, 3, 4}));
    q->SetRecNo(2);
    EXPECT_FALSE(list.BelongsTo());
    q->SetIndexFieldNames("ID DESC");
    EXPECT_EQ(walk(), (std::vector<int>{4, 3, 1}));
    q->SetRecNo(2); // now the row with ID 3
    EXPECT_TRUE(list.BelongsTo());
    EXPECT_EQ(list.RecordCount(), 3);
    q->SetRecNo(4); // ID 1
    ASSERT_EQ(q->FieldByName("ID").AsInteger(), 1);
    EXPECT_TRUE(list.BelongsTo());
    q->SetRecNo(3); // ID 2
    EXPECT_FALSE(list.BelongsTo());
}
