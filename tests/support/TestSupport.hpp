#pragma once
// Helpers shared by the tests: the private cluster's settings, direct sessions, quoting and
// running the binaries.
#include "dataset/PgConnection.hpp"

#include <libpq-fe.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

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

// A libpq session of its own to the private cluster, closed with its owner.
using PgConn = PgConnPtr;
// Opens one on dbname, as the cluster's login unless user and password are given, with
// application_name when appName is not empty. Throws with libpq's message when it fails.
PgConn Session(const std::string& dbname = "postgres", const std::string& appName = "",
               const std::string& user = "", const std::string& password = "");
// Runs a statement on the session and returns the first value of the first row ("" without).
// Throws with the server's message when it fails.
std::string Exec(PGconn* c, const std::string& sql);

// A text as an SQL string literal, and a name as an SQL identifier (always in double quotes),
// for the statements the tests write themselves (sessions use standard_conforming_strings).
std::string Lit(const std::string& v);
std::string Ident(const std::string& v);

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
