// TOVConnection and the libpq connection base against the private cluster.
#include "dbaccess/OVConnection.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// A connection set up the way the agent sets up its own.
void Configure(TPgConnection& c, const std::string& db = "postgres") {
    // LoadPgEnv must succeed before PointAtCluster uses the cluster settings. ASSERT_TRUE inside a
    // void helper returns from the helper only, not from the calling test.
    ASSERT_TRUE(LoadPgEnv());
    PointAtCluster(c, db);
    // Later tests compare backend PIDs, kill one session from another and pair a listener with a
    // sender. Each TOVConnection here is therefore configured without pooling.
    c.SetPooling(false);
    // The SSL-required case in ConnectErrorsCarryTheServerMessage overwrites this same option to
    // provoke its connect error.
    c.SpecificOptions().SetValues("SSLMode", "smPrefer");
}

// Runs the statement through ExecSQL and reads the returned value as text. Every "show" check
// below compares against this string.
std::string Text(TPgConnection& c, const std::string& sql) {
    return c.ExecSQL(sql).AsString();
}

} // namespace

TEST(OVConnection, SchemaAndApplicationNameReachTheSession) {
    TOVConnection c;
    Configure(c, "postgres");
    // With the system dir added, the expected search_path ends with the quoted "$mirvalt$" schema
    // after the schema taken from the application name.
    c.SetAddSystemDir(true);
    // The database is switched away and back before Connect. The application name set in between
    // must still reach the session, both as application_name and as the first search_path entry.
    c.SetDatabase("data");
    c.SetApplicationName("firma7");
    c.SetDatabase("postgres");
    c.Connect();
    EXPECT_EQ(Text(c, "show search_path"), "firma7,\"$mirvalt$\"");
    EXPECT_EQ(Text(c, "show application_name"), "firma7");
    // No CharSet option is set here, so UTF8 is the encoding the session gets without one; the
    // next test sets LATIN2 explicitly.
    EXPECT_EQ(Text(c, "show client_encoding"), "UTF8");
    // The application name is what other sessions see in pg_stat_activity.
    EXPECT_EQ(Psql("select count(*) from pg_stat_activity where application_name = 'firma7' and pid = " +
                   std::to_string(c.GetProcessID())),
              "1");
}

TEST(OVConnection, SchemaWithBlanksAndCharSet) {
    TOVConnection c;
    Configure(c);
    // An explicit schema list, with a quoted name holding a blank, must arrive in search_path
    // exactly as written.
    c.SetSchema("\"a b\",public");
    c.SpecificOptions().SetValues("CharSet", "LATIN2");
    // An application name with a colon and blanks given through SpecificOptions must come back
    // unchanged from "show application_name".
    c.SpecificOptions().SetValues("ApplicationName", "Ostrolen Agent: x y");
    c.Connect();
    EXPECT_EQ(Text(c, "show search_path"), "\"a b\",public");
    EXPECT_EQ(Text(c, "show client_encoding"), "LATIN2");
    EXPECT_EQ(Text(c, "show application_name"), "Ostrolen Agent: x y");
}

// Every white-space character and a backslash stay inside the one option value; a database
// setting that turns standard_conforming_strings off does not reach our sessions.
TEST(OVConnection, OptionValuesWithAnyWhiteSpaceAndForcedStandardStrings) {
    // Newline, carriage return, tab, vertical tab, form feed and backslash each sit inside a
    // quoted schema name. Getting the same text back from search_path shows the option value was
    // not split or altered.
    for (const std::string schema :
         {"\"ra\ndek\"", "\"cr\rx\",public", "\"t\tab\"", "\"vt\vff\f\"", "\"back\\slash\""}) {
        TOVConnection c;
        Configure(c);
        c.SetSchema(schema);
        c.Connect();
        EXPECT_EQ(Text(c, "show search_path"), schema);
        EXPECT_EQ(Text(c, "show standard_conforming_strings"), "on");
    }
    // The database is dropped first in case an earlier run left it behind. The ALTER then gives
    // every new session in it standard_conforming_strings off.
    Psql("drop database if exists ovconn_nescs");
    Psql("create database ovconn_nescs");
    Psql("alter database ovconn_nescs set standard_conforming_strings = off");
    {
        TOVConnection c;
        Configure(c, "ovconn_nescs");
        c.Connect();
        EXPECT_EQ(Text(c, "show standard_conforming_strings"), "on");
        // The C++ literal is a, backslash, quote, b. QuoteLiteral's result must round-trip
        // unchanged in a session where the database default was off.
        EXPECT_EQ(Text(c, "select " + c.QuoteLiteral("a\\'b")), "a\\'b");
    }
    // WITH (FORCE) drops the database even if a session in it is still open.
    Psql("drop database ovconn_nescs with (force)");
}

TEST(OVConnection, ProcessIdIsTheBackendPid) {
    TOVConnection c;
    Configure(c);
    // ProcessID throws Exception on a connection that was never opened.
    EXPECT_THROW((void)c.ProcessID(), Exception);
    c.Connect();
    EXPECT_EQ(c.GetProcessID(), c.ExecSQL("select pg_backend_pid()").AsInteger());
    c.Disconnect();
    // After Disconnect, GetProcessID must throw with this exact message, class and method name
    // included.
    try {
        (void)c.GetProcessID();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Chyba TOVConnection.GetProcessID: Databázový server není připojen");
    }
}

TEST(OVConnection, ConnectErrorsCarryTheServerMessage) {
    // Each case changes one setting of an otherwise working connection and names the text its
    // connect error must contain.
    struct Case {
        const char* what;
        std::function<void(TOVConnection&)> spoil;
        const char* expected;
    } cases[] = {
        {"missing database", [](TOVConnection& c) { c.SetDatabase("neni_takova_db"); },
         "database \"neni_takova_db\" does not exist"},
        {"wrong password", [](TOVConnection& c) { c.SetPassword("spatne"); },
         "password authentication failed"},
        {"bad SSL mode", [](TOVConnection& c) { c.SpecificOptions().SetValues("SSLMode", "smMaybe"); },
         "Invalid value of the SSLMode option: smMaybe"},
        {"SSL required", [](TOVConnection& c) { c.SpecificOptions().SetValues("SSLMode", "smRequire"); },
         "SSL"},
    };
    for (const auto& k : cases) {
        TOVConnection c;
        Configure(c);
        k.spoil(c);
        try {
            c.Connect();
            // ADD_FAILURE rather than FAIL, so a case that connects does not stop the remaining
            // cases.
            ADD_FAILURE() << k.what << ": connected";
        } catch (const EDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(k.expected), std::string::npos)
                << k.what << ": " << e.what();
            // Error texts must be a single line, with no embedded newline.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << k.what;
        }
        // A failed Connect must leave the connection closed.
        EXPECT_FALSE(c.Connected()) << k.what;
    }
}

TEST(OVConnection, AfterConnectRunsAndItsFailureFailsTheConnect) {
    TOVConnection c;
    Configure(c);
    c.AfterConnect = [](TPgConnection& s) {
        // The pointer cast checks the type first, because a failed reference cast would throw
        // std::bad_cast.
        if (dynamic_cast<TOVConnection*>(&s))
            dynamic_cast<TOVConnection&>(s).SQL_execute("set \"application_name\"=\"Ostrolen Agent\"");
    };
    c.Connect();
    EXPECT_EQ(Text(c, "show application_name"), "Ostrolen Agent");
    c.Disconnect();

    // An exception thrown from the hook must surface from Connect as EPgError and leave the
    // connection closed.
    c.AfterConnect = [](TPgConnection& s) { s.ExecSQL("set no_such_setting_x = 1"); };
    EXPECT_THROW(c.Connect(), EPgError);
    EXPECT_FALSE(c.Connected());
}

TEST(OVConnection, InvokeEventReachesAListeningSession) {
    TOVConnection listener, sender;
    Configure(listener);
    Configure(sender);
    // There is no Connect call before this; the test relies on SQL_execute opening the session
    // itself.
    listener.SQL_execute("LISTEN zmena");
    std::vector<TPgNotification> handled;
    listener.NotificationHandler = [&](TPgConnection&, const TPgNotification& n) { handled.push_back(n); };

    TOVEvent e;
    e.EventName = "zmena";
    // The first event has no Param, so its payload must arrive as the empty string.
    sender.InvokeEvent(e);
    e.Param = "12";
    sender.InvokeEvent(e);

    std::vector<TPgNotification> got;
    // Notifications may arrive in separate batches. This polls up to 50 times at 200 ms each,
    // about 10 s at most, and stops once two have come.
    for (int i = 0; i < 50 && got.size() < 2; ++i) {
        auto more = listener.WaitForNotification(200);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Channel, "zmena");
    EXPECT_EQ(got[0].Payload, "");
    EXPECT_EQ(got[1].Payload, "12");
    // PID names the sending backend, so it must equal the sender's GetProcessID.
    EXPECT_EQ(got[1].PID, sender.GetProcessID());
    // NotificationHandler must also have been called once for each notification
    // WaitForNotification returned.
    EXPECT_EQ(handled.size(), 2u);
}

// Channel and payload are one name and one literal whatever they hold: a payload cannot add
// a statement, and a backslash or quote arrives as it was sent.
TEST(OVConnection, InvokeEventQuotesChannelAndPayload) {
    TOVConnection listener, sender;
    Configure(listener);
    Configure(sender);
    // The table name carries the process id, so parallel runs do not collide.
    const std::string table = "ovconn_inj_" + std::to_string(::getpid());
    // The channel has a blank and non-ASCII letters, so it only matches if both sides treat it as
    // one quoted identifier.
    listener.SQL_execute("LISTEN \"Změna kanálu\"");
    // The sender's session has standard_conforming_strings off, so the backslash payload tests
    // InvokeEvent's quoting under that setting.
    sender.SQL_execute("set standard_conforming_strings = off");
    // The first payload tries to close the literal and add a CREATE TABLE; the count at the end
    // proves that table never came to exist.
    const std::string payloads[] = {"x'; create table " + table + " (i int); --", "a\\'b", "c\"d"};
    TOVEvent e;
    e.EventName = "Změna kanálu";
    for (const auto& p : payloads) {
        e.Param = p;
        sender.InvokeEvent(e);
    }
    std::vector<TPgNotification> got;
    for (int i = 0; i < 50 && got.size() < 3; ++i) {
        auto more = listener.WaitForNotification(200);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].Channel, "Změna kanálu");
        EXPECT_EQ(got[i].Payload, payloads[i]);
    }
    EXPECT_EQ(Text(sender, "select count(*) from pg_class where relname = " + Lit(table)), "0");
}

TEST(OVConnection, ExecSqlParametersResultsAndErrors) {
    TOVConnection c;
    Configure(c);
    const std::string t = "ovconn_exec_" + std::to_string(::getpid());
    c.SQL_execute("create table " + t +
                  " (id int primary key, nazev text, castka numeric, kdy timestamp, "
                  "data bytea)");
    // Named placeholders receive an int, a string with a quote and semicolon, a double, a
    // date-time and bytes, each read back below with the matching accessor.
    c.ExecSQL("insert into " + t + " values (:id, :nazev, :castka, :kdy, :data)",
              {1, "O'Neil ; drop table x", 12.5, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), TBytes{0, 1, 255}});
    // Variant::Null binds SQL NULL, and only the listed columns are given.
    c.ExecSQL("insert into " + t + " (id, nazev) values (:id, :nazev)", {2, Variant::Null()});
    EXPECT_EQ(Text(c, "select nazev from " + t + " where id = 1"), "O'Neil ; drop table x");
    EXPECT_EQ(c.ExecSQL("select castka from " + t + " where id = 1").AsFloat(), 12.5);
    EXPECT_EQ(c.ExecSQL("select kdy from " + t + " where id = 1").AsDateTime(),
              EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
    EXPECT_EQ(c.ExecSQL("select data from " + t + " where id = 1").AsBytes(), (TBytes{0, 1, 255}));
    EXPECT_TRUE(c.ExecSQL("select nazev from " + t + " where id = 2").IsNull());
    // A query that returns no row also reads as null, the same as a NULL column.
    EXPECT_TRUE(c.ExecSQL("select nazev from " + t + " where id = 3").IsNull());
    // Several statements in one text without parameters.
    c.SQL_execute("update " + t + " set nazev = 'a' where id = 2; update " + t +
                  " set nazev = 'b' where id = 1");
    // Checked through a separate Psql session, so the updates must already be committed.
    EXPECT_EQ(Psql("select string_agg(nazev, ',' order by id) from " + t), "b,a");

    try {
        c.ExecSQL("insert into " + t + " (id) values (:id)", {1});
        FAIL();
    } catch (const EPgError& e) {
        // 23505 is the unique-violation SQLSTATE, raised by inserting id 1 a second time.
        EXPECT_EQ(e.SqlState, "23505");
        EXPECT_EQ(std::string(e.what()), "duplicate key value violates unique constraint \"" + t + "_pkey\"");
        // The statement as it went to the server: placeholders bound as parameters.
        EXPECT_EQ(e.Statement, "insert into " + t + " (id) values ($1)");
    }
    // Two placeholders but one value fail with EDatabaseError, and the connection stays open.
    EXPECT_THROW(c.ExecSQL("select :a, :b", {1}), EDatabaseError);
    EXPECT_TRUE(c.Connected());
    c.SQL_execute("drop table " + t);
}

TEST(OVConnection, StoredFunctionCallByName) {
    TOVConnection c;
    Configure(c);
    c.SQL_execute("create schema if not exists \"$ovtest$\"");
    c.SQL_execute("create or replace function \"$ovtest$\".spoj(a text, b text) returns text language sql as "
                  "$$ select a || '|' || b $$");
    c.SQL_execute("create or replace function \"$ovtest$\".nic() returns void language sql as $$ $$");
    // Arguments are positional. A quote inside one and an empty string both pass intact, giving
    // x'y joined to the empty string by "|".
    EXPECT_EQ(c.ExecProc("\"$ovtest$\".spoj", {"x'y", ""}).AsString(), "x'y|");
    EXPECT_TRUE(c.ExecProc("\"$ovtest$\".nic").IsNull()); // void
    // Calling spoj with one argument matches no function, so the server error comes back as
    // EPgError.
    EXPECT_THROW(c.ExecProc("\"$ovtest$\".spoj", {"a"}), EPgError);
    c.SQL_execute("drop schema \"$ovtest$\" cascade");
}

TEST(OVConnection, VersionNoticesAndErrorEvent) {
    TOVConnection c;
    Configure(c);
    c.Connect();
    // ServerVersion must equal the first word of server_version; for example, "16.2 (extra)" gives
    // "16.2".
    EXPECT_EQ(c.ServerVersion(), Psql("select split_part(current_setting('server_version'), ' ', 1)"));
    std::vector<TPgNotice> notices;
    c.NoticeHandler = [&](TPgConnection&, const std::vector<TPgNotice>& n) {
        notices.insert(notices.end(), n.begin(), n.end());
    };
    // One DO block raises a notice and a warning. The handler must receive both, in order, with
    // the % filled in as 1.
    c.SQL_execute("do $$ begin raise notice 'ahoj %', 1; raise warning 'pozor'; end $$");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].Message, "ahoj 1");
    EXPECT_EQ(notices[0].Severity, "NOTICE");
    EXPECT_EQ(notices[1].Severity, "WARNING");

    std::string seen;
    // With fail set to false, the handler still sees the server message, but the call ends with
    // EAbort instead of the database error.
    c.SetOnError([&](TOVConnection&, const EDatabaseError& e, bool& fail) {
        seen = e.what();
        fail = false;
    });
    EXPECT_THROW(c.SQL_execute("select * from neni_tabulka"), EAbort);
    EXPECT_EQ(seen, "relation \"neni_tabulka\" does not exist");
}

TEST(OVConnection, LostConnectionIsReportedAndCanBeRetried) {
    TOVConnection c, killer;
    Configure(c);
    Configure(killer);
    c.Connect();
    // pg_terminate_backend from a second session ends c's backend without c being told.
    killer.ExecSQL("select pg_terminate_backend(:p)", {c.GetProcessID()});
    // With no lost-connection handler set, the next statement throws EPgError and c reports itself
    // closed.
    EXPECT_THROW(c.SQL_execute("select 1"), EPgError);
    EXPECT_FALSE(c.Connected());

    c.Connect();
    const int first = c.GetProcessID();
    std::vector<TOVConnLostCause> causes;
    // The handler picks ovrmReconnectExecute, so the failed ExecSQL reconnects and runs again. It
    // returns 42 on a new backend and records the cause ovclExecute exactly once.
    c.SetOnConnectionLost([&](TOVConnection&, TPgDataSet*, TOVConnLostCause cause, TOVRetryMode& mode) {
        causes.push_back(cause);
        mode = ovrmReconnectExecute;
    });
    killer.ExecSQL("select pg_terminate_backend(:p)", {first});
    EXPECT_EQ(c.ExecSQL("select 41 + 1").AsInteger(), 42);
    EXPECT_EQ(causes, std::vector<TOVConnLostCause>{ovclExecute});
    EXPECT_NE(c.GetProcessID(), first);
}
