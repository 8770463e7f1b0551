#include "platform/Process.hpp"

#include "platform/Exception.hpp"
#include "platform/Paths.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrolen {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The child currently run by RunProcess; the temp-file signal handler stops it so that an
// interrupted backup leaves no tool writing into a removed file.
std::atomic<pid_t> g_child{0};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    int Get() const { return fd_; }
    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void RaiseErrno(const std::string& what, int err) {
    throw Exception(what + ": " + std::strerror(err));
}

void MakePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) RaiseErrno("pipe", errno);
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

pid_t RunningChildProcess() {
    return g_child.load();
}

std::vector<std::string> SplitCommandLine(std::string_view s) {
    std::vector<std::string> args;
    size_t i = 0, n = s.size();
    while (i < n && IsBlank(s[i]))
        ++i;
    if (i >= n) return args;

    // The program name: quotes group, no backslash processing.
    std::string prog;
    if (s[i] == '"') {
        ++i;
        while (i < n && s[i] != '"')
            prog += s[i++];
        if (i < n) ++i; // closing quote
        while (i < n && !IsBlank(s[i]))
            prog += s[i++];
    } else {
        while (i < n && !IsBlank(s[i]))
            prog += s[i++];
    }
    args.push_back(prog);

    for (;;) {
        while (i < n && IsBlank(s[i]))
            ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = s[i];
            if (!quoted && IsBlank(c)) break;
            if (c == '\\') {
                size_t bs = 0;
                while (i < n && s[i] == '\\') {
                    ++bs;
                    ++i;
                }
                if (i < n && s[i] == '"') {
                    arg.append(bs / 2, '\\');
                    if (bs % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // even count: the quote is handled by the next round
                } else {
                    arg.append(bs, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t bs = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++bs;
            continue;
        }
        if (c == '"') {
            out.append(bs * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(bs, '\\');
            out += c;
        }
        bs = 0;
    }
    out.append(bs * 2, '\\'); // before the closing quote
    out += '"';
    return out;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    return env;
}

std::string ResolveProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) {
        std::string p = std::string(cwd) + "/" + name;
        if (IsExecutableFile(p)) return p;
    }
    std::string here = paths::ProgramDir();
    if (!here.empty() && IsExecutableFile(here + name)) return here + name;
    const char* path = std::getenv("PATH");
    std::string_view pv = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!pv.empty()) {
        auto c = pv.find(':');
        std::string dir(pv.substr(0, c));
        pv = c == std::string_view::npos ? std::string_view() : pv.substr(c + 1);
        std::string p = dir.empty() ? std::string(".") : dir;
        p.append("/").append(name);
        if (IsExecutableFile(p)) return p;
    }
    return name;
}

ProcessResult RunProcess(const ProcessRun& run) {
    if (run.argv.empty() || run.argv[0].empty()) throw Exception("RunProcess: no program given");
    std::string program = ResolveProgram(run.argv[0]);

    Fd outR, outW, errR, errW, inR, inW;
    bool capOut = !run.inheritStdio && run.captureStdout;
    bool capErr = !run.inheritStdio && run.captureStderr;
    bool feedIn = !run.inheritStdio && static_cast<bool>(run.stdinSource);
    if (capOut) MakePipe(outR, outW);
    if (capErr) MakePipe(errR, errW);
    if (feedIn) MakePipe(inR, inW);

    FileActions fa;
    if (!run.inheritStdio) {
        if (feedIn)
            posix_spawn_file_actions_adddup2(fa.Get(), inR.Get(), 0);
        else
            posix_spawn_file_actions_addopen(fa.Get(), 0, "/dev/null", O_RDONLY, 0);
        if (capOut)
            posix_spawn_file_actions_adddup2(fa.Get(), outW.Get(), 1);
        else
            posix_spawn_file_actions_addopen(fa.Get(), 1, "/dev/null", O_WRONLY, 0);
        if (capErr)
            posix_spawn_file_actions_adddup2(fa.Get(), errW.Get(), 2);
        else
            posix_spawn_file_actions_addopen(fa.Get(), 2, "/dev/null", O_WRONLY, 0);
    }
    if (!run.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(fa.Get(), run.workingDirectory.c_str());

    std::vector<char*> av;
    for (const auto& a : run.argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av[0] = const_cast<char*>(program.c_str());
    av.push_back(nullptr);
    std::vector<char*> ev;
    bool ownEnv = run.replaceEnvironment || !run.environment.empty();
    if (ownEnv) {
        for (const auto& e : run.environment)
            ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
    }

    // The child must start with default signal handling even when ours catches signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), fa.Get(), &attr, av.data(), ownEnv ? ev.data() : environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) RaiseErrno("Nelze spustit " + run.argv[0], rc);
    g_child.store(pid);
    outW.Close();
    errW.Close();
    inR.Close();

    // Writing to a child that has gone must not kill us.
    struct sigaction ign {
    }, oldPipe{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &oldPipe);

    std::vector<char> buf(65536);
    std::vector<char> inBuf;
    size_t inPos = 0, inLen = 0;
    if (feedIn) {
        inBuf.resize(1 << 20);
        ::fcntl(inW.Get(), F_SETFL, ::fcntl(inW.Get(), F_GETFL) | O_NONBLOCK);
    }
    int pollError = 0;
    // A callback that raises must not leave the child running or unreaped: stop it, wait for
    // it, then let the error go on.
    std::exception_ptr failure;
    try {
        for (;;) {
            pollfd fds[3];
            int nfds = 0;
            int iOut = -1, iErr = -1, iIn = -1;
            if (outR.Get() >= 0) {
                iOut = nfds;
                fds[nfds++] = {outR.Get(), POLLIN, 0};
            }
            if (errR.Get() >= 0) {
                iErr = nfds;
                fds[nfds++] = {errR.Get(), POLLIN, 0};
            }
            if (inW.Get() >= 0) {
                iIn = nfds;
                fds[nfds++] = {inW.Get(), POLLOUT, 0};
            }
            if (nfds == 0) break;
            int pr = ::poll(fds, static_cast<nfds_t>(nfds), -1);
            if (pr < 0) {
                if (errno == EINTR) continue;
                pollError = errno;
                break;
            }
            auto drain = [&](int idx, Fd& fd, const std::function<void(std::string_view)>& cb) {
                if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
                ssize_t r = ::read(fd.Get(), buf.data(), buf.size());
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
                if (r <= 0) {
                    fd.Close();
                    return;
                }
                if (cb) cb(std::string_view(buf.data(), static_cast<size_t>(r)));
            };
            drain(iOut, outR, run.onStdout);
            drain(iErr, errR, run.onStderr);
            if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
                if (fds[iIn].revents & (POLLERR | POLLHUP)) {
                    inW.Close();
                } else {
                    if (inPos == inLen) {
                        inLen = run.stdinSource(inBuf.data(), inBuf.size());
                        inPos = 0;
                        if (inLen == 0) inW.Close();
                    }
                    if (inW.Get() >= 0 && inPos < inLen) {
                        ssize_t w = ::write(inW.Get(), inBuf.data() + inPos, inLen - inPos);
                        if (w > 0)
                            inPos += static_cast<size_t>(w);
                        else if (w < 0 && errno != EAGAIN && errno != EINTR)
                            inW.Close(); // the child stopped reading
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        ::kill(pid, SIGTERM);
    }
    inW.Close();
    outR.Close();
    errR.Close();
    ::sigaction(SIGPIPE, &oldPipe, nullptr);

    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    g_child.store(0);
    if (failure) std::rethrow_exception(failure);
    if (pollError) RaiseErrno("poll", pollError);
    ProcessResult res;
    if (WIFEXITED(st)) {
        res.exited = true;
        res.exitStatus = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        res.signal = WTERMSIG(st);
    }
    return res;
}

} // namespace ostrolen
