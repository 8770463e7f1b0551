#include "agent/Bookkeeping.hpp"
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "dataset/DateTime.hpp"
#include "dataset/Variant.hpp"
#include "platform/Exception.hpp"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrolen;

TEST(HashElf, KnownValues) {
    EXPECT_EQ(StringHashElf("abc"), 26499);
    EXPECT_EQ(StringHashElf(""), 0);
    // Long input exercises the high-nibble folding; the result stays below 2^28.
    const int32_t h = StringHashElf(std::string(1000, 'z'));
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 0x10000000);
    // Czech letters are hashed in their Windows-1250 bytes.
    EXPECT_EQ(ElfText("ř"), std::to_string(0xF8));
}

TEST(Credentials, PasswordRuleDependsOnTaskType) {
    const std::string builtin = "brunifeld";
    struct {
        int typ;
        std::optional<std::string> stored;
        std::string expected;
    } cases[] = {
        {7, std::nullopt, builtin},        {7, "*tajne", "tajne"}, {22, "*tajne", "tajne"}, {8, "*", ""},
        {10, "*tajne", ElfText("*tajne")}, {13, "abc", "26499"},   {5, "abc", "26499"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TaskPassword(c.typ, c.stored, builtin), c.expected) << c.typ;
}

TEST(Credentials, PortFallsBackTo5501) {
    EXPECT_EQ(PortFromText("5433"), 5433);
    EXPECT_EQ(PortFromText("abc"), 5501);
    EXPECT_EQ(PortFromText(""), 5501);
    EXPECT_EQ(PortFromText(" "), 5501);
    EXPECT_EQ(PortFromText("54x"), 5501);
    // Any integer text counts, as in the other integer conversions of the agent.
    EXPECT_EQ(PortFromText("+5433"), 5433);
    EXPECT_EQ(PortFromText(" 5433"), 5433);
    EXPECT_EQ(PortFromText("5433 "), 5501);
    EXPECT_EQ(PortFromText("99999999999"), 5501);
}

TEST(SqlValues, IntegerIds) {
    for (const char* ok : {"41", "-1", "+7", "0"})
        EXPECT_TRUE(IsIntegerText(ok)) << ok;
    for (const char* bad : {"", " ", "4 1", "1;drop table x", "abc", "1.5", "99999999999999999999"})
        EXPECT_FALSE(IsIntegerText(bad)) << bad;
}

TEST(Bookkeeping, DirectoryAnswer) {
    DirFigures f = ParseDirAnswer("120,80/40>31-12-2020;23:59:59");
    EXPECT_EQ(f.dateText, "31-12-2020 23:59:59");
    EXPECT_EQ(f.dat1, 120);
    EXPECT_EQ(f.dat2, 80);
    EXPECT_EQ(f.files, 40);
    auto when = ParseDirDate(f.dateText);
    ASSERT_TRUE(when);
    EXPECT_EQ(DecodeDateTime(*when), (TDateTimeParts{2020, 12, 31, 23, 59, 59, 0}));

    EXPECT_EQ(ParseDirAnswer("120,80/40").dateText, "");
    EXPECT_EQ(ParseDirAnswer("120,80/40>").dateText, "");
    EXPECT_THROW(ParseDirAnswer("x,80/40>31-12-2020;23:59:59"), Exception);
    EXPECT_FALSE(ParseDirDate("31-13-2020 10:00:00"));
    EXPECT_FALSE(ParseDirDate("2020-12-31 10:00:00"));
    EXPECT_FALSE(ParseDirDate("30-02-2021"));
    EXPECT_TRUE(ParseDirDate("1-2-2021"));
}

TEST(Bookkeeping, DiskAnswerRoundsHalvesToEven) {
    EXPECT_EQ(ParseDiskAnswer("5,10752/20480;x"), std::make_pair(10, 20)); // 10.5 -> 10
    EXPECT_EQ(ParseDiskAnswer("5,3584/20480"), std::make_pair(4, 20));     // 3.5 -> 4
    EXPECT_EQ(ParseDiskAnswer("5,1537/0;"), std::make_pair(2, 0));
    EXPECT_THROW(ParseDiskAnswer("5;10/20"), Exception);
    EXPECT_THROW(StrToInt("3000000000"), Exception);
    EXPECT_EQ(StrToInt(" -12"), -12);
}

TEST(DirInfo, SizesAndNewestTimeOfATree) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("dirinfo-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "empty");
    fs::create_directories(root / "tree" / "sub");
    std::ofstream(root / "tree" / "a.bin") << std::string(100, 'a');
    std::ofstream(root / "tree" / "sub" / "b.bin") << std::string(23, 'b');
    std::ofstream(root / "tree" / ".skryty") << std::string(1000, 'c');
    TOstrolenA ag;
    EXPECT_TRUE(ag.DirInfo(1, (root / "missing").string()).IsNull());
    EXPECT_EQ(ag.DirInfo(1, (root / "empty").string()).AsInteger(), 0);
    EXPECT_EQ(ag.DirInfo(1, (root / "tree").string()).AsInteger(), 123);
    const Variant newest = ag.DirInfo(2, (root / "tree").string());
    EXPECT_GT(newest.AsDateTime().Value, Now().Value - 1.0);
    EXPECT_TRUE(ag.DirInfo(3, (root / "tree").string()).IsEmpty());
    fs::remove_all(root);
}

// A refused connect fails the run only when the cause cannot pass by itself.
TEST(ConnectFailureLasts, TellsLastingRefusalsFromPassingOnes) {
    struct Case {
        const char* sqlState;
        const char* host;
        bool lasts;
    };
    const Case cases[] = {
        {"28P01", "127.0.0.1", true},                // password authentication failed
        {"28000", "127.0.0.1", true},                // role does not exist, no pg_hba.conf entry
        {"3D000", "127.0.0.1", true},                // database does not exist
        {"42501", "127.0.0.1", true},                // no CONNECT privilege on the database
        {"53300", "127.0.0.1", false},               // too many connections
        {"57P03", "127.0.0.1", false},               // the server is starting up or shutting down
        {"57P01", "127.0.0.1", false},               // terminated by the administrator
        {"", "127.0.0.1", false},                    // TCP refusal, time-out
        {"", "/var/run/postgresql", false},          // a socket directory is no host name
        {"", "ostrolen-no-such-host.invalid", true}, // the name does not resolve
    };
    // Without a resolver that answers, no name can be told to be unknown.
    addrinfo* res = nullptr;
    const bool resolverAnswers =
        ::getaddrinfo("ostrolen-no-such-host.invalid", nullptr, nullptr, &res) == EAI_NONAME;
    if (res) ::freeaddrinfo(res);
    for (const auto& c : cases) {
        if (std::string(c.host).ends_with(".invalid") && !resolverAnswers) continue;
        EXPECT_EQ(ConnectFailureLasts(c.sqlState, c.host), c.lasts) << c.sqlState << " " << c.host;
    }
}

// The agent's own measure answers in the server helper's form, which the bookkeeping parses.
TEST(LocalDirAnswer, MeasuresTheTreeAndItsNewestFileLikeTheServerHelper) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrolen-measure-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "old.backup") << std::string(3 * 1048576, 'x');
    std::ofstream(dir / "sub" / "new.backup") << std::string(2 * 1048576 + 10, 'y');
    // 2 Jan 2026 13:14:15 local time for the older file, 3 Jan for the newer one.
    auto setTime = [](const fs::path& p, int day) {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 0;
        t.tm_mday = day;
        t.tm_hour = 13;
        t.tm_min = 14;
        t.tm_sec = 15;
        t.tm_isdst = -1;
        const timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    setTime(dir / "old.backup", 2);
    setTime(dir / "sub" / "new.backup", 3);

    const std::string answer = LocalDirAnswer(dir.string(), false);
    const DirFigures f = ParseDirAnswer(answer);
    EXPECT_EQ(f.dat1, 5) << answer;  // the whole tree, whole megabytes
    EXPECT_EQ(f.files, 2) << answer; // the newest file
    EXPECT_EQ(f.dateText, "03-01-2026 13:14:15") << answer;
    EXPECT_EQ(LocalDirAnswer(dir.string(), true).substr(0, 2), "5,");

    fs::remove(dir / "old.backup");
    fs::remove_all(dir / "sub");
    EXPECT_EQ(DirDateText(LocalDirAnswer(dir.string(), false)), "") << "no file: no date part";
    EXPECT_EQ(LocalDirAnswer((dir / "none").string(), false).substr(0, 2), "0,");
    fs::remove_all(dir);
}
