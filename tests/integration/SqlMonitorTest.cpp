// The SQL monitor sends the statements of connections and data sets, in order, as datagrams.
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVQuery.hpp"
#include "support/TestSupport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// A UDP socket on a free loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Next datagram; empty when none arrives within 10 s (a failure, not a timing check).
    std::string Next() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return {};
        char buf[70000];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

void Configure(TOVConnection& c) {
    ASSERT_TRUE(LoadPgEnv());
    PointAtCluster(c, "postgres");
}

} // namespace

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

TEST(SqlMonitor, BadEndpointsAreRefusedAndLongStatementsCut) {
    TSQLMonitor m;
    EXPECT_THROW(m.Activate("127.0.0.1", 0), EDatabaseError);
    EXPECT_FALSE(m.Active());
    EXPECT_THROW(m.Activate("no-such-host.invalid", 5723), EDatabaseError);
    EXPECT_FALSE(m.Active());

    Listener l;
    m.Activate("127.0.0.1", l.port);
    const std::string big = "select '" + std::string(70000, 'x') + "'";
    SqlMonitorTrace(big);
    EXPECT_EQ(l.Next(), big.substr(0, SqlMonitorMaxDatagram));
}
