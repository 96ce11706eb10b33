/*
 * Checks the name rules on literal names and, for sorting, on real files in a temporary directory.
 * The cases sit mostly at the edges: shortest and longest names, letter case, missing digits and
 * names of neighbouring databases. The last test takes its names from a table shared with the
 * database name rule, so the two cannot drift apart unnoticed.
 */
#include "ballot/store/paxos_dbname.h"

#include <gtest/gtest.h>

#include "platform/db_name_test_cases.h"
#include "platform/test_tmpdir.h"

namespace {

using namespace paxos_dbname;

// One name with the answer expected from each filter; removal is that of
// paxosDbNamefilterForDeleteLog.
struct FilterCase {
    std::string name;
    bool member;
    bool history;
    bool removal;
};

TEST(PaxosDbName, FiltersTakeTheRightNames)
{
    // The two long names straddle the length limit: 6 + 249 is 255 and refused, 6 + 248 is 254 and
    // taken. The upper-case pair shows that case counts at the beginning but not in the suffix.
    const FilterCase cases[] = {
        {"paxos_db_1-magic.log", true, false, true},
        {"paxos_db_1-MAGIC.LOG", true, false, true},
        {"paxos_db", true, false, true},
        {"paxos_db-shm", false, false, false},
        {"paxos_db-wal", false, false, false},
        {"paxos_db-epoch.log", false, false, false},
        {"paxos_db_7-history.log", true, true, false},
        {"PAXOS_db_1-magic.log", false, false, false},
        {"paxos_", false, false, false},
        {"paxos_" + std::string(249, 'a'), false, false, false},
        {"paxos_" + std::string(248, 'a'), true, false, true},
    };
    for (const FilterCase &c : cases) {
        EXPECT_EQ(paxosDbNamefilter(c.name.c_str()), c.member) << c.name;
        EXPECT_EQ(paxosHistoryDbNameFilter(c.name.c_str()), c.history) << c.name;
        EXPECT_EQ(paxosDbNamefilterForDeleteLog(c.name.c_str()), c.removal) << c.name;
    }
}

TEST(PaxosDbName, EntriesSortByNumberWithTheSqliteLogFirst)
{
    zult_test::TempDir dir;
    // Written with 10 before 9, and with an epoch file that the filter has to drop.
    for (const char *n : {"paxos_db_10-magic.log", "paxos_db_9-magic.log", "paxos_db", "paxos_db-epoch.log"}) {
        dir.write(n, "x");
    }
    std::vector<std::string> names;
    ASSERT_TRUE(listDir(dir.path(), Filter::Member, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"paxos_db", "paxos_db_9-magic.log", "paxos_db_10-magic.log"}));
    EXPECT_FALSE(listDir(dir.file("missing"), Filter::Member, &names));
}

TEST(PaxosDbName, OwnershipKeepsOtherDatabasesApart)
{
    EXPECT_TRUE(paxosNameOwnedBy("paxos_db", "paxos_db_12-magic.log"));
    EXPECT_TRUE(paxosNameOwnedBy("paxos_db", "paxos_db"));
    EXPECT_FALSE(paxosNameOwnedBy("paxos_db", "paxos_db_2_1-magic.log"));
    EXPECT_FALSE(paxosNameOwnedBy("paxos_db", "paxos_dbx_1-magic.log"));
    // Without a digit between "_" and the suffix the name is not a log of this database.
    EXPECT_FALSE(paxosNameOwnedBy("paxos_db", "paxos_db_-magic.log"));
}

TEST(PaxosDbName, LogPrefixesWithTraversalAreRefused)
{
    EXPECT_TRUE(paxosCheckLogPrefix("/ORX/vorn/data/paxos_config"));
    EXPECT_FALSE(paxosCheckLogPrefix("/ORX/vorn/../etc/paxos_config"));
    // The dots are in the last part, which the component check does not cover, so the database
    // name rule has to refuse this one.
    EXPECT_FALSE(paxosCheckLogPrefix("/ORX/vorn/data/paxos_..x"));
    EXPECT_FALSE(paxosCheckLogPrefix("/ORX/vorn/data/config"));
    EXPECT_FALSE(paxosCheckLogPrefix("paxos_config"));
    EXPECT_FALSE(paxosCheckLogPrefix(nullptr));
    std::string dir;
    EXPECT_TRUE(paxosGetDirName("/a/b/paxos_x", &dir));
    EXPECT_EQ(dir, "/a/b/");
}

// The log of a database lies in its directory under the store or NVRAM root
// and is named after it: the store takes the log of every name admission
// takes, and refuses the log of every other.
TEST(PaxosDbName, LogPrefixesFollowTheDatabaseNameRule)
{
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        for (const char *root : {"/ORX/vorn/store/", "/ORX/vorn/nvram/"}) {
            // The name appears both in the directory and after "paxos_", and each root must give
            // the same answer.
            std::string prefix = std::string(root) + c.name + "_0/paxos_" + c.name;
            EXPECT_EQ(c.ok, paxosCheckLogPrefix(prefix.c_str())) << prefix;
        }
    }
}

}  // namespace
