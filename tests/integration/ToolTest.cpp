// ostrolen-tool: encrypted field values and the SQL trace listener.
#include "dataset/PgEncryptor.hpp"
#include "dataset/SqlMonitor.hpp"
#include "dbaccess/OVQuery.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn below, so the spawned tool inherits this process's environment.
extern char** environ;

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// Runs the tool and checks its exit status. It returns stdout with one trailing newline removed
// when success is expected; otherwise it returns stderr as is.
std::string Tool(const std::vector<std::string>& args, int expectStatus = 0) {
    std::vector<std::string> argv{OSTROLEN_TOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Run(argv);
    EXPECT_EQ(r.status, expectStatus) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return expectStatus == 0 ? r.out : r.err;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        PointAtCluster(conn, "postgres");
        // The process id in the table name keeps concurrent runs of the suite from sharing one
        // table.
        table = "tool_plan_" + std::to_string(::getpid());
        conn.SQL_execute("drop table if exists " + table + "; create table " + table +
                         " (id int primary key, username bytea, password bytea)");
    }
    void TearDown() override { conn.SQL_execute("drop table if exists " + table); }
    TOVConnection conn;
    std::string table;
};

} // namespace

TEST_F(ToolTest, EncryptedFieldWrittenByTheToolReadsBackThroughAQuery) {
    // encrypt-field prints the encrypted value in bytea hex form, starting with \x. Inserted as a
    // literal into a bytea column, it is stored as the bytes themselves.
    const std::string user = Tool({"encrypt-field", "velmoran"});
    const std::string pass = Tool({"encrypt-field", "*tajné heslo"});
    ASSERT_EQ(user.rfind("\\x", 0), 0u);
    Psql("insert into " + table + " values (1, " + Lit(user) + ", " + Lit(pass) + "), (2, null, null)");

    // A query with an encryptor and a list of encrypted fields decrypts those columns as it reads
    // them. Fields are looked up by upper-case names here, while the columns are lower case.
    TPgEncryptor enc("qe7tuvvo");
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select * from " + table + " order by id");
    q.SetEncryptor(&enc);
    q.SetEncryptedFields("username,password");
    q.Open();
    EXPECT_EQ(q.FieldByName("USERNAME").AsString(), "velmoran");
    EXPECT_EQ(q.FieldByName("PASSWORD").AsString(), "*tajné heslo");
    // Locate matches the decrypted value: "VELMORAN" finds the stored "velmoran" only because the
    // comparison ignores case.
    EXPECT_TRUE(q.Locate("USERNAME", Variant("VELMORAN"), {loCaseInsensitive}));
    q.Next();
    // Row 2 holds nulls, which stay null instead of being decrypted.
    EXPECT_TRUE(q.FieldByName("PASSWORD").IsNull());

    // Written through the query: stored encrypted, readable by the tool.
    q.Edit();
    q.FieldByName("PASSWORD").SetAsString("nové");
    q.Post();
    const std::string stored = Psql("select password from " + table + " where id = 2");
    // The stored bytes must begin with this fixed leading sequence; Psql shows them in hex after
    // \x.
    EXPECT_EQ(stored.rfind("\\x6f1c9a52", 0), 0u) << stored;
    EXPECT_EQ(Tool({"decrypt-field", stored}), "nové");
    // decrypt-field accepts the hex with or without the \x prefix.
    EXPECT_EQ(Tool({"decrypt-field", stored.substr(2)}), "nové"); // without the \x prefix

    // A damaged value: reading the field fails and names it.
    Psql("update " + table +
         " set password = set_byte(password, 30, get_byte(password, 30) # 1) where id = 1");
    q.Close();
    q.Open();
    EXPECT_EQ(q.FieldByName("USERNAME").AsString(), "velmoran");
    try {
        (void)q.FieldByName("PASSWORD").AsString();
        // Reached only if reading the damaged field did not throw.
        FAIL();
    } catch (const EFieldEncryptionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)");
    }
    // Exit status 1 means a valid command failed. Malformed hex, a missing argument and an unknown
    // command below exit with 2.
    EXPECT_NE(Tool({"decrypt-field", Psql("select password from " + table + " where id = 1")}, 1)
                  .find("invalid hash"),
              std::string::npos);
    EXPECT_NE(Tool({"decrypt-field", "xyz"}, 2).find("hexadecimal"), std::string::npos);
    EXPECT_NE(Tool({"encrypt-field"}, 2).find("usage: ostrolen-tool encrypt-field TEXT"), std::string::npos);
    EXPECT_NE(Tool({"nic-takoveho"}, 2).find("unknown command"), std::string::npos);
}

TEST(ToolCommandLine, UsageVersionAndWrongArguments) {
    const std::string usage = "usage: ostrolen-tool <command> [arguments]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        // The stream not holding the usage must be empty.
        bool usageOnStdout; // else on stderr; the other stream stays empty
    };
    for (const Case& c : {Case{{}, 2, false}, Case{{"--help"}, 0, true}, Case{{"help"}, 0, true},
                          Case{{"--frob"}, 2, false}, Case{{"nic-takoveho", "x"}, 2, false}}) {
        std::vector<std::string> argv{OSTROLEN_TOOL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcResult r = ostrolen::test::Run(argv);
        const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        const std::string& shown = c.usageOnStdout ? r.out : r.err;
        EXPECT_NE(shown.find(usage), std::string::npos) << what << ": " << shown;
        // Each command is listed on the usage text with two spaces before it and a space after it.
        for (const char* command : {"encrypt-field", "decrypt-field", "sqlmonitor", "backup"})
            EXPECT_NE(shown.find(std::string("  ") + command + " "), std::string::npos)
                << what << ": " << command;
        EXPECT_EQ(c.usageOnStdout ? r.err : r.out, "") << what;
    }
    const ProcResult v = ostrolen::test::Run({OSTROLEN_TOOL_BIN, "--version"});
    EXPECT_EQ(v.status, 0);
    // --version prints the tool name and version on stdout, followed by a newline.
    EXPECT_EQ(v.out, std::string("ostrolen-tool ") + OSTROLEN_VERSION + "\n");
}

// Every command and sub-command answers --help with its usage, and does nothing else: before,
// encrypt-field encrypted the text "--help" and backup inspect opened a file of that name.
TEST(ToolCommandLine, EveryCommandAndSubCommandAnswersHelp) {
    struct Case {
        std::vector<std::string> args;
        // The help output must begin with this line.
        std::string first;  // the first usage line
        // When not empty, the output must not show the usage of the sibling sub-command named
        // here.
        std::string absent; // a form of another sub-command, not shown
    };
    const std::vector<Case> cases = {
        {{"encrypt-field", "--help"}, "usage: ostrolen-tool encrypt-field TEXT\n", ""},
        {{"decrypt-field", "--help"}, "usage: ostrolen-tool decrypt-field HEX\n", ""},
        {{"sqlmonitor", "--help"}, "usage: ostrolen-tool sqlmonitor --port N", ""},
        {{"config", "--help"}, "usage: ostrolen-tool config\n", ""},
        {{"status", "--help"}, "usage: ostrolen-tool status [--json]", ""},
        {{"check", "--task", "1", "--help"}, "usage: ostrolen-tool check [--warning-age HOURS]", ""},
        {{"backup", "--help"}, "usage: ostrolen-tool backup inspect FILE|DIR", ""},
        {{"backup", "inspect", "--help"},
         "usage: ostrolen-tool backup inspect FILE|DIR [--key-file F] [--key KEY] [--password PW]\n",
         "restore"},
        {{"backup", "verify", "x.backup", "--help"},
         "usage: ostrolen-tool backup verify FILE|DIR",
         "inspect"},
        {{"backup", "restore", "--help"},
         "usage: ostrolen-tool backup restore FILE --dbname DB [--jobs N]",
         "verify"},
        {{"cert", "import", "--help"}, "usage: ostrolen-tool cert import FILE.pfx", "stores"},
        {{"cert", "list", "--help"}, "usage: ostrolen-tool cert list [--store NAME]\n", "import"},
        {{"cert", "stores", "--help"}, "usage: ostrolen-tool cert stores\n", "list"},
        {{"signatures", "verify", "--help"}, "usage: ostrolen-tool signatures verify --dbname DB", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{OSTROLEN_TOOL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcResult r = ostrolen::test::Run(argv);
        EXPECT_EQ(r.status, 0) << c.first << r.err;
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "") << c.first;
        if (!c.absent.empty()) {
            // For example, the inspect help must not contain "ostrolen-tool backup restore".
            EXPECT_EQ(r.out.find("ostrolen-tool " + c.args[0] + " " + c.absent), std::string::npos) << r.out;
        }
    }
}

TEST(ToolCommandLine, AnUnknownOptionNamesItself) {
    const std::vector<std::vector<std::string>> cases = {
        {"backup", "inspect", "--bogus", "x.backup"},
        {"backup", "restore", "x.backup", "--dbname", "d", "--bogus"},
        {"cert", "list", "--bogus"},
        {"signatures", "verify", "--bogus"},
        {"sqlmonitor", "--bogus"},
        {"cert", "stores", "--bogus"},
        {"signatures", "--bogus"},
        {"config", "--bogus"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{OSTROLEN_TOOL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcResult r = ostrolen::test::Run(argv);
        // Exit 2 for an unknown option, wherever it stands among the arguments, and stderr names
        // it.
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_NE(r.err.find("--bogus"), std::string::npos) << args[0] << ": " << r.err;
    }
}

// `config` shows each setting's value and where it came from; a bad one fails it and every
// other command.
TEST(ToolConfig, ShowsEverySettingWithItsSourceAndRefusesBadOnes) {
    const std::string conf = "/tmp/ostrolen-toolconf-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "# site\nOSTROLEN_DUMP_JOBS=3\nOSTROLEN_CONNECT_TIMEOUT=40\n";
    ::chmod(conf.c_str(), 0644);
    // CONNECT_TIMEOUT is set both in the file (40) and in the environment (9). The expected output
    // shows the environment winning.
    ProcResult r = ostrolen::test::Run({OSTROLEN_TOOL_BIN, "config"},
                                       {"OSTROLEN_CONFIG=" + conf, "OSTROLEN_CONNECT_TIMEOUT=9"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : {"configuration file: " + conf, "OSTROLEN_DUMP_JOBS=3\t(" + conf + ":2)",
                                    std::string("OSTROLEN_CONNECT_TIMEOUT=9\t(environment)"),
                                    std::string("OSTROLEN_SYSTEM_DIR=/var/lib/ostrolen\t(default)"),
                                    std::string("OSTROLEN_BACKUP_KEY_FILE=the built-in key\t(default)")})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;

    std::ofstream(conf, std::ios::trunc) << "OSTROLEN_DUMP_JOBS=tri\n";
    r = ostrolen::test::Run({OSTROLEN_TOOL_BIN, "config"}, {"OSTROLEN_CONFIG=" + conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("OSTROLEN_DUMP_JOBS=tri (" + conf + ":1)"), std::string::npos) << r.err;
    // A bad setting fails every other command as well, with nothing on stdout and the error
    // prefixed by the tool's name.
    r = ostrolen::test::Run({OSTROLEN_TOOL_BIN, "encrypt-field", "x"}, {"OSTROLEN_CONFIG=" + conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ostrolen-tool: OSTROLEN_DUMP_JOBS=tri"), std::string::npos) << r.err;
    ::unlink(conf.c_str());
}

TEST_F(ToolTest, SqlMonitorListenerPrintsTheStatementsInOrder) {
    int outp[2], errp[2];
    // With O_CLOEXEC, the pipe ends are closed in the child except where dup2 places them on
    // descriptors 1 and 2. dup2 clears the flag on the copies it makes.
    ASSERT_EQ(pipe2(outp, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    std::vector<std::string> args{OSTROLEN_TOOL_BIN, "sqlmonitor", "--port",  "0",
                                  "--host",          "127.0.0.1",  "--count", "2"};
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must be closed, or the reads below would never see end of file after
    // the tool exits.
    close(outp[1]);
    close(errp[1]);

    // The listener announces its port on stderr once it is bound.
    std::string err;
    char c;
    // Reads one byte at a time, stopping at the first newline, so nothing after the announcement
    // line is consumed.
    while (err.find('\n') == std::string::npos && read(errp[0], &c, 1) == 1)
        err += c;
    const auto colon = err.rfind(':');
    ASSERT_NE(colon, std::string::npos) << err;
    // The port follows the last colon of the line. For example, "…:45123\n" gives 45123, since
    // stoi stops at the newline.
    const int port = std::stoi(err.substr(colon + 1));

    TSQLMonitor m;
    // The monitor connects to the tool's listener, and the statements below are traced to it while
    // it is active.
    m.Activate("127.0.0.1", port);
    conn.SQL_execute("select 'první'");
    conn.SQL_execute("select\n2");
    m.SetActive(false);

    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which comes once the tool exits after its two statements.
    while ((n = read(outp[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(outp[0]);
    close(errp[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The line break inside the second statement appears as a single space in the output.
    EXPECT_EQ(out, "select 'první'\nselect 2\n");
}
