/*
 * Tests TCmdLine, which splits a line into a module filename, an optional file argument and
 * name=value items. The cases pin down its quirks. A switch without a value stores a single space.
 * A later switch replaces an earlier one whose name differs only in case, and the later spelling
 * is kept. When switches follow a bare word, that word becomes an item that loses its first
 * character.
 */
#include "agent/CmdLine.hpp"
#include "platform/Exception.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

namespace {

// One parse case: the input line and the expected module, open file and items.
struct Case {
    const char* line;
    const char* module;
    const char* file;
    std::vector<std::string> items;
};

} // namespace

TEST(CmdLine, ParsesTheLinesTheSchedulerAndUsersWrite) {
    // "-" and "/" both start a switch. A quote after the dash is dropped from the name. An
    // unterminated leading quote consumes the module.
    const Case cases[] = {
        {"prog.exe -a 1 -b 2 -u 3", "prog.exe", "", {"a=1", "b=2", "u=3"}},
        {"\"C:\\Program Files\\ag.exe\" -d", "C:\\Program Files\\ag.exe", "", {"d= "}},
        {"prog.exe data.txt -x", "prog.exe", "", {"ata.txt= ", "x= "}},
        {"prog.exe data.txt", "prog.exe", "data.txt", {}},
        {"prog.exe \"my file.txt\" -n \"a b\"", "prog.exe", "my file.txt", {"n=a b"}},
        {"prog.exe /a 1 /b 2", "prog.exe", "", {"a=1", "b=2"}},
        {"prog.exe -a 1 -A 2", "prog.exe", "", {"A=2"}},
        {"prog.exe -a -b 2", "prog.exe", "", {"a= ", "b=2"}},
        {"prog.exe -a=1", "prog.exe", "", {"a=1= "}},
        {"  prog.exe  -h   127.0.0.1  -p 5501 ", "prog.exe", "", {"h=127.0.0.1", "p=5501"}},
        {"\"unterminated path -a 1", "", "", {"nterminated=path", "a=1"}},
        {"prog.exe -\"q\"uoted v", "prog.exe", "", {"quoted=v"}},
        {"prog.exe", "prog.exe", "", {}},
        {"", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TCmdLine cmd;
        cmd.SetAsString(c.line);
        EXPECT_EQ(cmd.ModuleFilename(), c.module);
        EXPECT_EQ(cmd.OpenFilename(), c.file);
        EXPECT_EQ(cmd.Items(), c.items);
    }
}

TEST(CmdLine, PresenceIsCaseSensitiveButValueLookupIsNot) {
    TCmdLine cmd;
    cmd.SetAsString("prog.exe -a 1 -A 2 -d");
    // With the flag false the lookup is case-sensitive; with true, "a" also finds "A".
    EXPECT_FALSE(cmd.Exists("a", false));
    EXPECT_TRUE(cmd.Exists("A", false));
    EXPECT_TRUE(cmd.Exists("a", true));
    // Value lookup ignores case, and a missing name gives an empty string.
    EXPECT_EQ(cmd.GetValue("a"), "2");
    EXPECT_EQ(cmd.GetValue("d"), " ");
    EXPECT_EQ(cmd.GetValue("missing"), "");
    EXPECT_EQ(cmd.GetName(1), "d");
    // GetName checks its index in both directions and throws Exception when it is out of range.
    EXPECT_THROW(cmd.GetName(2), Exception);
    EXPECT_THROW(cmd.GetName(-1), Exception);

    TCmdLine a;
    a.SetAsString("prog.exe -a=1");
    EXPECT_EQ(a.GetName(0), "a");
    // Items are split at the first '=', so "-a=1" with its blank value " " reads back as name "a"
    // with value "1= ".
    EXPECT_EQ(a.GetValue("a"), "1= ");
}

TEST(CmdLine, SetValueReplacesInPlaceAndEmptyDeletes) {
    TCmdLine cmd;
    cmd.SetAsString("prog -a 1 -b 2 -c 3");
    // The match ignores case; the item stays in place and takes the new spelling.
    cmd.SetValue("B", "x");
    EXPECT_EQ(cmd.Items(), (std::vector<std::string>{"a=1", "B=x", "c=3"}));
    cmd.SetValue("a", "");
    EXPECT_EQ(cmd.Items(), (std::vector<std::string>{"B=x", "c=3"}));
    // An unknown name is appended, which brings the count back to 3.
    cmd.SetValue("new", "v");
    EXPECT_EQ(cmd.Count(), 3);
}

TEST(CmdLine, MalformedLineQuotesTheRemainingText) {
    TCmdLine cmd;
    try {
        cmd.SetAsString("prog.exe -x \"unterminated");
        FAIL() << "expected the malformed-line error";
    } catch (const Exception& e) {
        // The message quotes the text that remains after the opening quote.
        EXPECT_STREQ(e.what(), "Command line parameters malformed (unterminated )");
    }
    // What was parsed before the fault stays.
    EXPECT_EQ(cmd.Items(), (std::vector<std::string>{"x= "}));
}

TEST(CmdLine, RebuildsACommandLine) {
    TCmdLine cmd;
    cmd.SetAsString("prog -n \"a b\" -d");
    // On rebuild the module is always quoted, values with blanks are quoted, and a blank-valued
    // switch is written without a value.
    EXPECT_EQ(cmd.GetAsString(), "\"prog\" -n \"a b\" -d");
    cmd.SetAsString("prog \"my file.txt\" -a 1");
    EXPECT_EQ(cmd.GetAsString(), "\"prog\" \"my file.txt\" -a 1");
    TCmdLine back;
    back.SetAsString(cmd.GetAsString());
    EXPECT_EQ(back.Items(), cmd.Items());
    EXPECT_EQ(back.OpenFilename(), "my file.txt");
}
