/*
 * Tests the settings layer, where values come from a KEY=value file named by OSTROLEN_CONFIG and
 * the environment overrides them, with faults in either source reported through Problems. The
 * fixture points OSTROLEN_CONFIG at a file in a per-process temporary directory and unsets the
 * keys the tests use, so the caller's environment cannot leak in. It records each variable's
 * earlier value so TearDown can put it back. The file is read only on Reload, which Write calls
 * after every change, while the environment is consulted at each lookup. ReadSecretFile is checked
 * against file modes, an empty first line and symbolic links.
 */
#include "platform/Settings.hpp"
#include "platform/Exception.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrolen;
namespace fs = std::filesystem;

namespace {

// Every test works on a configuration file of its own, named by OSTROLEN_CONFIG, and restores
// the environment it changed.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test processes apart, and tests in one process reuse the
        // directory because TearDown removes it.
        dir = fs::temp_directory_path() / ("ostrolen-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        config = (dir / "ostrolen.conf").string();
        Set("OSTROLEN_CONFIG", config);
        // Unset also saves each key's prior value, so TearDown restores what the caller had.
        for (const char* k : {"OSTROLEN_CONNECT_TIMEOUT", "OSTROLEN_DUMP_JOBS", "OSTROLEN_SYSTEM_DIR",
                              "OSTROLEN_PASSWORD_FILE", "OSTROLEN_BACKUP_PUBLIC"})
            Unset(k);
    }
    void TearDown() override {
        // Restoring in reverse puts the earliest saved value last. A key unset in SetUp saves its
        // original value, and a later Set in a test saves "unset", so the original wins.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        // Reloading here keeps this test's file values from staying in effect for the next test.
        settings::Reload();
        fs::remove_all(dir);
    }
    void Save(const std::string& k) {
        const char* v = std::getenv(k.c_str());
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    void Set(const std::string& k, const std::string& v) {
        Save(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    void Unset(const std::string& k) {
        Save(k);
        ::unsetenv(k.c_str());
    }
    // The temporary stream is flushed and closed at the end of its statement, before chmod. Reload
    // then reads the file and checks its mode.
    void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        settings::Reload();
    }
    // Matches a substring, so an expected fragment may be any part of one reported problem.
    static bool Mentions(const std::vector<std::string>& problems, const std::string& part) {
        return std::any_of(problems.begin(), problems.end(),
                           [&](const std::string& p) { return p.find(part) != std::string::npos; });
    }

    fs::path dir;
    std::string config;
    // Each pair holds a variable name and its value before the test, with nullopt meaning it was
    // unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(SettingsTest, FileGivesValuesAndEnvironmentOverridesThem) {
    // The file has a comment, a blank line, blanks around key and value, and a quoted value. The
    // blanks are trimmed and the quotes dropped.
    Write(config,
          "# site settings\n\n  OSTROLEN_CONNECT_TIMEOUT = 12  \nOSTROLEN_SYSTEM_DIR=\"/srv/zalohy\"\n");
    EXPECT_EQ(settings::Lookup("OSTROLEN_CONNECT_TIMEOUT"), "12");
    EXPECT_EQ(settings::Lookup("OSTROLEN_SYSTEM_DIR"), "/srv/zalohy");
    EXPECT_EQ(settings::Lookup("OSTROLEN_DUMP_JOBS"), std::nullopt);
    // No Reload is needed, because the environment is read at lookup time and overrides the file.
    Set("OSTROLEN_CONNECT_TIMEOUT", "7");
    EXPECT_EQ(settings::Lookup("OSTROLEN_CONNECT_TIMEOUT"), "7");
    EXPECT_TRUE(settings::Problems().empty());

    const auto eff = settings::EffectiveSettings();
    auto find = [&](const std::string& k) {
        return *std::find_if(eff.begin(), eff.end(), [&](const auto& e) { return k == e.Key->Name; });
    };
    EXPECT_EQ(find("OSTROLEN_CONNECT_TIMEOUT").Where, "environment");
    EXPECT_EQ(find("OSTROLEN_SYSTEM_DIR").Where, config + ":4");
    // A key set nowhere has "default" as its source even though Lookup returns nullopt.
    EXPECT_EQ(find("OSTROLEN_DUMP_JOBS").Where, "default");
}

TEST_F(SettingsTest, DefaultFileMayBeMissingButANamedOneMustExist) {
    // No file at the named path.
    settings::Reload();
    // A path named in OSTROLEN_CONFIG that does not exist is a reported problem, and no values
    // come from it.
    EXPECT_TRUE(Mentions(settings::Problems(), "cannot read the configuration file " + config));
    EXPECT_EQ(settings::Lookup("OSTROLEN_DUMP_JOBS"), std::nullopt);
}

// Each line shows one fault the administrator must be told about, with the file and line.
TEST_F(SettingsTest, FaultsOfTheFileAreReportedWithTheirLine) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Each expected text only has to appear within one reported problem. Faults of the value carry
    // their source as "KEY=value (path:line)".
    const std::vector<Case> cases = {
        {"OSTROLEN_CONECT_TIMEOUT=5\n", ":1: unknown setting OSTROLEN_CONECT_TIMEOUT"},
        {"# x\nOSTROLEN_DUMP_JOBS\n", ":2: not a KEY=value line"},
        {"OSTROLEN_DUMP_JOBS=2\nOSTROLEN_DUMP_JOBS=3\n", ":2: OSTROLEN_DUMP_JOBS is already set on line 1"},
        {"OSTROLEN_CONFIG=/etc/other.conf\n", "OSTROLEN_CONFIG can only be set in the environment"},
        {"OSTROLEN_CONNECT_TIMEOUT=soon\n",
         "OSTROLEN_CONNECT_TIMEOUT=soon (" + config + ":1): expects an integer"},
        {"OSTROLEN_CONNECT_TIMEOUT=0\n", "expects an integer from 1 to 86400"},
        {"OSTROLEN_DUMP_JOBS=-2\n", "OSTROLEN_DUMP_JOBS=-2"},
        {"OSTROLEN_BACKUP_PUBLIC=yes\n", "OSTROLEN_BACKUP_PUBLIC=yes (" + config + ":1): expects 0 or 1"},
        {"OSTROLEN_SYSTEM_DIR=zalohy\n", "expects an absolute path"},
        {"OSTROLEN_PG_INSTALLATIONS=16=relative/dir\n", "OSTROLEN_PG_INSTALLATIONS"},
        {"OSTROLEN_PASSWORD_FILE=" + (dir / "none").string() + "\n", "cannot read the secret file"},
    };
    for (const auto& c : cases) {
        // Write reloads the file, so each case is judged on its own text alone.
        Write(config, c.text);
        EXPECT_TRUE(Mentions(settings::Problems(), c.expected)) << c.text;
    }
}

TEST_F(SettingsTest, BadValueFromTheEnvironmentIsReported) {
    Write(config, "");
    Set("OSTROLEN_DUMP_JOBS", "many");
    // A value from the environment is tagged "(environment)" where a file value carries its path
    // and line.
    EXPECT_TRUE(Mentions(settings::Problems(), "OSTROLEN_DUMP_JOBS=many (environment)"));
}

TEST_F(SettingsTest, FileOthersMayWriteIsRefused) {
    // Mode 0666 lets others write the file, so it is refused as a whole and even a known key gets
    // no value from it.
    Write(config, "OSTROLEN_PG_INSTALLATIONS=/tmp/planted\n", 0666);
    EXPECT_TRUE(Mentions(settings::Problems(), "is refused"));
    EXPECT_EQ(settings::Lookup("OSTROLEN_PG_INSTALLATIONS"), std::nullopt);
}

TEST_F(SettingsTest, SecretFileOnlyWithOwnerOnlyAccess) {
    const std::string secret = (dir / "secret").string();
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // Any group or other bit is refused, while the owner's execute bit (0700) and read-only (0400)
    // are accepted.
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false},
                         Case{0620, false}, Case{0700, true}}) {
        Write(secret, "s3cret\nsecond line\n", c.mode);
        if (c.accepted) {
            // Only the first line is returned, without its newline.
            EXPECT_EQ(settings::ReadSecretFile(secret), "s3cret") << std::oct << c.mode;
        } else {
            EXPECT_THROW(settings::ReadSecretFile(secret), Exception) << std::oct << c.mode;
        }
    }
    // A secret whose first line is empty is rejected.
    Write(secret, "\n", 0600);
    EXPECT_THROW(settings::ReadSecretFile(secret), Exception);
    // A link is not followed: its target's access rule could not be trusted.
    Write(secret, "s3cret\n", 0600);
    const std::string link = (dir / "link").string();
    fs::create_symlink(secret, link);
    // The link's target has mode 0600 and is accepted directly, yet reading through the link
    // throws.
    EXPECT_THROW(settings::ReadSecretFile(link), Exception);
}

TEST_F(SettingsTest, EveryKeyOfTheTableHasMeaningAndCheck) {
    for (const char* k : {"OSTROLEN_BACKUP_KEY_FILE", "OSTROLEN_METRICS_DIR", "OSTROLEN_BACKUP_KEEP",
                          "OSTROLEN_VERIFY_BACKUP", "OSTROLEN_PASSWORD_FILE", "OSTROLEN_BACKUP_PUBLIC"}) {
        // FindKey returns the table entry, or nullptr for a name the table does not hold.
        const auto* key = settings::FindKey(k);
        ASSERT_NE(key, nullptr) << k;
        EXPECT_NE(std::string(key->Meaning), "");
        ASSERT_NE(key->Check, nullptr);
    }
    // Their lookups work through the file as well.
    Write(config, "OSTROLEN_BACKUP_KEEP=3\nOSTROLEN_VERIFY_BACKUP=1\n");
    EXPECT_EQ(settings::Lookup("OSTROLEN_BACKUP_KEEP"), "3");
    EXPECT_TRUE(settings::Problems().empty());
}

} // namespace
