// The SQL monitor sends the statements of connections and data sets, in order, as datagrams.
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVQuery.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

using Listener = SqlMonitorListener;

void Configure(TOVConnection& c) {
    ASSERT_TRUE(LoadPgEnv());
    PointAtCluster(c, "postgres");
}

} // namespace

// Only statements issued while the monitor is active arrive, and they arrive in order. Named
// parameters arrive as $1 and $2, and a bare table name as command text arrives as the SELECT run
// for it.
TEST(SqlMonitor, SendsStatementsInOrderOnlyWhileActive) {
    Listener l;
    TOVConnection c;
    Configure(c);
    c.Connect();
    TSQLMonitor m;
    EXPECT_FALSE(m.Active());
    EXPECT_EQ(m.Host(), DefaultSqlMonitorHost());
    c.SQL_execute("select 'not traced'");

    m.Activate("127.0.0.1", l.port);
    EXPECT_TRUE(m.Active());
    c.SQL_execute("select 1");
    c.ExecSQL("select :a,\n:b", {1, "x"});
    TOVQuery q(&c);
    q.SetCommandText("pg_catalog.pg_am");
    q.Open();
    m.SetActive(false);
    c.SQL_execute("select 'off again'");
    m.SetActive(true);
    c.SQL_execute("select 2");

    EXPECT_EQ(l.Next(), "select 1");
    EXPECT_EQ(l.Next(), "select $1,\n$2");
    EXPECT_EQ(l.Next(), "SELECT * FROM pg_catalog.pg_am");
    EXPECT_EQ(l.Next(), "select 2");
}

// Port 0 and an unresolvable host both throw and leave the monitor inactive. A statement longer
// than one datagram arrives cut to SqlMonitorMaxDatagram bytes.
TEST(SqlMonitor, BadEndpointsAreRefusedAndLongStatementsCut) {
    TSQLMonitor m;
    EXPECT_THROW(m.Activate("127.0.0.1", 0), EDatabaseError);
    EXPECT_FALSE(m.Active());
    EXPECT_THROW(m.Activate("no-such-host.invalid", 5723), EDatabaseError);
    EXPECT_FALSE(m.Active());

    Listener l;
    m.Activate("127.0.0.1", l.port);
    const std::string big = "select '" + std::string(70000, 'x') + "'";
    // Traced directly, with no connection involved.
    SqlMonitorTrace(big);
    EXPECT_EQ(l.Next(), big.substr(0, SqlMonitorMaxDatagram));
}
