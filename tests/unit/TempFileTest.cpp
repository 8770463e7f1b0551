#include "platform/TempFile.hpp"
#include "platform/Exception.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrolen;
namespace fs = std::filesystem;

namespace {

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrolen-tmp-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    size_t Count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir;
};

TEST_F(TempFileTest, IsPrivateHexNamedAndUnderTmpdir) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::string p = CreateTempFile();
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(fs::path(p).parent_path(), dir);
    EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), std::regex("[0-9A-F]{8}\\.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    RemoveTempFile(p);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(TempFileTest, NamesAreUniqueAndOwnersRemoveThem) {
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
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(RegisteredTempFileCount(), before);
}

TEST_F(TempFileTest, ReleasedFilesStay) {
    TempFile t(dir.string());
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
        EXPECT_EQ(Count(), 2u) << "only the released file and the unrelated one stay";
        EXPECT_TRUE(fs::exists(dir / "unrelated.a1B2c3"));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

} // namespace
