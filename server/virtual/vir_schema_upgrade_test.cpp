/*
 * Checks the upgrade at two levels. The first tests hand createUpgradeSqlStatement single
 * statements for member -101 and compare the text that comes back; the fixture tests run larger
 * steps under a temporary path root. There the seam's two slots are replaced by recorders, so no
 * upgrade statement reaches storage: statements land in ran and real database ids in recorded,
 * both emptied before each test. Tests that need real databases build the instance list themselves
 * and free it at their end.
 */
#include "server/virtual/vir_schema_upgrade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/core/core_seam.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

struct SqlCase {
    const char *sql;
    const char *table;
    const char *out;  // nullptr: refused
};

TEST(VirUpgradeSqlTest, OnlyWholeNamesOfTheTableAreMappedAndAnIndexStaysEachMembersOwn)
{
    // The mapped name is the table, the id without its minus sign and the sn, joined by '_': x
    // with -101 and 0 gives x_101_0. The second row has a line end in its table field, which must
    // not reach the mapped name. In the quoted row T matches t, and the quotes stay around the new
    // name.
    const SqlCase cases[] = {
        {"ALTER TABLE x ADD c INTEGER", "x", "ALTER TABLE x_101_0 ADD c INTEGER"},
        {"ALTER TABLE x ADD c INTEGER", "x\r\n", "ALTER TABLE x_101_0 ADD c INTEGER"},
        // The t inside "insert" is not the table t.
        {"insert into t (a) values (1)", "t", "insert into t_101_0 (a) values (1)"},
        {"UPDATE t SET a = 't' WHERE t.a IS NULL", "t", "UPDATE t_101_0 SET a = 't' WHERE t_101_0.a IS NULL"},
        {"ALTER TABLE \"T\" ADD c", "t", "ALTER TABLE \"t_101_0\" ADD c"},
        {"CREATE INDEX IF NOT EXISTS t_idx ON t(a)", "t", "CREATE INDEX IF NOT EXISTS t_101_0_idx ON t_101_0(a)"},
        {"CREATE INDEX IF NOT EXISTS idx_t ON t(a)", "t", "CREATE INDEX IF NOT EXISTS idx_t_101_0 ON t_101_0(a)"},
        // One index name for every member could not be told apart.
        {"CREATE INDEX IF NOT EXISTS idx ON t(a)", "t", nullptr},
        {"CREATE INDEX IF NOT EXISTS t_idx ON tx(a)", "t", nullptr},
        {"ALTER TABLE other ADD c", "t", nullptr},
        {"ALTER TABLE [t] ADD c", "t", nullptr},
        {"ALTER TABLE t ADD c DEFAULT 'x", "t", nullptr},
    };
    for (const SqlCase &c : cases) {
        // The marker shows that a refused rewrite leaves the caller's buffer as it was, not half
        // filled.
        char out[VORN_VIR_SQL_LEN] = "untouched";
        s32 ret = createUpgradeSqlStatement(c.sql, c.table, -101, 0, out);
        if (c.out == nullptr) {
            EXPECT_NE(0, ret) << c.sql << " became " << out;
            EXPECT_STREQ("untouched", out) << c.sql;
        } else {
            EXPECT_EQ(0, ret) << c.sql;
            EXPECT_STREQ(c.out, out) << c.sql;
        }
    }
}

TEST(VirUpgradeSqlTest, AMappedNamePastTheLimitOrAStatementPastTheBufferIsRefused)
{
    char out[VORN_VIR_SQL_LEN] = {};
    // 60 characters plus _101_0 make a mapped name of 66, while the statement is far shorter than
    // the buffer.
    std::string table(60, 'x');
    std::string sql = "ALTER TABLE " + table + " ADD c";
    EXPECT_NE(0, createUpgradeSqlStatement(sql.c_str(), table.c_str(), -101, 0, out));
    std::string longSql = "UPDATE t SET a = 1";
    // Stops at 4062 characters, which would still fit the buffer of 4096. The 338 names t grow by
    // six characters each, so the mapped statement would need 6090 and has to be refused.
    while (longSql.size() < VORN_VIR_SQL_LEN - 40) {
        longSql += " AND t.a = 1";
    }
    EXPECT_NE(0, createUpgradeSqlStatement(longSql.c_str(), "t", -101, 0, out));
}

// The statements each run is recorded; the upgrade file lives under a
// private root.
class VirUpgradeFileTest : public ::testing::Test {
protected:
    // Static because the seam's slots are plain function pointers: the lambdas that fill these
    // lists cannot capture the fixture.
    static inline std::vector<std::string> ran;
    static inline std::vector<s32> recorded;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vir_upgrade_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/ORX/conf");
        setVornSeamPathRoot(root_.c_str());
        ran.clear();
        recorded.clear();
        VirUpgradeSeam seam = emptyVornTable<VirUpgradeSeam>();
        seam.runStatements = [](s32, const char *, const std::vector<std::string> *sqls) {
            // Each statement is copied and loses its line end, so the expected lists can hold bare
            // statements.
            for (std::string s : *sqls) {
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                    s.pop_back();
                }
                ran.push_back(s);
            }
            return 0;
        };
        seam.recordVersion = [](s32 id) {
            recorded.push_back(id);
            return 0;
        };
        (void)setVirUpgradeSeam(seam);
    }
    void TearDown() override
    {
        (void)setVirUpgradeSeam(virtest::serverUpgradeSeam());
        setVornSeamPathRoot(nullptr);
        std::filesystem::remove_all(root_);
    }
    void upgradeFile(const std::string &text) { std::ofstream(root_ + "/ORX/conf/vorn_upgrade.sql") << text; }
    static RealDbNode realDb()
    {
        RealDbNode r {};
        r.realDbId = 3;
        snprintf(r.realDbName, sizeof(r.realDbName), "realdb_t1_0");
        snprintf(r.dbType, sizeof(r.dbType), "t1");
        // The upgrade is expected to treat the member in DELETING like the created one.
        r.members = {{-100, "v0", 0, VORN_VIR_DB_STATUS_CREATED}, {-101, "v1", 0, VORN_VIR_DB_STATUS_DELETING}};
        r.count = 2;
        return r;
    }
    std::string root_;
};

TEST_F(VirUpgradeFileTest, ALineWithATableRunsOnTheRealDatabaseAndOncePerMemberAndALineWithoutOneRunsOnce)
{
    // The fields are version, database type, statement and an optional table, split by '::'. For
    // type t1 at version 20170920, the 20170900 line is too old, the t2 line has another type, and
    // the 20170938 line is expected to be left out as well. The first line gives three statements,
    // one for the real database and one for each of two members; the second names no table and
    // gives one.
    upgradeFile("20170930::t1::ALTER TABLE x ADD c INTEGER::x\n"
                "20170931::t1::INSERT INTO cfg(k) VALUES (1)\n"
                "20170931::t2::ALTER TABLE y ADD d::y\n"
                "20170900::t1::ALTER TABLE x ADD old::x\n"
                "20170938::t1::ALTER TABLE x ADD future::x\n");
    ASSERT_EQ(0, processVirDatabaseUpgrade(20170920, realDb()));
    const std::vector<std::string> want = {
        "ALTER TABLE x ADD c INTEGER",
        "ALTER TABLE x_100_0 ADD c INTEGER",
        "ALTER TABLE x_101_0 ADD c INTEGER",
        "INSERT INTO cfg(k) VALUES (1)",
    };
    EXPECT_EQ(want, ran);
}

TEST_F(VirUpgradeFileTest, ALineWhoseStatementCannotBeMappedFailsTheRealDatabase)
{
    // The name idx has no part x joined by '_', so both members would ask for the same index.
    upgradeFile("20170930::t1::CREATE INDEX IF NOT EXISTS idx ON x(a)::x\n");
    EXPECT_NE(0, processVirDatabaseUpgrade(20170920, realDb()));
}

TEST_F(VirUpgradeFileTest, WithoutTheFileTheUpgradeFails)
{
    EXPECT_NE(0, processVirDatabaseUpgrade(20170920, realDb()));
    EXPECT_TRUE(ran.empty());
}

TEST_F(VirUpgradeFileTest, WithNoVirtualDatabaseEveryRealDatabaseStillRecordsTheVersion)
{
    // No upgrade file is written, yet the step has to succeed, so real databases without members
    // must not depend on it. Instance 5 has another type and must not be recorded.
    ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
    initInstManager();
    resetRegistry();
    addInstance(3, kType, "realdb_vir_real_database_0", 2);
    addInstance(4, kType, "realdb_vir_real_database_1", 2);
    addInstance(5, "disk_database", "plain", 0);
    ASSERT_EQ(0, startCheckVirDbSchemaUpgrade());
    EXPECT_EQ((std::vector<s32> {3, 4}), recorded);
    EXPECT_TRUE(ran.empty());
    freeDbInstance();
}

TEST_F(VirUpgradeFileTest, AVirtualDatabaseWhoseRealDatabaseIsGoneDoesNotFailTheStep)
{
    ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
    initInstManager();
    resetRegistry();
    addInstance(3, kType, "realdb_vir_real_database_0", 2);
    // Real database 999 has no instance here; its record must not stop instance 3 from recording
    // the version.
    ASSERT_EQ(0, addLoadedVirDbInfo(-150, "stuck", VORN_VIR_DB_STATUS_CREATING, 999, "realdb_gone", kType, 0));
    EXPECT_EQ(0, startCheckVirDbSchemaUpgrade());
    EXPECT_EQ((std::vector<s32> {3}), recorded);
    resetRegistry();
    freeDbInstance();
}

TEST_F(VirUpgradeFileTest, AnImportedMetadataDatabaseTakesTheIdsOfTheRealDatabasesHere)
{
    ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
    initInstManager();
    // The imported rows hold ids 2 and 3 for these two names; here the same names have 7 and 9.
    addInstance(7, kType, "realdb_vir_real_database_0", 2);
    addInstance(9, kType, "realdb_vir_real_database_1", 2);
    std::string file = root_ + "/vorn_vir_metadb";
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    // Row -102 has a quote inside its name and matches no instance here, so its id 4 must survive
    // the update.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db,
                           "CREATE TABLE vir_db_record(dbid INTEGER PRIMARY KEY, dbName TEXT, status INTEGER, "
                           "realDbId INTEGER, realDbName TEXT, dbType TEXT, sn INTEGER);"
                           "INSERT INTO vir_db_record VALUES (-100, 'a', 2, 2, 'realdb_vir_real_database_0', "
                           "'vir_real_database', 0), (-101, 'b', 2, 3, 'realdb_vir_real_database_1', "
                           "'vir_real_database', 0), (-102, 'c', 2, 4, 'realdb_gone''; --', 'vir_real_database', 0);",
                           nullptr, nullptr, nullptr));
    ASSERT_EQ(0, startCheckVirDbImportUpdate(root_.c_str()));
    std::string rows;
    sqlite3_exec(
        db, "SELECT dbid, realDbId FROM vir_db_record ORDER BY dbid DESC",
        [](void *arg, int, char **v, char **) {
            *static_cast<std::string *>(arg) += std::string(v[0]) + "|" + v[1] + "\n";
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    EXPECT_EQ("-100|7\n-101|9\n-102|4\n", rows);
    // Without the file the import is told.
    std::filesystem::remove(file);
    EXPECT_NE(0, startCheckVirDbImportUpdate(root_.c_str()));
    freeDbInstance();
}

}  // namespace
