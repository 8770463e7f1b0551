// The program entry: refusal, malformed command line, exit status.
#include "support/AgentRun.hpp"

#include <gtest/gtest.h>

using namespace ostrolen::test;

// Each argument list lacks one of -a, -b or -u, or adds --version to the task switches, and each
// must get the same two-line refusal with status 1.
TEST(AgentEntry, RefusesWithoutTheTaskSwitches) {
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"-A", "1", "-b", "2", "-u", "3"},
                                          {"-a", "1", "-b", "2"},
                                          {"--version", "-a", "1", "-b", "2"}}) {
        // The lambda builds argv from the binary followed by the case's arguments.
        ProcResult p = ostrolen::test::Run(
            [&] {
                std::vector<std::string> v{OSTROLEN_AGENT_BIN};
                v.insert(v.end(), args.begin(), args.end());
                return v;
            }(),
            {"LC_ALL=C.UTF-8"});
        auto lines = Lines(p.out);
        ASSERT_EQ(lines.size(), 2u) << p.out;
        EXPECT_EQ(lines[0], "ostrolen-agent nelze samostatně spustit");
        EXPECT_EQ(WithoutTimestamp(lines[1]), "ExitCode: 1");
        // The line matches "ExitCode: 1" only after WithoutTimestamp, so the raw line must contain
        // a timestamp.
        EXPECT_NE(lines[1], "ExitCode: 1"); // the last line carries a timestamp
        EXPECT_EQ(p.status, 1);
    }
}

// The stray argument "zbytek" is reported on standard error, and standard output stays empty.
TEST(AgentEntry, MalformedCommandLineIsReportedOnStderr) {
    ProcResult p = ostrolen::test::Run({OSTROLEN_AGENT_BIN, "-a", "1", "zbytek"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("Command line parameters malformed (zbytek )"), std::string::npos) << p.err;
}

TEST(AgentEntry, VersionAloneAnswersWithTheBuildVersion) {
    ProcResult p = ostrolen::test::Run({OSTROLEN_AGENT_BIN, "--version"});
    EXPECT_EQ(p.status, 0);
    // The exact text expected is the name, the build's version and a single newline.
    EXPECT_EQ(p.out, std::string("ostrolen-agent ") + OSTROLEN_VERSION + "\n");
    EXPECT_EQ(p.err, "");
}
