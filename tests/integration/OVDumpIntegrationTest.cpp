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

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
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
