#include "platform/db_name.h"

#include <gtest/gtest.h>

#include "platform/db_name_test_cases.h"

namespace {

TEST(DbNameRule, TakesTheNamesOfTheTable)
{
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        EXPECT_EQ(c.ok, vornIsDbName(c.name)) << "'" << c.name << "'";
    }
    EXPECT_FALSE(vornIsDbName(nullptr));
}

// The databases the server makes for itself meet the rule too: their
// consensus logs and paths go through the same later checks.
TEST(DbNameRule, TheServersOwnDatabasesMeetIt)
{
    for (const char *name : {"vorn_metadata.db", "vorn_vir_metadb", "realdb_vir_real_database_0"}) {
        EXPECT_TRUE(vornIsDbName(name)) << name;
    }
}

}  // namespace
