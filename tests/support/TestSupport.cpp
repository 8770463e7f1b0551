/*
 * Shared plumbing for the tests: loading the cluster's connection settings into the environment,
 * opening libpq sessions, running SQL through psql and spawning child processes with captured
 * output. A loopback UDP listener and process-liveness checks are also here. PgEnv, Psql and
 * RunAgent call LoadPgEnv themselves, so the settings are in place before they read PGHOST and the
 * rest. Psql, OpenSsl and RunAgent all start their child processes through Run.
 */
#include "support/TestSupport.hpp"

#include "dataset/PgConnection.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrolen::test {

bool LoadPgEnv() {
    // -1 means not tried, 0 failed and 1 loaded; the first call's outcome is cached, so a missing
    // or unreadable file is not retried.
    static int loaded = -1;
    if (loaded >= 0) return loaded == 1;
    loaded = 0;
    const char* f = std::getenv("OSTROLEN_TEST_PGENV");
    if (!f) return false;
    std::ifstream in(f);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Each line is split at its first '=', so a value may itself contain '=', and it
        // overwrites any existing variable; lines without '=' are skipped.
        setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    loaded = 1;
    return true;
}

std::string PgEnv(const std::string& key) {
    LoadPgEnv();
    const char* v = std::getenv(key.c_str());
    return v ? v : "";
}

std::string ConnInfo(const std::string& dbname) {
    return "host=" + PgEnv("PGHOST") + " port=" + PgEnv("PGPORT") + " user=" + PgEnv("PGUSER") +
           " password=" + PgEnv("PGPASSWORD") + " dbname=" + dbname;
}

PgConn Session(const std::string& dbname, const std::string& appName, const std::string& user,
               const std::string& password) {
    const std::string host = PgEnv("PGHOST"), port = PgEnv("PGPORT");
    // An empty user means the cluster's own login and password; a given user is paired with the
    // password argument as passed.
    const std::string login = user.empty() ? PgEnv("PGUSER") : user;
    const std::string pass = user.empty() ? PgEnv("PGPASSWORD") : password;
    std::vector<const char*> keys = {"host", "port", "user", "password", "dbname"};
    std::vector<const char*> values = {host.c_str(), port.c_str(), login.c_str(), pass.c_str(),
                                       dbname.c_str()};
    if (!appName.empty()) {
        keys.push_back("application_name");
        values.push_back(appName.c_str());
    }
    // libpq reads both arrays up to a null entry; expand_dbname 0 stops dbname from being treated
    // as a connection string.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConn c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    return c;
}

std::string Exec(PGconn* c, const std::string& sql) {
    const PgResultPtr r(PQexec(c, sql.c_str()));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error(PQresultErrorMessage(r.get()));
    // Only the first column of the first row comes back; commands and empty results give an empty
    // string, and error statuses throw with the server's message.
    return st == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0
               ? PQgetvalue(r.get(), 0, 0)
               : "";
}

namespace {
std::string Quoted(const std::string& v, char q) {
    std::string out(1, q);
    for (char c : v) {
        out += c;
        // Each quote character is doubled, the SQL escape: it's becomes 'it''s', and a"b becomes
        // "a""b" for identifiers.
        if (c == q) out += q;
    }
    return out + q;
}
} // namespace

std::string Lit(const std::string& v) {
    return Quoted(v, '\'');
}

std::string Ident(const std::string& v) {
    return Quoted(v, '"');
}

void PointAtCluster(TPgConnection& c, const std::string& dbname) {
    c.SetServer(PgEnv("PGHOST"));
    c.SetPort(std::stoi(PgEnv("PGPORT")));
    c.SetDatabase(dbname);
    c.SetUsername(PgEnv("PGUSER"));
    c.SetPassword(PgEnv("PGPASSWORD"));
}

std::string Psql(const std::string& sql, const std::string& dbname) {
    LoadPgEnv();
    std::string psql = PgEnv("OSTROLEN_PGBIN") + "/psql";
    // -q, -A, -t and -X strip messages, alignment, headers and psqlrc so stdout holds only values;
    // ON_ERROR_STOP makes a failing statement end psql with a nonzero status.
    auto r = Run({psql, "-qAtX", "-v", "ON_ERROR_STOP=1", "-d", dbname, "-c", sql});
    if (r.status != 0) throw std::runtime_error("psql failed: " + r.err + " [" + sql + "]");
    // Only the final newline is dropped, so multi-row output keeps its inner newlines for Lines to
    // split.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

ProcResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input) {
    int outp[2], errp[2], inp[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 copies onto
    // descriptors 0, 1 and 2.
    if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC) || pipe2(inp, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    for (const auto& e : env) {
        // The key keeps its '=', so "PATH=" does not also match "PATHX=". An entry without '='
        // gets npos + 1, which is 0, so its key is empty and matches every variable.
        auto key = e.substr(0, e.find('=') + 1);
        std::erase_if(envs, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
        envs.push_back(e);
    }
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid;
    // av[0] is used as a path; posix_spawn does not search PATH.
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its copies of the child's ends, so its reads see end of file once the
    // child has closed its output.
    close(outp[1]);
    close(errp[1]);
    close(inp[0]);
    if (rc != 0) {
        close(outp[0]);
        close(errp[0]);
        close(inp[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    if (!input.empty()) {
        ssize_t w = write(inp[1], input.data(), input.size());
        (void)w;
    }
    // Closing the write end after any input lets the child see end of input.
    close(inp[1]);
    ProcResult res;
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Both pipes are drained together, so the child cannot stall on one full pipe while the other
    // is being read; a descriptor is dropped once read returns 0 or an error.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        // A trailing carriage return is removed from each line, and a last line without a newline
        // is still returned.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

SqlMonitorListener::SqlMonitorListener() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

SqlMonitorListener::~SqlMonitorListener() {
    ::close(fd);
}

namespace {
std::string Receive(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error gives an empty string, the same result as an empty datagram.
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    // The buffer is larger than the largest UDP payload, so a single recv takes a whole datagram;
    // being static, it is shared by every call.
    static char buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
} // namespace

// Waits up to 10 s for a datagram, whereas Pending returns only one already queued.
std::string SqlMonitorListener::Next() {
    return Receive(fd, 10000);
}

std::string SqlMonitorListener::Pending() {
    return Receive(fd, 0);
}

bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto p = text.rfind(')');
    // The state letter sits two characters after the last ')', searched from the right in case the
    // process name itself contains ')'. A zombie ('Z') or a missing /proc entry counts as not
    // alive.
    return p != std::string::npos && p + 2 < text.size() && text[p + 2] != 'Z';
}

bool GoneSoon(pid_t pid) {
    // Checks up to 200 times at 25 ms intervals, about 5 s in all.
    for (int i = 0; i < 200; ++i) {
        if (!Alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

} // namespace ostrolen::test
