// What the operations commands read and do to the files at a backup target without a server:
// the header of a backup read from its first bytes, the rotation of earlier generations and
// the check of a new backup before it replaces the old one.
#include "backup/BackupFile.hpp"
#include "backup/BackupProbe.hpp"
#include "backup/Generations.hpp"
#include "backup/Replacement.hpp"
#include "crypto/FileCrypt.hpp"
#include "platform/Exception.hpp"
#include "support/TestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

using namespace ostrolen;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

const std::string kHeader = "--\r\n-- BackupType = 3\r\n-- BackupSource = ucetni\r\n-- Author = velmoran\r\n"
                            "-- UserComment = Agent;ucetni;;24.12.2026 18:30:05;(64bit)\r\n--\r\n\r\n";

// Header times are local times: these tests read them in UTC and give the zone back after.
class InUtc {
public:
    InUtc() {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~InUtc() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    InUtc(const InUtc&) = delete;
    InUtc& operator=(const InUtc&) = delete;

private:
    std::optional<std::string> old_;
};

class TargetDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrolen-ops-unit-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        ::unsetenv("OSTROLEN_VERIFY_BACKUP");
        ::unsetenv("OSTROLEN_BACKUP_KEEP");
    }
    std::string Put(const std::string& name, const std::string& content) {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
    // The files of the directory and their content (directories as "<dir:file names>").
    std::map<std::string, std::string> Contents() const {
        std::map<std::string, std::string> m;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string v;
            if (e.is_directory()) {
                v = "<dir:";
                for (const auto& f : fs::directory_iterator(e.path()))
                    v += f.path().filename().string();
                v += ">";
            } else {
                v = Slurp(e.path().string());
            }
            m[e.path().filename().string()] = v;
        }
        return m;
    }
    // Dump data: random bytes, so that deflate really has to work.
    static std::string Data(size_t n) {
        std::mt19937 g(7);
        std::string s = "PGDMP";
        while (s.size() < n)
            s += static_cast<char>(g() % 40 + 'a');
        return s;
    }
    // A zip archive of one entry (deflate, PKWARE under the agent's password), as the agent
    // writes it, inside its AES layer.
    // aKeys: the keys of the file (the built-in ones unless a site key is given).
    std::string AgentBackup(const std::string& name, const std::string& entry,
                            const TBackupKeys& aKeys = NewBackupKeys("")) {
        const std::string zipPath = (dir / "archive.zip").string();
        int err = 0;
        zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        EXPECT_NE(z, nullptr);
        zip_source_t* src = zip_source_buffer(z, entry.data(), entry.size(), 0);
        const zip_int64_t i = zip_file_add(z, "0A1B.tmp", src, ZIP_FL_OVERWRITE);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
        zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_TRAD_PKWARE,
                                aKeys.ZipPassword.c_str());
        EXPECT_EQ(zip_close(z), 0);
        const std::string out = (dir / name).string();
        const std::string cipher = (dir / "cipher").string();
        AesCbcEncryptFile(zipPath, cipher, aKeys.Aes);
        // A site-key file starts with its salt, in front of the cipher text.
        std::ofstream(out, std::ios::binary | std::ios::trunc) << aKeys.Prefix << Slurp(cipher);
        fs::remove(zipPath);
        fs::remove(cipher);
        return out;
    }
    fs::path dir;
    InUtc utc;
};

TEST(BackupHeaderTime, IsTheFourthFieldOfTheUserComment) {
    InUtc utc;
    struct Case {
        std::vector<std::string> header;
        std::optional<std::time_t> time;
    };
    const std::vector<Case> cases = {
        {{"--", "-- UserComment = Agent;db;;01.01.2026 00:00:10;(64bit)"}, 1767225610},
        {{"--", "-- UserComment = Agent;db;firma1;31.12.2025 23:59:59"}, 1767225599},
        {{"-- UserComment = nic", "-- UserComment = Agent;db;;02.01.2026 00:00:00;(64bit)"}, 1767312000},
        {{"-- UserComment = Agent;db;;31.02.2026 25:00:00;(64bit)"}, std::nullopt},
        {{"-- UserComment = Agent;db;01.01.2026 00:00:10"}, std::nullopt},
        {{"-- Author = Agent;db;;01.01.2026 00:00:10;"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeaderTimeOf(c.header), c.time) << (c.header.empty() ? "" : c.header.back());
}

TEST_F(TargetDir, ProbeReadsTheHeaderFromTheFirstBytesOfEveryLayer) {
    const std::string plain = Put("plain", kHeader + Data(3000));
    const std::string aes = (dir / "aes").string();
    AesCbcEncryptFile(plain, aes, BackupAesKey());
    // Large enough that the whole file is far beyond what is read.
    const std::string zipped = AgentBackup("zipped", kHeader + Data(3 << 20));
    for (const auto& path : {plain, aes, zipped}) {
        const TBackupProbe p = ProbeBackup(path);
        EXPECT_TRUE(p.Exists);
        EXPECT_FALSE(p.Directory);
        EXPECT_EQ(p.Error, "") << path;
        EXPECT_EQ(p.Size, fs::file_size(path));
        ASSERT_EQ(p.Header.size(), 6u) << path;
        EXPECT_EQ(p.Header[1], "-- BackupType = 3");
        EXPECT_EQ(p.HeaderTime, std::optional<std::time_t>(1798137005)) << path; // 2026-12-24 18:30:05 UTC
        EXPECT_EQ(p.MadeAt(), 1798137005);
    }
}

// A file written with the site's key: its header is read with the key file of the settings,
// and without it the probe says why it cannot read it instead of calling it foreign or damaged.
TEST_F(TargetDir, ProbeReadsSiteKeyFilesWithTheKeyOfTheSettings) {
    const std::string key = Put("site.key", "tajny klic mista\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const std::string file = AgentBackup("site", kHeader + Data(5000), NewBackupKeys(key));
    ::setenv("OSTROLEN_BACKUP_KEY_FILE", key.c_str(), 1);
    const TBackupProbe p = ProbeBackup(file);
    EXPECT_EQ(p.Error, "");
    ASSERT_EQ(p.Header.size(), 6u);
    EXPECT_EQ(p.HeaderTime, std::optional<std::time_t>(1798137005));
    ::unsetenv("OSTROLEN_BACKUP_KEY_FILE");
    const TBackupProbe without = ProbeBackup(file);
    EXPECT_TRUE(without.Header.empty());
    EXPECT_NE(without.Error.find("OSTROLEN_BACKUP_KEY_FILE"), std::string::npos) << without.Error;
}

TEST_F(TargetDir, ProbeReportsWhatIsWrongAndTrustsNothing) {
    std::string zipped = Slurp(AgentBackup("good", kHeader + Data(5000)));
    std::string flipped = zipped;
    flipped[40] = static_cast<char>(flipped[40] ^ 1);
    struct Case {
        std::string name, content, error;
    };
    const std::vector<Case> cases = {
        {"text", "toto není záloha\n", "not a backup of this agent"},
        {"empty", "", "not a backup of this agent"},
        {"dump-only", Data(100), "the backup has no header"},
        {"unended-header", "--\r\n-- BackupType = 3\r\n" + std::string(5000, 'x'),
         "the backup header is damaged"},
        {"no-backup-type", "--\r\n-- Author = x\r\n--\r\n\r\nPGDMP", "the backup header is damaged"},
        {"cut-aes", zipped.substr(0, 48), ""},
        {"flipped", flipped, ""},
    };
    for (const auto& c : cases) {
        const TBackupProbe p = ProbeBackup(Put(c.name, c.content));
        EXPECT_TRUE(p.Exists);
        EXPECT_FALSE(p.Error.empty()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(p.Error, c.error) << c.name;
        }
        EXPECT_TRUE(p.Header.empty()) << c.name;
        EXPECT_FALSE(p.HeaderTime) << c.name;
    }
    EXPECT_EQ(ProbeBackup((dir / "missing").string()).Error, "missing");
    EXPECT_FALSE(ProbeBackup((dir / "missing").string()).Exists);
}

TEST_F(TargetDir, ProbeOfABaseBackupDirectoryWantsItsTarAndManifest) {
    const fs::path base = dir / "base";
    fs::create_directories(base);
    EXPECT_EQ(ProbeBackup(base.string()).Error, "the base backup has no base.tar.gz");
    Put("base/base.tar.gz", "12345");
    EXPECT_EQ(ProbeBackup(base.string()).Error, "the base backup has no backup_manifest");
    Put("base/backup_manifest", "{}");
    Put("base/pg_wal.tar.gz", "123");
    const TBackupProbe p = ProbeBackup(base.string());
    EXPECT_EQ(p.Error, "");
    EXPECT_TRUE(p.Directory);
    EXPECT_EQ(p.Size, 10u);
}

TEST_F(TargetDir, RotationKeepsTheGenerationsAskedFor) {
    struct Case {
        int keep;
        std::map<std::string, std::string> before, after;
    };
    const std::vector<Case> cases = {
        {0, {{"z", "a"}, {"z.1", "b"}}, {{"z", "a"}, {"z.1", "b"}}},
        {1, {{"z", "a"}, {"z.1", "b"}}, {{"z", "a"}, {"z.1", "a"}}},
        {1, {{"z", "a"}}, {{"z", "a"}, {"z.1", "a"}}},
        {3,
         {{"z", "a"}, {"z.1", "b"}, {"z.2", "c"}, {"z.3", "d"}},
         {{"z", "a"}, {"z.1", "a"}, {"z.2", "b"}, {"z.3", "c"}}},
        // A gap left by an earlier failure closes up; generations beyond keep stay untouched.
        {3, {{"z", "a"}, {"z.2", "c"}, {"z.5", "e"}}, {{"z", "a"}, {"z.1", "a"}, {"z.3", "c"}, {"z.5", "e"}}},
        // Nothing at the target: nothing moves.
        {2, {{"z.1", "b"}, {"z.2", "c"}}, {{"z.1", "b"}, {"z.2", "c"}}},
        // Names that only look like generations are left alone.
        {2,
         {{"z", "a"}, {"z.1x", "x"}, {"z.01", "y"}},
         {{"z", "a"}, {"z.1", "a"}, {"z.1x", "x"}, {"z.01", "y"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, content] : c.before)
            Put(name, content);
        RotateGenerations((dir / "z").string(), c.keep);
        EXPECT_EQ(Contents(), c.after) << "keep " << c.keep;
    }
    // The target and generation 1 are one file until the new backup replaces the target.
    EXPECT_EQ(fs::hard_link_count(dir / "z"), 2u);
    EXPECT_EQ(ListGenerations((dir / "z").string()), (std::vector<std::string>{(dir / "z.1").string()}));
}

TEST_F(TargetDir, RotationMovesBaseBackupDirectories) {
    for (const std::string d : {"base", "base.1", "base.2"}) {
        fs::create_directories(dir / d);
        Put(d + "/" + (d == "base" ? "nova" : d == "base.1" ? "stredni" : "nejstarsi"), "x");
    }
    RotateGenerations((dir / "base/").string(), 2);
    EXPECT_EQ(Contents(),
              (std::map<std::string, std::string>{{"base.1", "<dir:nova>"}, {"base.2", "<dir:stredni>"}}));
}

TEST_F(TargetDir, RotationThatFailsNamesTheStepAndLeavesEveryGenerationReadable) {
    // The name of generation 10 is one character too long for the filesystem.
    const std::string target = (dir / std::string(253, 'z')).string();
    std::map<std::string, std::string> before;
    Put(std::string(253, 'z'), "a");
    for (int k = 1; k <= 9; ++k)
        Put(std::string(253, 'z') + "." + std::to_string(k), std::to_string(k));
    const auto expected = Contents();
    try {
        RotateGenerations(target, 12);
        ADD_FAILURE() << "the rotation went through";
    } catch (const Exception& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("Rotace generací zálohy selhala v kroku 1 (přejmenování " + target + ".9 na " +
                         target + ".10)"),
                  std::string::npos)
            << m;
    }
    EXPECT_EQ(Contents(), expected);
}

TEST_F(TargetDir, NewBackupThatFailsItsCheckReplacesNothing) {
    const std::string target = Put("zaloha", "stara");
    Put("zaloha.1", "predchozi");
    const std::string fresh = Put("zaloha.part", "poškozená nová záloha");
    ::setenv("OSTROLEN_BACKUP_KEEP", "2", 1);
    ::setenv("OSTROLEN_VERIFY_BACKUP", "1", 1);
    const auto before = Contents();
    try {
        BeforeReplacingBackup(fresh, target);
        ADD_FAILURE() << "a damaged backup passed its check";
    } catch (const Exception& e) {
        const std::string why = e.what();
        EXPECT_EQ(why.rfind("Kontrola nové zálohy selhala, původní záloha zůstává: Soubor " + fresh, 0), 0u)
            << why;
        EXPECT_NE(why.find("není záloha tohoto agenta"), std::string::npos) << why;
    }
    EXPECT_EQ(Contents(), before);
    // Without the check the same file is let through and the generations move on.
    ::setenv("OSTROLEN_VERIFY_BACKUP", "0", 1);
    BeforeReplacingBackup(fresh, target);
    EXPECT_EQ(Slurp(target + ".1"), "stara");
    EXPECT_EQ(Slurp(target + ".2"), "predchozi");
}

TEST(OperationsSettings, ReadFromTheEnvironment) {
    struct Case {
        const char* value;
        int keep;
        bool verify;
    };
    for (const Case& c : {Case{nullptr, 0, false}, Case{"", 0, false}, Case{"3", 3, false},
                          Case{"-1", 0, false}, Case{"2x", 0, false}, Case{"100000", 999, false},
                          Case{"on", 0, false}, Case{"0", 0, false}, Case{"1", 1, true}}) {
        if (c.value) {
            ::setenv("OSTROLEN_BACKUP_KEEP", c.value, 1);
            ::setenv("OSTROLEN_VERIFY_BACKUP", c.value, 1);
        } else {
            ::unsetenv("OSTROLEN_BACKUP_KEEP");
            ::unsetenv("OSTROLEN_VERIFY_BACKUP");
        }
        EXPECT_EQ(BackupKeepSetting(), c.keep) << (c.value ? c.value : "unset");
        EXPECT_EQ(VerifyBackupSetting(), c.verify) << (c.value ? c.value : "unset");
    }
    ::unsetenv("OSTROLEN_BACKUP_KEEP");
    ::unsetenv("OSTROLEN_VERIFY_BACKUP");
}

} // namespace
