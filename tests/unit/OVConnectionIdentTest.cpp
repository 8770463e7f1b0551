// Identifier functions and the offline behaviour of TOVConnection.
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

// The table fixes which names count as proper: a letter or underscore first, then letters, digits
// or underscores only. Blanks, dots, dashes, dollars and quotes fail. Among non-ASCII input the
// result depends on the code point: Czech letters and U+20AB fail, while U+20AC and the two CJK
// characters pass.
TEST(OVIdent, DoIsProperIdent) {
    struct Case {
        const char* in;
        bool proper;
    } cases[] = {
        {"", false},         {"abc", true},     {"_x1", true},     {"MyTable", true},
        {"Z", true},         {"1abc", false},   {"a1_b2", true},   {"a-b", false},
        {"a b", false},      {"a.b", false},    {"účty", false},   {"faktura_č", false},
        {"\u20ACuro", true}, {"a\u20AC", true}, {"\u20AB", false}, {"\u4E2D\u6587", true},
        {"$x", false},       {"x$", false},     {"\"a\"", false},
    };
    // Each failure streams its input, so the report names the case that broke.
    for (const auto& c : cases)
        EXPECT_EQ(DoIsProperIdent(c.in), c.proper) << c.in;
}

// GetProperIdent splits the text into parts at dots and blanks outside quotes and trims the blanks
// around it. It quotes only the parts that DoIsProperIdent rejects and joins them with dots.
// Example: "public.2024" keeps "public" and quotes "2024" because it starts with a digit. An empty
// part, as in "a." or "a..b", becomes the empty quoted name "".
TEST(OVIdent, GetProperIdent) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"public.faktury", "public.faktury"},
        {"MyTable", "MyTable"},
        {"\"My Table\"", "\"My Table\""},
        {"účty", "\"účty\""},
        {"public.2024", "public.\"2024\""},
        {"a b", "a.b"},
        {"a.", "a.\"\""},
        {".a", "\"\".a"},
        {"a..b", "a.\"\".b"},
        {"  \tlead.x  ", "lead.x"},
        {"a . b", "a.b"},
        {"\"abc\"", "abc"},           // a quoted name that needs no quotes loses them
        {"\"a\"\"b\"", "\"a\"\"b\""}, // a quote inside the name stays doubled in its output
        {"a\"b", "\"a\"\"b\""},       // and one in an unquoted part is doubled too
        {"\"x.y\".z", "\"x.y\".z"},   // dot inside quotes does not split
        {"\"open", "open"},           // unterminated quote runs to the end
        {"\"a\"b", "a.b"},            // text right after a closing quote is a new part
        {"firma7.\"$mirvalt$\"", "firma7.\"$mirvalt$\""},
        {"sch.tab.col", "sch.tab.col"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetProperIdent(c.in), c.out) << c.in;
}

// Quotes are stripped only when the whole text is one quoted name with no quote inside it.
// Anything else comes back unchanged, including a lone quote. The two-quote input "" gives the
// empty string.
TEST(OVIdent, GetNakedIdent) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"\"Abc\"", "Abc"},
        {"abc", "abc"},
        {"\"a\"\"b\"", "\"a\"\"b\""}, // a quote inside: unchanged
        {"\"abc", "\"abc"},           // no closing quote
        {"\"a\"x", "\"a\"x"},         // text after the closing quote
        {"\"\"", ""},
        {"\"", "\""},
        {"\"účty\"", "účty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetNakedIdent(c.in), c.out) << c.in;
}

// The schema is whatever stands before the first dot that lies outside a leading quoted name, and
// quotes are kept in both outputs. An unquoted rest such as "b.c" stays whole, but a quoted table
// stops at its closing quote, so "sch.\"Ta.b\".x" drops ".x".
TEST(OVIdent, ParseTableName) {
    struct Case {
        const char* in;
        const char* schema;
        const char* table;
    } cases[] = {
        {"\"Sch\".\"Tab\"", "\"Sch\"", "\"Tab\""},
        {"firma7.faktury", "firma7", "faktury"},
        {"a.b.c", "a", "b.c"},
        {"faktury", "", "faktury"},
        {"\"a.b\"", "", "\"a.b\""},
        {"\"abc", "", "\"abc"},
        {"sch.\"Ta.b\"", "sch", "\"Ta.b\""},
        {"sch.\"Ta.b\".x", "sch", "\"Ta.b\""},
        {"\"Sch\"x.y", "", "\"Sch\""},       // closing quote not followed by a dot: no schema
        {"sch.\"\"ab\"", "sch", "\"\"ab\""}, // closing quote searched two characters on
        {"sch.\"open", "sch", "\"open"},
        {"sch.", "sch", ""},
        {"\"č\".\"ž\"", "\"č\"", "\"ž\""},
        {"\"ča\".\"\"ž\"", "\"ča\"", "\"\"ž\""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "junk", so every case proves ParseTableName overwrites them, even
        // with empty strings.
        std::string s = "junk", t = "junk";
        ParseTableName(c.in, s, t);
        EXPECT_EQ(s, c.schema) << c.in;
        EXPECT_EQ(t, c.table) << c.in;
    }
}

// A new connection does not prompt for a login, names PostgreSQL as its provider, is inactive and
// holds no CRConnection.
TEST(OVConnectionOffline, ConstructorPresets) {
    TOVConnection c;
    EXPECT_FALSE(c.LoginPrompt());
    EXPECT_EQ(c.ProviderName(), "PostgreSQL");
    EXPECT_FALSE(c.AddSystemDir());
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.CRConnection(), nullptr);
}

// SetApplicationName writes the value as the schema search path. It appends "$mirvalt$" in quotes
// only when AddSystemDir is on and the database is not "postgres"; "postgres" is matched without
// regard to case, and "postgres2" does not match it. The suffix is skipped only if the exact
// quoted lower-case form is already present. The unquoted form and the upper-case form therefore
// still get it appended.
TEST(OVConnectionOffline, SetApplicationName) {
    struct Case {
        bool addSystemDir;
        const char* database;
        const char* value;
        const char* schema;
    } cases[] = {
        {true, "data", "firma7", "firma7,\"$mirvalt$\""},
        {false, "data", "firma7", "firma7"},
        {true, "Postgres", "firma7", "firma7"},
        {true, "POSTGRES", "firma7", "firma7"},
        {true, "postgres2", "firma7", "firma7,\"$mirvalt$\""},
        {true, "", "firma7", "firma7,\"$mirvalt$\""},
        {true, "data", "firma7,\"$mirvalt$\"", "firma7,\"$mirvalt$\""},
        {true, "data", "firma7,$mirvalt$", "firma7,$mirvalt$,\"$mirvalt$\""},
        {true, "data", "\"$MIRVALT$\"", "\"$MIRVALT$\",\"$mirvalt$\""},
    };
    for (const auto& c : cases) {
        TOVConnection conn;
        conn.SetAddSystemDir(c.addSystemDir);
        conn.SetDatabase(c.database);
        conn.SetApplicationName(c.value);
        EXPECT_EQ(conn.GetSchema(), c.schema) << c.value << " on " << c.database;
        EXPECT_EQ(conn.GetApplicationName(), c.value);
        // The same search path is mirrored into the "Schema" entry of SpecificOptions.
        EXPECT_EQ(conn.SpecificOptions().Values("Schema"), c.schema);
    }
}

// AddSystemDir is read only while SetApplicationName runs. Turning it on afterwards leaves the
// schema as it was until the name is set again.
TEST(OVConnectionOffline, AddSystemDirActsOnlyInsideSetApplicationName) {
    TOVConnection conn;
    conn.SetDatabase("data");
    conn.SetApplicationName("firma7");
    conn.SetAddSystemDir(true);
    EXPECT_EQ(conn.GetSchema(), "firma7");
    conn.SetApplicationName("firma7");
    EXPECT_EQ(conn.GetSchema(), "firma7,\"$mirvalt$\"");
    // Schema written directly is independent of the application name.
    conn.SetSchema("jinde");
    // SetSchema does not feed back into the application name.
    EXPECT_EQ(conn.GetApplicationName(), "firma7");
}

// Without a server connection GetProcessID throws, and the whole message text is compared.
TEST(OVConnectionOffline, ProcessIDNotConnected) {
    TOVConnection conn;
    try {
        (void)conn.GetProcessID();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Chyba TOVConnection.GetProcessID: Databázový server není připojen");
    }
}

// The ovst sort-type setter is stored as the typed TSortType in Options(). SetOptions carries
// typed settings to another connection, and TPgConnectionOptions::Assign accepts the derived
// options object.
TEST(OVConnectionOffline, OptionsAreTypedAndCopy) {
    TOVConnection a, b;
    a.GetOptions().SetDefaultSortType(ovstBinary);
    a.GetOptions().Charset = "WIN1250";
    EXPECT_EQ(a.Options().DefaultSortType, TSortType::stBinary);
    b.SetOptions(a.GetOptions());
    EXPECT_EQ(b.GetOptions().GetDefaultSortType(), ovstBinary);
    EXPECT_EQ(b.GetOptions().Charset, ""); // stored-only options are not part of the copy
    TPgConnectionOptions plain;
    plain.Assign(a.GetOptions());
    EXPECT_EQ(plain.DefaultSortType, TSortType::stBinary);
}

// AssignTo copies all four event fields. When the target is of an unrelated class it raises
// EConvertError instead of copying.
TEST(OVEvent, AssignToCopiesAllAndRejectsOtherClasses) {
    TOVEvent e;
    e.EventName = "zmena";
    e.Param = "12";
    e.ParamMask = "1*";
    e.ParamExact = true;
    TOVEvent d;
    e.AssignTo(d);
    EXPECT_EQ(d.EventName, "zmena");
    EXPECT_EQ(d.Param, "12");
    EXPECT_EQ(d.ParamMask, "1*");
    EXPECT_TRUE(d.ParamExact);
    TOVConnectionOptions other;
    EXPECT_THROW(e.AssignTo(other), EConvertError);
}

namespace {

// A data set that is not a TOVQuery: it can be attached to the connection but has no OnOVEvent to
// call.
class PlainDataSet : public TPgDataSet {};

// Overriding NewInstance lets the dispatch test check that handlers receive a copy made from the
// dispatched event's own class.
class TaggedEvent : public TOVEvent {
public:
    std::string ClassName() const override { return "TaggedEvent"; }
    std::unique_ptr<TOVEvent> NewInstance() const override { return std::make_unique<TaggedEvent>(); }
};

} // namespace

// The plain data set is attached first and skipped. Each query then gets its own copy of the
// event: q1 rewrites Param in its copy, yet q2 still sees "12" and the caller's event is left
// untouched. Handlers run in the order the queries were attached.
TEST(OVConnectionOffline, DispatchEventReachesEveryQueryWithAFreshCopy) {
    TOVConnection conn;
    PlainDataSet plain;
    plain.SetConnection(&conn);
    TOVQuery q1(&conn), q2(&conn);
    std::vector<std::string> seen;
    q1.OnOVEvent = [&](TOVQuery& sender, TOVEvent& ev) {
        EXPECT_EQ(&sender, &q1);
        EXPECT_NE(dynamic_cast<TaggedEvent*>(&ev), nullptr);
        seen.push_back("q1:" + ev.EventName + ":" + ev.Param);
        ev.Param = "changed by q1";
    };
    q2.OnOVEvent = [&](TOVQuery&, TOVEvent& ev) { seen.push_back("q2:" + ev.EventName + ":" + ev.Param); };
    TaggedEvent e;
    e.EventName = "zmena";
    e.Param = "12";
    conn.DispatchEvent(e);
    EXPECT_EQ(seen, (std::vector<std::string>{"q1:zmena:12", "q2:zmena:12"}));
    EXPECT_EQ(e.Param, "12");
}

// An exception from a handler leaves DispatchEvent at once, so no query after it is called.
TEST(OVConnectionOffline, DispatchEventStopsAtAFailingHandler) {
    TOVConnection conn;
    TOVQuery q1(&conn), q2(&conn);
    int calls2 = 0;
    q1.OnOVEvent = [](TOVQuery&, TOVEvent&) { throw Exception("handler failed"); };
    q2.OnOVEvent = [&](TOVQuery&, TOVEvent&) { ++calls2; };
    TOVEvent e;
    EXPECT_THROW(conn.DispatchEvent(e), Exception);
    EXPECT_EQ(calls2, 0);
}

// Destroying q2 inside q1's handler removes it from the connection's list. Dispatch then goes on
// to q3 and never calls the freed query.
TEST(OVConnectionOffline, DispatchEventSurvivesAHandlerThatFreesALaterQuery) {
    TOVConnection conn;
    TOVQuery q1(&conn);
    auto q2 = std::make_unique<TOVQuery>(&conn);
    TOVQuery q3(&conn);
    std::vector<std::string> seen;
    q1.OnOVEvent = [&](TOVQuery&, TOVEvent&) {
        seen.push_back("q1");
        q2.reset(); // detaches itself from the connection
    };
    q2->OnOVEvent = [&](TOVQuery&, TOVEvent&) { seen.push_back("q2"); };
    q3.OnOVEvent = [&](TOVQuery&, TOVEvent&) { seen.push_back("q3"); };
    TOVEvent e;
    conn.DispatchEvent(e);
    EXPECT_EQ(seen, (std::vector<std::string>{"q1", "q3"}));
}

// With only non-query data sets attached nothing is called, and both data sets stay in the list.
TEST(OVConnectionOffline, DispatchEventWithoutQueriesCallsNothing) {
    TOVConnection conn;
    PlainDataSet a, b;
    a.SetConnection(&conn);
    b.SetConnection(&conn);
    TOVEvent e;
    EXPECT_NO_THROW(conn.DispatchEvent(e));
    EXPECT_EQ(conn.DataSetCount(), 2);
}

// Detaching q1 leaves only q2 in the list. After q2 is destroyed the list is just q1, and
// destroying the connection clears q1's connection pointer.
TEST(OVConnectionOffline, DataSetListFollowsAttachDetachAndDestruction) {
    auto conn = std::make_unique<TOVConnection>();
    TOVQuery q1(conn.get());
    {
        TOVQuery q2(conn.get());
        EXPECT_EQ(conn->DataSetCount(), 2);
        q1.SetConnection(nullptr);
        EXPECT_EQ(conn->DataSets(), std::vector<TPgDataSet*>{&q2});
        q1.SetConnection(conn.get());
    }
    EXPECT_EQ(conn->DataSets(), std::vector<TPgDataSet*>{&q1});
    conn.reset(); // the query forgets a connection destroyed before it
    EXPECT_EQ(q1.GetConnection(), nullptr);
}

// The connection decides what CreateDataSet makes. TOVConnection returns a TOVQuery, while
// TPgConnection returns some other data set, and each result is attached to the connection that
// made it.
TEST(OVConnectionOffline, CreateDataSetMakesAnAttachedQuery) {
    TOVConnection conn;
    auto ds = conn.CreateDataSet();
    EXPECT_NE(dynamic_cast<TOVQuery*>(ds.get()), nullptr);
    EXPECT_EQ(ds->Connection(), &conn);
    EXPECT_EQ(conn.DataSets(), std::vector<TPgDataSet*>{ds.get()});
    TPgConnection plain;
    auto p = plain.CreateDataSet();
    EXPECT_EQ(dynamic_cast<TOVQuery*>(p.get()), nullptr);
    EXPECT_EQ(p->Connection(), &plain);
}
