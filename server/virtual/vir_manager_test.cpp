#include "server/virtual/vir_manager.h"

#include <gtest/gtest.h>

#include "server/storage/instance/db_inst_query.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_fake_server.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_schema_upgrade.h"
#include "server/virtual/vir_state_machine.h"
#include "server/virtual/vir_test_support.h"
#include "server/proto/clock_test_support.h"

namespace {

using namespace virtest;

constexpr s32 kRealId = 3;

class VirManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        addInstance(1, VORN_VIR_METADB_TYPE, VORN_VIR_METADB_NAME, 0);
        addInstance(kRealId, kType, "realdb_vir_real_database_0", 2);
        resetRegistry();
        FakeServer::install();
        ASSERT_EQ(0, initVirDbOperQueuesOnly());
        setVirManagerStatusInit();
    }
    void TearDown() override
    {
        FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
        exitVirDbOperHandleModule();
        FakeServer::uninstall();
        setVirManagerStatusInit();
        resetRegistry();
        freeDbInstance();
    }
};

TEST_F(VirManagerTest, DuringAnUnfinishedUpgradeTheStartRunsNoStep)
{
    FakeServer::upgradeOpen = true;
    EXPECT_EQ(0, startVirManagerModule());
    u32 steps = 9;
    EXPECT_EQ(nullptr, chosenVirStartFlow(&steps));
    EXPECT_EQ(0u, steps);
    EXPECT_TRUE(FakeServer::sent.empty());
    FakeServer::upgradeOpen = false;
    ASSERT_EQ(0, setVornVirManagerStartRactics());
    EXPECT_NE(nullptr, chosenVirStartFlow(&steps));
    EXPECT_EQ(3u, steps);
}

TEST_F(VirManagerTest, TheRecoverFlowOpensTheManagerAndItsUndoClosesIt)
{
    FakeServer::master = false;  // no check index is loaded off the master
    removeInstByDbName(VORN_VIR_METADB_NAME);  // nothing to load: the records stay
    addLoadedVirDbInfo(-100, "v1", VORN_VIR_DB_STATUS_CREATED, kRealId, "realdb_vir_real_database_0", kType, 0);
    // Its real database is at the current schema version: no upgrade runs,
    // and the step records the version (in no file here).
    ASSERT_EQ(0, updateDbInstSchemaById(kRealId, 20170937));
    static u32 recorded = 0;
    recorded = 0;
    VirUpgradeSeam seam = serverUpgradeSeam();
    seam.recordVersion = [](s32) {
        recorded++;
        return 0;
    };
    (void)setVirUpgradeSeam(seam);
    EXPECT_FALSE(isVirManagerCanRead());
    ASSERT_EQ(0, startVirManagerRecover());
    (void)setVirUpgradeSeam(serverUpgradeSeam());
    EXPECT_EQ(1u, recorded);
    EXPECT_TRUE(isVirManagerCanWrite());
    ASSERT_EQ(0, stopVirManagerRecover());
    EXPECT_FALSE(isVirManagerCanRead());
    EXPECT_EQ(0, virDbInfoCount()) << "the undo of the load leaves the registry empty";
}

TEST_F(VirManagerTest, AFailedCheckIndexLoadUndoesTheRegistryLoadAndLeavesTheManagerClosed)
{
    // The real database has no check index here, so its load fails.
    removeInstByDbName(VORN_VIR_METADB_NAME);
    addLoadedVirDbInfo(-100, "v1", VORN_VIR_DB_STATUS_CREATED, kRealId, "realdb_vir_real_database_0", kType, 0);
    EXPECT_EQ(-1, startVirManagerRecover());
    EXPECT_EQ(VIR_MANAGER_STATUS_INIT, getVirManagerStatus());
    EXPECT_EQ(0, virDbInfoCount());
}

// A virtual database whose real database has no instance here (an imported
// metadata database naming one this cluster never made) is left out of the
// check index; the recover opens the manager all the same.
TEST_F(VirManagerTest, AVirtualDatabaseWithoutItsRealDatabaseDoesNotFailTheRecover)
{
    removeInstByDbName(VORN_VIR_METADB_NAME);
    addLoadedVirDbInfo(-100, "orphan", VORN_VIR_DB_STATUS_CREATED, kRealId + 40, "realdb_vir_real_database_4", kType,
                       0);
    VirUpgradeSeam seam = serverUpgradeSeam();
    seam.recordVersion = [](s32) { return 0; };
    (void)setVirUpgradeSeam(seam);
    EXPECT_EQ(0, startVirManagerRecover());
    (void)setVirUpgradeSeam(serverUpgradeSeam());
    EXPECT_TRUE(isVirManagerCanWrite());
    EXPECT_EQ(1, virDbInfoCount());
    ASSERT_EQ(0, stopVirManagerRecover());
}

// A virtual database that cannot finish does not fail the start: it is
// resumed, waited for a while, and named.
TEST_F(VirManagerTest, AnUnfinishedVirtualDatabaseDoesNotFailTheStart)
{
    addLoadedVirDbInfo(-100, "stuck", VORN_VIR_DB_STATUS_CREATING, kRealId, "realdb_vir_real_database_0", kType, 0);
    addLoadedVirDbInfo(-101, "done", VORN_VIR_DB_STATUS_CREATED, kRealId, "realdb_vir_real_database_0", kType, 0);
    // The resumption's table creation is sent and never answered.
    useTestClock(nullptr, [](u32) { runQueuedVirDbEvents(); });
    EXPECT_EQ(0, startRecoverVirDb());
    ASSERT_EQ(1u, FakeServer::sent.size());
    EXPECT_EQ(VORN_OP_CREATE_TABLE, FakeServer::sent[0].ops[0].opcode);
    u32 s = 0;
    ASSERT_EQ(0, getStatObjState(-100, &s));
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATING, s);
    // Answered, it finishes in the background.
    FakeServer::answer(VORN_OK);
    runQueuedVirDbEvents();
    FakeServer::answer(VORN_OK);
    runQueuedVirDbEvents();
    EXPECT_TRUE(isAllVirDbRecover());
}

TEST_F(VirManagerTest, OffTheMasterTheStartStepsDoNothing)
{
    FakeServer::master = false;
    addLoadedVirDbInfo(-100, "stuck", VORN_VIR_DB_STATUS_CREATING, kRealId, "realdb_vir_real_database_0", kType, 0);
    EXPECT_EQ(0, startRecoverVirDb());
    EXPECT_EQ(0, startLoadVirDbHash());
    runQueuedVirDbEvents();
    EXPECT_TRUE(FakeServer::sent.empty());
}

}  // namespace
