#pragma once
#include <sys/types.h>
// Helpers shared by the tests: the private cluster's settings and running the binaries.
#include <map>
#include <string>
#include <vector>

namespace ostrolen {
class TPgConnection;
}

namespace ostrolen::test {

// Reads the KEY=VALUE file named by OSTROLEN_TEST_PGENV (written by scripts/pgcluster.sh)
// into the process environment once. Returns false when there is no cluster.
bool LoadPgEnv();
std::string PgEnv(const std::string& key);
// libpq connection string for the private cluster and the given database.
std::string ConnInfo(const std::string& dbname = "postgres");

// Points a connection at the private cluster as the agent's role (not connected yet).
void PointAtCluster(TPgConnection& c, const std::string& dbname = "postgres");

// Runs psql against the private cluster; returns its stdout (unaligned, tuples only).
// Throws on a failing statement.
std::string Psql(const std::string& sql, const std::string& dbname = "postgres");

struct ProcResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a program without a shell, with extra environment entries ("K=V").
ProcResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& input = "");

std::vector<std::string> Lines(const std::string& text);

// The whole content of a file (empty when it cannot be read).
std::string Slurp(const std::string& path);

// A UDP socket on a free loopback port: the receiving end of the SQL monitor.
struct SqlMonitorListener {
    int fd = -1;
    int port = 0;
    SqlMonitorListener();
    ~SqlMonitorListener();
    SqlMonitorListener(const SqlMonitorListener&) = delete;
    SqlMonitorListener& operator=(const SqlMonitorListener&) = delete;
    // Next datagram; empty when none arrives within 10 s (a failure, not a timing check).
    std::string Next();
    // Next datagram already waiting; empty when there is none.
    std::string Pending();
};

// Whether the process runs (a zombie counts as gone: it runs nothing any more), and whether it
// is gone within five seconds.
bool Alive(pid_t pid);
bool GoneSoon(pid_t pid);

} // namespace ostrolen::test
