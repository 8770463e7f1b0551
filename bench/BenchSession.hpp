#pragma once
// The benchmark drivers' session: the server, port and login the bench scripts export in the
// libpq environment variables (PGHOST, PGPORT, PGUSER, PGPASSWORD), on the database given.
#include "dataset/PgConnection.hpp"

#include <cstdlib>
#include <string>

namespace ostrolen::bench {

inline std::string Env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

inline void PointAtBenchServer(TPgConnection& c, const std::string& database, const char* user = "") {
    c.SetServer(Env("PGHOST", "127.0.0.1"));
    c.SetPort(std::atoi(Env("PGPORT", "5432").c_str()));
    c.SetUsername(Env("PGUSER", user));
    c.SetPassword(Env("PGPASSWORD"));
    c.SetDatabase(database);
}

} // namespace ostrolen::bench
