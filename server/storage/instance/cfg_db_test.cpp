// The metadata database's start: who holds a copy, and what a failed start
// of its consensus instance leaves behind in both kinds of start.
#include "server/storage/instance/cfg_db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/paxos_fake_test_support.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::FakePaxos;
using storage_test::FakePaxosTest;

class CfgDbTest : public FakePaxosTest {
protected:
    void TearDown() override
    {
        FakeEnv::role = 1;
        FakeEnv::sepDeploy = false;
        FakePaxosTest::TearDown();
    }
    bool cfgFileExists()
    {
        return std::filesystem::exists(root() + "/ORX/vorn/store/vorn_metadata.db_0/vorn_metadata.db");
    }
};

// A standby holds no copy of disk databases, so it has no consensus group
// for the metadata database: the step passes without creating anything.
// In separated deployment every node holds one.
TEST_F(CfgDbTest, StandbyHoldsNoCopyUnlessEveryNodeDoes)
{
    FakeEnv::role = 3;
    ASSERT_EQ(0, startServCfgDb());
    EXPECT_TRUE(FakePaxos::live.empty());
    EXPECT_EQ(0, checkDbIsExist(VORN_CFG_DB_NAME));
    EXPECT_FALSE(cfgFileExists());
    // Nor any database recorded in it: the load steps have nothing to load.
    EXPECT_EQ(0, startLoadAllDbInst());
    EXPECT_EQ(0, startLoadNonMirrorInst());
    EXPECT_EQ(0, stopLoadAllDbInst());
    EXPECT_EQ(0, stopServCfgDb());

    FakeEnv::sepDeploy = true;
    ASSERT_EQ(0, startServCfgDb());
    EXPECT_EQ(1u, FakePaxos::started.size());
    EXPECT_EQ(1, checkDbIsExist(VORN_CFG_DB_NAME));
    EXPECT_TRUE(cfgFileExists());
    EXPECT_EQ(0, stopServCfgDb());
}

// Whichever order a kind starts its consensus instance and lists the
// record in, a start that fails there leaves no instance, element or pool.
TEST_F(CfgDbTest, FailedConsensusStartLeavesNothing)
{
    struct Kind {
        const char *name;
        s32 (*start)();
    };
    for (const Kind &k : {Kind {"disk", startServCfgDbInst}, Kind {"write cache", startServMirrorCfgDbInst}}) {
        binding_.startPaxosInstance = [](s32, WaitContext *) { return -1; };
        setPaxosBinding(&binding_);
        EXPECT_EQ(-1, k.start()) << k.name;
        EXPECT_TRUE(FakePaxos::live.empty()) << k.name;
        EXPECT_EQ(0, checkDbIsExist(VORN_CFG_DB_NAME)) << k.name;
        for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
            EXPECT_EQ(0, g_cfgDbInst.poolReady[mode]) << k.name << " mode " << mode;
        }
        EXPECT_EQ(-1, g_cfgDbInst.dbId) << k.name;
        EXPECT_EQ(-1, g_cfgDbInst.paxosInstId) << k.name;
    }
}

}  // namespace
