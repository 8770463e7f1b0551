/*
 * Reads the agent's settings from the environment and from one configuration file, with a
 * non-empty environment value always winning. kKeys lists every accepted name with its check. The
 * file is read lazily into a shared FileState under one mutex, and read again when OSTROLEN_CONFIG
 * names another path or after Reload. Its faults are collected as problem texts instead of raised,
 * and Problems then adds the check failures of every value that is not a default. Empty values
 * count as unset at both sources.
 */
#include "platform/Settings.hpp"

#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace ostrolen::settings {

namespace {

// strtol must consume the whole text and stay in range, and errno is cleared first so that a stale
// ERANGE is not misread. For example, "0" for a timeout fails the 1..86400 range.
std::string CheckInteger(const std::string& v, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi)
        return "expects an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    return {};
}

// Accepts every value, as used for OSTROLEN_DEBUG, where any non-empty text counts.
std::string CheckAny(const std::string&) {
    return {};
}

std::string CheckTimeout(const std::string& v) {
    return CheckInteger(v, 1, 86400);
}

// More jobs than the dump job runs are accepted and mean its most.
std::string CheckJobs(const std::string& v) {
    return CheckInteger(v, 1, 1000000);
}

std::string CheckKeep(const std::string& v) {
    return CheckInteger(v, 0, 999);
}

// A secret file must exist and pass the owner-only rule before any program uses it.
std::string CheckSecretFile(const std::string& v) {
    // Validating reads the whole secret file, so an unreadable, shared or empty file is reported
    // here with the text from ReadSecretFile.
    if (std::string why = CheckAbsolutePath(v); !why.empty()) return why;
    try {
        ReadSecretFile(v);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string CheckHost(const std::string& v) {
    if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) return "expects a host name or address";
    return {};
}

// DIR or VERSION=DIR entries separated by ':', each DIR absolute.
std::string CheckInstallations(const std::string& v) {
    // Splits on ':' the same way as ListPgInstallations, so empty items from "::" pass. Only the
    // part after the first '=' is checked: "15=" fails, and the version text is not checked at
    // all.
    size_t start = 0;
    while (start <= v.size()) {
        const size_t c = v.find(':', start);
        std::string item = v.substr(start, c == std::string::npos ? std::string::npos : c - start);
        start = c == std::string::npos ? v.size() + 1 : c + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq != std::string::npos) item = item.substr(eq + 1);
        if (item.empty() || item[0] != '/')
            return "expects ':'-separated absolute directories (DIR or VERSION=DIR)";
    }
    return {};
}

// Every name that may be set, in the order in which EffectiveSettings reports them. The default
// column is display text only; Lookup never returns it, so callers fall back on their own
// defaults.
const std::vector<KeyInfo> kKeys = {
    {"OSTROLEN_CONFIG", "the configuration file (environment only)", kDefaultConfigFile, &CheckAbsolutePath},
    {"OSTROLEN_PASSWORD_FILE",
     "file whose first line replaces the built-in password of the agent's own sessions and tools "
     "(owner-only access)",
     "the built-in password", &CheckSecretFile},
    {"OSTROLEN_CONNECT_TIMEOUT", "seconds to wait for the server while connecting", "30", &CheckTimeout},
    {"OSTROLEN_DUMP_JOBS", "batches of a logical backup dumped at the same time (most 16)", "1", &CheckJobs},
    {"OSTROLEN_BACKUP_PUBLIC", "1: a type-2 backup also holds the schema public as an entry of its own", "0",
     &CheckFlag},
    {"OSTROLEN_SYSTEM_DIR", "directory of backup files whose definition names no directory",
     "/var/lib/ostrolen", &CheckAbsolutePath},
    {"OSTROLEN_PG_INSTALLATIONS", "extra PostgreSQL client installations (DIR or VERSION=DIR, ':'-separated)",
     "", &CheckInstallations},
    {"OSTROLEN_SQLMONITOR_HOST", "host that receives the SQL trace", "127.0.0.1", &CheckHost},
    {"OSTROLEN_CERTSTORE", "root directory of the certificate stores", "$XDG_DATA_HOME/ostrolen/certstores",
     &CheckAbsolutePath},
    {"OSTROLEN_DEBUG", "debug output on standard error (any non-empty value)", "", &CheckAny},
    {"OSTROLEN_BACKUP_KEY_FILE",
     "backup key: file with the site's secret for the backup files (owner-only access)", "the built-in key",
     &CheckSecretFile},
    {"OSTROLEN_METRICS_DIR", "metrics: directory that receives the run's metrics file", "",
     &CheckAbsolutePath},
    {"OSTROLEN_BACKUP_KEEP", "generations: how many earlier backup files are kept beside the target", "0",
     &CheckKeep},
    {"OSTROLEN_VERIFY_BACKUP", "verify: 1 checks each backup file after it is written", "0", &CheckFlag},
};

// The line number is kept for the duplicate message and for where EffectiveSettings reports a
// value came from.
struct FileEntry {
    std::string value;
    int line = 0;
};

// loaded and path together decide whether Loaded rereads. problems keeps the file's faults until
// the next read.
struct FileState {
    bool loaded = false;
    std::string path;
    std::map<std::string, FileEntry, std::less<>> entries;
    std::vector<std::string> problems;
};

// Function-local statics are initialized on first use, which avoids depending on the order of
// static initialization; the mutex guards every use of State().
std::mutex& StateMutex() {
    static std::mutex m;
    return m;
}

FileState& State() {
    static FileState s;
    return s;
}

std::string EnvValue(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
}

// Dropping '\r' as well lets files with CRLF line ends parse.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads the whole file through one descriptor; the checks are made on that descriptor.
void LoadFile(FileState& st, bool named) {
    st.entries.clear();
    st.problems.clear();
    // O_NONBLOCK keeps a FIFO placed at the path from blocking the open. The fstat checks then
    // apply to the very file that is read.
    const UniqueFd fd(::open(st.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // The default file is optional; a file that was named must be there.
        if (named || errno != ENOENT)
            st.problems.push_back("cannot read the configuration file " + st.path + ": " +
                                  std::strerror(errno));
        return;
    }
    struct stat sb {};
    if (::fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        st.problems.push_back("the configuration file " + st.path + " is not a regular file");
        return;
    }
    // A file that others may change could point the agent to their programs.
    if ((sb.st_uid != 0 && sb.st_uid != ::geteuid()) || (sb.st_mode & (S_IWGRP | S_IWOTH))) {
        st.problems.push_back(
            "the configuration file " + st.path +
            " is refused: it must belong to root or to the user and be writable by nobody else");
        return;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            st.problems.push_back("cannot read the configuration file " + st.path + ": " +
                                  std::strerror(errno));
            return;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The size is checked after each append, so reading stops within one 4096-byte buffer of
        // the limit.
        if (text.size() > 1024 * 1024) {
            st.problems.push_back("the configuration file " + st.path + " is larger than 1 MB");
            return;
        }
    }
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = st.path + ":" + std::to_string(lineNo);
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            st.problems.push_back(where + ": not a KEY=value line");
            continue;
        }
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        // Only one matching pair of quotes is stripped: "'x'" gives x, while a lone quote or
        // "'x\"" stays as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const KeyInfo* k = FindKey(key);
        if (!k) {
            st.problems.push_back(where + ": unknown setting " + key);
            continue;
        }
        if (key == "OSTROLEN_CONFIG") {
            st.problems.push_back(where + ": OSTROLEN_CONFIG can only be set in the environment");
            continue;
        }
        // The first setting of a key is kept, and each later one becomes a problem naming the line
        // of the first.
        if (auto it = st.entries.find(key); it != st.entries.end()) {
            st.problems.push_back(where + ": " + key + " is already set on line " +
                                  std::to_string(it->second.line));
            continue;
        }
        st.entries.emplace(key, FileEntry{value, lineNo});
    }
}

// The file's state, read when first needed or when OSTROLEN_CONFIG names another file.
FileState& Loaded() {
    FileState& st = State();
    const std::string named = EnvValue("OSTROLEN_CONFIG");
    const std::string path = named.empty() ? kDefaultConfigFile : named;
    // loaded is set before the read, so a missing or refused file is not retried on every call; it
    // is retried only after Reload or when the path changes. The caller must hold StateMutex.
    if (!st.loaded || st.path != path) {
        st.path = path;
        st.loaded = true;
        LoadFile(st, !named.empty());
    }
    return st;
}

} // namespace

std::string CheckFlag(const std::string& v) {
    return v == "0" || v == "1" ? std::string() : "expects 0 or 1";
}

std::string CheckAbsolutePath(const std::string& v) {
    return !v.empty() && v[0] == '/' ? std::string() : "expects an absolute path";
}

const std::vector<KeyInfo>& KnownKeys() {
    return kKeys;
}

const KeyInfo* FindKey(std::string_view name) {
    for (const auto& k : kKeys)
        if (name == k.Name) return &k;
    return nullptr;
}

std::optional<std::string> Lookup(std::string_view name) {
    // The environment is checked before the mutex is taken. OSTROLEN_CONFIG never comes from the
    // file, and an empty value in the file counts as unset.
    if (std::string env = EnvValue(name); !env.empty()) return env;
    if (name == "OSTROLEN_CONFIG") return std::nullopt;
    const std::lock_guard lock(StateMutex());
    const FileState& st = Loaded();
    if (auto it = st.entries.find(name); it != st.entries.end() && !it->second.value.empty())
        return it->second.value;
    return std::nullopt;
}

// Follows the same rule as Loaded without reading the file, so it can be called without the lock.
std::string ConfigFile() {
    const std::string named = EnvValue("OSTROLEN_CONFIG");
    return named.empty() ? kDefaultConfigFile : named;
}

std::vector<Effective> EffectiveSettings() {
    const std::lock_guard lock(StateMutex());
    const FileState& st = Loaded();
    std::vector<Effective> out;
    for (const auto& k : kKeys) {
        Effective e;
        e.Key = &k;
        // Uses the same order as Lookup: a non-empty environment value, then a non-empty file
        // value, else the default with no value.
        if (std::string env = EnvValue(k.Name); !env.empty()) {
            e.Value = env;
            e.From = Source::Environment;
            e.Where = "environment";
        } else if (auto it = st.entries.find(k.Name); it != st.entries.end() && !it->second.value.empty()) {
            e.Value = it->second.value;
            e.From = Source::File;
            e.Where = st.path + ":" + std::to_string(it->second.line);
        } else {
            e.Where = "default";
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> Problems() {
    std::vector<std::string> out;
    {
        const std::lock_guard lock(StateMutex());
        out = Loaded().problems;
    }
    for (const Effective& e : EffectiveSettings()) {
        // Defaults are not checked, so only values that were actually given can produce a problem.
        if (e.From == Source::Default) continue;
        const std::string why = e.Key->Check(e.Value);
        if (!why.empty())
            out.push_back(std::string(e.Key->Name) + "=" + e.Value + " (" + e.Where + "): " + why);
    }
    return out;
}

std::vector<std::string> UnknownEnvironmentNames() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // Only names starting with OSTROLEN_ are considered, and they are sorted so that the
        // report is in a fixed order.
        if (entry.rfind("OSTROLEN_", 0) != 0) continue;
        const std::string_view name = entry.substr(0, entry.find('='));
        if (!FindKey(name)) out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Reload() {
    const std::lock_guard lock(StateMutex());
    // Only marks the state stale; the next Lookup, EffectiveSettings or Problems reads the file
    // again.
    State().loaded = false;
}

std::string ReadSecretFile(const std::string& path) {
    // O_NOFOLLOW: the checks below are made on what is opened, never on a name looked up again.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) throw Exception("cannot read the secret file " + path + ": " + std::strerror(errno));
    struct stat sb {};
    if (::fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode))
        throw Exception("the secret file " + path + " is not a regular file");
    // Any permission bit for the group or others refuses the file, even read access alone.
    if (sb.st_mode & (S_IRWXG | S_IRWXO))
        throw Exception("the secret file " + path +
                        " is refused: only its owner may have access (chmod 600)");
    if (sb.st_uid != 0 && sb.st_uid != ::geteuid())
        throw Exception("the secret file " + path + " is refused: it must belong to root or to the user");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Exception("cannot read the secret file " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 64 * 1024) throw Exception("the secret file " + path + " is larger than 64 KB");
    }
    // Only the first line is the secret, without a trailing '\r': "abc\r\nxyz" gives "abc".
    const auto nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) throw Exception("the secret file " + path + " holds no secret on its first line");
    return text;
}

} // namespace ostrolen::settings
