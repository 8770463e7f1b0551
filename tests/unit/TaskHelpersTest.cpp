// How the maintenance tasks write a name where a statement expects one identifier.
#include "agent/tasks/TaskHelpers.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TaskSqlIdent, OrdinaryNamesStayQuotedOnlyWhenTheyMust) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"firma1", "firma1"},
        {"pg_temp_12", "pg_temp_12"},
        {"Ostrolen", "Ostrolen"}, // the server folds it, as an unquoted name always was
        {"", ""},                 // no company
        {"agent-reindex", "\"agent-reindex\""},
        {"Firma Velká", "\"Firma Velká\""},
        {"$mirvalt$", "\"$mirvalt$\""},
        {"2024", "\"2024\""},
        // A dot, a blank or a quote stays part of the one name.
        {"a.b", "\"a.b\""},
        {"x\"; drop database ostrolen; --", "\"x\"\"; drop database ostrolen; --\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ostrolen::tasks::SqlIdent(c.name), c.expected) << c.name;
}

} // namespace

TEST(TaskSqlIdent, DatabaseNamesKeepTheirCase) {
    using ostrolen::tasks::DatabaseIdent;
    EXPECT_EQ(DatabaseIdent("ostrolen"), "ostrolen");
    EXPECT_EQ(DatabaseIdent("Ostrolen"), "\"Ostrolen\"");
    EXPECT_EQ(DatabaseIdent("agent-reindex"), "\"agent-reindex\"");
    EXPECT_EQ(DatabaseIdent("a\"b"), "\"a\"\"b\"");
}
