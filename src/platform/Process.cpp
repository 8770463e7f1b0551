#include "platform/Process.hpp"

#include "platform/Debug.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/UniqueFd.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrolen {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The guard of the child currently run by RunProcess (also the id of its process group); the
// temp-file signal handler stops the group so that an interrupted backup leaves no tool
// writing into a removed file.
std::atomic<pid_t> g_child{0};

[[noreturn]] void RaiseErrno(const std::string& what, int err) {
    throw Exception(what + ": " + std::strerror(err));
}

void MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) RaiseErrno("pipe", errno);
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owned by root or by this process's user, and writable by nobody else.
bool SafeOwnerAndMode(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An agent directory's program when it may be run; otherwise nothing, and the reason goes to
// the debug output.
std::optional<std::string> AgentDirectoryProgram(const std::string& dir, const std::string& name) {
    std::string why;
    if (TrustedProgram(dir, name, &why)) return dir + name;
    if (!why.empty()) DebugOutput(why);
    return std::nullopt;
}

} // namespace

bool TrustedProgram(const std::string& dir, const std::string& name, std::string* why) {
    const std::string path = dir + name;
    if (!IsExecutableFile(path)) return false;
    struct stat ds {
    }, ps{};
    std::string reason;
    if (::stat(dir.c_str(), &ds) != 0 || !SafeOwnerAndMode(ds))
        reason = path + " is not used: the directory " + dir +
                 " must belong to root or to the agent's user and be writable by nobody else";
    else if (::stat(path.c_str(), &ps) != 0 || !SafeOwnerAndMode(ps))
        reason = path + " is not used: it must belong to root or to the agent's user and be writable by "
                        "nobody else";
    if (reason.empty()) return true;
    if (why) *why = reason + "; the installed programs are used instead";
    return false;
}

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

std::string ResolveProgram(const std::string& name, bool aAgentDirectories) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    if (aAgentDirectories) {
        // The working directory and the agent's own directory come first, but only where
        // nobody but root or the agent's user can have put the program.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) {
            std::string dir = cwd;
            if (dir.back() != '/') dir += '/';
            if (auto p = AgentDirectoryProgram(dir, name)) return *p;
        }
        const std::string here = paths::ProgramDir();
        if (!here.empty())
            if (auto p = AgentDirectoryProgram(here, name)) return *p;
    }
    const char* path = std::getenv("PATH");
    std::string_view pv = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!pv.empty()) {
        auto c = pv.find(':');
        std::string dir(pv.substr(0, c));
        pv = c == std::string_view::npos ? std::string_view() : pv.substr(c + 1);
        // An empty entry would mean the current directory: never searched implicitly.
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (IsExecutableFile(p)) return p;
    }
    return name;
}

namespace {

// ---- the guard between the agent and a tool -------------------------------------------------
//
// Every tool runs below a small guard process forked from the agent. The guard leads a new
// process group, so one signal to the group reaches the tool and everything the tool starts
// (pg_basebackup's WAL streamer included). It asks for SIGTERM when the agent dies (also by
// SIGKILL, which the agent cannot handle) and then stops the whole group; it adopts the
// tool's orphaned children and waits for all of them, so when the agent has reaped the guard
// nothing of the run is left writing. posix_spawn cannot set a parent-death signal, hence
// fork: between fork and exec only async-signal-safe calls are made, on data prepared before.

volatile sig_atomic_t g_guardStopping = 0;

extern "C" void GuardOnStop(int) {
    if (!g_guardStopping) {
        g_guardStopping = 1;
        ::kill(0, SIGTERM); // the whole group; the guard itself sees it as a no-op
    }
}

struct SpawnPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workDir; // null: stay
    bool redirect;       // false: share the agent's stdin/stdout/stderr
    int in, out, err;    // descriptors for 0, 1, 2 (all >= 10)
    int report;          // write end of the exec-failure pipe (>= 10)
    pid_t agent;
};

[[noreturn]] void ReportAndExit(int fd, int err) {
    ssize_t w = ::write(fd, &err, sizeof err);
    (void)w;
    ::_exit(127);
}

void SetDisposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void GuardMain(const SpawnPlan& p) {
    ::setpgid(0, 0);
    // The agent's handlers must never run here (they would remove the agent's files).
    SetDisposition(SIGTERM, GuardOnStop);
    SetDisposition(SIGINT, GuardOnStop);
    struct sigaction hup {};
    ::sigaction(SIGHUP, nullptr, &hup);
    if (hup.sa_handler != SIG_IGN) SetDisposition(SIGHUP, GuardOnStop);
    SetDisposition(SIGPIPE, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::getppid() != p.agent) GuardOnStop(SIGTERM); // the agent died before the prctl

    if (p.redirect) {
        ::dup2(p.in, 0);
        ::dup2(p.out, 1);
        ::dup2(p.err, 2);
    }
    ::dup2(p.report, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4U, ~0U, 0U); // nothing else of the agent stays open here
    if (p.workDir && ::chdir(p.workDir) != 0) ReportAndExit(3, errno);
    // A stop signal between the fork and the tool's reset of its handlers would run the
    // guard's handler in the tool, and the tool would exec all the same: the stop signals are
    // blocked across the fork. The tool resets its handlers first and unblocks them after, so
    // a stop that came meanwhile ends it before it execs; the guard unblocks and stops the
    // group.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (g_guardStopping) ::_exit(128 + SIGTERM); // stopped before the block
    pid_t tool = ::fork();
    if (tool < 0) ReportAndExit(3, errno);
    if (tool == 0) {
        SetDisposition(SIGTERM, SIG_DFL);
        SetDisposition(SIGINT, SIG_DFL);
        if (hup.sa_handler != SIG_IGN) SetDisposition(SIGHUP, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != ::getpgrp()) ::_exit(128 + SIGTERM); // the guard died before the prctl
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(p.program, p.argv, p.envp);
        ReportAndExit(3, errno);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(3);
    // The pipes must reach end-of-file as soon as the tool's side has closed them.
    ::close(0);
    ::close(1);
    ::close(2);

    int toolStatus = 0;
    bool toolDone = false;
    for (;;) {
        int st = 0;
        pid_t w = ::waitpid(-1, &st, 0);
        if (w < 0) {
            if (errno == EINTR) continue;
            break; // ECHILD: the tool and every process it left are gone
        }
        if (w == tool) {
            toolStatus = st;
            toolDone = true;
            GuardOnStop(SIGTERM); // what the tool left behind goes with it
        }
    }
    if (!toolDone) ::_exit(127);
    if (WIFEXITED(toolStatus)) ::_exit(WEXITSTATUS(toolStatus));
    const int sig = WTERMSIG(toolStatus);
    SetDisposition(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// A descriptor number of at least 10, close-on-exec, so the guard's dup2 onto 0-3 never
// overwrites a source.
int HighFd(int fd) {
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (h < 0) RaiseErrno("fcntl", errno);
    return h;
}

} // namespace

ProcessResult RunProcess(const ProcessRun& run) {
    if (run.argv.empty() || run.argv[0].empty()) throw Exception("RunProcess: no program given");
    std::string program = ResolveProgram(run.argv[0], run.searchAgentDirectories);

    UniqueFd outR, outW, errR, errW, inR, inW;
    bool capOut = !run.inheritStdio && run.captureStdout;
    bool capErr = !run.inheritStdio && run.captureStderr;
    bool feedIn = !run.inheritStdio && static_cast<bool>(run.stdinSource);
    if (capOut) MakePipe(outR, outW);
    if (capErr) MakePipe(errR, errW);
    if (feedIn) MakePipe(inR, inW);

    UniqueFd devNull, hiIn, hiOut, hiErr, reportR, reportW;
    if (!run.inheritStdio) {
        devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (devNull.Get() < 0) RaiseErrno("/dev/null", errno);
        hiIn.Reset(HighFd(feedIn ? inR.Get() : devNull.Get()));
        hiOut.Reset(HighFd(capOut ? outW.Get() : devNull.Get()));
        hiErr.Reset(HighFd(capErr ? errW.Get() : devNull.Get()));
    }
    MakePipe(reportR, reportW);
    reportW.Reset(HighFd(reportW.Get()));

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
    SpawnPlan plan{program.c_str(),
                   av.data(),
                   ownEnv ? ev.data() : environ,
                   run.workingDirectory.empty() ? nullptr : run.workingDirectory.c_str(),
                   !run.inheritStdio,
                   hiIn.Get(),
                   hiOut.Get(),
                   hiErr.Get(),
                   reportW.Get(),
                   ::getpid()};

    // No handler of the agent may run in the new process before it has its own, and the
    // agent's handler must know the child before it can be signalled.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) GuardMain(plan);
    int forkErr = errno;
    if (pid > 0) {
        ::setpgid(pid, pid); // either side may win the race; both ask for the same
        g_child.store(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) RaiseErrno("Nelze spustit " + run.argv[0], forkErr);
    outW.Close();
    errW.Close();
    inR.Close();
    hiIn.Close();
    hiOut.Close();
    hiErr.Close();
    devNull.Close();
    reportW.Close();

    // The guard or the tool reports a failed exec (or chdir) with its errno; end-of-file
    // means the program runs.
    int execErr = 0;
    for (;;) {
        ssize_t r = ::read(reportR.Get(), &execErr, sizeof execErr);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(sizeof execErr)) execErr = 0;
        break;
    }
    reportR.Close();
    if (execErr != 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        g_child.store(0);
        RaiseErrno("Nelze spustit " + run.argv[0], execErr);
    }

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
    bool stopSent = false;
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
            int pr = ::poll(fds, static_cast<nfds_t>(nfds), run.stopRequested ? 200 : -1);
            if (run.stopRequested && !stopSent && run.stopRequested()) {
                ::kill(-pid, SIGTERM);
                stopSent = true;
            }
            if (pr < 0) {
                if (errno == EINTR) continue;
                pollError = errno;
                break;
            }
            auto drain = [&](int idx, UniqueFd& fd, const std::function<void(std::string_view)>& cb) {
                if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
                ssize_t r = ::read(fd.Get(), buf.data(), buf.size());
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
                if (r <= 0) {
                    fd.Close();
                    return;
                }
                if (cb) cb(std::string_view(buf.data(), static_cast<size_t>(r)));
            };
            // The error pipe first, as the tools' failures are what the caller judges.
            drain(iErr, errR, run.onStderr);
            drain(iOut, outR, run.onStdout);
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
        ::kill(-pid, SIGTERM);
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
