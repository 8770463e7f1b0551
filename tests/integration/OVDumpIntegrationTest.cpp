// The dump job against the private cluster with the real pg_dump and pg_restore: batches,
// header, zip, the agent's AES layer, and restoring what was written.
#include "backup/BackupFile.hpp"
#include "backup/BackupTool.hpp"
#include "backup/OVDump.hpp"
#include "backup/ZipArchive.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Process.hpp"
#include "platform/TempFile.hpp"
#include "support/TestSupport.hpp"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

// Five companies, two of them with names that need exact quoting, and a public table that
// must never be dumped.
const std::vector<std::string> kCompanies = {"Firma$Velka", "firma1", "firma2", "firma3", "x$y"};

void CreateDemoDatabase(const std::string& db) {
    Psql("drop database if exists " + db);
    Psql("create database " + db);
    std::string sql = "create table public.nedumpovat(id int); insert into public.nedumpovat values (1);";
    int n = 0;
    for (const auto& c : kCompanies) {
        ++n;
        sql += "create schema " + Ident(c) + ";";
        sql += "create table " + Ident(c) + ".faktury(id int primary key, castka numeric, text text);";
        sql += "insert into " + Ident(c) + ".faktury select g, g * " + std::to_string(n) +
               ", 'řádek ' || g from generate_series(1, " + std::to_string(100 * n) + ") g;";
    }
    Psql(sql, db);
}

// A fingerprint of the companies' data: rows and sums per schema.
std::string Fingerprint(const std::string& db) {
    std::string q;
    for (const auto& c : kCompanies) {
        if (!q.empty()) q += " union all ";
        q += "select '" + c + "', count(*), sum(castka), md5(string_agg(text, ',' order by id)) from " +
             Ident(c) + ".faktury";
    }
    return Psql(q + " order by 1", db);
}

class OVDumpIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        db = "ovd_" + std::to_string(::getpid());
        restored = db + "_r";
        CreateDemoDatabase(db);
        Psql("drop database if exists " + restored);
        dir = fs::temp_directory_path() / ("ostrolen-ovd-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        conn.SetServer(PgEnv("PGHOST"));
        conn.SetPort(std::stoi(PgEnv("PGPORT")));
        conn.SetUsername(PgEnv("PGUSER"));
        conn.SetPassword(PgEnv("PGPASSWORD"));
        conn.SetDatabase(db);
        tempCount = RegisteredTempFileCount();
    }
    void TearDown() override {
        conn.Disconnect();
        fs::remove_all(dir);
        Psql("drop database if exists " + db);
        Psql("drop database if exists " + restored);
    }

    // The job as the agent sets it up for a database backup.
    void Configure(TOVDump& d, int batchSize) {
        d.SetConnection(&conn);
        d.SetBackupType(ovbtDatabase);
        d.SetDatabase(db);
        d.SetFormat(dfCustom);
        d.SetCreateBeforeRestore(true);
        d.SetBlobs(true);
        d.SetRole("velmoran");
        d.SetBatchSize(batchSize);
        d.SetZip(true);
        d.SetPassword(kBackupZipPassword);
        d.SetUserComment("Agent;" + db + ";;01.01.2026 00:00:00;(64bit)");
        d.OnError = [this](TPGBinBase&, const std::string& m) { errors += m; };
    }

    int Tool(std::vector<std::string> args) {
        std::vector<char*> av;
        for (auto& a : args)
            av.push_back(a.data());
        return BackupToolMain(static_cast<int>(av.size()), av.data());
    }

    TOVConnection conn;
    std::string db, restored, errors;
    fs::path dir;
    size_t tempCount = 0;
};

TEST_F(OVDumpIntegration, BatchedDatabaseBackupRestoresWithTheSameDataAndWithoutPublic) {
    TOVDump d;
    Configure(d, 2);
    std::string zipFile = (dir / "zaloha.zip").string();
    d.SetFileName(zipFile);
    ASSERT_TRUE(d.Execute()) << errors;
    EXPECT_EQ(RegisteredTempFileCount(), tempCount) << "no temporary file left";
    EXPECT_FALSE(conn.Connected()) << "the connection is left as it was";

    // The archive opens with the standard tool and the password.
    auto list = test::Run({"/usr/bin/unzip", "-l", zipFile});
    ASSERT_EQ(list.status, 0) << list.err;
    auto test = test::Run({"/usr/bin/unzip", "-t", "-P", kBackupZipPassword, zipFile});
    EXPECT_EQ(test.status, 0) << test.out << test.err;

    TZipReader zip(zipFile, kBackupZipPassword);
    auto entries = zip.Entries();
    ASSERT_EQ(entries.size(), 3u);
    Psql("create database " + restored);
    for (const auto& e : entries) {
        std::string data;
        zip.ReadEntry(e.Index, [&](const char* p, size_t n) { data.append(p, n); });
        long h = HeaderLength(data);
        ASSERT_GT(h, 0);
        auto lines = HeaderLines(data.substr(0, static_cast<size_t>(h)));
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "--", "-- BackupType = 2", "-- BackupSource 1 = Firma$Velka, firma1",
                      "-- BackupSource 2 = firma2, firma3", "-- BackupSource 3 = x$y", "-- Author = velmoran",
                      "-- UserComment = Agent;" + db + ";;01.01.2026 00:00:00;(64bit)", "--"}));
        fs::path dump = dir / e.Name;
        std::ofstream(dump, std::ios::binary) << data.substr(static_cast<size_t>(h));
        auto r = test::Run(
            {PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--exit-on-error", "-d", restored, dump.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
    EXPECT_EQ(Psql("select count(*) from pg_tables where schemaname = 'public' and tablename = 'nedumpovat'",
                   restored),
              "0");
}

TEST_F(OVDumpIntegration, TheAgentsFileDecryptsWithOpensslAndTheToolVerifiesAndRestoresIt) {
    TOVDump d;
    Configure(d, 0); // one run: -N public
    std::string zipFile = CreateTempFile(dir.string());
    d.SetFileName(zipFile);
    ASSERT_TRUE(d.Execute()) << errors;
    std::string final = (dir / "zaloha.backup").string();
    WriteEncryptedBackup(zipFile, final);
    RemoveTempFile(zipFile);

    auto dec = test::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K", kBackupAesKeyHex, "-iv",
                          kBackupAesIvHex, "-in", final, "-out", (dir / "plain.zip").string()});
    ASSERT_EQ(dec.status, 0) << dec.err;
    auto unz = test::Run({"/usr/bin/unzip", "-P", kBackupZipPassword, "-d", (dir / "x").string(),
                          (dir / "plain.zip").string()});
    ASSERT_EQ(unz.status, 0) << unz.err;

    EXPECT_EQ(Tool({"backup", "inspect", final}), 0);
    EXPECT_EQ(Tool({"verify", final}), 0);
    Psql("create database " + restored);
    EXPECT_EQ(Tool({"restore", final, "--dbname", restored}), 0);
    EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
    EXPECT_EQ(Psql("select count(*) from pg_tables where schemaname = 'public' and tablename = 'nedumpovat'",
                   restored),
              "0");

    // A damaged file is not vouched for.
    std::string bad = (dir / "bad.backup").string();
    fs::copy_file(final, bad);
    {
        std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<long>(fs::file_size(bad) / 2));
        f.put('\x5a').put('\xa5');
    }
    EXPECT_NE(Tool({"verify", bad}), 0);
    fs::resize_file(bad, fs::file_size(final) - 4096);
    EXPECT_NE(Tool({"verify", bad}), 0);
    EXPECT_EQ(RegisteredTempFileCount(), tempCount);
}

TEST_F(OVDumpIntegration, AFailingPgDumpFailsTheJobAndWritesNothing) {
    TOVDump d;
    Configure(d, 2);
    d.SetSchemas({"firma1", "firma2", "firma3"});
    d.SetDatabase(db + "_missing");
    std::string zipFile = (dir / "zaloha.zip").string();
    d.SetFileName(zipFile);
    EXPECT_FALSE(d.Execute());
    EXPECT_NE(errors.find(db + "_missing"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(zipFile));
    EXPECT_EQ(RegisteredTempFileCount(), tempCount);
}

TEST_F(OVDumpIntegration, SchemaListComesFromTheServerWithoutPublicAndSystemSchemas) {
    TOVDump d;
    Configure(d, 0);
    conn.SetDatabase("postgres");
    conn.Connect();
    EXPECT_EQ(d.AllSchemas(), kCompanies);
    EXPECT_TRUE(conn.Connected());
    EXPECT_EQ(conn.Database(), "postgres") << "the connection's database is put back";
}

TEST_F(OVDumpIntegration, DataOnlyCompanyBackupHasNoSchemaDefinitions) {
    TOVDump d;
    Configure(d, 0);
    d.SetBackupType(ovbtFirmData);
    d.SetCreateBeforeRestore(false);
    d.SetRole("");
    d.SetSchemas({"firma2"});
    std::string zipFile = (dir / "data.zip").string();
    d.SetFileName(zipFile);
    ASSERT_TRUE(d.Execute()) << errors;
    TZipReader zip(zipFile, kBackupZipPassword);
    auto entries = zip.Entries();
    ASSERT_EQ(entries.size(), 1u);
    std::string data;
    zip.ReadEntry(0, [&](const char* p, size_t n) { data.append(p, n); });
    long h = HeaderLength(data);
    std::ofstream(dir / "d.dump", std::ios::binary) << data.substr(static_cast<size_t>(h));
    auto r = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--list", (dir / "d.dump").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("TABLE DATA firma2 faktury"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" TABLE firma2 faktury"), std::string::npos) << "data only";
    EXPECT_EQ(r.out.find("firma1"), std::string::npos);
}

TEST_F(OVDumpIntegration, ADirectoryFormatJobDumpsOnlyTheCompaniesItIsGiven) {
    TOVDump d;
    d.SetConnection(&conn);
    d.SetBackupType(ovbtFirm);
    d.SetDatabase(db);
    d.SetFormat(dfDirectory);
    d.SetSchemas({"firma1", "x$y"});
    d.SetFileName((dir / "out.dir").string());
    d.OnError = [this](TPGBinBase&, const std::string& m) { errors += m; };
    ASSERT_TRUE(d.Execute()) << errors;
    auto l = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--list", (dir / "out.dir").string()});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("TABLE DATA firma1 faktury"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("TABLE DATA x$y faktury"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("firma2"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("Firma$Velka"), std::string::npos) << l.out;
}

TEST_F(OVDumpIntegration, ADatabaseNamedLikeAnOptionIsDumpedAndNothingElseIsTouched) {
    const std::string victim = (dir / "v").string();
    std::ofstream(victim) << "unrelated file";
    const std::string hostile = "--file=" + victim;
    ASSERT_LT(hostile.size(), 64u);
    Psql("drop database if exists \"" + hostile + "\"");
    Psql("create database \"" + hostile + "\"");
    TOVDump d;
    Configure(d, 0);
    d.SetDatabase(hostile);
    d.SetFileName((dir / "out.zip").string());
    bool ok = d.Execute();
    Psql("drop database if exists \"" + hostile + "\"");
    ASSERT_TRUE(ok) << errors;
    EXPECT_EQ(Slurp(victim), "unrelated file");
    TZipReader zip((dir / "out.zip").string(), kBackupZipPassword);
    std::string data;
    zip.ReadEntry(0, [&](const char* p, size_t n) { data.append(p, n); });
    EXPECT_NE(data.find("-- BackupSource = " + hostile), std::string::npos);
    EXPECT_NE(data.find("PGDMP"), std::string::npos);
}

// The agent's encrypted backup of the demo database, for the tool.
std::string MakeEncryptedBackup(OVDumpIntegration& t, TOVDump& d, const fs::path& dir) {
    (void)t;
    std::string zipFile = (dir / "job.zip").string();
    d.SetFileName(zipFile);
    EXPECT_TRUE(d.Execute());
    std::string final = (dir / "final.backup").string();
    WriteEncryptedBackup(zipFile, final);
    return final;
}

TEST_F(OVDumpIntegration, TheToolReportsIOErrorsAsSuchRefusesFifosAndInspectsOnlyHeaders) {
    TOVDump d;
    Configure(d, 2);
    std::string backup = MakeEncryptedBackup(*this, d, dir);
    // A temporary directory that takes no more than 4 KB a file: the first layer cannot be
    // written out. (The limit signal is ignored, so writes fail with EFBIG.)
    auto limited = [&](const std::string& cmd, const std::string& file, int blocks) {
        return test::Run({"/bin/sh", "-c",
                          "trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                              "; exec timeout 20 \"$0\" backup " + cmd + " \"$1\"",
                          OSTROLEN_TOOL_BIN, file});
    };
    // verify reads the file as a stream and writes nothing: neither a file limit nor a
    // temporary directory that does not exist stops it.
    auto streamed = limited("verify", backup, 8);
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    auto noTmp =
        test::Run({OSTROLEN_TOOL_BIN, "backup", "verify", backup}, {"TMPDIR=" + (dir / "none").string()});
    EXPECT_EQ(noTmp.status, 0) << noTmp.err;
    EXPECT_NE(noTmp.out.find("verified: every entry decrypts"), std::string::npos) << noTmp.out;
    // An entry that pg_restore reads with parallel jobs is unpacked to a file: a write that
    // fails is reported as such, not as a file that is not a backup.
    auto full =
        test::Run({"/bin/sh", "-c",
                   "trap '' XFSZ; ulimit -f 8; exec timeout 60 \"$0\" backup restore \"$1\" --dbname \"$2\""
                   " --jobs 6",
                   OSTROLEN_TOOL_BIN, backup, restored});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("Chyba zápisu"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("není záloha"), std::string::npos) << full.err;

    // A FIFO given as FILE would block the tool for ever.
    std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* cmd : {"inspect", "verify"}) {
        auto r = test::Run({"/usr/bin/timeout", "20", OSTROLEN_TOOL_BIN, "backup", cmd, fifo});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_NE(r.err.find("není obyčejný soubor"), std::string::npos) << r.err;
    }
    auto dev = test::Run({"/usr/bin/timeout", "20", OSTROLEN_TOOL_BIN, "backup", "inspect", "/dev/zero"});
    EXPECT_EQ(dev.status, 1);

    // A small file whose entry unpacks to 64 MB: inspect reads its header only.
    std::string entry = (dir / "0000BEEF.tmp").string();
    {
        std::ofstream out(entry, std::ios::binary);
        out << "--\r\n-- BackupType = 2\r\n-- BackupSource = bomba\r\n--\r\n\r\n";
        std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 64; ++i)
            out << zeros;
    }
    std::string bombZip = (dir / "bomb.zip").string();
    {
        TZipWriter zip;
        zip.Password = kBackupZipPassword;
        zip.Store = false; // deflated: a crafted archive, not one the agent writes
        zip.LibzipEncryption = true;
        zip.Open(bombZip);
        zip.AddFile(entry);
        zip.Save();
    }
    fs::remove(entry);
    std::string bomb = (dir / "bomb.backup").string();
    WriteEncryptedBackup(bombZip, bomb);
    ASSERT_LT(fs::file_size(bomb), 1u << 20);
    // Files up to 512 KB: enough for the layers, far too little for the entry.
    auto inspected = limited("inspect", bomb, 1024);
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_NE(inspected.out.find("-- BackupSource = bomba"), std::string::npos) << inspected.out;
}

} // namespace

namespace {

// A pg_restore in a private installation that records its arguments and runs the real one.
class RecordingPgRestore {
public:
    RecordingPgRestore(const fs::path& base, const fs::path& record) {
        fs::create_directories(base / "bin");
        for (const char* tool : {"pg_dump", "pg_restore"}) {
            std::ofstream out(base / "bin" / tool);
            out << "#!/bin/sh\n";
            if (std::string(tool) == "pg_restore") out << "echo \"$*\" >> '" << record.string() << "'\n";
            out << "exec '" << PgEnv("OSTROLEN_PGBIN") << "/" << tool << "' \"$@\"\n";
            fs::permissions(base / "bin" / tool, fs::perms::owner_all);
        }
        std::string version = Psql("show server_version");
        version = version.substr(0, version.find(' '));
        ::setenv("OSTROLEN_PG_INSTALLATIONS", (version + "=" + base.string()).c_str(), 1);
    }
    ~RecordingPgRestore() { ::unsetenv("OSTROLEN_PG_INSTALLATIONS"); }
    RecordingPgRestore(const RecordingPgRestore&) = delete;
    RecordingPgRestore& operator=(const RecordingPgRestore&) = delete;
};

} // namespace

TEST_F(OVDumpIntegration, APackedJobWritesTheFinalFileOnlyOnCommitAndTheToolRestoresItWithJobs) {
    TOVDump d;
    Configure(d, 2);
    d.SetJobs(2);
    std::string final = (dir / "zaloha.backup").string();
    std::ofstream(final) << "previous";
    d.SetPackedTarget(final);
    ASSERT_TRUE(d.Execute()) << errors;
    EXPECT_EQ(ostrolen::test::Slurp(final), "previous") << "the target is replaced only by the commit";
    d.CommitPackedTarget();
    EXPECT_EQ(RegisteredTempFileCount(), tempCount) << "no temporary file left";
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_EQ(e.path().filename(), "zaloha.backup");
    }
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(Tool({"verify", final}), 0);

    const fs::path record = dir / "pg_restore.args";
    RecordingPgRestore fake(dir / "pg", record);
    // Jobs restore the entries (companies) side by side, each from a pipe; jobs beyond the
    // number of entries go to pg_restore -j, which reads the entry from a file. Arguments that
    // rule jobs out, in any of pg_restore's spellings, leave one pg_restore at a time.
    struct Case {
        std::vector<std::string> args;
        bool jobs; // pg_restore -j 2 on a file
    };
    for (const Case& c :
         {Case{{"--jobs", "2"}, false}, Case{{"--jobs", "6"}, true},
          Case{{"--jobs", "6", "--", "--single-transaction"}, false},
          Case{{"--jobs", "6", "--", "-e1"}, false}, Case{{"--jobs", "6", "--", "--single"}, false},
          Case{{"--jobs", "6", "--", "-n", "-1"}, true}, Case{{}, false}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove(record);
        Psql("drop database if exists " + restored);
        Psql("create database " + restored);
        std::vector<std::string> args = {"restore", final, "--dbname", restored};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.size() > 4 && c.args[3] == "-n") {
            // A schema named "-1" is a value, not the option: nothing of the backup is in it.
            ASSERT_EQ(Tool(args), 0);
            EXPECT_EQ(Psql("select count(*) from pg_namespace where nspname = 'firma1'", restored), "0");
        } else {
            ASSERT_EQ(Tool(args), 0);
            EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
        }
        std::istringstream in(ostrolen::test::Slurp(record));
        std::string line;
        size_t runs = 0;
        while (std::getline(in, line)) {
            ++runs;
            EXPECT_EQ(line.find("-j 2 ") != std::string::npos, c.jobs) << line;
            EXPECT_EQ(line.size() > 4 && line.compare(line.size() - 4, 4, ".tmp") == 0, c.jobs)
                << "a file only where -j needs one: " << line;
        }
        EXPECT_EQ(runs, 3u) << "one pg_restore per entry";
    }
    EXPECT_EQ(Tool({"restore", final, "--dbname", restored, "--jobs", "0"}), 2);
    EXPECT_EQ(Tool({"restore", final, "--dbname", restored, "--jobs", "zwei"}), 2);
}

TEST_F(OVDumpIntegration, AJobTheOnePassWriterDoesNotTakeIsEncryptedIntoThePackedTargetAsBefore) {
    // The RC4 layer of the dump job is applied to the whole archive: such a job writes its zip
    // file first, and the commit encrypts that into the target.
    TOVDump d;
    Configure(d, 2);
    d.SetEncryptionKey("tajny-klic");
    std::string zipFile = CreateTempFile(dir.string());
    d.SetFileName(zipFile);
    std::string final = (dir / "zaloha.backup").string();
    d.SetPackedTarget(final);
    ASSERT_TRUE(d.Execute()) << errors;
    d.CommitPackedTarget();
    RemoveTempFile(zipFile);
    EXPECT_EQ(Tool({"verify", final, "--key", "tajny-klic"}), 0);
    EXPECT_NE(Tool({"verify", final}), 0) << "without the key the RC4 layer does not open";
    EXPECT_EQ(RegisteredTempFileCount(), tempCount);
}

namespace {

std::string ToolOut(const std::vector<std::string>& args, int& status, std::string* err = nullptr,
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{OSTROLEN_TOOL_BIN, "backup"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::Run(argv, env);
    status = r.status;
    if (err) *err = r.err;
    return r.out;
}

} // namespace

// A site key: the file opens with openssl's own PBKDF2 layout and the key file, its entries
// with the derived zip password, and the tool reads it only with the key file.
TEST_F(OVDumpIntegration, ASiteKeyBackupOpensWithOpensslAndTheToolOnlyWithItsKeyFile) {
    const std::string key = (dir / "site.key").string();
    std::ofstream(key) << "místní tajemství\n";
    ::chmod(key.c_str(), 0600);
    ::setenv("OSTROLEN_BACKUP_KEY_FILE", key.c_str(), 1);
    TOVDump d;
    Configure(d, 2);
    const std::string final = (dir / "zaloha.backup").string();
    d.SetPackedTarget(final);
    const bool ok = d.Execute();
    if (ok) d.CommitPackedTarget();
    ::unsetenv("OSTROLEN_BACKUP_KEY_FILE");
    ASSERT_TRUE(ok) << errors;

    const std::string zip = (dir / "plain.zip").string();
    auto dec = test::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-pass", "file:" + key,
                          "-in", final, "-out", zip});
    ASSERT_EQ(dec.status, 0) << dec.err;
    int status = 0;
    const std::string shown = ToolOut({"inspect", final, "--key-file", key}, status);
    ASSERT_EQ(status, 0);
    const auto at = shown.find("zip password: ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string password = shown.substr(at + 14, shown.find('\n', at) - at - 14);
    EXPECT_NE(password, kBackupZipPassword);
    auto unzip = test::Run({"/usr/bin/unzip", "-t", "-P", password, zip});
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    auto builtIn = test::Run({"/usr/bin/unzip", "-t", "-P", kBackupZipPassword, zip});
    EXPECT_NE(builtIn.status, 0) << "the built-in password does not open the entries";

    std::string err;
    ToolOut({"verify", final}, status, &err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("--key-file"), std::string::npos) << err;
    ToolOut({"verify", final, "--key-file", key}, status, &err);
    EXPECT_EQ(status, 0) << err;
    // The setting serves the tool as well.
    ToolOut({"verify", final}, status, &err, {"OSTROLEN_BACKUP_KEY_FILE=" + key});
    EXPECT_EQ(status, 0) << err;
    ::chmod(key.c_str(), 0644);
    ToolOut({"verify", final, "--key-file", key}, status, &err);
    EXPECT_EQ(status, 1) << "a key file others can read is refused";
    EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
    ::chmod(key.c_str(), 0600);
    Psql("create database " + restored);
    ToolOut({"restore", final, "--dbname", restored, "--jobs", "2", "--key-file", key}, status, &err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
}

// verify says what it checked, entry by entry and in total; the reader's faults name the
// backup file and the entry, in Czech, never a temporary file.
TEST_F(OVDumpIntegration, VerifySaysWhatItCheckedAndFaultsNameTheFileAndTheEntry) {
    TOVDump d;
    Configure(d, 2);
    const std::string final = (dir / "zaloha.backup").string();
    d.SetPackedTarget(final);
    ASSERT_TRUE(d.Execute()) << errors;
    d.CommitPackedTarget();
    int status = 0;
    std::string err;
    const std::string out = ToolOut({"verify", final}, status, &err);
    EXPECT_EQ(status, 0) << err;
    size_t entries = 0;
    for (size_t at = 0; (at = out.find("  decrypts, CRC matches, pg_restore reads its table of contents: ",
                                       at)) != std::string::npos;
         ++at)
        ++entries;
    EXPECT_EQ(entries, 3u) << out;
    EXPECT_NE(
        out.find(
            "verified: every entry decrypts, its CRC matches and pg_restore reads its table of contents ("),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("every entry restores"), std::string::npos) << "verify does not restore";
    // The same check as a function on a path (for a step that verifies before replacing).
    std::ostringstream report;
    EXPECT_TRUE(VerifyBackupFile(final, "", report)) << report.str();
    EXPECT_NE(report.str().find("verified: every entry decrypts"), std::string::npos) << report.str();

    const std::string firstEntry = out.substr(out.find("entry 1: ") + 9, 12);
    const std::string good = Slurp(final);
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::string> extra;
        std::string expected;
    };
    std::string flipped = good;
    flipped[200] = static_cast<char>(flipped[200] ^ 0x5a); // inside the first entry's data
    for (const Case& c :
         {Case{"a changed byte", flipped, {}, "Chyba čtení položky archivu " + firstEntry},
          Case{"a wrong zip password", good, {"--password", "jine"}, "nesprávné heslo archivu"},
          Case{"a cut file", good.substr(0, good.size() - 37), {}, "není záloha"}}) {
        SCOPED_TRACE(c.what);
        const std::string damaged = (dir / "poskozena.backup").string();
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << c.data;
        std::vector<std::string> args = {"verify", damaged};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string o = ToolOut(args, status, &err);
        EXPECT_EQ(status, 1);
        const std::string all = o + err;
        if (c.extra.empty()) {
            std::ostringstream damagedReport;
            EXPECT_FALSE(VerifyBackupFile(damaged, "", damagedReport));
        }
        EXPECT_NE(all.find(c.expected), std::string::npos) << all;
        EXPECT_NE(err.find(damaged), std::string::npos) << "names the backup file: " << err;
        EXPECT_FALSE(std::regex_search(err, std::regex("ostrolen-[0-9]+-"))) << "no temporary file: " << err;
        for (const char* english : {"CRC error", "Zip archive inconsistent", "Wrong password"})
            EXPECT_EQ(err.find(english), std::string::npos) << err;
    }
}

// An entry that pg_restore must read from a file (parallel jobs) is unpacked only when it fits
// the temporary directory: a declared size beyond the free space is refused before a byte is
// written.
TEST_F(OVDumpIntegration, AnEntryLargerThanTheFreeSpaceIsRefusedBeforeItIsUnpacked) {
    auto put16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    auto put64 = [&](std::string& s, uint64_t v) {
        put32(s, static_cast<uint32_t>(v));
        put32(s, static_cast<uint32_t>(v >> 32));
    };
    const std::string name = "0000BEEF.tmp", data = "PGDMP and not much more";
    const uint64_t declared = uint64_t{1} << 50;
    std::string extra;
    put16(extra, 1);
    put16(extra, 16);
    put64(extra, declared);
    put64(extra, data.size());
    std::string z;
    put32(z, 0x04034b50);
    put16(z, 45);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, 0);
    put32(z, 0xFFFFFFFFu);
    put32(z, 0xFFFFFFFFu);
    put16(z, static_cast<unsigned>(name.size()));
    put16(z, static_cast<unsigned>(extra.size()));
    z += name + extra + data;
    const uint32_t cd = static_cast<uint32_t>(z.size());
    put32(z, 0x02014b50);
    put16(z, 0x033F);
    put16(z, 45);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, 0);
    put32(z, 0xFFFFFFFFu);
    put32(z, 0xFFFFFFFFu);
    put16(z, static_cast<unsigned>(name.size()));
    put16(z, static_cast<unsigned>(extra.size()));
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, 0);
    z += name + extra;
    const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cd;
    put32(z, 0x06054b50);
    put16(z, 0);
    put16(z, 0);
    put16(z, 1);
    put16(z, 1);
    put32(z, cdSize);
    put32(z, cd);
    put16(z, 0);
    const std::string zipFile = (dir / "huge.zip").string(), backup = (dir / "huge.backup").string();
    std::ofstream(zipFile, std::ios::binary) << z;
    WriteEncryptedBackup(zipFile, backup);
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    Psql("create database " + restored);
    int status = 0;
    std::string err;
    ToolOut({"restore", backup, "--dbname", restored, "--jobs", "2"}, status, &err,
            {"TMPDIR=" + tmp.string()});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("volných jen"), std::string::npos) << err;
    EXPECT_NE(err.find(name), std::string::npos) << err;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u) << "nothing was unpacked";
}

// A server that stops answering while batches dump: pg_dump gets the connect time-out and
// keepalives too, so the job ends with a failure instead of waiting for ever, and leaves
// nothing beside the target.
TEST_F(OVDumpIntegration, ChildToolsGiveUpOnASilentServerAndTheJobFails) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 16), 0); // the kernel completes the handshake; nobody answers
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string final = (dir / "zaloha.backup").string();
    std::ofstream(final) << "previous";
    // In a child process, so that a job that never ends fails the test instead of hanging it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(300);
        ::setenv("OSTROLEN_CONNECT_TIMEOUT", "2", 1);
        TOVConnection silent;
        silent.SetServer("127.0.0.1");
        silent.SetPort(ntohs(a.sin_port));
        silent.SetUsername("velmoran");
        silent.SetPassword("brunifeld");
        TOVDump d;
        d.SetConnection(&silent);
        d.SetBackupType(ovbtDatabase);
        d.SetDatabase(db);
        d.SetFormat(dfCustom);
        d.SetSchemas(kCompanies);
        d.SetBatchSize(2);
        d.SetJobs(2);
        d.SetZip(true);
        d.SetPassword(kBackupZipPassword);
        std::string why;
        d.OnError = [&](TPGBinBase&, const std::string& m) { why += m; };
        d.SetPackedTarget(final);
        const bool ok = d.Execute();
        ::_exit(!ok && why.find("timeout") != std::string::npos ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ::close(s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFSIGNALED(st) ? "the job did not end" : "the job did not fail with the time-out");
    EXPECT_EQ(Slurp(final), "previous");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path().filename() == "zaloha.backup" ? 0 : 1;
    EXPECT_EQ(files, 0u) << "nothing beside the target";
}

// A file in the layout the agent wrote before its entries were deflated (pg_dump's own
// compression, entries of deflate stored blocks with the CRC in the local header and as the
// password check byte, the zip writer's layout): it still verifies and restores, also with jobs.
TEST_F(OVDumpIntegration, AFileInTheEarlierLayoutStillVerifiesAndRestores) {
    TOVDump d;
    Configure(d, 2);
    const std::string final = MakeEncryptedBackup(*this, d, dir);
    int status = 0;
    std::string err;
    const std::string shown = ToolOut({"inspect", final}, status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(shown.find("zip archive: 3 entries, PKWARE password, deflate (stored blocks)"),
              std::string::npos)
        << shown;
    ToolOut({"verify", final}, status, &err);
    EXPECT_EQ(status, 0) << err;
    for (const char* jobs : {"1", "2", "6"}) {
        SCOPED_TRACE(jobs);
        Psql("drop database if exists " + restored);
        Psql("create database " + restored);
        ToolOut({"restore", final, "--dbname", restored, "--jobs", jobs}, status, &err);
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
    }
}

// With parallel jobs, a batch that fails stops the others at once, also a pg_dump that is
// silent (here: waiting for a lock the test holds); the failure reported is the batch's own.
TEST_F(OVDumpIntegration, AFailingBatchStopsASilentParallelOneAtOnce) {
    PgConn holder = Session(db);
    Exec(holder.get(), "begin; lock table " + Ident("firma1") + ".faktury in access exclusive mode");
    const std::string final = (dir / "zaloha.backup").string();
    std::ofstream(final) << "previous";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(120); // a job that waits for the lock fails the test instead of hanging it
        TOVDump d;
        Configure(d, 1);
        d.SetSchemas({"firma1", "neni_takova_firma"});
        d.SetJobs(2);
        d.SetPackedTarget(final);
        const bool ok = d.Execute();
        ::_exit(!ok && errors.find("no matching schemas") != std::string::npos ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    Exec(holder.get(), "rollback");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFSIGNALED(st) ? "the job waited for the locked batch"
                            : "the failure reported is not the batch's own");
    EXPECT_EQ(Slurp(final), "previous");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path().filename() == "zaloha.backup" ? 0 : 1;
    EXPECT_EQ(files, 0u) << "nothing beside the target";
}
