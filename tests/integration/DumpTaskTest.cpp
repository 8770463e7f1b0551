// The backup task against the private cluster: every task type, the files standard tools
// open, restores with the same data, and failures that never cost an earlier backup.
#include "agent/OstrolenA.hpp"
#include "backup/BackupFile.hpp"
#include "backup/BackupTool.hpp"
#include "backup/OVDump.hpp"
#include "backup/ZipArchive.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/TempFile.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

// The five company schemas of the test database; upper case and a dollar sign need quoting. With
// pocetfirem 2 they form batches of 2, 2 and 1 in this order, which the tests below count as three
// entries.
const std::vector<std::string> kCompanies = {"Firma$Velka", "firma1", "firma2", "firma3", "x$y"};

// Wraps an identifier in double quotes without doubling inner quotes, which is enough for
// kCompanies, where none contains a quote.
std::string Q(const std::string& ident) {
    return "\"" + ident + "\"";
}

// args is taken by value so that data() yields writable char pointers; the strings live until
// BackupToolMain returns.
int BackupToolMainArgs(std::vector<std::string> args) {
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(a.data());
    return BackupToolMain(static_cast<int>(av.size()), av.data());
}

// Counts direct entries, files and directories alike; a missing directory counts as 0.
size_t CountFiles(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Files with data under the temporary directory: what a run's private directory holds beside
// its own lock and record, which stay while the run's process lives.
size_t CountTempData(const fs::path& tmp) {
    size_t n = 0;
    if (!fs::exists(tmp)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) {
        const std::string name = e.path().filename().string();
        if (!e.is_directory() && name != "lock" && name != "owned") ++n;
    }
    return n;
}

// The tables whose data a dump holds ("schema table"), as pg_restore lists them.
std::set<std::string> TablesIn(const std::string& dumpFile) {
    // In pg_restore -l output the schema and table follow " TABLE DATA " (12 characters); lines
    // starting with ';' are comments. Example: "... TABLE DATA firma1 faktury owner" gives "firma1
    // faktury".
    const auto l = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "-l", dumpFile});
    EXPECT_EQ(l.status, 0) << l.err;
    std::set<std::string> tables;
    std::istringstream lines(l.out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" TABLE DATA ");
        if (line.empty() || line[0] == ';' || at == std::string::npos) continue;
        std::istringstream words(line.substr(at + 12));
        std::string schema, table;
        words >> schema >> table;
        tables.insert(schema + " " + table);
    }
    return tables;
}

// A header without its user comment, which carries the time of the run.
std::vector<std::string> WithoutComment(std::vector<std::string> header) {
    // Drops every line beginning with "-- UserComment = ", so two headers of different runs can be
    // compared line by line.
    std::erase_if(header, [](const std::string& l) { return l.rfind("-- UserComment = ", 0) == 0; });
    return header;
}

// Each test gets a fresh database with five companies and a public table, a private TMPDIR, no
// refusal rules and pocetfirem 2; TearDown undoes each of these.
class DumpTask : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        db = "dt_" + std::to_string(::getpid());
        restored = db + "_r";
        Psql("drop database if exists " + db);
        Psql("drop database if exists " + restored);
        Psql("create database " + db);
        // Company number n gets 50 * n rows with castka g * n, so x$y, the fifth, holds 250 rows;
        // public.nedumpovat must never reach a backup.
        std::string sql = "create table public.nedumpovat(id int); insert into public.nedumpovat values (1);";
        int n = 0;
        for (const auto& c : kCompanies) {
            ++n;
            sql += "create schema " + Q(c) + ";";
            sql += "create table " + Q(c) + ".faktury(id int primary key, castka numeric, text text);";
            sql += "insert into " + Q(c) + ".faktury select g, g * " + std::to_string(n) +
                   ", 'řádek ' || g from " + "generate_series(1, " + std::to_string(50 * n) + ") g;";
        }
        Psql(sql, db);
        // pocetfirem is saved as text, or as the word null, so that TearDown can write it back
        // unchanged into the SQL update.
        oldPocet = Psql("select coalesce(pocetfirem::text, 'null') from public.kc where veta = 1");
        SetPocet("2");
        Psql("delete from public.dir_io_zakaz");

        // Named after the pid; tmp becomes TMPDIR of every run, out holds the targets.
        dir = fs::temp_directory_path() / ("ostrolen-dt-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "out");
        // Whether TMPDIR was set at all is kept apart from its value, so TearDown can unset it
        // instead of setting it empty.
        const char* t = std::getenv("TMPDIR");
        oldTmp = t ? t : "";
        hadTmp = t != nullptr;
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // Baseline of the registered temporary files; ExpectNothingLeft requires the count to
        // return to it after every run.
        tempCount = RegisteredTempFileCount();

        // Connects the fixture's agent and builds the plan row of a type 2 backup of db into out.
        input = PrepareRun(agent);
        input.Path = (dir / "out" / "zaloha.backup").string();
    }
    // The agent's main session on the private cluster, and the task input of a backup of db.
    // A backup of type typ into target by a fresh agent in a child process (the parent's
    // sessions are left alone), after setting the environment variables given; the child exits
    // with the task's result. Returns the child's pid.
    pid_t BackupInChild(const std::string& target, int typ,
                        const std::vector<std::pair<const char*, std::string>>& env = {}) {
        // The child builds an agent and a session of its own, sets the given variables only in
        // itself, and leaves through _exit with the task's result as its status, so no exit
        // handlers inherited from the parent run in it.
        const pid_t child = ::fork();
        if (child == 0) {
            for (const auto& [name, value] : env)
                ::setenv(name, value.c_str(), 1);
            TOstrolenA a;
            TTaskInput in = PrepareRun(a);
            in.Path = target;
            in.Type = typ;
            ::_exit(a.DumpVlaknoExecute(in));
        }
        return child;
    }
    TTaskInput PrepareRun(TOstrolenA& a) {
        // Gives the agent a new connected session on the postgres database; the input takes that
        // session's port and the PG environment's host, user and password. Path and Type are left
        // to the caller.
        TAgentRun& r = a.Run();
        r.DatabaseSK = std::make_unique<TOVConnection>();
        PointAtCluster(*r.DatabaseSK, "postgres");
        r.DatabaseSK->Connect();
        TTaskInput in;
        in.Port = r.DatabaseSK->Port();
        in.Server = PgEnv("PGHOST");
        in.User = PgEnv("PGUSER");
        in.Password = PgEnv("PGPASSWORD");
        in.Database = db;
        in.Name = "zaloha-test";
        return in;
    }
    void TearDown() override {
        // The agent's session is closed before the databases and the role are dropped.
        agent.Run().DatabaseSK.reset();
        if (hadTmp)
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        SetPocet(oldPocet);
        Psql("delete from public.dir_io_zakaz");
        fs::remove_all(dir);
        Psql("drop database if exists " + db);
        Psql("drop database if exists " + restored);
        Psql("drop role if exists dt_weak");
    }
    void SetPocet(const std::string& v) {
        Psql("update public.kc set pocetfirem = " + v + " where veta = 1");
    }

    // The pid is read before the run; afterwards log holds this session's messages in time order,
    // and the task's result is returned.
    int32_t RunTask(int typ) {
        input.Type = typ;
        int pid = agent.Run().DatabaseSK->GetProcessID();
        int32_t rc = agent.DumpVlaknoExecute(input);
        log = Psql("select message from timetable.log where pid = " + std::to_string(pid) + " order by ts");
        return rc;
    }

    // The final file's layers, peeled with the standard tools; returns the zip's path.
    std::string OpenWithStandardTools() {
        // Decrypts the backup with openssl's AES-256-CBC and the backup key and IV, then unzip -t
        // tests every entry of the password-protected zip; failures are reported, not asserted.
        std::string zip = (dir / "plain.zip").string();
        auto dec = test::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K", kBackupAesKeyHex, "-iv",
                              kBackupAesIvHex, "-in", input.Path, "-out", zip});
        EXPECT_EQ(dec.status, 0) << dec.err;
        auto t = test::Run({"/usr/bin/unzip", "-t", "-P", "wublantrik", zip});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        return zip;
    }

    struct Batch {
        std::vector<std::string> header;
        std::string dumpFile;
    };
    // Every zip entry is a text header followed by a pg_dump archive; HeaderLength splits them,
    // the header becomes lines, and the archive is written under dir by the entry's name so
    // pg_restore can read it.
    std::vector<Batch> Entries(const std::string& zipFile) {
        std::vector<Batch> out;
        TZipReader zip(zipFile, "wublantrik");
        for (const auto& e : zip.Entries()) {
            std::string data;
            zip.ReadEntry(e.Index, [&](const char* p, size_t n) { data.append(p, n); });
            long h = HeaderLength(data);
            EXPECT_GT(h, 0);
            Batch b;
            b.header = HeaderLines(data.substr(0, static_cast<size_t>(h)));
            b.dumpFile = (dir / e.Name).string();
            std::ofstream(b.dumpFile, std::ios::binary) << data.substr(static_cast<size_t>(h));
            out.push_back(b);
        }
        return out;
    }

    // One row per company with count, sum of castka and an md5 of the texts in id order, sorted by
    // name, so two databases compare as a single string.
    std::string Fingerprint(const std::string& database) {
        std::string q;
        for (const auto& c : kCompanies) {
            if (!q.empty()) q += " union all ";
            q += "select '" + c + "', count(*), sum(castka), md5(string_agg(text, ',' order by id)) from " +
                 Q(c) + ".faktury";
        }
        return Psql(q + " order by 1", database);
    }

    // After a run: no data file left in TMPDIR, the registered temp file count back to its
    // baseline, and no .part file in out.
    void ExpectNothingLeft() {
        EXPECT_EQ(CountTempData(dir / "tmp"), 0u) << "temporary files left behind";
        EXPECT_EQ(RegisteredTempFileCount(), tempCount);
        for (const auto& e : fs::directory_iterator(dir / "out"))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }

    TOstrolenA agent;
    TTaskInput input; // the plan row of the backup under test
    std::string db, restored, oldPocet, oldTmp, log;
    bool hadTmp = false;
    fs::path dir;
    size_t tempCount = 0;
};

TEST_F(DumpTask, DatabaseBackupInBatchesOpensWithStandardToolsAndRestoresTheSameData) {
    ASSERT_EQ(RunTask(2), 0) << log;
    EXPECT_NE(log.find("Navratovy typ procedury zalohovani je 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Ukoncena prace komponenty zalohovani typu 2"), std::string::npos);
    auto entries = Entries(OpenWithStandardTools());
    // Five companies at two per batch give three entries.
    ASSERT_EQ(entries.size(), 3u);
    Psql("create database " + restored);
    for (const auto& b : entries) {
        ASSERT_GE(b.header.size(), 6u);
        EXPECT_EQ(b.header[1], "-- BackupType = 2");
        EXPECT_EQ(b.header[2], "-- BackupSource 1 = Firma$Velka, firma1");
        EXPECT_EQ(b.header[3], "-- BackupSource 2 = firma2, firma3");
        EXPECT_EQ(b.header[4], "-- BackupSource 3 = x$y");
        EXPECT_EQ(b.header[5], "-- Author = " + PgEnv("PGUSER"));
        // Each header's comment starts with "Agent;", the database name and ";;"; the rest holds
        // the time of the run.
        EXPECT_EQ(b.header[6].rfind("-- UserComment = Agent;" + db + ";;", 0), 0u) << b.header[6];
        auto r = test::Run(
            {PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--exit-on-error", "-d", restored, b.dumpFile});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // All five companies restore with the same counts, sums and texts.
    EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
    EXPECT_EQ(Psql("select count(*) from pg_namespace n join pg_class c on c.relnamespace = n.oid "
                   "where n.nspname = 'public' and c.relname = 'nedumpovat'",
                   restored),
              "0")
        << "public is never dumped";
    ExpectNothingLeft();
    // Any group or other permission bit set makes the mode & 077 check fail.
    struct stat st {};
    ::stat(input.Path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the backup is private to the agent's user";
}

TEST_F(DumpTask, EveryLogicalTypeWritesItsBatchesAndKind) {
    struct Case {
        int typ;
        size_t entries;
        const char* kind;
        bool dataOnly;
    };
    // Type 22 gives one entry per company; types 3 and 4 give three batches; only type 4 is marked
    // kind 1 and holds data only.
    for (const Case& c : {Case{22, 5, "-- BackupType = 2", false}, Case{3, 3, "-- BackupType = 2", false},
                          Case{4, 3, "-- BackupType = 1", true}}) {
        SCOPED_TRACE(c.typ);
        ASSERT_EQ(RunTask(c.typ), 0) << log;
        auto entries = Entries(OpenWithStandardTools());
        ASSERT_EQ(entries.size(), c.entries);
        std::string all;
        for (const auto& b : entries) {
            EXPECT_EQ(b.header[1], c.kind);
            EXPECT_EQ(b.header[1 + c.entries], "-- BackupSource " + std::to_string(c.entries) + " = x$y");
            auto l = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--list", b.dumpFile});
            ASSERT_EQ(l.status, 0) << l.err;
            all += l.out;
        }
        for (const auto& co : kCompanies)
            EXPECT_NE(all.find("TABLE DATA " + co + " faktury"), std::string::npos) << co;
        // " TABLE firma1 faktury" is the table's definition, present exactly when the type also
        // dumps definitions.
        EXPECT_EQ(all.find(" TABLE " + kCompanies[1] + " faktury") != std::string::npos, !c.dataOnly);
        EXPECT_EQ(all.find("nedumpovat"), std::string::npos);
        ExpectNothingLeft();
        EXPECT_EQ(BackupToolMainArgs({"verify", input.Path}), 0);
    }
}

// Type 1 is a base backup: the target is a directory that receives base.tar.gz and
// backup_manifest.
TEST_F(DumpTask, BaseBackupReplacesThePreviousOneOnlyWhenComplete) {
    fs::path target = dir / "out" / "base";
    fs::create_directories(target);
    // A file of the previous backup, which the new one must replace.
    std::ofstream(target / "stara-zaloha") << "old";
    input.Path = target.string();
    ASSERT_EQ(RunTask(1), 0) << log;
    EXPECT_NE(log.find("Ukoncena prace komponenty zalohovani typu 1"), std::string::npos) << log;
    EXPECT_GT(fs::file_size(target / "base.tar.gz"), 0u);
    EXPECT_TRUE(fs::exists(target / "backup_manifest"));
    EXPECT_FALSE(fs::exists(target / "stara-zaloha"));
    // The only entry left in out is the base directory itself.
    EXPECT_EQ(CountFiles(dir / "out"), 1u) << "no new or old directory left beside it";
    auto t = test::Run({"/bin/tar", "-tzf", (target / "base.tar.gz").string()});
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("PG_VERSION"), std::string::npos);

    // A pg_basebackup that fails (its password is the task's, which is not the agent role's)
    // keeps the backup that is there and leaves no half-written directory.
    std::string before = Slurp(target / "base.tar.gz");
    Psql("create role dt_weak login password 'slabe'");
    input.User = "dt_weak";
    input.Password = "slabe";
    // The task's credentials are those of dt_weak, so pg_basebackup fails and the task returns 1.
    EXPECT_EQ(RunTask(1), 1);
    EXPECT_NE(log.find("S chybou ukoncena prace komponenty zalohovani typu 1"), std::string::npos) << log;
    // Why: the tool's own words and its exit status, in an ERROR row.
    std::string errors =
        Psql("select string_agg(message, '|') from timetable.log where log_level = 'ERROR' and pid = " +
             std::to_string(agent.Run().DatabaseSK->GetProcessID()));
    EXPECT_NE(errors.find("pg_basebackup"), std::string::npos) << errors;
    // The tar from the first run is left as it was.
    EXPECT_EQ(Slurp(target / "base.tar.gz"), before);
    EXPECT_EQ(CountFiles(dir / "out"), 1u);
}

TEST_F(DumpTask, RefusalByDirIoEndsTheTaskAndWritesNothing) {
    std::ofstream(input.Path) << "previous backup";
    // A refusal rule with path pattern '%' and type 2.
    Psql("insert into public.dir_io_zakaz (cesta, typ, duvod) values ('%', 2, 'test')");
    EXPECT_EQ(RunTask(2), 1);
    EXPECT_NE(log.find("Neprovedena procedura zalohovani typu 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Navratovy typ procedury zalohovani je 1"), std::string::npos);
    // The task ends before writing: the previous backup is left as it was.
    EXPECT_EQ(Slurp(input.Path), "previous backup");
    ExpectNothingLeft();
}

TEST_F(DumpTask, AFailingPgDumpLeavesThePreviousBackupByteForByte) {
    // A 10000-byte pattern of i * 7 that wraps around, so any changed byte shows in the
    // comparison.
    std::string previous(10000, '\0');
    for (size_t i = 0; i < previous.size(); ++i)
        previous[i] = static_cast<char>(i * 7);
    std::ofstream(input.Path, std::ios::binary) << previous;
    // A role that may connect but not become the agent's role: pg_dump --role fails.
    Psql("create role dt_weak login password 'slabe'");
    input.User = "dt_weak";
    input.Password = "slabe";
    EXPECT_EQ(RunTask(2), 1);
    EXPECT_NE(log.find("S chybou ukoncena prace komponenty zalohovani typu 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Nepodaril se zapis dat zalohy do " + input.Path), std::string::npos);
    EXPECT_EQ(Slurp(input.Path), previous);
    ExpectNothingLeft();
}

// A directory that cannot take the file fails the row with that reason before any tool runs.
TEST_F(DumpTask, AnUnusableTargetDirectoryFailsBeforeAnyToolRuns) {
    // A regular file where a directory is expected, and a directory with no write permission.
    std::ofstream(dir / "out" / "soubor") << "not a directory";
    fs::create_directories(dir / "out" / "jen-cteni");
    fs::permissions(dir / "out" / "jen-cteni", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        int typ;
        fs::path target;
        std::string reason;
    };
    // Expected reasons name the directory with a trailing slash and the system's error text; for
    // type 1 only that prefix is checked.
    std::vector<Case> cases = {
        {2, dir / "out" / "chybi" / "zaloha.backup",
         "Cilovy adresar zalohy " + (dir / "out" / "chybi").string() +
             "/ nelze pouzit: No such file or directory"},
        {22, dir / "out" / "soubor" / "zaloha.backup",
         "Cilovy adresar zalohy " + (dir / "out" / "soubor").string() + "/ nelze pouzit: Not a directory"},
        {1, dir / "out" / "chybi" / "base",
         "Cilovy adresar zalohy " + (dir / "out" / "chybi").string() + "/"},
    };
    // Root may write anywhere; another user is refused a read-only directory.
    if (::geteuid() != 0)
        cases.push_back(
            {2, dir / "out" / "jen-cteni" / "zaloha.backup",
             "Do ciloveho adresare zalohy " + (dir / "out" / "jen-cteni").string() + "/ nelze zapisovat"});
    for (const auto& c : cases) {
        input.Path = c.target.string();
        EXPECT_EQ(RunTask(c.typ), 1) << c.target;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("Neprovedena procedura zalohovani typu " + std::to_string(c.typ)),
                  std::string::npos);
        // No tool ran: the dump was never started.
        EXPECT_EQ(log.find("Zapocata zaloha na serveru"), std::string::npos) << log;
        // The missing directory is never created by a failed run.
        EXPECT_FALSE(fs::exists(dir / "out" / "chybi"));
        ExpectNothingLeft();
    }
    // Write permission is restored so that TearDown can remove the directory.
    fs::permissions(dir / "out" / "jen-cteni", fs::perms::owner_all);
}

// A database without companies gives no backup unless public is asked for: then public is the
// archive's only entry, a database backup of that schema.
TEST_F(DumpTask, ADatabaseWithoutCompaniesFailsUnlessPublicIsAskedFor) {
    // A database holding only the public schema, so no company exists.
    const std::string empty = db + "_e";
    Psql("drop database if exists " + empty);
    Psql("create database " + empty);
    Psql("create table public.jen_public(id int); insert into public.jen_public values (7)", empty);
    input.Database = empty;
    EXPECT_EQ(RunTask(2), 1);
    EXPECT_NE(
        log.find("Databaze " + empty +
                 " nema zadnou firmu (schema mimo public), zaloha typu 2 by byla prazdna; schema public "
                 "zalohuje nastaveni OSTROLEN_BACKUP_PUBLIC=1"),
        std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(input.Path));
    ExpectNothingLeft();

    ::setenv("OSTROLEN_BACKUP_PUBLIC", "1", 1);
    const int32_t rc = RunTask(2);
    ::unsetenv("OSTROLEN_BACKUP_PUBLIC");
    ASSERT_EQ(rc, 0) << log;
    const auto entries = Entries(OpenWithStandardTools());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(TablesIn(entries[0].dumpFile), std::set<std::string>{"public jen_public"});
    ASSERT_GE(entries[0].header.size(), 4u);
    // With public as the only entry the backup is a type 3 database backup of that single schema.
    EXPECT_EQ(entries[0].header[1], "-- BackupType = 3");
    EXPECT_EQ(entries[0].header[2], "-- BackupSource = " + empty);
    EXPECT_EQ(entries[0].header[3], "-- BackupSchemas = public");
    EXPECT_EQ(BackupToolMainArgs({"verify", input.Path}), 0);
    ExpectNothingLeft();
    Psql("drop database if exists " + empty);
}

// Public asked for beside companies is one entry of its own after theirs: the companies'
// entries stay what they are without it, in batches or in one run, and public is in none of
// them. The archive verifies, and its entries restore.
TEST_F(DumpTask, PublicAskedForIsAnEntryOfItsOwnAfterTheCompanies) {
    struct Case {
        int typ;
        const char* pocet;
        size_t companyEntries;
        bool batched;
    };
    // Type 2 with pocetfirem 2 gives three batched company entries, with null one entry in a
    // single run, and type 22 gives five entries.
    for (const Case& c : {Case{2, "2", 3, true}, Case{2, "null", 1, false}, Case{22, "2", 5, true}}) {
        SCOPED_TRACE(std::to_string(c.typ) + " pocetfirem " + c.pocet);
        SetPocet(c.pocet);
        ASSERT_EQ(RunTask(c.typ), 0) << log;
        const auto without = Entries(OpenWithStandardTools());
        ASSERT_EQ(without.size(), c.companyEntries);

        ::setenv("OSTROLEN_BACKUP_PUBLIC", "1", 1);
        const int32_t rc = RunTask(c.typ);
        ::unsetenv("OSTROLEN_BACKUP_PUBLIC");
        ASSERT_EQ(rc, 0) << log;
        const auto with = Entries(OpenWithStandardTools());
        ASSERT_EQ(with.size(), c.companyEntries + 1);
        std::set<std::string> companies;
        for (size_t i = 0; i < c.companyEntries; ++i) {
            SCOPED_TRACE(i);
            // Without the comment line, each company entry's header is the same whether public was
            // asked for or not.
            EXPECT_EQ(WithoutComment(with[i].header), WithoutComment(without[i].header));
            const auto tables = TablesIn(with[i].dumpFile);
            EXPECT_EQ(tables, TablesIn(without[i].dumpFile));
            EXPECT_EQ(tables.count("public nedumpovat"), 0u);
            companies.insert(tables.begin(), tables.end());
        }
        // Across the company entries every company's table appears once and public's table never
        // does.
        EXPECT_EQ(companies.size(), kCompanies.size());
        // The comment names no companies, as without public.
        const auto comment =
            std::find_if(with[0].header.begin(), with[0].header.end(),
                         [](const std::string& l) { return l.rfind("-- UserComment = ", 0) == 0; });
        ASSERT_NE(comment, with[0].header.end());
        EXPECT_EQ(comment->rfind("-- UserComment = Agent;" + db + ";;", 0), 0u) << *comment;

        const auto& pub = with.back();
        EXPECT_EQ(TablesIn(pub.dumpFile), std::set<std::string>{"public nedumpovat"});
        const auto& first = with[0].header;
        if (c.batched) {
            // The companies' batch lines, then its own as the last batch.
            ASSERT_GE(pub.header.size(), c.companyEntries + 3);
            for (size_t k = 1; k <= c.companyEntries + 1; ++k)
                EXPECT_EQ(pub.header[k], first[k]);
            EXPECT_EQ(pub.header[c.companyEntries + 2],
                      "-- BackupSource " + std::to_string(c.companyEntries + 1) + " = public");
            EXPECT_EQ(pub.header[c.companyEntries + 3], first[c.companyEntries + 2]); // the author
        } else {
            // In a single run public's entry is a database backup of type 3 of the public schema
            // alone.
            ASSERT_GE(pub.header.size(), 5u);
            EXPECT_EQ(pub.header[1], "-- BackupType = 3");
            EXPECT_EQ(pub.header[2], "-- BackupSource = " + db);
            EXPECT_EQ(pub.header[3], "-- BackupSchemas = public");
            EXPECT_EQ(pub.header[4], first[4]); // the author
        }
        EXPECT_EQ(BackupToolMainArgs({"verify", input.Path}), 0);
        ExpectNothingLeft();
    }

    // Every entry restores into a new database, which has a public schema of its own: public's
    // entry does not create it again.
    const auto last = Entries(OpenWithStandardTools());
    const auto list = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "-l", last.back().dumpFile});
    EXPECT_EQ(list.out.find("SCHEMA - public"), std::string::npos) << list.out;
    Psql("create database " + restored);
    // The tool's restore puts all entries into a fresh database that matches the source.
    EXPECT_EQ(BackupToolMainArgs({"restore", input.Path, "--dbname", restored}), 0);
    EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
    EXPECT_EQ(Psql("select count(*) from public.nedumpovat", restored), "1");

    // A company's table may refer to one of public: public's entry, the archive's last, is
    // restored first, with one job and with entries side by side.
    Psql("create table public.kody(id int primary key); insert into public.kody values (1);"
         "create table firma3.vazby(kod int references public.kody(id)); insert into firma3.vazby values (1)",
         db);
    SetPocet("2");
    ::setenv("OSTROLEN_BACKUP_PUBLIC", "1", 1);
    const int32_t again = RunTask(2);
    ::unsetenv("OSTROLEN_BACKUP_PUBLIC");
    ASSERT_EQ(again, 0) << log;
    // One job and three jobs must both restore the foreign key's data.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Psql("drop database if exists " + restored);
        Psql("create database " + restored);
        EXPECT_EQ(BackupToolMainArgs({"restore", input.Path, "--dbname", restored, "--jobs", jobs}), 0);
        EXPECT_EQ(Fingerprint(restored), Fingerprint(db));
        EXPECT_EQ(Psql("select count(*) from firma3.vazby join public.kody on kody.id = vazby.kod", restored),
                  "1");
    }
}

// pocetfirem null gives a single entry naming all five schemas in kCompanies order.
TEST_F(DumpTask, WithoutACountInPublicKcTenCompaniesGoInOneRun) {
    SetPocet("null");
    ASSERT_EQ(RunTask(2), 0) << log;
    auto entries = Entries(OpenWithStandardTools());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header[1], "-- BackupType = 3");
    EXPECT_EQ(entries[0].header[2], "-- BackupSource = " + db);
    EXPECT_EQ(entries[0].header[3], "-- BackupSchemas = Firma$Velka, firma1, firma2, firma3, x$y");
}

TEST_F(DumpTask, StoppingTheAgentMidDumpRemovesItsTemporaryFilesAndKeepsThePreviousBackup) {
    std::ofstream(input.Path) << "previous backup";
    // A pg_dump that writes part of its output, then hangs: the agent is stopped meanwhile.
    fs::path fake = dir / "pg";
    fs::create_directories(fake / "bin");
    // The scripted pg_dump finds the value after -f, writes its pid to fake.pid and archive-like
    // bytes to that file or to stdout, then execs sleep, which keeps the same pid, the one that
    // must be stopped.
    std::ofstream(fake / "bin" / "pg_dump")
        << "#!/bin/sh\n"
           "out=''; prev=''\n"
           "for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; prev=\"$a\"; done\n"
           "echo $$ > " +
               (dir / "fake.pid").string() +
               "\n"
               "if [ -n \"$out\" ]; then printf 'PGDMP unencrypted company data' > \"$out\"; "
               "else printf 'PGDMP unencrypted company data'; fi\n"
               "exec sleep 60\n";
    fs::permissions(fake / "bin" / "pg_dump", fs::perms::owner_all);
    // server_version may carry text after a space; only the number before it keys the
    // installation.
    std::string version = Psql("show server_version");
    version = version.substr(0, version.find(' '));

    // OSTROLEN_PG_INSTALLATIONS maps the server version to the scripted installation, so the agent
    // in the child runs its bin/pg_dump.
    const pid_t child =
        BackupInChild(input.Path, 2, {{"OSTROLEN_PG_INSTALLATIONS", version + "=" + fake.string()}});
    ASSERT_GE(child, 0);
    // Wait until the stand-in runs: the agent is stopped while the dump is under way.
    bool written = false;
    // Polls for up to 30 seconds until fake.pid holds text, that is, until the script is under
    // way.
    for (int i = 0; i < 600 && !written; ++i) {
        written = fs::exists(dir / "fake.pid") && !Slurp(dir / "fake.pid").empty();
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(written) << "the stand-in pg_dump never ran";
    ::kill(child, SIGTERM);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    // Counts every entry of TMPDIR, the run's own directory included, so nothing of the run may be
    // left there.
    EXPECT_EQ(CountFiles(dir / "tmp"), 0u) << "unencrypted dump data (or the run directory) left behind";
    EXPECT_EQ(Slurp(input.Path), "previous backup");
    for (const auto& e : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(e.path().filename(), "zaloha.backup") << "nothing else beside the target";
    // The tool it was waiting for is stopped too.
    pid_t tool = std::stoi(Slurp(dir / "fake.pid"));
    bool gone = false;
    // kill with signal 0 only probes: it fails once the process is gone; polls for up to 10
    // seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(tool, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

TEST_F(DumpTask, StoppingOrKillingTheAgentLeavesNoToolNoTemporaryFileAndNoStagingDirectory) {
    // Stand-ins that write part of their output, start a child of their own (as pg_basebackup
    // starts its WAL streamer) and hang: the agent is stopped or killed meanwhile.
    fs::path fake = dir / "pg";
    fs::create_directories(fake / "bin");
    const std::string pids = (dir / "tool.pids").string();
    // Each script starts a background sleep and writes "shell-pid child-pid" to a new file moved
    // into place, so a reader never sees half a line; wait keeps the shell alive.
    const std::string common =
        "sleep 300 & echo $$ $! > " + pids + ".new; mv " + pids + ".new " + pids + "\nwait\n";
    std::ofstream(fake / "bin" / "pg_dump") << "#!/bin/sh\n"
                                               "out=''; prev=''\n"
                                               "for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; "
                                               "prev=\"$a\"; done\n"
                                               "printf 'PGDMP unencrypted company data' > \"$out\"\n" +
                                                   common;
    std::ofstream(fake / "bin" / "pg_basebackup")
        << "#!/bin/sh\n"
           "out=''; prev=''\n"
           "for a in \"$@\"; do [ \"$prev\" = -D ] && out=\"$a\"; "
           "prev=\"$a\"; done\n"
           "mkdir -p \"$out\"; printf partial > \"$out/base.tar.gz\"\n" +
               common;
    for (const char* p : {"pg_dump", "pg_basebackup"})
        fs::permissions(fake / "bin" / p, fs::perms::owner_all);
    std::string version = Psql("show server_version");
    version = version.substr(0, version.find(' '));
    const fs::path base = dir / "out" / "base";

    struct Case {
        int typ;
        int sig;
    };
    // Each backup type is stopped with SIGTERM and killed with SIGKILL, with out rebuilt before
    // every case.
    for (const Case c : {Case{2, SIGTERM}, Case{2, SIGKILL}, Case{1, SIGTERM}, Case{1, SIGKILL}}) {
        SCOPED_TRACE("type " + std::to_string(c.typ) + ", signal " + std::to_string(c.sig));
        fs::remove_all(dir / "out");
        fs::create_directories(base);
        fs::remove(pids);
        // A 5000-byte pattern of i * 13, written to both targets as their previous backups.
        std::string previous(5000, '\0');
        for (size_t i = 0; i < previous.size(); ++i)
            previous[i] = static_cast<char>(i * 13);
        std::ofstream(dir / "out" / "zaloha.backup", std::ios::binary) << previous;
        std::ofstream(base / "base.tar.gz", std::ios::binary) << previous;
        const std::string target = c.typ == 1 ? base.string() : (dir / "out" / "zaloha.backup").string();

        const pid_t child =
            BackupInChild(target, c.typ, {{"OSTROLEN_PG_INSTALLATIONS", version + "=" + fake.string()}});
        ASSERT_GE(child, 0);
        pid_t tool = 0, toolChild = 0;
        // Reading both pids fails until the file exists; tool is reset to 0 on failure so the loop
        // keeps polling for up to 30 seconds.
        for (int i = 0; i < 600 && !tool; ++i) {
            std::ifstream in(pids);
            if (!(in >> tool >> toolChild)) {
                tool = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // If the script never started, the child is killed before the assert fails, so it is not
        // left running.
        if (!tool) ::kill(child, SIGKILL);
        ASSERT_GT(tool, 0) << "the stand-in never started";
        ::kill(child, c.sig);
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), c.sig);
        EXPECT_TRUE(GoneSoon(tool)) << "the tool is stopped";
        EXPECT_TRUE(GoneSoon(toolChild)) << "and so is the child the tool started";

        // More than two entries means leftovers beside the two targets; a following backup in a
        // new child must succeed and clean them up.
        if (c.sig == SIGKILL) {
            // Nothing can run in a killed process: the next run cleans up after it.
            EXPECT_GT(CountTempData(dir / "tmp") + CountFiles(dir / "out"), 2u);
            const pid_t next = BackupInChild((dir / "next.backup").string(), 2);
            ASSERT_GE(next, 0);
            ASSERT_EQ(::waitpid(next, &st, 0), next);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the next backup is made";
        }
        EXPECT_EQ(CountTempData(dir / "tmp"), 0u) << "no dump data left";
        // The stopped run's directory would start with "ostrolen-", the child's pid and a dash.
        for (const auto& e : fs::directory_iterator(dir / "tmp"))
            EXPECT_EQ(e.path().filename().string().rfind("ostrolen-" + std::to_string(child) + "-", 0),
                      std::string::npos)
                << "the stopped run's directory is gone: " << e.path();
        // Exactly the two targets: no staging directory remains.
        EXPECT_EQ(CountFiles(dir / "out"), 2u) << "no staging directory beside the targets";
        EXPECT_EQ(Slurp(dir / "out" / "zaloha.backup"), previous);
        EXPECT_EQ(Slurp(base / "base.tar.gz"), previous);
    }
}

TEST_F(DumpTask, ABaseBackupDirectoryWithQuotesAndBlanksIsOneArgument) {
    // Before, the quote ended pg_basebackup's -D argument and " -R " became an option that
    // wrote the agent's password into the backup.
    fs::path target = dir / "out" / "ba\" -R \"se";
    input.Path = target.string();
    ASSERT_EQ(RunTask(1), 0) << log;
    ASSERT_TRUE(fs::exists(target / "base.tar.gz"));
    auto t = test::Run({"/bin/tar", "-tzf", (target / "base.tar.gz").string()});
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("PG_VERSION"), std::string::npos);
    EXPECT_EQ(t.out.find("standby.signal"), std::string::npos) << "no -R reached pg_basebackup";
    EXPECT_EQ(CountFiles(dir / "out"), 1u);
}

TEST_F(DumpTask, AFailedToolOrAHeaderThatCannotBeWrittenSaysWhyAndKeepsThePreviousBackup) {
    std::ofstream(input.Path) << "previous backup";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int typ;
        std::vector<std::string> reason; // in the ERROR row
    };
    // Three failures of a type 2 backup, each with the words its ERROR row must contain.
    const Case cases[] = {
        {"pg_dump cannot take the role",
         [&] {
             // Without a company the run would stop before pg_dump, so one is created for pg_dump
             // to fail on.
             Psql("create schema firma", db); // a company, so that there is something to dump
             Psql("create role dt_weak login password 'slabe'");
             input.User = "dt_weak";
             input.Password = "slabe";
         },
         2,
         {"pg_dump", "role"}},
        {"a company name with a line break",
         [&] { Psql("create schema \"zlom\r\n--\r\n\r\nradku\"", db); },
         2,
         {"zlom\\r\\n--\\r\\n\\r\\nradku", "konec"}},
        {"120 long company names",
         [&] {
             std::string sql;
             // 120 names of about 40 bytes each; the expected reason names a limit of 4096 bytes.
             for (int i = 0; i < 120; ++i)
                 sql += "create schema firma_s_dlouhym_nazvem_cislo_" + std::to_string(1000000000 + i) + ";";
             Psql(sql, db);
         },
         2,
         {"bajt", "4096"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a new empty database, no dt_weak role and a new agent session
        // with a fresh input.
        Psql("drop database if exists " + db);
        Psql("create database " + db);
        Psql("drop role if exists dt_weak");
        input = PrepareRun(agent);
        input.Path = (dir / "out" / "zaloha.backup").string();
        c.prepare();
        // The previous backup is left as it was and nothing remains in TMPDIR.
        EXPECT_EQ(RunTask(c.typ), 1);
        std::string errors =
            Psql("select string_agg(message, '|') from timetable.log where log_level = 'ERROR' and pid = " +
                 std::to_string(agent.Run().DatabaseSK->GetProcessID()));
        for (const auto& r : c.reason)
            EXPECT_NE(errors.find(r), std::string::npos) << r << " in " << errors;
        EXPECT_NE(log.find("S chybou ukoncena prace komponenty zalohovani typu 2"), std::string::npos) << log;
        EXPECT_EQ(Slurp(input.Path), "previous backup");
        ExpectNothingLeft();
    }
}

} // namespace

namespace {

// A pg_dump in a private installation: the real one, except for the runs that name a given
// company, which fail as a broken connection would. Set for one test, undone on every path.
class FailingPgDump {
public:
    // The script's pattern matches the company anywhere in pg_dump's arguments and exits 1 with a
    // message; any other run execs the cluster's real pg_dump with the same arguments.
    FailingPgDump(const fs::path& base, const std::string& company) {
        fs::create_directories(base / "bin");
        std::ofstream(base / "bin" / "pg_dump")
            << "#!/bin/sh\n"
               "case \"$*\" in *'"
            << company
            << "'*) echo 'pg_dump: error: simulated lost connection' >&2; exit 1;; esac\n"
               "exec '"
            << PgEnv("OSTROLEN_PGBIN") << "/pg_dump' \"$@\"\n";
        fs::permissions(base / "bin" / "pg_dump", fs::perms::owner_all);
        std::string version = Psql("show server_version");
        version = version.substr(0, version.find(' '));
        ::setenv("OSTROLEN_PG_INSTALLATIONS", (version + "=" + base.string()).c_str(), 1);
    }
    // Unsetting the variable sends later runs back to the installation the agent finds on its own.
    ~FailingPgDump() { ::unsetenv("OSTROLEN_PG_INSTALLATIONS"); }
    FailingPgDump(const FailingPgDump&) = delete;
    FailingPgDump& operator=(const FailingPgDump&) = delete;
};

struct DumpJobs {
    // Sets the number of parallel dump jobs for the life of the object.
    explicit DumpJobs(const char* n) { ::setenv("OSTROLEN_DUMP_JOBS", n, 1); }
    ~DumpJobs() { ::unsetenv("OSTROLEN_DUMP_JOBS"); }
    DumpJobs(const DumpJobs&) = delete;
    DumpJobs& operator=(const DumpJobs&) = delete;
};

// What pg_restore lists of a dump, without the lines that name the time of the dump.
std::string Objects(const std::string& dumpFile) {
    auto l = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--list", dumpFile});
    EXPECT_EQ(l.status, 0) << l.err;
    std::istringstream in(l.out);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != ';') out += line.substr(line.find(';') + 1) + "\n";
    return out;
}

} // namespace

TEST_F(DumpTask, ParallelJobsWriteTheSameEntriesInTheSameOrderAndRestoreTheSameData) {
    struct Case {
        int typ;
        const char* jobs;
        size_t entries;
    };
    const std::string expected = Fingerprint(db);
    // The cases run one job before more jobs, so oneJob holds the reference entries (header
    // without comment, object list) for each type when a parallel case is compared with it.
    std::map<int, std::vector<std::pair<std::vector<std::string>, std::string>>> oneJob;
    for (const Case c : {Case{2, "1", 3}, Case{2, "2", 3}, Case{22, "1", 5}, Case{22, "3", 5}}) {
        SCOPED_TRACE("type " + std::to_string(c.typ) + ", jobs " + c.jobs);
        DumpJobs jobs(c.jobs);
        ASSERT_EQ(RunTask(c.typ), 0) << log;
        auto entries = Entries(OpenWithStandardTools());
        ASSERT_EQ(entries.size(), c.entries);
        std::vector<std::pair<std::vector<std::string>, std::string>> seen;
        Psql("drop database if exists " + restored);
        Psql("create database " + restored);
        for (const auto& b : entries) {
            // The comment line holds the time of the run: the rest must match line by line.
            std::vector<std::string> h;
            for (const auto& line : b.header)
                if (line.rfind("-- UserComment = ", 0) != 0) h.push_back(line);
            seen.emplace_back(h, Objects(b.dumpFile));
            auto r = test::Run(
                {PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "--exit-on-error", "-d", restored, b.dumpFile});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(Fingerprint(restored), expected);
        // A one-job case records its entries; a parallel case must match them exactly, order
        // included.
        if (std::string(c.jobs) == "1")
            oneJob[c.typ] = seen;
        else
            EXPECT_EQ(seen, oneJob[c.typ]) << "the entries, their headers and their contents in batch order";
        ExpectNothingLeft();
        EXPECT_EQ(BackupToolMainArgs({"verify", input.Path}), 0);
    }
}

TEST_F(DumpTask, AFailingBatchAmongParallelOnesFailsTheBackupAndKeepsThePreviousFile) {
    // A 7000-byte pattern of i * 11 as the previous backup.
    std::string previous(7000, '\0');
    for (size_t i = 0; i < previous.size(); ++i)
        previous[i] = static_cast<char>(i * 11);
    DumpJobs jobs("2");
    // The first, a middle and the last of three batches (two companies in each).
    for (const char* company : {"firma1", "firma3", "x$y"}) {
        SCOPED_TRACE(company);
        std::ofstream(input.Path, std::ios::binary) << previous;
        // Declared inside the loop, so each installation applies to one iteration only.
        FailingPgDump fake(dir / "pg", company);
        EXPECT_EQ(RunTask(2), 1);
        EXPECT_NE(log.find("S chybou ukoncena prace komponenty zalohovani typu 2"), std::string::npos) << log;
        EXPECT_NE(log.find("Nepodaril se zapis dat zalohy do " + input.Path), std::string::npos);
        std::string errors =
            Psql("select string_agg(message, '|') from timetable.log where log_level = 'ERROR' and pid = " +
                 std::to_string(agent.Run().DatabaseSK->GetProcessID()));
        EXPECT_NE(errors.find("simulated lost connection"), std::string::npos) << errors;
        EXPECT_EQ(Slurp(input.Path), previous);
        ExpectNothingLeft();
        // Only the target is left in out: no partial file of the failed run.
        EXPECT_EQ(CountFiles(dir / "out"), 1u);
    }
}

TEST_F(DumpTask, StoppingTheAgentDuringParallelDumpsStopsEveryToolAndLeavesNoTemporaryFile) {
    // Stand-ins that write part of their output, start a child and hang; two of them run at once.
    fs::path fake = dir / "pg";
    fs::create_directories(fake / "bin");
    const std::string pids = (dir / "tool.pids").string();
    // Each script appends "shell-pid child-pid" with >>, so two scripts running at once leave four
    // pids.
    std::ofstream(fake / "bin" / "pg_dump") << "#!/bin/sh\n"
                                               "out=''; prev=''\n"
                                               "for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; "
                                               "prev=\"$a\"; done\n"
                                               "printf 'PGDMP unencrypted company data' > \"$out\"\n"
                                               "sleep 300 & echo $$ $! >> " +
                                                   pids + "\nwait\n";
    fs::permissions(fake / "bin" / "pg_dump", fs::perms::owner_all);
    std::string version = Psql("show server_version");
    version = version.substr(0, version.find(' '));
    std::ofstream(input.Path) << "previous backup";

    const pid_t child = BackupInChild(
        input.Path, 2,
        {{"OSTROLEN_PG_INSTALLATIONS", version + "=" + fake.string()}, {"OSTROLEN_DUMP_JOBS", "2"}});
    ASSERT_GE(child, 0);
    std::vector<pid_t> tools;
    // Rereads the whole file on each try and waits up to 30 seconds for four pids.
    for (int i = 0; i < 600 && tools.size() < 4; ++i) {
        tools.clear();
        std::ifstream in(pids);
        pid_t p;
        while (in >> p)
            tools.push_back(p);
        if (tools.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is killed if the scripts never ran together, so the failing assert does not leave
    // it running.
    if (tools.size() < 4) ::kill(child, SIGKILL);
    ASSERT_EQ(tools.size(), 4u) << "two stand-ins with a child each never ran at once";
    ::kill(child, SIGTERM);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    // Every script and every sleep it started must be gone.
    for (pid_t p : tools)
        EXPECT_TRUE(GoneSoon(p)) << "every tool and every child of a tool is stopped: " << p;
    EXPECT_EQ(CountFiles(dir / "tmp"), 0u) << "unencrypted dump data (or the run directory) left behind";
    EXPECT_EQ(Slurp(input.Path), "previous backup");
    for (const auto& e : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(e.path().filename(), "zaloha.backup") << "nothing else beside the target";
}
