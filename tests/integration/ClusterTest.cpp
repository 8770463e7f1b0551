/*
 * Checks that the role the tests connect as is both superuser and allowed to replicate.
 */
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace ostrolen::test;

TEST(Cluster, AgentRoleCanReplicateAndIsSuperuser) {
    ASSERT_TRUE(LoadPgEnv());
    EXPECT_EQ(
        Psql("select rolsuper::text || rolreplication::text from pg_roles where rolname = current_user"),
        "truetrue");
}
