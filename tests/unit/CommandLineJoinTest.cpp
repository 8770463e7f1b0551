// The agent's argv goes through one joined text and the command-line parser: what the
// parser reads back must be exactly what the process received.
#include "agent/CmdLine.hpp"
#include "platform/CommandLine.hpp"
#include "platform/Exception.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

namespace {

std::string Join(const std::vector<std::string>& args) {
    std::vector<const char*> av;
    for (const auto& a : args)
        av.push_back(a.c_str());
    return JoinCommandLine(static_cast<int>(av.size()), av.data());
}

struct RoundTrip {
    std::vector<std::string> argv;
    const char* file;
    std::vector<std::string> items;
};

} // namespace

TEST(JoinCommandLine, TheParserReadsBackEveryArgumentWhole) {
    const RoundTrip cases[] = {
        {{"/usr/bin/ostrolen-agent", "-a", "1", "-b", "2", "-u", "3"}, "", {"a=1", "b=2", "u=3"}},
        {{"/opt/my agent/ostrolen-agent", "-d"}, "", {"d= "}},
        // A quote in a value without blanks travels bare and stays.
        {{"prog", "-a", "1", "-n", "x\"y"}, "", {"a=1", "n=x\"y"}},
        {{"prog", "-n", "záloha den 1", "-d"}, "", {"n=záloha den 1", "d= "}},
        {{"prog", "-n", " lead", "-h", "tab\t"}, "", {"n= lead", "h=tab\t"}},
        {{"prog", "-n", ""}, "", {"n= "}},
        {{"prog", "-p", "5501=x", "-a", "1"}, "", {"p=5501=x", "a=1"}},
        // A first argument that is not a switch is the file argument, even with switches after.
        {{"prog", "data.txt", "-x"}, "data.txt", {"x= "}},
        {{"prog", "my file.txt", "-n", "a b"}, "my file.txt", {"n=a b"}},
        {{"prog", "-a", "-b", "2"}, "", {"a= ", "b=2"}},
    };
    for (const auto& c : cases) {
        std::string line = Join(c.argv);
        SCOPED_TRACE(line);
        TCmdLine cmd;
        cmd.SetAsString(line);
        EXPECT_EQ(cmd.ModuleFilename(), c.argv[0]);
        EXPECT_EQ(cmd.OpenFilename(), c.file);
        EXPECT_EQ(cmd.Items(), c.items);
    }
}

TEST(JoinCommandLine, AnArgumentThatWouldBecomeOtherSwitchesIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"prog", "-a", "1", "-b", "2", "-u", "x\" -a 99 -u \"1"},
        {"prog", "-a", "1", "-n", "\"quoted"},
        {"prog", "-a 99"},
        {"prog", "-a", "1", "-\"x y"},
        {"prog", "\"file", "-a", "1"},
        {"prog", "-a", "1", "2 3"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.back());
        try {
            Join(argv);
            ADD_FAILURE() << "joined";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Command line parameters malformed (", 0), 0u) << e.what();
        }
    }
}
