// Loading the registry from the virtual metadata database's file: every row
// of vir_db_record becomes a record with all its fields, a record already
// held under a row's id takes the row's values, a node without the metadata
// database loads nothing and succeeds, and a row or file that cannot be
// read fails the load.
#include "server/virtual/vir_meta_load.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/core_test_support.h"
#include "server/proto/arch_db_desc.h"
#include "server/storage/exec/disk_op_test_support.h"
#include "server/storage/storage_peers.h"
#include "server/virtual/vir_compose.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_meta_db.h"

namespace {

class VirMetaLoadTest : public storage_test::DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, initVirDbInfoModule());
        VornStoragePeers peers = storagePeers();
        offerVirtualToStoragePeers(peers);
        setStoragePeers(&peers);
    }
    void TearDown() override
    {
        (void)exitVirDbInfoModule();
        setStoragePeers(nullptr);
        DiskOpTest::TearDown();
    }
    // The metadata database made as the manager makes it, holding the rows.
    void metadb(const std::string &rows)
    {
        ASSERT_EQ(0, write(0, createDbDesArch(VORN_VIR_METADB_NAME, "vorn_vir_metadata", DB_STORE_DISK, "", 1, "",
                                              0)));
        ASSERT_GT(getVirMetadbId(), 0);
        if (!rows.empty()) {
            sqlite_cli::sql(storeFile(VORN_VIR_METADB_NAME),
                            "INSERT INTO vir_db_record (dbid, dbName, status, realDbId, realDbName, dbType, sn) "
                            "VALUES " +
                                rows + ";");
        }
    }
    static std::string record(s32 id)
    {
        VirDbInfo r {};
        if (copyVirDbInfo(id, &r) != 0) {
            return "absent";
        }
        return std::string(r.virDbName) + " " + std::to_string(r.status) + " " + std::to_string(r.realDbId) + " " +
               r.realDbName + " " + r.dbType + " " + std::to_string(r.sn);
    }
};

TEST_F(VirMetaLoadTest, WithoutTheMetadataDatabaseNothingIsLoaded)
{
    core_test::LogWatch log;
    EXPECT_EQ(0, startLoadVirMeta());
    EXPECT_EQ(0, virDbInfoCount());
    EXPECT_TRUE(log.has("VORN_VIR:get virMetaDbId failed, maybe this is first time."));
}

TEST_F(VirMetaLoadTest, EveryRowBecomesARecordWithAllItsFields)
{
    metadb("(-100, 'v1', 2, 5, 'realdb_vir_real_database_0', 'vir_real_database', 0),"
           "(-101, 'v2', 1, 6, 'realdb_vir_real_database_1', 'vir_real_database', 3),"
           "(-102, 'v3', 3, 5, 'realdb_vir_real_database_0', 'vir_real_database', 7)");
    ASSERT_EQ(0, startLoadVirMeta());
    EXPECT_EQ(3, virDbInfoCount());
    EXPECT_EQ("v1 2 5 realdb_vir_real_database_0 vir_real_database 0", record(-100));
    EXPECT_EQ("v2 1 6 realdb_vir_real_database_1 vir_real_database 3", record(-101));
    EXPECT_EQ("v3 3 5 realdb_vir_real_database_0 vir_real_database 7", record(-102));
    // The lowest id is known, so the next create does not reuse one.
    EXPECT_EQ(-102, getMinVirDbId());
}

TEST_F(VirMetaLoadTest, ARecordAlreadyHeldTakesTheRowsValues)
{
    metadb("(-100, 'v1', 2, 5, 'realdb_vir_real_database_0', 'vir_real_database', 4)");
    ASSERT_EQ(0, addLoadedVirDbInfo(-100, "v1", VORN_VIR_DB_STATUS_CREATING, 6, "realdb_vir_real_database_1",
                                    "vir_real_database", 1));
    ASSERT_EQ(0, startLoadVirMeta());
    EXPECT_EQ(1, virDbInfoCount());
    EXPECT_EQ("v1 2 5 realdb_vir_real_database_0 vir_real_database 4", record(-100));
}

TEST_F(VirMetaLoadTest, AnEmptyTableLoadsNothing)
{
    metadb("");
    EXPECT_EQ(0, startLoadVirMeta());
    EXPECT_EQ(0, virDbInfoCount());
}

TEST_F(VirMetaLoadTest, ARowOrFileThatCannotBeReadFailsTheLoad)
{
    metadb("(-100, NULL, 2, 5, 'realdb_vir_real_database_0', 'vir_real_database', 0)");
    core_test::LogWatch log;
    EXPECT_EQ(-1, startLoadVirMeta());
    EXPECT_TRUE(log.has("VORN_VIR:search failed."));
    EXPECT_TRUE(log.has("VORN_VIR:get vir db instance info  fail."));

    sqlite_cli::sql(storeFile(VORN_VIR_METADB_NAME), "DROP TABLE vir_db_record;");
    EXPECT_EQ(-1, startLoadVirMeta());
}

}  // namespace
