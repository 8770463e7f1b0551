#include "platform/Process.hpp"
#include "platform/Exception.hpp"
#include "platform/PgInstallations.hpp"
#include "platform/TempFile.hpp"
#include "support/TestSupport.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace ostrolen;
using ostrolen::test::GoneSoon;

namespace {
using Args = std::vector<std::string>;

struct SplitCase {
    const char* line;
    Args args;
};
// The case's text in the test's name (CTest shows the printed parameter).
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '[' << c.line << ']';
}

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheCRuntimeRules) {
    EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"", {}}, SplitCase{"  \t ", {}}, SplitCase{"prog", {"prog"}},
        SplitCase{"prog a  b\tc", {"prog", "a", "b", "c"}},
        // The program: quotes group, backslashes stay literal.
        SplitCase{"\"/opt/my pg/bin/pg_dump\" -v", {"/opt/my pg/bin/pg_dump", "-v"}},
        SplitCase{"C:\\pg\\bin\\pg_dump.exe x", {"C:\\pg\\bin\\pg_dump.exe", "x"}},
        SplitCase{"\"C:\\pg\\\" x", {"C:\\pg\\", "x"}},
        // Quotes group blanks and vanish.
        SplitCase{"p -f \"/tmp/a b.tmp\" x", {"p", "-f", "/tmp/a b.tmp", "x"}},
        SplitCase{"p a\"b c\"d", {"p", "ab cd"}},
        // Backslash-quote gives a literal quote: the schema patterns of the dump job.
        SplitCase{"p -n \\\"Firma$1\\\"", {"p", "-n", "\"Firma$1\""}},
        SplitCase{"p -t  \\\"Tab\\\"", {"p", "-t", "\"Tab\""}},
        // Backslashes before a quote: 2n give n and a quote toggle; 2n+1 give n and a literal quote.
        SplitCase{"p a\\\\\"b c\"", {"p", "a\\b c"}}, SplitCase{"p a\\\\\\\"b", {"p", "a\\\"b"}},
        // Backslashes not before a quote are literal.
        SplitCase{"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
        // Two quotes inside quotes give one literal quote, quoting goes on.
        SplitCase{"p \"a\"\"b c\"", {"p", "a\"b c"}},
        // Empty arguments and a quote left open to the end.
        SplitCase{"p \"\" x", {"p", "", "x"}}, SplitCase{"p \"open end", {"p", "open end"}},
        SplitCase{"p --role=\"velmoran\"", {"p", "--role=velmoran"}},
        // Shell characters mean nothing.
        SplitCase{"p $(id) `x` ; | > &", {"p", "$(id)", "`x`", ";", "|", ">", "&"}}));

TEST(QuoteArgument, RoundTripsThroughTheSplitting) {
    const Args tricky = {"plain",   "",       "a b",    "tab\there", "q\"uote",  "end\\",
                         "end\\\\", "a\\\"b", "\\\\\"", "x y\\",     "$HOME;|&", "čeština"};
    for (const auto& a : tricky) {
        auto back = SplitCommandLine("prog " + QuoteArgument(a));
        ASSERT_EQ(back.size(), 2u) << a;
        EXPECT_EQ(back[1], a);
    }
    EXPECT_EQ(QuoteArgument("plain"), "plain");
}

ProcessResult RunSh(const std::string& script, std::string* out = nullptr, std::string* err = nullptr,
                    std::vector<std::string> env = {}) {
    ProcessRun r;
    r.argv = {"/bin/sh", "-c", script};
    r.environment = std::move(env);
    if (out) r.onStdout = [out](std::string_view s) { out->append(s); };
    if (err) r.onStderr = [err](std::string_view s) { err->append(s); };
    return RunProcess(r);
}

TEST(RunProcess, SeparatesTheStreamsAndReportsTheExitStatus) {
    std::string out, err;
    auto r = RunSh("echo out; echo err >&2; exit 3", &out, &err);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_FALSE(r.Success());
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
}

TEST(RunProcess, DrainsBothPipesWhenTheyFillUp) {
    // Far more than a pipe holds on both streams at once: a runner that reads one stream
    // to its end before the other deadlocks here.
    std::string out, err;
    auto r = RunSh("i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
                   "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done",
                   &out, &err);
    EXPECT_TRUE(r.Success());
    EXPECT_EQ(out.size(), 3000u * 41);
    EXPECT_EQ(err.size(), 3000u * 41);
}

// A stop signal that reaches the tool's group while the guard starts the tool ends the tool; a
// handler the tool inherited from the guard must never swallow it. The signal goes at growing
// delays after the guard is started, so that some reach the moment between the guard's fork
// of the tool and the tool's exec.
TEST(RunProcess, AStopWhileTheToolStartsIsNeverSwallowed) {
    for (int k = 0; k < 400; ++k) {
        std::atomic<bool> done{false};
        std::thread sender([&] {
            pid_t guard = 0;
            while ((guard = RunningChildProcess()) == 0 && !done) {
            }
            if (guard == 0) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(k * 2);
            while (std::chrono::steady_clock::now() < until) {
            }
            ::kill(-guard, SIGTERM);
        });
        ProcessRun run;
        run.argv = {"/bin/sleep", "3"};
        const ProcessResult r = RunProcess(run);
        done = true;
        sender.join();
        ASSERT_FALSE(r.Success()) << "stopped " << k * 2 << " µs after the guard started, the tool ran on";
    }
}

TEST(RunProcess, ReportsADeathBySignal) {
    auto r = RunSh("kill -9 $$");
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, 9);
    EXPECT_FALSE(r.Success());
}

TEST(RunProcess, UsesTheGivenEnvironmentAndWorkingDirectory) {
    ProcessRun r;
    r.argv = {"/bin/sh", "-c", "echo \"$A|$B\"; pwd"};
    r.environment = {"A=1", "B=two words"};
    r.workingDirectory = "/usr";
    std::string out;
    r.onStdout = [&](std::string_view s) { out.append(s); };
    ASSERT_TRUE(RunProcess(r).Success());
    EXPECT_EQ(out, "1|two words\n/usr\n");
}

TEST(RunProcess, StreamsStandardInput) {
    ProcessRun r;
    r.argv = {"/usr/bin/wc", "-c"};
    size_t left = 5'000'000;
    r.stdinSource = [&](char* buf, size_t cap) {
        size_t n = std::min(cap, left);
        std::fill(buf, buf + n, 'x');
        left -= n;
        return n;
    };
    std::string out;
    r.onStdout = [&](std::string_view s) { out.append(s); };
    ASSERT_TRUE(RunProcess(r).Success());
    EXPECT_EQ(std::stoul(out), 5'000'000u);
}

TEST(RunProcess, ACallbackThatRaisesStopsAndReapsTheChild) {
    ProcessRun r;
    r.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
    r.onStdout = [](std::string_view) { throw Exception("handler failed"); };
    EXPECT_THROW(RunProcess(r), Exception);
    EXPECT_EQ(RunningChildProcess(), 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
}

TEST(RunProcess, AMissingProgramRaises) {
    ProcessRun r;
    r.argv = {"/nonexistent/pg_dump", "-v"};
    EXPECT_THROW(RunProcess(r), Exception);
    r.argv = {"ostrolen-no-such-program"};
    EXPECT_THROW(RunProcess(r), Exception);
}

TEST(ResolveProgram, FindsBareNamesInPathAndKeepsPaths) {
    EXPECT_EQ(ResolveProgram("/x/y"), "/x/y");
    EXPECT_EQ(ResolveProgram("sh").back(), 'h');
    EXPECT_NE(ResolveProgram("sh").find('/'), std::string::npos);
    EXPECT_EQ(ResolveProgram("ostrolen-no-such-program"), "ostrolen-no-such-program");
}

TEST(ResolveProgram, OnlyTheClientProgramsAreLookedUpInTheCurrentDirectory) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ostrolen-cwd-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A program planted in the current directory under a helper's name.
    std::ofstream(dir / "tar") << "#!/bin/sh\necho planted\n";
    fs::permissions(dir / "tar", fs::perms::owner_all);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    std::string helper = ResolveProgram("tar");
    std::string client = ResolveProgram("tar", true);
    const char* path = std::getenv("PATH");
    std::string savedPath = path ? path : "";
    ::setenv("PATH", (":" + savedPath).c_str(), 1); // an empty entry is the current directory
    std::string withEmptyEntry = ResolveProgram("tar");
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::current_path(old);
    fs::remove_all(dir);
    EXPECT_NE(helper, (dir / "tar").string());
    EXPECT_NE(withEmptyEntry, (dir / "tar").string());
    EXPECT_NE(withEmptyEntry, "./tar");
    EXPECT_EQ(client, (dir / "tar").string());
}

// A client program in the working directory is taken only where nobody but root or the agent's
// user can have put it; otherwise the installed one is, and the debug output says why.
TEST(ResolveProgram, TheWorkingDirectoryCountsOnlyWhenNobodyElseCanWriteThere) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrolen-trust-" + std::to_string(::getpid()));
    struct Case {
        mode_t dirMode, programMode;
        uid_t owner; // of the program; another user's only where this process may give it away
        bool taken;
    };
    std::vector<Case> cases = {
        {0755, 0755, ::geteuid(), true},   {0700, 0500, ::geteuid(), true},  {0777, 0755, ::geteuid(), false},
        {01777, 0755, ::geteuid(), false}, {0775, 0755, ::geteuid(), false}, {0755, 0777, ::geteuid(), false},
        {0755, 0775, ::geteuid(), false},
    };
    if (::geteuid() == 0) cases.push_back({0755, 0755, 65534, false});
    const fs::path old = fs::current_path();
    const char* debug = std::getenv("OSTROLEN_DEBUG");
    ::setenv("OSTROLEN_DEBUG", "1", 1);
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "tar") << "#!/bin/sh\necho planted\n";
        ASSERT_EQ(::chown((dir / "tar").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ::chmod((dir / "tar").c_str(), c.programMode);
        ::chmod(dir.c_str(), c.dirMode);
        fs::current_path(dir);
        testing::internal::CaptureStderr();
        const std::string found = ResolveProgram("tar", true);
        const std::string said = testing::internal::GetCapturedStderr();
        fs::current_path(old);
        const std::string planted = (dir / "tar").string();
        if (c.taken) {
            EXPECT_EQ(found, planted) << std::oct << c.dirMode << " " << c.programMode;
        } else {
            EXPECT_NE(found, planted) << std::oct << c.dirMode << " " << c.programMode;
            EXPECT_NE(said.find(planted + " is not used"), std::string::npos) << said;
        }
    }
    if (debug)
        ::setenv("OSTROLEN_DEBUG", debug, 1);
    else
        ::unsetenv("OSTROLEN_DEBUG");
    fs::remove_all(dir);
}

TEST(RunProcess, WhenTheAgentIsStoppedOrKilledTheToolAndWhatItStartedStop) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ostrolen-grp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        fs::path pids = dir / "pids";
        fs::remove(pids);
        pid_t agent = ::fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            // The temporary-file handler is what the agent has for SIGTERM.
            RemoveTempFile(CreateTempFile(dir.string()));
            ProcessRun r;
            // A tool with a child of its own (as pg_basebackup has its WAL streamer).
            r.argv = {"/bin/sh", "-c", "sleep 300 & echo $! $$ > " + pids.string() + "; wait"};
            RunProcess(r);
            ::_exit(0);
        }
        pid_t tool = 0, toolChild = 0;
        for (int i = 0; i < 400 && !tool; ++i) {
            std::ifstream in(pids);
            if (!(in >> toolChild >> tool)) {
                tool = 0;
                ::usleep(25000);
            }
        }
        ASSERT_GT(tool, 0);
        EXPECT_NE(::getpgid(tool), ::getpgid(agent)) << "the tool has a process group of its own";
        ::kill(agent, sig);
        int st = 0;
        ASSERT_EQ(::waitpid(agent, &st, 0), agent);
        EXPECT_TRUE(WIFSIGNALED(st));
        EXPECT_TRUE(GoneSoon(tool));
        EXPECT_TRUE(GoneSoon(toolChild)) << "the tool's own child is stopped too";
    }
    fs::remove_all(dir);
}

// ---- installed PostgreSQL versions -------------------------------------------------------

struct VersionCase {
    const char* text;
    uint32_t packed;
};
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '[' << c.text << ']';
}
class VersionToCardinalTest : public ::testing::TestWithParam<VersionCase> {};
TEST_P(VersionToCardinalTest, Packs) {
    EXPECT_EQ(VersionToCardinal(GetParam().text), GetParam().packed);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionToCardinalTest,
    ::testing::Values(VersionCase{"12.4", 0x0C040000}, VersionCase{"9.6.19", 0x09061300},
                      VersionCase{"12", 0x0C000000}, VersionCase{"1.2.3.4", 0x01020304},
                      VersionCase{"255.255.255.255", 0xFFFFFFFF}, VersionCase{"0.0", 0}, VersionCase{"", 0},
                      VersionCase{"1.2.3.4.5", 0}, VersionCase{"12.4-1", 0}, VersionCase{"256.0", 0},
                      // a number is read whatever its leading zeros
                      VersionCase{"0012.0004", 0x0C040000}, VersionCase{"00000000000000000256", 0},
                      VersionCase{"12.x", 0}, VersionCase{"12..4", 0}, VersionCase{"-1.2", 0},
                      // blanks separate like full stops
                      VersionCase{"15 18", 0x0F120000}, VersionCase{"\"15\".2", 0x0F020000},
                      VersionCase{"15.18 (Debian 15.18-0+deb12u1)", 0}));

TEST(LeadingVersion, TakesTheFirstNumber) {
    EXPECT_EQ(LeadingVersion("15.18 (Debian 15.18-0+deb12u1)"), "15.18");
    EXPECT_EQ(LeadingVersion("pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n"), "15.18");
    EXPECT_EQ(LeadingVersion("16devel"), "16");
    EXPECT_EQ(LeadingVersion("none"), "");
}

class InstallationScan : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("ostrolen-inst-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string Make(const std::string& name, bool withPgDump = true) {
        auto base = root / name;
        std::filesystem::create_directories(base / "bin");
        if (withPgDump) {
            std::ofstream(base / "bin" / "pg_dump") << "#!/bin/sh\n";
            ::chmod((base / "bin" / "pg_dump").c_str(), 0755);
        }
        return base.string();
    }
    std::filesystem::path root;
};

TEST_F(InstallationScan, AnExactServerMatchWinsOverALaterOrHigherOne) {
    std::string a = Make("a"), b = Make("b"), c = Make("c");
    std::vector<TPgInstallation> list = {{"12.4", a}, {"11.9", b}, {"13.1", c}};
    std::string dir;
    EXPECT_EQ(ScanInstallations(list, VersionToCardinal("12.4"), 0, dir), 0x0C040000u);
    EXPECT_EQ(dir, a);
    // The server's version matches 12.4 even when it is listed after 11.9.
    list = {{"11.9", b}, {"12.4", a}};
    dir.clear();
    EXPECT_EQ(ScanInstallations(list, VersionToCardinal("12.4"), 0, dir), 0x0C040000u);
    EXPECT_EQ(dir, a);
}

TEST_F(InstallationScan, WithoutAMatchTheHighestExistingOneIsChosen) {
    std::string a = Make("a"), b = Make("b"), broken = Make("broken", false);
    std::vector<TPgInstallation> list = {{"12.4", a}, {"11.9", b}, {"14.0", broken}, {"", b}};
    std::string dir;
    EXPECT_EQ(ScanInstallations(list, VersionToCardinal("13.0"), 0, dir), 0x0C040000u);
    EXPECT_EQ(dir, a);
    dir = "unchanged";
    EXPECT_EQ(ScanInstallations(list, 0, 0x0D000000, dir), 0u); // nothing above the given maximum
    EXPECT_EQ(dir, "unchanged");
    // An exact match whose bin/pg_dump is missing is skipped.
    dir.clear();
    EXPECT_EQ(ScanInstallations(list, VersionToCardinal("14.0"), 0, dir), 0x0C040000u);
}

TEST_F(InstallationScan, TheEnvironmentListComesFirst) {
    std::string a = Make("a");
    ::setenv("OSTROLEN_PG_INSTALLATIONS", ("9.6.1=" + a + "/::" + a).c_str(), 1);
    auto list = ListPgInstallations();
    ::unsetenv("OSTROLEN_PG_INSTALLATIONS");
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].Version, "9.6.1");
    EXPECT_EQ(list[0].BaseDirectory, a);
    EXPECT_EQ(list[1].BaseDirectory, a);
    EXPECT_EQ(list[1].Version, ""); // its pg_dump prints no version
}

} // namespace
