#include "platform/TempFile.hpp"

#include "platform/Exception.hpp"
#include "platform/Process.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/UniqueFd.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The record getdents64 fills in (the kernel's layout; glibc declares no type for it).
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

namespace ostrolen {

namespace {

// Registry nodes are never freed: the signal handler may walk the list at any moment, so a
// node is only ever marked free and reused. States: 0 free, 1 being filled, 2 live.
struct Node {
    std::atomic<int> state{0};
    bool companions = false;
    bool tree = false; // a directory, removed with everything in it
    char path[PATH_MAX];
    Node* next = nullptr;
};

// Removes NAME.* beside path, with system calls only (the handler may use nothing else).
void UnlinkCompanions(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return;
    char dir[PATH_MAX];
    size_t dlen = static_cast<size_t>(slash - path);
    if (dlen == 0) dlen = 1;
    std::memcpy(dir, path, dlen);
    dir[dlen] = '\0';
    const char* base = slash + 1;
    size_t blen = std::strlen(base);
    const UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd.Get(), buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct linux_dirent64*>(buf + off);
            off += d->d_reclen;
            if (std::strncmp(d->d_name, base, blen) == 0 && d->d_name[blen] == '.')
                ::unlinkat(fd.Get(), d->d_name, 0);
        }
    }
}

// Empties the directory open at fd, with system calls only. Entries are removed while the
// directory is read, so it is read again until a pass finds nothing left to remove.
void EmptyDirectory(int fd, int depth) {
    if (depth > 32) return;
    alignas(8) char buf[2048];
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        for (;;) {
            long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                auto* d = reinterpret_cast<struct linux_dirent64*>(buf + off);
                off += d->d_reclen;
                const char* nm = d->d_name;
                if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
                if (::unlinkat(fd, nm, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR) continue;
                {
                    const UniqueFd sub(::openat(fd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!sub) continue;
                    EmptyDirectory(sub.Get(), depth + 1);
                }
                if (::unlinkat(fd, nm, AT_REMOVEDIR) == 0) removed = true;
            }
        }
    }
}

// Removes a file or a whole directory tree (never following a symbolic link), with system
// calls only.
void RemoveTree(const char* path) {
    {
        const UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            ::unlink(path);
            return;
        }
        EmptyDirectory(fd.Get(), 0);
    }
    ::rmdir(path);
}

// The run's private directory: $TMPDIR/ostrolen-<pid>-XXXXXX, mode 0700, holding the file
// "lock" on which the run keeps an exclusive flock for its whole life, and "owned", the list
// of directories outside it that the run is writing (base backup staging directories). A
// directory whose lock can be taken belongs to a run that is gone; the next run removes it
// and what it lists. The lock is what counts, not the pid in the name, which may be reused.
char g_runDir[PATH_MAX];
std::atomic<pid_t> g_runDirOwner{0};
UniqueFd g_runLock;

std::atomic<Node*> g_head{nullptr};
std::mutex g_mutex; // serialises registration from normal code (not used by the handler)

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_old[3];
std::atomic<bool> g_installed{false};

// Stops the running tool's process group and waits (at most about ten seconds) until the
// guard has reaped all of it, so that nothing writes into what is removed next.
void StopChildGroup() {
    pid_t child = RunningChildProcess();
    if (child <= 0) return;
    ::kill(-child, SIGTERM);
    const struct timespec pause = {0, 50'000'000};
    for (int i = 0; i < 200; ++i) {
        int st = 0;
        pid_t w = ::waitpid(child, &st, WNOHANG);
        if (w == child || (w < 0 && errno != EINTR)) return;
        if (i == 100) ::kill(-child, SIGKILL);
        ::nanosleep(&pause, nullptr);
    }
}

void OnSignal(int sig) {
    StopChildGroup();
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2) {
            if (n->tree) {
                RemoveTree(n->path);
                continue;
            }
            ::unlink(n->path);
            if (n->companions) UnlinkCompanions(n->path);
        }
    if (g_runDirOwner.load() == ::getpid()) RemoveTree(g_runDir);
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == sig) ::sigaction(sig, &g_old[i], nullptr);
    ::raise(sig);
}

void InstallHandlers() {
    if (g_installed.exchange(true)) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], nullptr, &g_old[i]);
        // A signal the process ignores (for example under nohup) stays ignored.
        if (g_old[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kSignals[i], &sa, nullptr);
    }
}

std::string RandomHex() {
    unsigned char b[4];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        static unsigned counter = 0;
        unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
        std::memcpy(b, &v, 4);
    }
    char s[9];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return s;
}

} // namespace

std::string TempDirectory() {
    const char* t = std::getenv("TMPDIR");
    std::string d = (t && *t) ? t : "/tmp";
    if (d.back() != '/') d += '/';
    return d;
}

namespace {

bool IsHex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// A base backup staging directory name: "<target>.new-" and eight hexadecimal digits.
bool LooksLikeStaging(const std::string& path) {
    auto p = path.rfind(".new-");
    return p != std::string::npos && path.size() == p + 13 && IsHex(path.substr(p + 5)) &&
           path.find('/', p) == std::string::npos;
}

// An encrypted backup being written beside its target: XXXXXXXX.part.
bool LooksLikePart(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.size() == 13 && name.compare(8, 5, ".part") == 0 && IsHex(name.substr(0, 8));
}

bool OwnedFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool OwnedDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Reads a small regular file inside dirfd without following links or blocking on a FIFO.
std::string ReadSmallFile(int dirfd, const char* name) {
    const UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        ssize_t n;
        while (text.size() < (1u << 20) && (n = ::read(fd.Get(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Whether the run that made the directory is gone; on true the lock (when there is one) is
// held through lockFd until the caller has removed the directory.
bool RunIsGone(int dirfd, pid_t pid, UniqueFd& lockFd) {
    UniqueFd fd(::openat(dirfd, "lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            return false; // held: the run is alive (or the lock is not ours to judge)
        lockFd = std::move(fd);
        return true;
    }
    // Without a lock the run is still being set up, unless its process is gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string RunDirPrefix() {
    return TempDirectory() + "ostrolen-";
}

// A process-exit hook: the run directory goes when the run ends normally.
const ScopeExit g_runDirRemover([] {
    if (g_runDirOwner.load() == ::getpid() && g_runDir[0]) RemoveTree(g_runDir);
});

} // namespace

void RemoveStaleRunDirectories() {
    namespace fs = std::filesystem;
    const std::string tmp = TempDirectory();
    std::vector<std::string> names;
    {
        const DirPtr d(::opendir(tmp.c_str()));
        if (!d) return;
        while (dirent* e = ::readdir(d.get()))
            if (std::strncmp(e->d_name, "ostrolen-", 9) == 0) names.emplace_back(e->d_name);
    }
    for (const auto& name : names) {
        // ostrolen-<pid>-XXXXXX
        auto dash = name.find('-', 9);
        if (dash == std::string::npos || dash == 9 || name.size() != dash + 7) continue;
        std::string pidText = name.substr(9, dash - 9);
        if (pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9) continue;
        const std::string path = tmp + name;
        if (path == g_runDir && g_runDirOwner.load() == ::getpid()) continue;
        if (!OwnedDirectory(path)) continue; // a link, a FIFO or another user's entry: not ours
        const UniqueFd dirfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirfd) continue;
        UniqueFd lockFd;
        if (RunIsGone(dirfd.Get(), static_cast<pid_t>(std::stol(pidText)), lockFd)) {
            std::string owned = ReadSmallFile(dirfd.Get(), "owned");
            size_t i = 0;
            while (i < owned.size()) {
                size_t j = owned.find('\n', i);
                if (j == std::string::npos) j = owned.size();
                std::string staged = owned.substr(i, j - i);
                i = j + 1;
                if (LooksLikeStaging(staged) && OwnedDirectory(staged))
                    RemoveTree(staged.c_str());
                else if (LooksLikePart(staged) && OwnedFile(staged))
                    ::unlink(staged.c_str());
            }
            RemoveTree(path.c_str());
        }
    }
}

std::string RunDirectory() {
    std::lock_guard lock(g_mutex);
    const std::string prefix = RunDirPrefix();
    if (g_runDirOwner.load() == ::getpid() && std::strncmp(g_runDir, prefix.c_str(), prefix.size()) == 0 &&
        OwnedDirectory(g_runDir))
        return std::string(g_runDir) + "/";
    // A new run directory (the first of this process, or $TMPDIR changed, or it was removed).
    g_runLock.Reset();
    RemoveStaleRunDirectories();
    std::string templ = prefix + std::to_string(::getpid()) + "-XXXXXX";
    if (templ.size() >= PATH_MAX - 64) throw Exception("Příliš dlouhá cesta dočasného adresáře: " + templ);
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    InstallHandlers();
    // mkdtemp makes the directory with mode 0700.
    if (!::mkdtemp(buf.data()))
        throw Exception("Nelze vytvořit dočasný adresář v " + TempDirectory() + ": " + std::strerror(errno));
    std::string dir(buf.data());
    // The lock file gets its name only once it is locked: a run that looks at this directory
    // in between sees no lock, finds this process alive and leaves the directory alone,
    // instead of taking a lock that was not yet held and removing a live run's directory.
    const std::string pending = dir + "/lock.new";
    UniqueFd fd(::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.Get(), LOCK_EX) != 0 || ::rename(pending.c_str(), (dir + "/lock").c_str()) != 0) {
        int e = errno;
        fd.Reset();
        RemoveTree(dir.c_str());
        throw Exception("Nelze zamknout dočasný adresář " + dir + ": " + std::strerror(e));
    }
    g_runLock = std::move(fd);
    // The handler reads the name: it is complete before the owner is set.
    g_runDirOwner.store(0);
    std::memcpy(g_runDir, dir.c_str(), dir.size() + 1);
    g_runDirOwner.store(::getpid());
    return dir + "/";
}

void RegisterTempDirectory(const std::string& path) {
    RegisterTempFile(path);
    {
        std::lock_guard lock(g_mutex);
        for (Node* n = g_head.load(); n; n = n->next)
            if (n->state.load() == 2 && path == n->path) n->tree = true;
    }
    RecordForNextRun(path);
}

void RecordForNextRun(const std::string& path) {
    if (path.find('\n') != std::string::npos) return;
    std::string record = RunDirectory() + "owned";
    UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw Exception("Nelze zapsat " + record + ": " + std::strerror(errno));
    const std::string line = path + "\n";
    if (!WriteAll(fd.Get(), line.data(), line.size()))
        throw Exception("Nelze zapsat " + record + ": " + std::strerror(errno));
}

void RegisterTempFile(const std::string& path, bool aCompanions) {
    if (path.size() >= PATH_MAX) throw Exception("Příliš dlouhá cesta dočasného souboru: " + path);
    std::lock_guard lock(g_mutex);
    InstallHandlers();
    Node* n = g_head.load();
    for (; n; n = n->next) {
        int expected = 0;
        if (n->state.compare_exchange_strong(expected, 1)) break;
    }
    if (!n) {
        n = new Node; // kept for the life of the process (see Node)
        n->state.store(1);
        n->next = g_head.load();
        g_head.store(n);
    }
    std::memcpy(n->path, path.c_str(), path.size() + 1);
    n->companions = aCompanions;
    n->tree = false;
    n->state.store(2);
}

void UnregisterTempFile(const std::string& path) {
    std::lock_guard lock(g_mutex);
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2 && path == n->path) {
            n->state.store(0);
            return;
        }
}

void MarkTempFileCompanions(const std::string& path) {
    std::lock_guard lock(g_mutex);
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2 && path == n->path) n->companions = true;
}

void RemoveTempFile(const std::string& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    UnregisterTempFile(path);
}

void RemoveTempDirectory(const std::string& path) {
    if (path.empty()) return;
    RemoveTree(path.c_str());
    UnregisterTempFile(path);
}

size_t RegisteredTempFileCount() {
    std::lock_guard lock(g_mutex);
    size_t c = 0;
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2) ++c;
    return c;
}

namespace {

std::string CreateOpenTempFile(const std::string& dir, const std::string& suffix, UniqueFd* aFd) {
    std::string d = dir.empty() ? RunDirectory() : dir;
    if (d.back() != '/') d += '/';
    // The signals that clean up are held back while a file is created and registered, so
    // that no file is left behind and no file of another process is ever removed.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : kSignals)
        sigaddset(&block, s);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string path = d + RandomHex() + suffix;
        ::pthread_sigmask(SIG_BLOCK, &block, &old);
        bool created = false;
        int err = 0;
        {
            const ScopeExit unblock([&] { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); });
            UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            err = errno;
            if (fd) {
                if (aFd)
                    *aFd = std::move(fd);
                else
                    fd.Reset();
                ScopeExit unlinkFile([&] { ::unlink(path.c_str()); });
                RegisterTempFile(path);
                unlinkFile.Release();
                created = true;
            }
        }
        if (created) return path;
        if (err != EEXIST)
            throw Exception("Nelze vytvořit dočasný soubor v " + d + ": " + std::strerror(err));
    }
    throw Exception("Nelze vytvořit dočasný soubor v " + d);
}

} // namespace

std::string CreateTempFile(const std::string& dir, const std::string& suffix) {
    return CreateOpenTempFile(dir, suffix, nullptr);
}

std::string CreateTempFile(const std::string& dir, const std::string& suffix, UniqueFd& aFd) {
    return CreateOpenTempFile(dir, suffix, &aFd);
}

} // namespace ostrolen
