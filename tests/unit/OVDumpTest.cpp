/*
 * Exercises the PostgreSQL backup and command runners: how TOVDump builds pg_dump options and
 * command lines, splits schemas into batches, writes the Windows-1250 header and joins it to each
 * dump, and how TOVCommand runs a tool and routes its output. DumpFixture gives every test a
 * connection and a per-process scratch directory, and records the registered temporary file count
 * so a test can prove that a run removed all of its temporaries. The run tests put a shell script
 * named pg_dump into dir/bin. That script copies its arguments into the output file, so TZipReader
 * can check afterwards what each batch was given.
 */
#include "backup/OVDump.hpp"
#include "backup/PkwareSource.hpp"
#include "backup/ZipArchive.hpp"
#include "crypto/Rc4.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/CodePage.hpp"
#include "platform/Exception.hpp"
#include "platform/Process.hpp"
#include "platform/TempFile.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace ostrolen;
using ostrolen::test::Lines;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

using Args = std::vector<std::string>;

// Writes the bytes in binary mode and replaces any existing file.
void Spit(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Arguments after the program, as the process would receive them.
Args ArgsOf(const std::string& commandLine) {
    // SplitCommandLine yields the program path first; dropping it leaves the list a child process
    // gets as its arguments.
    Args a = SplitCommandLine(commandLine);
    if (!a.empty()) a.erase(a.begin());
    return a;
}

class DumpFixture : public ::testing::Test {
protected:
    // The directory name holds the process id, so concurrent runs of this binary use separate
    // directories, and it is removed first to clear leftovers. The temp-file count taken here is
    // the baseline that the run tests compare against.
    void SetUp() override {
        conn.SetServer("127.0.0.1");
        conn.SetPort(5433);
        conn.SetUsername("velmoran");
        conn.SetPassword("brunifeld");
        dir = fs::temp_directory_path() / ("ostrolen-dump-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        tempCount = RegisteredTempFileCount();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A stand-in for pg_dump: writes its arguments, one a line, to the -f file. A schema
    // pattern "fail" makes it write part of its output and exit 1, like a dump broken off by
    // a lost connection; "quiet" exits 1 without writing anything; "chatty" writes a long
    // error output, pauses, adds a last line and exits 1.
    void FakePgDump() {
        // The script finds the argument after -f and writes "PGDMP" there, followed by every
        // argument on its own line. It echoes PGPASSWORD to standard error, so a test can see that
        // the password reached the tool. The " $* " matches look for "fail" and "chatty" with
        // their quotes, because TOVDump passes each schema as a quoted pattern.
        Spit(dir / "bin" / "pg_dump",
             "#!/bin/sh\n"
             "out=''; prev=''\n"
             "for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; prev=\"$a\"; done\n"
             "printf 'PGDMP' > \"$out\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
             "echo \"pg_dump: PGPASSWORD=$PGPASSWORD\" >&2\n"
             "case \" $* \" in *' \"fail\" '*) echo 'pg_dump: error: connection lost' >&2; "
             "exit 1;; esac\n"
             "case \" $* \" in *' \"chatty\" '*) head -c 1100 /dev/zero | tr '\\0' x >&2; sleep 0.3; "
             "echo 'last line' >&2; exit 1;; esac\n"
             "exit 0\n");
        ::chmod((dir / "bin" / "pg_dump").c_str(), 0755);
    }

    // The shared job settings, all in custom format on database "data"; a test changes only what
    // it checks.
    void Configure(TOVDump& d, TOVBackupType kind, const Args& schemas, int batch) {
        d.SetConnection(&conn);
        d.SetBackupType(kind);
        d.SetFormat(dfCustom);
        d.SetDatabase("data");
        d.SetSchemas(schemas);
        d.SetBatchSize(batch);
    }
    // A job of the stand-in pg_dump in dir/bin writing the zip archive dir/out.zip.
    void UseStandInZip(TOVDump& d) {
        // With Zip on, pg_dump writes batch temporaries and only the archive is created at this
        // path.
        d.SetBinPath((dir / "bin").string());
        d.SetZip(true);
        d.SetFileName((dir / "out.zip").string());
    }

    TOVConnection conn;
    fs::path dir;
    size_t tempCount = 0;
};

// ---- options and command lines -------------------------------------------------------------

struct OptionCase {
    // The case name becomes the test name through PrintTo and the name generator below.
    const char* name;
    TOVBackupType kind;
    Args schemas;
    int batchSize;
    // NoBatch means PrepareBatch is never called.
    size_t batchNo;
    // Extra settings, applied after Configure.
    std::function<void(TOVDump&)> extra;
    std::string options;
};
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpOptions : public DumpFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(DumpOptions, AreBuiltInOrder) {
    const OptionCase& c = GetParam();
    TOVDump d;
    Configure(d, c.kind, c.schemas, c.batchSize);
    if (c.extra) c.extra(d);
    // The batches are built from the resolved list, and explicit schemas need no server to
    // resolve.
    if (!c.schemas.empty()) d.AllSchemas(); // as the run resolves them first
    if (c.batchNo != size_t(-1)) d.PrepareBatch(c.batchNo);
    EXPECT_EQ(d.GetOptions(), c.options);
}

const size_t NoBatch = size_t(-1);

// The expected strings fix the option order: host, port, user, then -t tables, format, role, -C,
// -N public or -n patterns, -a, -c, -O, -v, -b and finally the database. Batch number 1 with size
// 2 over five schemas picks c and d, and number 2 picks e alone. FirmData forces -a even when
// schema-only content is asked for. The directory format lists every schema whatever the batch is.
// Without a connection there is no host, port or user, and without a database there is no trailing
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpOptions,
    ::testing::Values(
        OptionCase{"DatabaseWithoutBatchExcludesPublic",
                   ovbtDatabase,
                   {},
                   0,
                   NoBatch,
                   nullptr,
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom -N public data"},
        OptionCase{"TheAgentsDatabaseBackup",
                   ovbtDatabase,
                   {},
                   0,
                   NoBatch,
                   [](TOVDump& d) {
                       d.SetCreateBeforeRestore(true);
                       d.SetBlobs(true);
                       d.SetRole("velmoran");
                   },
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom --role=\"velmoran\" -C -N public -b data"},
        OptionCase{"SecondBatchOfTwo",
                   ovbtFirm,
                   {"a", "b", "c", "d", "e"},
                   2,
                   1,
                   nullptr,
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom -n \\\"c\\\" -n \\\"d\\\" data"},
        OptionCase{"LastShortBatch",
                   ovbtFirm,
                   {"a", "b", "c", "d", "e"},
                   2,
                   2,
                   nullptr,
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom -n \\\"e\\\" data"},
        OptionCase{"FirmDataAlwaysDataOnly",
                   ovbtFirmData,
                   {"Firma1"},
                   0,
                   0,
                   [](TOVDump& d) { d.SetContent(dcSchemaOnly); },
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom -n \\\"Firma1\\\" -a data"},
        OptionCase{"ServerKindHasNoSchemaOptions",
                   ovbtServer,
                   {},
                   0,
                   NoBatch,
                   nullptr,
                   " -h 127.0.0.1 -p 5433 -U velmoran -F custom data"},
        OptionCase{
            "CustomKindHonoursContentAndTables",
            ovbtCustom,
            {},
            0,
            NoBatch,
            [](TOVDump& d) {
                d.SetContent(dcDataOnly);
                d.SetTables({"Faktury", "a.b"});
                d.SetFormat(dfTar);
                d.SetCleanBeforeRestore(true);
                d.SetNoOwner(true);
                d.SetNoPrivileges(true);
                // Setting OnLogWrite is what makes -v appear in the expected options of this case.
                d.OnLogWrite = [](TPGBinBase&, const std::string&) {};
            },
            " -h 127.0.0.1 -p 5433 -U velmoran -t  \\\"Faktury\\\" -t  \\\"a.b\\\" -F tar -a -c -O -v data"},
        OptionCase{
            "DirectoryFormatIgnoresBatches",
            ovbtFirm,
            {"a", "b", "c"},
            1,
            1,
            [](TOVDump& d) { d.SetFormat(dfDirectory); },
            " -h 127.0.0.1 -p 5433 -U velmoran -F directory -n \\\"a\\\" -n \\\"b\\\" -n \\\"c\\\" data"},
        OptionCase{"NoConnectionNoDatabase",
                   ovbtFirm,
                   {"x"},
                   0,
                   0,
                   [](TOVDump& d) {
                       d.SetConnection(nullptr);
                       d.SetDatabase("");
                       d.SetFormat(dfPlain);
                   },
                   " -n \\\"x\\\""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DumpFixture, SchemaNamesReachPgDumpAsExactPatterns) {
    // Capitals, a dollar, shell characters, a blank, a quote and a backslash: each name must
    // arrive as one argument holding the exact-match pattern, with nothing interpreted.
    const Args names = {"Firma7", "ab$c", "x;rm -rf /", "two words", "q\"uote", "back\\", "`id`"};
    TOVDump d;
    Configure(d, ovbtFirm, names, 0);
    d.SetFileName("/tmp/out.backup");
    d.AllSchemas();
    d.PrepareBatch(0);
    Args a = ArgsOf(d.GetCommandLine());
    Args patterns;
    // Gathers the argument that follows each -n, that is, what pg_dump would see as a schema
    // pattern.
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "-n") patterns.push_back(a[i + 1]);
    // Each pattern is the name in double quotes with any inner quote doubled, so q"uote becomes
    // "q""uote". The backslash, dollar, semicolon and backquote pass through literally.
    EXPECT_EQ(patterns, (Args{"\"Firma7\"", "\"ab$c\"", "\"x;rm -rf /\"", "\"two words\"", "\"q\"\"uote\"",
                              "\"back\\\"", "\"`id`\""}));
    EXPECT_EQ(a.back(), "data");
}

// With Zip on there is no -f, because the target is the batch's temporary file, set when the batch
// runs. The line starts with the quoted program path followed by two spaces. With Zip off on a
// custom job, -f names the file itself, and SplitCommandLine returns it as one argument despite
// its blank.
TEST_F(DumpFixture, CommandLineNamesTheProgramAndTheTarget) {
    TOVDump d;
    Configure(d, ovbtDatabase, {"x"}, 5);
    d.SetBinPath("/opt/pg 15/bin");
    d.SetFileName("/backups/den 1.backup");
    d.SetZip(true);
    d.AllSchemas();
    d.PrepareBatch(0);
    // The target is the batch's temporary file, set when the batch runs.
    EXPECT_EQ(d.GetCommandLine(),
              "\"/opt/pg 15/bin/pg_dump\"  -h 127.0.0.1 -p 5433 -U velmoran -F custom -n \\\"x\\\" data");
    d.SetZip(false);
    d.SetBackupType(ovbtCustom);
    EXPECT_EQ(d.TargetFileName(), "/backups/den 1.backup");
    EXPECT_EQ(d.GetCommandLine(),
              "\"/opt/pg 15/bin/pg_dump\" -f \"/backups/den 1.backup\"  -h 127.0.0.1 -p 5433 "
              "-U velmoran -F custom -n \\\"x\\\" data");
    EXPECT_EQ(ArgsOf(d.GetCommandLine())[1], "/backups/den 1.backup");
    // SetAll switches the program to pg_dumpall, and explicit CommandLineParams replace all
    // generated options.
    d.SetAll(true);
    d.SetCommandLineParams("--globals-only");
    EXPECT_EQ(d.GetCommandLine(),
              "\"/opt/pg 15/bin/pg_dumpall\" -f \"/backups/den 1.backup\"  --globals-only");
}

// A trailing path delimiter is added only when it is missing, and an empty path falls back to
// DefBinPath.
TEST_F(DumpFixture, BinPathGetsATrailingDelimiterAndEmptyFallsBack) {
    TOVDump d;
    d.SetBinPath("/opt/pg");
    EXPECT_EQ(d.GetBinPath(), "/opt/pg/");
    d.SetBinPath("/opt/pg/");
    EXPECT_EQ(d.GetBinPath(), "/opt/pg/");
    d.SetBinPath("");
    EXPECT_EQ(d.GetBinPath(), d.DefBinPath());
}

// GetBatch is empty until AllSchemas has resolved the list. With size 2, batch 2 of five schemas
// holds only "e", and batch 3 is past the end and empty. A size of 0 puts all schemas in one
// batch.
TEST_F(DumpFixture, BatchesSplitTheSchemaList) {
    TOVDump d;
    Configure(d, ovbtDatabase, {"a", "b", "c", "d", "e"}, 2);
    EXPECT_EQ(d.GetBatch(0), Args{}) << "nothing resolved yet";
    d.AllSchemas();
    EXPECT_EQ(d.GetBatch(0), (Args{"a", "b"}));
    EXPECT_EQ(d.GetBatch(2), (Args{"e"}));
    EXPECT_EQ(d.GetBatch(3), Args{});
    d.SetBatchSize(0);
    EXPECT_EQ(d.GetBatch(0).size(), 5u);
    // GetFirm joins all schemas, not just one batch, as comma text.
    EXPECT_EQ(d.GetFirm(), "a,b,c,d,e");
}

// An item is quoted when it holds a blank, comma or quote or is empty, and inner quotes are
// doubled; FromCommaText reverses this exactly. On input, unquoted blanks split items just like
// commas.
TEST(CommaText, QuotesWhatWouldSplit) {
    struct Case {
        Args items;
        std::string text;
    };
    for (const Case& c : {Case{{"a", "b"}, "a,b"}, Case{{"a b", "c"}, "\"a b\",c"}, Case{{"x,y"}, "\"x,y\""},
                          Case{{"q\"q"}, "\"q\"\"q\""}, Case{{"", "z"}, "\"\",z"}, Case{{}, ""},
                          Case{{"Žluťoučký"}, "Žluťoučký"}}) {
        EXPECT_EQ(ToCommaText(c.items), c.text);
        EXPECT_EQ(FromCommaText(c.text), c.items) << c.text;
    }
    EXPECT_EQ(FromCommaText(" a  b,c"), (Args{"a", "b", "c"}));
}

// A stale PGPASSWORD in this process is replaced, not duplicated: exactly one PGPASSWORD entry
// remains, and it comes last.
TEST_F(DumpFixture, EnvironmentCarriesThePasswordLastAndOnlyOnce) {
    ::setenv("PGPASSWORD", "stale", 1);
    TOVCommand c;
    c.SetConnection(&conn);
    auto env = c.GetEnvironmentWithPassword();
    ::unsetenv("PGPASSWORD");
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), "PGPASSWORD=brunifeld");
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("PGPASSWORD=", 0) == 0; }),
              1);
    conn.SetPassword("");
    // With no password the environment list is empty, so the child keeps this process's
    // environment.
    EXPECT_TRUE(c.GetEnvironmentWithPassword().empty()); // inherit
}

TEST(PGBinBaseEvents, ErrorsGoWhereStdErrorToStdOutSays) {
    struct Case {
        bool toStdOut, logHandler, errHandler;
        std::string log, err;
    };
    // If StdErrorToStdOut is off, errors go to OnError only, and if it is on, to OnLogWrite only.
    // A missing handler on the chosen side drops the text; it never falls back to the other
    // handler.
    for (const Case& c : {Case{false, true, true, "", "E"}, Case{true, true, true, "E", ""},
                          Case{true, false, true, "", ""}, Case{false, true, false, "", ""}}) {
        TOVCommand x;
        std::string log, err;
        x.SetStdErrorToStdOut(c.toStdOut);
        if (c.logHandler) x.OnLogWrite = [&](TPGBinBase&, const std::string& m) { log += m; };
        if (c.errHandler) x.OnError = [&](TPGBinBase&, const std::string& m) { err += m; };
        x.DoOnError("E");
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(err, c.err);
    }
}

// ---- header ----------------------------------------------------------------------------------

TEST_F(DumpFixture, HeaderOfABatchedJobListsEveryBatch) {
    // Lines end in CRLF. BackupType is the kind's number, and there is one numbered BackupSource
    // line per batch, its names joined by ", ". Author is the connection's user name and the
    // comment is copied verbatim. The block ends with "--" and a blank line.
    TOVDump d;
    Configure(d, ovbtFirm, {"alfa", "beta", "gama", "delta", "epsilon"}, 2);
    d.SetUserComment("Agent;data;;12.12.2026 10:00:00;(64bit)");
    EXPECT_EQ(d.GetHeader(), "--\r\n"
                             "-- BackupType = 2\r\n"
                             "-- BackupSource 1 = alfa, beta\r\n"
                             "-- BackupSource 2 = gama, delta\r\n"
                             "-- BackupSource 3 = epsilon\r\n"
                             "-- Author = velmoran\r\n"
                             "-- UserComment = Agent;data;;12.12.2026 10:00:00;(64bit)\r\n"
                             "--\r\n\r\n");
}

// A single-batch firm job writes one BackupSource as comma text, quoting the name that holds a
// blank. A database job gives the database plus a BackupSchemas line, and server and custom jobs
// give the server address. A comment with LF or CRLF breaks becomes one UserComment line per line.
// The header is decoded from Windows-1250 before the comparison.
TEST_F(DumpFixture, HeaderSourceLinesFollowTheKind) {
    struct Case {
        TOVBackupType kind;
        Args schemas;
        std::string comment;
        std::string lines;
    };
    // Kind 3 without schemas would ask the server; kinds with explicit schemas do not.
    for (const Case& c :
         {Case{ovbtFirm, {"Účetní firma", "b"}, "", "-- BackupSource = \"Účetní firma\",b\r\n"},
          Case{ovbtDatabase,
               {"a", "b"},
               "řádek 1\nřádek 2\r\n",
               "-- BackupSource = data\r\n-- BackupSchemas = a, b\r\n"},
          Case{ovbtServer, {"a"}, "", "-- BackupSource = 127.0.0.1\r\n"},
          Case{ovbtCustom, {}, "", "-- BackupSource = 127.0.0.1\r\n"}}) {
        TOVDump d;
        Configure(d, c.kind, c.schemas, 0);
        d.SetUserComment(c.comment);
        std::string h = codepage::FromWin1250(d.GetHeader());
        std::string comments;
        for (auto& l : {std::string("řádek 1"), std::string("řádek 2")})
            if (!c.comment.empty()) comments += "-- UserComment = " + l + "\r\n";
        EXPECT_EQ(h, "--\r\n-- BackupType = " + std::to_string(int(c.kind)) + "\r\n" + c.lines +
                         "-- Author = velmoran\r\n" + comments + "--\r\n\r\n");
    }
}

TEST_F(DumpFixture, HeaderIsWindows1250AndAnEmptySchemaListLosesItsEqualsSign) {
    // AllSchemas is overridden to return an empty list, so the header needs no server and the
    // schema list is empty.
    struct EmptyDb : TOVDump {
        const std::vector<std::string>& AllSchemas() override { return empty; }
        std::vector<std::string> empty;
    } d;
    Configure(d, ovbtDatabase, {}, 0);
    d.SetConnection(nullptr);
    d.SetDatabase("účto");
    std::string h = d.GetHeader();
    EXPECT_NE(h.find("-- BackupSource = \xFA\xE8to\r\n"), std::string::npos); // ú č in Windows-1250
    // Without a connection Author is empty, and the empty schema list leaves "BackupSchemas" with
    // neither "=" nor value.
    EXPECT_NE(h.find("\r\n-- BackupSchemas \r\n-- Author = \r\n"), std::string::npos) << h;
}

// A job whose plain path writes header and dump, RC4-encrypted, into one file.
class PlainPath : public DumpFixture {
protected:
    // The dump is placed in a registered temporary file and AppendHeader is asked to write the
    // header and dump into target. With a key, the output is run through RC4 prepared with the
    // same key; RC4 XORs a keystream, so this gives back the plain header and dump.
    std::string Run(const std::string& dump, const std::string& comment, const std::string& key) {
        TOVDump d;
        Configure(d, ovbtFirm, {"a"}, 0);
        d.SetUserComment(comment);
        d.SetEncryptionKey(key);
        std::string src = CreateTempFile(dir.string());
        Spit(src, dump);
        std::string target = (dir / "out.backup").string();
        std::string errors;
        d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
        bool ok = d.AppendHeader(src, target);
        lastErrors = errors;
        EXPECT_FALSE(fs::exists(src)) << "the source is removed on every path";
        if (!ok) return "FAILED";
        EXPECT_EQ(target, (dir / "out.backup").string());
        std::string out = Slurp(target);
        if (!key.empty()) {
            TRc4Stream rc4;
            rc4.Prepare(key);
            rc4.Encrypt(reinterpret_cast<unsigned char*>(out.data()), out.size(), true);
        }
        return out;
    }
    std::string lastErrors;
};

// base is the header length with a one-character comment. A fill of 4096 - base + 1 characters
// replaces that character, so the header is exactly 4096 bytes. For example, base 100 gives a fill
// of 3997 and a header of 100 - 1 + 3997 = 4096. One more character gives 4097 and is refused,
// with the size and the limit in the message.
TEST_F(PlainPath, HeaderOfExactly4096BytesIsAcceptedAnd4097Refused) {
    TOVDump probe;
    Configure(probe, ovbtFirm, {"a"}, 0);
    probe.SetUserComment("x");
    size_t base = probe.GetHeader().size(); // with a one-character comment
    std::string fill(4096 - base + 1, 'c');
    std::string out = Run("PGDMP-data", fill, "");
    ASSERT_NE(out, "FAILED") << lastErrors;
    EXPECT_EQ(out.size(), 4096u + 10);
    EXPECT_EQ(out.substr(4096), "PGDMP-data");
    EXPECT_EQ(Run("PGDMP-data", fill + "c", ""), "FAILED");
    EXPECT_EQ(lastErrors, "Hlavička souboru zálohy je příliš dlouhá: 4097 bajtů, nejvýše 4096 bajtů");
}

// Each length makes header plus dump end exactly on a 4096-byte block, one byte past it, or
// elsewhere. The whole file must decrypt as a single stream, which holds only if the cipher state
// runs on across blocks and the header.
TEST_F(PlainPath, EncryptedOutputIsOneRc4StreamOverHeaderAndDump) {
    TOVDump probe;
    Configure(probe, ovbtFirm, {"a"}, 0);
    std::string header = probe.GetHeader();
    // Lengths around the 4096-byte blocks: the last block full (not final) or short.
    for (size_t len : {size_t(0), 4096 - header.size(), 4096 - header.size() + 1, 3 * 4096 - header.size(),
                       size_t(20000)}) {
        std::string dump(len, '\0');
        // Multiplying by 13 makes neighbouring bytes differ, so a shifted or repeated block would
        // change the result.
        for (size_t i = 0; i < len; ++i)
            dump[i] = static_cast<char>(i * 13);
        std::string out = Run(dump, "", "klíč zálohy");
        ASSERT_NE(out, "FAILED") << lastErrors;
        EXPECT_EQ(out, header + dump) << len;
        EXPECT_EQ(out.substr(0, 22), "--\r\n-- BackupType = 2\r");
    }
}

// On the zip path AppendHeader writes the header and the dump, here over 3 MiB, into a new file.
// It returns that file's name in target and removes the source. The new file is readable only by
// its owner (mode 0600), and the test removes it afterwards.
TEST_F(DumpFixture, ZipPathPutsTheHeaderInFrontOfTheDumpInANewPrivateFile) {
    TOVDump d;
    Configure(d, ovbtFirm, {"a"}, 0);
    d.SetZip(true);
    std::string src = CreateTempFile(dir.string());
    std::string big(3 * 1048576 + 7, 'd');
    Spit(src, big);
    std::string target = "unused";
    ASSERT_TRUE(d.AppendHeader(src, target));
    EXPECT_NE(target, src);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(Slurp(target), d.GetHeader() + big);
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RemoveTempFile(target);
}

// ---- running jobs with a stand-in pg_dump ------------------------------------------------------

TEST_F(DumpFixture, ThreeBatchesMakeAPasswordProtectedArchiveOfThreeEntries) {
    // Five schemas in batches of two make three runs, each leaving one archive entry. A database
    // job split into several batches is recorded as a firm job.
    FakePgDump();
    TOVDump d;
    Configure(d, ovbtDatabase, {"a", "b", "c", "D$d", "e"}, 2);
    d.SetBinPath((dir / "bin").string());
    d.SetZip(true);
    d.SetPassword("wublantrik");
    std::string archive = (dir / "out.zip").string();
    d.SetFileName(archive);
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    ASSERT_TRUE(d.Execute()) << errors;
    EXPECT_EQ(d.BackupType(), ovbtFirm) << "several batches of a database are recorded as companies";
    struct stat st {};
    ::stat(archive.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TZipReader zip(archive, "wublantrik");
    auto entries = zip.Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<Args> batches = {{"a", "b"}, {"c", "D$d"}, {"e"}};
    for (size_t i = 0; i < 3; ++i) {
        // Entry names are eight hex digits plus ".tmp". Entries use traditional PKWARE encryption
        // and deflate in stored blocks, so each compressed size equals PkwareStoredSize of the
        // plain size.
        EXPECT_TRUE(std::regex_match(entries[i].Name, std::regex("[0-9A-F]{8}\\.tmp"))) << entries[i].Name;
        EXPECT_EQ(entries[i].EncryptionMethod, 1) << "traditional PKWARE";
        EXPECT_EQ(entries[i].CompressionMethod, 8) << "deflate";
        EXPECT_EQ(entries[i].CompressedSize, PkwareStoredSize(entries[i].Size)) << "in stored blocks";
        std::string data;
        zip.ReadEntry(entries[i].Index, [&](const char* p, size_t n) { data.append(p, n); });
        std::string header =
            "--\r\n-- BackupType = 2\r\n-- BackupSource 1 = a, b\r\n-- BackupSource 2 = c, D$d\r\n"
            "-- BackupSource 3 = e\r\n-- Author = velmoran\r\n--\r\n\r\n";
        // Every entry starts with the same header listing all three batches. Then come the five
        // bytes "PGDMP" and the arguments the script recorded.
        ASSERT_EQ(data.substr(0, header.size()), header);
        Args args = Lines(data.substr(header.size() + 5));
        Args patterns;
        for (size_t k = 0; k + 1 < args.size(); ++k)
            if (args[k] == "-n") patterns.push_back(args[k + 1]);
        Args expected;
        for (const auto& s : batches[i])
            expected.push_back("\"" + s + "\"");
        EXPECT_EQ(patterns, expected);
        // A batched database job passes no -N, since it dumps named schemas only.
        EXPECT_EQ(std::count(args.begin(), args.end(), "-N"), 0);
    }
    EXPECT_EQ(RegisteredTempFileCount(), tempCount) << "no temporary file left";
}

// With batch size 1, the second run hits "fail", writes part of its output and exits 1. The job
// fails with the tool's error text, which also shows that the password reached the tool through
// the environment. No archive is created and no temporary file is left.
TEST_F(DumpFixture, AToolThatFailsHalfWayFailsTheJobAndLeavesNoTemporaryFile) {
    FakePgDump();
    TOVDump d;
    Configure(d, ovbtFirm, {"a", "fail", "c"}, 1);
    UseStandInZip(d);
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    EXPECT_FALSE(d.Execute());
    EXPECT_NE(errors.find("connection lost"), std::string::npos) << errors;
    EXPECT_NE(errors.find("PGPASSWORD=brunifeld"), std::string::npos) << "the password reaches the tool";
    EXPECT_FALSE(d.LastRun().Success());
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    EXPECT_EQ(RegisteredTempFileCount(), tempCount);
}

TEST_F(DumpFixture, LongErrorOutputGoesToTheLogFromTheFirstLongPieceOn) {
    // Short error output is the failure report; once it is longer than 1024 characters every
    // later piece goes to the log as well, so nothing is left for the report.
    FakePgDump();
    TOVDump d;
    // The "chatty" script writes 1100 x characters, past the 1024 limit, then pauses and adds
    // "last line", so the error output arrives in more than one piece.
    Configure(d, ovbtFirm, {"chatty"}, 0);
    UseStandInZip(d);
    std::string log, errors;
    d.OnLogWrite = [&](TPGBinBase&, const std::string& m) { log += m; };
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(errors, "");
    EXPECT_NE(log.find(std::string(1100, 'x') + "last line\n"), std::string::npos) << log;
}

// A negative batch size is treated like 0: a single run and entry with all three -n patterns.
TEST_F(DumpFixture, ANegativeBatchSizeMakesOneRun) {
    FakePgDump();
    TOVDump d;
    Configure(d, ovbtFirm, {"a", "b", "c"}, -2);
    UseStandInZip(d);
    ASSERT_TRUE(d.Execute());
    TZipReader zip((dir / "out.zip").string());
    ASSERT_EQ(zip.Entries().size(), 1u);
    std::string data;
    zip.ReadEntry(0, [&](const char* p, size_t n) { data.append(p, n); });
    EXPECT_NE(data.find("-n\n\"a\"\n-n\n\"b\"\n-n\n\"c\""), std::string::npos) << data;
}

// Each database name looks like an option or a libpq connection string. It must never reach
// pg_dump as a bare argument. It must arrive only as the last argument, --dbname=dbname='...',
// with a backslash before each quote and backslash. Example: it's\odd=1 becomes
// dbname='it\'s\\odd=1'.
TEST_F(DumpFixture, ADatabaseNameIsNeverReadAsAnOptionOrAConnectionString) {
    FakePgDump();
    const Args names = {"--file=/tmp/ostrolen-victim", "-x", "host=evil dbname=x", "postgresql://evil/x",
                        "it's\\odd=1"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        TOVDump d;
        Configure(d, ovbtFirm, {"a"}, 0);
        d.SetDatabase(name);
        UseStandInZip(d);
        ASSERT_TRUE(d.Execute());
        TZipReader zip((dir / "out.zip").string());
        std::string data;
        zip.ReadEntry(0, [&](const char* p, size_t n) { data.append(p, n); });
        // What pg_dump received, one argument a line, after the header and "PGDMP".
        Args received = Lines(data.substr(data.find("PGDMP") + 5));
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(std::count(received.begin(), received.end(), name), 0) << data;
        // libpq reads the value back as the name itself.
        std::string expected = "dbname='";
        for (char c : name) {
            if (c == '\'' || c == '\\') expected += '\\';
            expected += c;
        }
        EXPECT_EQ(received.back(), "--dbname=" + expected + "'");
        fs::remove(dir / "out.zip");
    }
}

// Each case fails while the header is built, before any batch runs. A CR or LF in a schema or
// database name is refused, with the name shown using escaped line breaks. 120 names of 39
// characters push the header past 4096 bytes. No archive is written and every temporary is
// removed.
TEST_F(DumpFixture, AHeaderThatCannotBeWrittenFailsTheJobBeforePgDumpRuns) {
    FakePgDump();
    struct Case {
        const char* what;
        Args schemas;
        std::string database;
        std::string error;
    };
    Args many;
    for (int i = 0; i < 120; ++i)
        many.push_back("firma_s_dlouhym_nazvem_cislo_" + std::to_string(1000000000 + i)); // 39 characters
    const Case cases[] = {
        {"line feed in a schema",
         {"a", "evil\r\n--\r\n\r\nx"},
         "data",
         "Hlavičku souboru zálohy nelze zapsat: název schématu \"evil\\r\\n--\\r\\n\\r\\nx\" obsahuje konec "
         "řádku"},
        {"line feed in the database",
         {"a"},
         "da\nta",
         "Hlavičku souboru zálohy nelze zapsat: název databáze \"da\\nta\" obsahuje konec řádku"},
        {"120 long company names", many, "data", "Hlavička souboru zálohy je příliš dlouhá: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TOVDump d;
        Configure(d, ovbtFirm, c.schemas, 0);
        d.SetDatabase(c.database);
        UseStandInZip(d);
        std::string errors;
        d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
        EXPECT_FALSE(d.Execute());
        // rfind at position 0 is a prefix test; the length case checks only the fixed start of its
        // message.
        EXPECT_EQ(errors.rfind(c.error, 0), 0u) << errors;
        EXPECT_FALSE(d.LastRun().exited) << "pg_dump never ran";
        EXPECT_FALSE(fs::exists(dir / "out.zip"));
        EXPECT_EQ(RegisteredTempFileCount(), tempCount);
    }
    // The length is told with the limit.
    TOVDump d;
    Configure(d, ovbtFirm, many, 0);
    // The reported size is GetHeader's length for the same settings.
    std::string size = std::to_string(d.GetHeader().size());
    UseStandInZip(d);
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(errors, "Hlavička souboru zálohy je příliš dlouhá: " + size + " bajtů, nejvýše 4096 bajtů");
}

// A custom job without zip, key or batches targets the file name directly, and -f is the first
// argument after the program.
TEST_F(DumpFixture, ACustomJobWithoutZipKeyAndBatchesWritesItsTargetWithoutAskingTheServer) {
    TOVDump d; // no connection: a question to the server would raise
    d.SetBackupType(ovbtCustom);
    d.SetFormat(dfCustom);
    d.SetFileName("/backups/vyber.backup");
    EXPECT_EQ(d.TargetFileName(), "/backups/vyber.backup");
    EXPECT_EQ(ArgsOf(d.GetCommandLine())[1], "/backups/vyber.backup");
}

// When the program is missing, the job fails, the error names pg_dump, and the temporary files
// made for the batch are removed.
TEST_F(DumpFixture, AMissingProgramFailsTheJob) {
    TOVDump d;
    Configure(d, ovbtFirm, {"a"}, 0);
    d.SetBinPath((dir / "nothing").string());
    d.SetZip(true);
    d.SetFileName((dir / "out.zip").string());
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    EXPECT_FALSE(d.Execute());
    EXPECT_NE(errors.find("pg_dump"), std::string::npos);
    EXPECT_EQ(RegisteredTempFileCount(), tempCount);
}

// ---- command runner -------------------------------------------------------------------------

TEST(CommandRunner, ExitOnErrorOnlyForPgRestoreWithoutExplicitParameters) {
    struct Case {
        const char* command;
        bool exitOnError;
        const char* params;
        const char* line;
    };
    // " -e" is added only for pg_restore, matched without regard to case, when ExitOnError is on
    // and no explicit parameters are set. Explicit parameters replace it, and other programs never
    // get it.
    for (const Case& c :
         {Case{"pg_restore", true, "", "\"/b/pg_restore\"  -e "},
          Case{"PG_RESTORE", true, "", "\"/b/PG_RESTORE\"  -e "}, Case{"psql", true, "", "\"/b/psql\" "},
          Case{"pg_restore", false, "", "\"/b/pg_restore\" "},
          Case{"pg_restore", true, "-l x", "\"/b/pg_restore\"  -l x"}}) {
        TOVCommand x;
        x.SetBinPath("/b");
        x.SetCommand(c.command);
        x.SetExitOnError(c.exitOnError);
        x.SetCommandLineParams(c.params);
        EXPECT_EQ(x.GetCommandLine(), c.line);
    }
}

TEST(CommandRunner, ResultFollowsTheErrorStreamAndTheExitStatus) {
    struct Case {
        const char* script;
        bool result;
        const char* out;
        const char* err;
    };
    // Execute succeeds only when the exit status is 0 and nothing was written to standard error.
    // Standard output goes to OnLogWrite and standard error to OnError, so a warning with exit 0
    // still fails.
    for (const Case& c :
         {Case{"echo hello", true, "hello\n", ""}, Case{"echo oops >&2", false, "", "oops\n"},
          Case{"exit 2", false, "", ""}, Case{"echo x; echo warn >&2; exit 0", false, "x\n", "warn\n"}}) {
        TOVCommand x;
        x.SetBinPath("/bin");
        x.SetCommand("sh");
        x.SetCommandLineParams(std::string("-c \"") + c.script + "\"");
        std::string out, err;
        x.OnLogWrite = [&](TPGBinBase&, const std::string& m) { out += m; };
        x.OnError = [&](TPGBinBase&, const std::string& m) { err += m; };
        EXPECT_EQ(x.Execute(), c.result) << c.script;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST(CommandRunner, LogCommandReportsTheCommandLineFirst) {
    for (bool logCommand : {false, true}) {
        TOVCommand x;
        x.SetBinPath("/bin");
        x.SetCommand("echo");
        x.SetCommandLineParams("hello");
        x.SetLogCommand(logCommand);
        std::vector<std::string> log;
        x.OnLogWrite = [&](TPGBinBase&, const std::string& m) { log.push_back(m); };
        EXPECT_TRUE(x.Execute());
        std::vector<std::string> expected = {"hello\n"};
        // With LogCommand on, "Command: ", the command line and CRLF come first, in a log call of
        // their own before the output.
        if (logCommand) expected.insert(expected.begin(), "Command: \"/bin/echo\"  hello\r\n");
        EXPECT_EQ(log, expected);
    }
}

// With Zip on, after the run the files matching ZipInFile's pattern are packed into ZipOutFile
// with the password, each entry under its bare file name. A pattern that matches nothing makes
// Execute throw.
TEST_F(DumpFixture, CommandRunnerPacksItsFileAfterTheRun) {
    Spit(dir / "base.tar.gz", "tar data");
    TOVCommand x;
    x.SetBinPath("/bin");
    x.SetCommand("true");
    x.SetZip(true);
    x.SetPassword("pw");
    x.SetZipInFile((dir / "*.gz").string());
    x.SetZipOutFile((dir / "packed.zip").string());
    EXPECT_TRUE(x.Execute());
    TZipReader z((dir / "packed.zip").string(), "pw");
    auto e = z.Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Name, "base.tar.gz");
    x.SetZipInFile((dir / "*.none").string());
    EXPECT_THROW(x.Execute(), Exception);
}

} // namespace
