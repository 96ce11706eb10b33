// The upgrade file: which lines run on which database, and the upgrade of
// real database files at start of work and after an import, with the
// version recorded only when no statement met an error of the node.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "server/core/core_seam.h"
#include "server/core/core_test_support.h"
#include "server/proto/arch_db_desc.h"
#include "server/schema/upgrade_db.h"
#include "server/schema/upgrade_file.h"
#include "server/schema/upgrade_version.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_test_support.h"

namespace {

// The SQL goes between double quotes and the file between single ones, so the SQL may hold single
// quotes but no double ones. The output keeps its final newline, which the expected strings
// include.
std::string query(const std::string &file, const std::string &sql)
{
    return sqlite_cli::run("-readonly '" + file + "' \"" + sql + "\"");
}

// When ok is false the remaining fields are not compared.
struct ParseCase {
    const char *line;
    bool ok;
    u32 version;
    const char *type;
    const char *sql;
    const char *table;
};

// The rows cover three and four fields, a run of three colons, and a fifth field, which is
// dropped: "1::a::b::c::d" keeps 1, a, b and c. The last three rows yield two fields, one and one,
// below the three a statement needs; in "::::\n" the single field is the newline.
TEST(UpgradeFileLine, FieldsAreSplitAtEveryColonAndEmptyOnesSkipped)
{
    const ParseCase cases[] = {
        {"20170937::disk_database::ALTER TABLE t ADD COLUMN c\n", true, 20170937, "disk_database",
         "ALTER TABLE t ADD COLUMN c\n", nullptr},
        {"20170930::cfg_database::UPDATE t SET a=1::t\n", true, 20170930, "cfg_database", "UPDATE t SET a=1", "t\n"},
        {"20170930:cfg_database:::UPDATE t SET a=1\n", true, 20170930, "cfg_database", "UPDATE t SET a=1\n", nullptr},
        {"1::a::b::c::d\n", true, 1, "a", "b", "c"},
        {"20170937::disk_database\n", false, 0, nullptr, nullptr, nullptr},
        {"\n", false, 0, nullptr, nullptr, nullptr},
        {"::::\n", false, 0, nullptr, nullptr, nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.line);
        // The parser writes into its line, so it gets a copy and not the literal.
        std::string text = c.line;
        UpgradeSqlLine l {};
        ASSERT_EQ(c.ok, parseUpgradeSqlLine(text.data(), &l));
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(c.version, l.version);
        EXPECT_STREQ(c.type, l.dbType);
        EXPECT_STREQ(c.sql, l.sql);
        EXPECT_STREQ(c.table, l.table);
    }
}

// dbVersion and dbType describe the database; lineVersion and lineType describe the line of the
// file.
struct RuleCase {
    u32 lineVersion;
    const char *lineType;
    u32 dbVersion;
    const char *dbType;
    bool runs;
};

// The version rows sit on both edges: a line equal to the database's version does not run,
// 20170937 is the highest that does, and 20170938 is already refused.
TEST(UpgradeFileLine, ALineRunsBelowItsVersionUpToTheReleaseOnItsTypeOnly)
{
    const RuleCase cases[] = {
        {20170937, "disk_database", 20170936, "disk_database", true},
        {20170937, "disk_database", 0, "disk_database", true},
        {20170937, "disk_database", 20170937, "disk_database", false},
        {20170936, "disk_database", 20170936, "disk_database", false},
        {20170938, "disk_database", 0, "disk_database", false},
        {30000000, "disk_database", 0, "disk_database", false},
        {20170937, "disk_database", 0, "cfg_database", false},
        {20170937, "disk_data", 0, "disk_database", false},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.lineVersion) + " " + c.lineType + " on " + std::to_string(c.dbVersion) + " " +
                     c.dbType);
        UpgradeSqlLine l {c.lineVersion, c.lineType, "SELECT 1", nullptr};
        // 128 is longer than the names, so they are compared to their ends and "disk_data" does
        // not pass as a prefix of "disk_database".
        EXPECT_EQ(c.runs, isUpgradeLineForDb(l, c.dbVersion, c.dbType, 128));
    }
}

// Creates a real disk database named "up" and places the upgrade file under the test's own root,
// so the upgrade runs through SQLite on a file that the tests then query.
class UpgradeFileTest : public storage_test::DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        // A fatal assertion in the base leaves only the base's SetUp, so the failure must be
        // looked for here before its root is used.
        if (HasFatalFailure()) {
            return;
        }
        // From here on "/ORX/conf" is looked up below the test's directory.
        setVornSeamPathRoot(root().c_str());
        ASSERT_EQ(0, write(0, createDbDesArch("up", "disk_database", DB_STORE_DISK, "", 1, "", 0)));
        id_ = getDbInstByDbName("up");
        ASSERT_GT(id_, 0);
    }
    void TearDown() override
    {
        // The path root is process-wide and must be cleared for tests that come later.
        setVornSeamPathRoot(nullptr);
        DiskOpTest::TearDown();
    }
    void upgradeFile(const std::string &text)
    {
        std::filesystem::create_directories(root() + "/ORX/conf");
        // Opening the stream replaces earlier text, and the temporary closes at the end of the
        // statement, so the file is complete when the upgrade reads it.
        std::ofstream(root() + "/ORX/conf/vorn_upgrade.sql") << text;
    }
    // The file and the instance record both at an older schema version, as
    // a database of an older release is found at start of work.
    void setBack(u32 version)
    {
        sqlite_cli::sql(storeFile("up"), "UPDATE db_snapshot_version_tbl SET schema_version = " +
                                             std::to_string(version) + ";");
        // The record is read whole and written back with one field changed, so the other fields
        // keep their values.
        DbInstElement copy {};
        ASSERT_EQ(0, dumpVornInstByDbName("up", &copy.info));
        copy.info.schemaVersion = version;
        setSnapshotVersionByInst(&copy);
    }
    std::string schemaVersion() { return query(storeFile("up"), "SELECT schema_version FROM db_snapshot_version_tbl"); }
    // Column names in table order on one line, so one comparison shows which ALTER statements ran.
    std::string columns() { return query(storeFile("up"), "SELECT group_concat(name) FROM pragma_table_info('disk_item')"); }
    s32 id_ = -1;
};

TEST_F(UpgradeFileTest, StartOfWorkRunsTheLinesOfItsTypeBelowTheReleaseAndRecordsIt)
{
    // Of the five lines, the first and the last add their columns. The second is above the
    // release, the third is for another type, and the fourth fails because its table does not
    // exist. The column after_error shows that the run went on past that failure.
    upgradeFile("20170937::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n"
                "20170938::disk_database::ALTER TABLE disk_item ADD COLUMN later INTEGER\n"
                "20170937::cfg_database::ALTER TABLE disk_item ADD COLUMN other INTEGER\n"
                "20170937::disk_database::INSERT INTO no_such_table VALUES(1)\n"
                "20170937::disk_database::ALTER TABLE disk_item ADD COLUMN after_error INTEGER\n");
    setBack(20170900);
    core_test::LogWatch log;
    ASSERT_EQ(0, startCheckSchemaUpgrade(3));
    EXPECT_EQ("item_key,amount,flags,vorn_resverved_version,extra,after_error\n", columns());
    EXPECT_EQ("20170937\n", schemaVersion());
    EXPECT_TRUE(log.has("Check dbid(" + std::to_string(id_) +
                        ") schema version(20170900) is smaller than current version(20170937), do upgrade now."));
    // The statement's own error is passed over, and said.
    EXPECT_TRUE(log.has("Exec upgrade sql statement failed, dbTpye(disk_database), sqlStatement(INSERT INTO "
                        "no_such_table VALUES(1)"));
}

// Two reasons to do nothing, one after the other: a start priority other than the database's, then
// a database already at the current version.
TEST_F(UpgradeFileTest, OtherPrioritiesAndCurrentDatabasesAreLeftAlone)
{
    upgradeFile("20170930::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n");
    setBack(20170900);
    // Priority 3 upgrades this database in the other tests; with 2 the old version must still be
    // there.
    ASSERT_EQ(0, startCheckSchemaUpgrade(2));
    EXPECT_EQ("20170900\n", schemaVersion());
    // Now the priority fits, but 20170937 is above the line's 20170930, so the column is not
    // added.
    setBack(20170937);
    ASSERT_EQ(0, startCheckSchemaUpgrade(3));
    EXPECT_EQ("item_key,amount,flags,vorn_resverved_version\n", columns());
}

TEST_F(UpgradeFileTest, AnImportedDatabaseRunsOnlyTheLinesAboveItsOwnVersion)
{
    upgradeFile("20170936::disk_database::ALTER TABLE disk_item ADD COLUMN old_one INTEGER\n"
                "20170937::disk_database::ALTER TABLE disk_item ADD COLUMN new_one INTEGER\n");
    // Equal to the first line's version, so that line counts as already applied and only new_one
    // is added.
    setBack(20170936);
    ASSERT_EQ(0, upgradeDbFile("up"));
    EXPECT_EQ("item_key,amount,flags,vorn_resverved_version,new_one\n", columns());
    EXPECT_EQ("20170937\n", schemaVersion());
    // A name with no database behind it is an error, not an empty success.
    EXPECT_EQ(-1, upgradeDbFile("not_there"));
}

// Covers the other kind of error: one that comes from the node stops the run, and the recorded
// version must stay old so that the next start tries again.
TEST_F(UpgradeFileTest, AnErrorOfTheNodeLeavesTheVersionUnrecordedAndTheFileRunsAgain)
{
    // Writing a copy to /dev/null fails with SQLite's I/O error.
    upgradeFile("20170937::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n"
                "20170937::disk_database::VACUUM INTO '/dev/null'\n");
    setBack(20170900);
    core_test::LogWatch log;
    EXPECT_EQ(-1, startCheckSchemaUpgrade(3));
    // The ALTER before the failing line has already taken effect, yet the version still says
    // 20170900.
    EXPECT_EQ("20170900\n", schemaVersion());
    EXPECT_TRUE(log.has("VORN upgrade of dbid(" + std::to_string(id_) + ") stops: sqlite error 10 (disk I/O error)"));
    EXPECT_TRUE(log.has("VORN upgrade schema failed dbid(" + std::to_string(id_) + ") ret(-1)."));

    // Mended, the partly applied file runs again: the column it already
    // added is passed over and the version recorded.
    upgradeFile("20170937::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n");
    // Adding the column again fails as a duplicate, which is the statement's own error, so it does
    // not stop the run.
    ASSERT_EQ(0, startCheckSchemaUpgrade(3));
    EXPECT_EQ("item_key,amount,flags,vorn_resverved_version,extra\n", columns());
    EXPECT_EQ("20170937\n", schemaVersion());
}

// No test file is written here. A database below the current version needs one, so the failed open
// becomes the result and the version stays.
TEST_F(UpgradeFileTest, WithoutTheFileADatabaseThatNeedsItFails)
{
    setBack(20170900);
    core_test::LogWatch log;
    EXPECT_EQ(-1, startCheckSchemaUpgrade(3));
    // The message shows the plain path without the test's root.
    EXPECT_TRUE(log.has("Fail to open upgrade file (/ORX/conf/vorn_upgrade.sql)."));
    EXPECT_EQ("20170900\n", schemaVersion());
}

}  // namespace
