#include "platform/TempFile.hpp"

#include "platform/Exception.hpp"
#include "platform/Process.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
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
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct linux_dirent64*>(buf + off);
            off += d->d_reclen;
            if (std::strncmp(d->d_name, base, blen) == 0 && d->d_name[blen] == '.')
                ::unlinkat(fd, d->d_name, 0);
        }
    }
    ::close(fd);
}

std::atomic<Node*> g_head{nullptr};
std::mutex g_mutex; // serialises registration from normal code (not used by the handler)

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_old[3];
std::atomic<bool> g_installed{false};

void OnSignal(int sig) {
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2) {
            ::unlink(n->path);
            if (n->companions) UnlinkCompanions(n->path);
        }
    pid_t child = RunningChildProcess();
    if (child > 0) ::kill(child, SIGTERM);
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

size_t RegisteredTempFileCount() {
    std::lock_guard lock(g_mutex);
    size_t c = 0;
    for (Node* n = g_head.load(); n; n = n->next)
        if (n->state.load() == 2) ++c;
    return c;
}

std::string CreateTempFile(const std::string& dir, const std::string& suffix) {
    std::string d = dir.empty() ? TempDirectory() : dir;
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
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
            try {
                RegisterTempFile(path);
            } catch (...) {
                ::unlink(path.c_str());
                ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
                throw;
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fd >= 0) return path;
        if (err != EEXIST)
            throw Exception("Nelze vytvořit dočasný soubor v " + d + ": " + std::strerror(err));
    }
    throw Exception("Nelze vytvořit dočasný soubor v " + d);
}

} // namespace ostrolen
