/*
 * Checks the backup names and the backup itself against a test node that supplies the databases,
 * directories and clock. The name test runs without a node and covers building a path, reading it
 * back and refusing malformed names. The fixture tests run real backups and then compare the
 * record with what is on disk. The clock is set by hand, so the expected file names can be
 * computed exactly.
 */
#include "server/schema/cfgdb_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/schema/backup_test_support.h"
#include "server/storage/instance/db_inst.h"

using backup_test::entries;
using backup_test::tarMembers;

namespace {

// Each test starts with two databases of the backed-up type and one of another type, so a backup
// that ignored the type would show.
class CfgdbBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The record is static and outlives a test, so without this a backup from one test would
        // be visible in the next.
        initCfgdbBackupInfo();
        node_.addDb("cfg", VORN_CFGDB_TYPE, 0, 4);
        node_.addDb("pool", "plain", 0, 4);
        node_.addDb("cfg2", VORN_CFGDB_TYPE, 1, 2);
        node_.install();
    }
    // An empty string stands for "none recorded", which lets tests compare the result directly.
    std::string recorded()
    {
        std::string path;
        return getCfgdbBackupFilename(&path) == 0 ? path : "";
    }
    backup_test::Node node_;
};

TEST(CfgdbBackupName, ReadsProductVersionAndTimeBack)
{
    std::string path = vornCfgdbBackupPath("/ORX/zozove_data/vorn/cfgdb_backup", "local vorn cluster", 20170937,
                                           1781000000);
    EXPECT_EQ(path, "/ORX/zozove_data/vorn/cfgdb_backup/backup-Plocal_vorn_cluster-V20170937-T1781000000.tgz");
    // The order of tokens is free, as the third row shows. In "Pa.b" the dot ends the product at
    // "a" and leaves "b", which is too short for a token. "Vx3" fails because no digits can be
    // read after the V.
    struct Case {
        const char *name;
        s32 ret;
        const char *product;
        u32 version;
        u64 time;
    } cases[] = {
        {path.c_str(), 0, "local vorn cluster", 20170937, 1781000000},
        {"backup-Pa-V0x10-T7.tgz", 0, "a", 16, 7},
        {"backup-T7-Pab-V3.tgz", 0, "ab", 3, 7},
        {"backup-Pab-V3.tgz", -1, "", 0, 0},           // no time
        {"backup-P-V3-T7.tgz", -1, "", 0, 0},          // a token of one character
        {"backup-Pa.b-V3-T7.tgz", -1, "", 0, 0},       // a product name with "."
        {"backup-Pab-Vx3-T7.tgz", -1, "", 0, 0},       // no number
        {"backup-Pab-V3-T7-T8.tgz", -1, "", 0, 0},     // four tokens
    };
    for (const Case &c : cases) {
        std::string product;
        u32 version = 0;
        u64 time = 0;
        EXPECT_EQ(getCfgdbBackupInfoFromFilename(c.name, &product, &version, &time), c.ret) << c.name;
        // Outputs are compared only on success, since a refused name may have filled some of them
        // before the failure.
        if (c.ret == 0) {
            EXPECT_EQ(product, c.product) << c.name;
            EXPECT_EQ(version, c.version) << c.name;
            EXPECT_EQ(time, c.time) << c.name;
        }
    }
}

// A backup packs every configuration database (and nothing else) into a
// file of mode 0550 named after product, version and time, and records it.
TEST_F(CfgdbBackupTest, ABackupPacksTheConfigurationDatabasesAndIsRecorded)
{
    char product[256];
    // Starts at a nonzero value so that the zero expected below proves the call wrote it.
    u32 version = 1;
    u64 time = 1;
    ASSERT_EQ(getCfgdbBackupInfo(product, sizeof(product), &version, &time), 0);
    EXPECT_STREQ(product, "");
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(recorded(), "") << "no backup is known after a start";

    ASSERT_EQ(vornServerBackupCfgDb(), 0);
    std::string file = vornCfgdbBackupPath(node_.env.dirs.cfgdbDir, "local vorn cluster", 20170937, node_.now);
    EXPECT_EQ(recorded(), file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0550u);
    // The archive stores member paths without the leading "/", so the expected names drop it as
    // well.
    std::string staging = node_.env.dirs.cfgdbTarDir.substr(1);
    // The exact list also proves that "pool", the database of the other type, was left out.
    EXPECT_EQ(tarMembers(file), (std::vector<std::string> {staging, staging + "/cfg", staging + "/cfg2"}));
    EXPECT_FALSE(std::filesystem::exists(node_.env.dirs.cfgdbTarDir));
    ASSERT_EQ(getCfgdbBackupInfo(product, sizeof(product), &version, &time), 0);
    EXPECT_STREQ(product, "local vorn cluster");
    EXPECT_EQ(version, 20170937u);
    EXPECT_EQ(time, node_.now);
}

// Two backups within one second write one path: the second must not
// delete its own file. A later backup replaces the first file.
TEST_F(CfgdbBackupTest, ASecondBackupInTheSameSecondKeepsItsFile)
{
    ASSERT_EQ(vornServerBackupCfgDb(), 0);
    ASSERT_EQ(vornServerBackupCfgDb(), 0);
    std::string file = recorded();
    ASSERT_TRUE(std::filesystem::exists(file));
    // One entry means the second run overwrote the first archive and then did not delete it as the
    // old one.
    EXPECT_EQ(entries(node_.env.dirs.cfgdbDir).size(), 1u);
    // One second more changes the T number and so the path, which makes the next backup remove the
    // previous file.
    node_.now += 1;
    ASSERT_EQ(vornServerBackupCfgDb(), 0);
    EXPECT_NE(recorded(), file);
    // The directory must hold just the recorded file, compared by the part of its path after the
    // last "/".
    EXPECT_EQ(entries(node_.env.dirs.cfgdbDir), (std::vector<std::string> {recorded().substr(recorded().rfind('/') + 1)}));
}

// Leaves only the plain database, so nothing is exported and the call ends before an archive is
// made; the staging directory must be gone and the record still empty.
TEST_F(CfgdbBackupTest, WithoutConfigurationDatabaseNothingIsMade)
{
    node_.dbs.erase(std::remove_if(node_.dbs.begin(), node_.dbs.end(),
                                   [](const BackupDbEntry &d) { return d.type == VORN_CFGDB_TYPE; }),
                    node_.dbs.end());
    // Answered as a database that does not exist, never as one that does.
    EXPECT_EQ(vornServerBackupCfgDb(), VORN_ERR_DB_NOT_EXIST);
    EXPECT_TRUE(entries(node_.env.dirs.cfgdbDir).empty());
    EXPECT_FALSE(std::filesystem::exists(node_.env.dirs.cfgdbTarDir));
    EXPECT_EQ(recorded(), "");
}

}  // namespace
