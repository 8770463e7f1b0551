#include "agent/Bookkeeping.hpp"
#include "agent/HashElf.hpp"
#include "agent/OstrolenA.hpp"
#include "dataset/DateTime.hpp"
#include "dataset/Variant.hpp"
#include "platform/Exception.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
