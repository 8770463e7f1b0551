/*
 * Tests the temporary-file layer. CreateTempFile makes empty 0600 files with eight-hex-digit
 * names, either inside a 0700 run directory named ostrolen-<pid>-<six characters> under TMPDIR or
 * in a directory it is given. A TempFile owns one such file and removes it on destruction unless
 * Release hands it over. Cleanup on a normal end, on SIGTERM or SIGINT, and by a later run after a
 * kill is tested in forked children, since these paths end a process. RegisterTempDirectory,
 * RecordForNextRun and MarkTempFileCompanions add a staging directory, a file beside its target,
 * and files named as a marked file plus a suffix.
 */
#include "platform/TempFile.hpp"
#include "platform/Exception.hpp"
#include "platform/ScopeExit.hpp"
#include "support/TestSupport.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrolen;
using ostrolen::test::Slurp;
namespace fs = std::filesystem;

namespace {

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrolen-tmp-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Counts only the entries directly inside dir, not those in subdirectories.
    size_t Count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir;
};

TEST_F(TempFileTest, IsPrivateHexNamedAndUnderTmpdir) {
    // TMPDIR is put back right after the call so later tests and other code see the caller's
    // value.
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::string p = CreateTempFile();
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Inside the run's private directory, which nobody else can enter or plant names in.
    fs::path runDir = fs::path(p).parent_path();
    EXPECT_EQ(runDir.parent_path(), dir);
    EXPECT_TRUE(std::regex_match(runDir.filename().string(),
                                 std::regex("ostrolen-" + std::to_string(::getpid()) + "-.{6}")));
    struct stat rs {};
    // lstat is used so that a symbolic link at the run directory's name would not pass as a
    // directory.
    ASSERT_EQ(::lstat(runDir.c_str(), &rs), 0);
    EXPECT_TRUE(S_ISDIR(rs.st_mode));
    EXPECT_EQ(rs.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), std::regex("[0-9A-F]{8}\\.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    RemoveTempFile(p);
    EXPECT_FALSE(fs::exists(p));
}

// Runs f in a child with TMPDIR set to dir; the child ends as f leaves it.
template <class F> pid_t InChild(const fs::path& tmp, F f) {
    // The child exits with _exit, which skips normal exit handling. Children that must have their
    // run directory removed call std::exit inside f.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        f();
        ::_exit(0);
    }
    return pid;
}

TEST_F(TempFileTest, ARunKilledOutrightIsCleanedUpByTheNextAndNothingElseIsTouched) {
    fs::path victim = dir / "victim";
    fs::create_directories(victim);
    std::ofstream(victim / "keep") << "precious";
    fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    fs::path staging = dir / "base.new-0A1B2C3D";
    fs::path part;
    // Its name looks like one CreateTempFile makes, but since it was never recorded the next run
    // must leave it.
    const fs::path notOurs = dir / "0A1B2C3E.part"; // not recorded by the run: stays
    std::ofstream(notOurs) << "someone else's";

    // A run that is killed outright with a dump file and a staging directory of its own.
    int ready[2];
    // Each child writes one byte once its files exist, and the parent reads two bytes before
    // killing, so the kill never comes before setup.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t killed = InChild(tmp, [&] {
        std::ofstream(CreateTempFile()) << "unencrypted dump";
        fs::create_directories(staging);
        RegisterTempDirectory(staging.string());
        std::ofstream(staging / "base.tar.gz") << "partial";
        // The file lies in dir, outside the run directory, and only the record lets the next run
        // find it.
        RecordForNextRun(CreateTempFile(dir.string(), ".part"));
        ::write(ready[1], "x", 1);
        ::pause();
    });
    // A run that is alive keeps what it has.
    pid_t alive = InChild(tmp, [&] {
        std::ofstream(CreateTempFile()) << "in use";
        ::write(ready[1], "y", 1);
        ::pause();
    });
    // The children are reaped on every way out, including a failed ASSERT. kill returns 0 only for
    // a process that still exists.
    const ScopeExit reap([&] {
        for (pid_t p : {killed, alive})
            if (p > 0 && ::kill(p, SIGKILL) == 0) ::waitpid(p, nullptr, 0);
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    // The killed run's name is random, so it is found as the one .part entry that is not notOurs.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".part" && e.path() != notOurs) part = e.path();
    ASSERT_FALSE(part.empty()) << "the killed run's encrypted file is beside its target";
    // Entries that only look like run directories: another process's link and a FIFO.
    fs::create_directory_symlink(victim, tmp / "ostrolen-1-AAAAAA");
    ASSERT_EQ(::mkfifo((tmp / "ostrolen-2-BBBBBB").c_str(), 0600), 0);
    // A dead run that never got to its lock file (no pid is that high).
    fs::create_directories(tmp / "ostrolen-999999999-CCCCCC");
    auto runDirs = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.is_directory() && !e.is_symlink()) names.push_back(e.path().filename().string());
        return names;
    };
    ASSERT_EQ(runDirs().size(), 3u);
    EXPECT_TRUE(fs::exists(staging / "base.tar.gz"));

    // The next run.
    pid_t next = InChild(tmp, [&] {
        // This run's only call is CreateTempFile, so the cleanup of dead runs happens while it
        // sets up.
        RemoveTempFile(CreateTempFile());
        std::exit(0); // a normal end removes its own run directory
    });
    int st = 0;
    ASSERT_EQ(::waitpid(next, &st, 0), next);
    EXPECT_TRUE(WIFEXITED(st));

    auto left = runDirs();
    // Only the live run's directory remains, because the next run removed its own when it exited.
    ASSERT_EQ(left.size(), 1u) << "the dead runs' directories are gone, the live one and the next's own stay";
    // rfind at position 0 is a prefix test, which passes only for the live child's pid.
    EXPECT_EQ(left[0].rfind("ostrolen-" + std::to_string(alive) + "-", 0), 0u) << left[0];
    EXPECT_FALSE(fs::exists(staging)) << "the dead run's staging directory is gone";
    EXPECT_FALSE(fs::exists(part)) << "and so is its encrypted file beside the target";
    EXPECT_EQ(Slurp(notOurs), "someone else's");
    EXPECT_TRUE(fs::is_symlink(tmp / "ostrolen-1-AAAAAA"));
    EXPECT_EQ(Slurp(victim / "keep"), "precious");
    EXPECT_TRUE(fs::is_fifo(tmp / "ostrolen-2-BBBBBB"));
}

TEST_F(TempFileTest, ANormalEndAndATerminationSignalRemoveTheRunDirectory) {
    fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    pid_t normal = InChild(tmp, [] {
        std::ofstream(CreateTempFile()) << "x";
        std::exit(0); // a normal end, as the agent's
    });
    pid_t stopped = InChild(tmp, [] {
        std::ofstream(CreateTempFile()) << "x";
        ::raise(SIGTERM);
    });
    int st = 0;
    ::waitpid(normal, &st, 0);
    ::waitpid(stopped, &st, 0);
    // st holds the status of the last child waited on, the one that raised SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(st));
    // The one entry is tmp itself, and both run directories under it were removed.
    EXPECT_EQ(Count(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Runs that start together clean up after dead runs while the others are still setting up
// their directories: none may take another's directory for a dead run's.
TEST_F(TempFileTest, RunsStartingTogetherKeepTheirDirectories) {
    fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    // Five rounds of 16 children each create 20 files at once. A child whose directory was taken
    // for a dead run's throws and exits with 1.
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> runs;
        for (int i = 0; i < 16; ++i)
            runs.push_back(InChild(tmp, [] {
                try {
                    for (int k = 0; k < 20; ++k)
                        std::ofstream(CreateTempFile()) << "x";
                } catch (const std::exception&) {
                    ::_exit(1);
                }
                // std::exit removes each child's directory, so tmp ends empty.
                std::exit(0);
            }));
        for (pid_t p : runs) {
            int st = 0;
            ASSERT_EQ(::waitpid(p, &st, 0), p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a run lost its directory";
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(TempFileTest, NamesAreUniqueAndOwnersRemoveThem) {
    // The registry is process-wide and may still hold entries from earlier tests, so counts are
    // taken relative to it.
    size_t before = RegisteredTempFileCount();
    {
        std::vector<TempFile> files;
        for (int i = 0; i < 200; ++i)
            files.emplace_back(dir.string());
        EXPECT_EQ(Count(), 200u);
        EXPECT_EQ(RegisteredTempFileCount(), before + 200);
        TempFile moved = std::move(files[0]);
        EXPECT_TRUE(files[0].Empty());
        EXPECT_TRUE(fs::exists(moved.Path()));
    }
    // Leaving the scope destroys every TempFile, which removes all 200 files and their
    // registrations.
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(RegisteredTempFileCount(), before);
}

TEST_F(TempFileTest, ReleasedFilesStay) {
    TempFile t(dir.string());
    // After Release the file is the caller's, and here only TearDown removes it.
    std::string p = t.Release();
    EXPECT_TRUE(t.Empty());
    EXPECT_TRUE(fs::exists(p));
}

TEST_F(TempFileTest, AMissingDirectoryRaises) {
    EXPECT_THROW(CreateTempFile((dir / "missing").string()), Exception);
}

TEST_F(TempFileTest, TerminationSignalsRemoveLiveFilesAndStillEndTheProcess) {
    for (int sig : {SIGTERM, SIGINT}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string kept = CreateTempFile(dir.string());
            std::string done = CreateTempFile(dir.string());
            RemoveTempFile(done);
            std::ofstream(kept) << "secret dump data";
            // The temporary TempFile is destroyed at the end of the statement, yet the file stays
            // because it was released.
            std::string released = TempFile(dir.string()).Release();
            // A library's work file beside a temporary output goes with it; others stay.
            std::string archive = CreateTempFile(dir.string());
            MarkTempFileCompanions(archive);
            std::ofstream(archive + ".a1B2c3") << "half-written archive";
            std::ofstream(dir / "unrelated.a1B2c3") << "not ours";
            (void)released; // released files are the caller's and stay
            ::raise(sig);
            ::_exit(0); // not reached: the signal ends the process
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "signal " << sig;
        EXPECT_EQ(WTERMSIG(st), sig);
        // kept, archive and archive's companion are removed and done was already gone, leaving the
        // released file and the unrelated one.
        EXPECT_EQ(Count(), 2u) << "only the released file and the unrelated one stay";
        EXPECT_TRUE(fs::exists(dir / "unrelated.a1B2c3"));
        // The directory is emptied between the two signals so each count starts fresh.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

} // namespace
