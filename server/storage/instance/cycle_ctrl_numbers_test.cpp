// Cycle request control reads each database's numbers from storage: the real
// version of the copy the cycle start was taken from, the start itself and
// the allowance of the database's kind; and the core's cycle test, fed by
// them, holds a database back once its allowance is used up.
#include "server/storage/instance/cycle_ctrl_numbers.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/req_ctrl.h"
#include "server/core/request_ops.h"
#include "server/core/storage_ops.h"
#include "server/storage/storage_compose.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;

class CycleCtrlNumbersTest : public storage_test::StorageTest {};

TEST_F(CycleCtrlNumbersTest, EachDatabaseAnswersItsRealVersionStartAndAllowance)
{
    FakeEnv::nvram = true;
    const struct {
        s32 id;
        const char *type;
        const char *name;
        DbStoreType store;
        u64 cache;
        u64 disk;
        s32 result;
        u64 version;
        u16 allowance;
    } cases[] = {
        {1, "disk_database", "plain.db", DB_STORE_DISK, 9, 700, 0, 700, 1000},
        {2, "rc_database", "read.db", DB_STORE_DISK, 800, 3, 0, 800, 1000},
        {3, "wc_database", "write.db", DB_STORE_DISK, 650, 4, 0, 650, 200},
        // Its consensus log goes to the NVRAM by its name.
        {4, "disk_database", "VARAZ_log.db", DB_STORE_DISK, 9, 710, 0, 710, 200},
        {5, "vp_database", "view.db", DB_STORE_VIEW, 1, 1, -1, 0, 0},
        {-2, "disk_database", "mem.db", DB_STORE_MEMORY, 1, 1, -1, 0, 0},
    };
    for (const auto &c : cases) {
        DbInstElement *e = listDb(c.id, c.type, c.name, c.store);
        ASSERT_NE(nullptr, e);
        e->info.realCacheVersion = c.cache;
        e->info.realDiskVersion = c.disk;
        e->info.reqCtrlStartVersion = 500;
    }
    for (const auto &c : cases) {
        u64 version = 0;
        u64 start = 0;
        u16 allowance = 0;
        ASSERT_EQ(c.result, getDbCycleReqCtrlInfo(c.id, &version, &start, &allowance)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(c.version, version) << c.name;
            EXPECT_EQ(500u, start) << c.name;
            EXPECT_EQ(c.allowance, allowance) << c.name;
        }
    }
    u64 version = 0;
    u64 start = 0;
    u16 allowance = 0;
    EXPECT_EQ(-1, getDbCycleReqCtrlInfo(77, &version, &start, &allowance));
}

u32 g_queued = 0;

// The cycle test of the core with storage's entry points installed as the
// server installs them, the monitor's start of cycle control recording the
// cycle start.
class CycleCtrlHoldTest : public storage_test::StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        ASSERT_EQ(0, initVornReqCtrlMode());
        (void)registerVornStorageOps(vornStorageTable());
        VornRequestOps request;
        request.getOpsNumFromOpsQueue = [](s32, u32 *count) {
            *count = g_queued;
            return 0;
        };
        (void)registerVornRequestOps(request);
        g_queued = 0;
    }
    void TearDown() override
    {
        (void)stopCycleReqCtrl();
        (void)registerVornStorageOps(VornStorageOps{});
        (void)registerVornRequestOps(VornRequestOps{});
        StorageTest::TearDown();
    }
};

TEST_F(CycleCtrlHoldTest, ADatabaseStartedAt500IsHeldFrom1500On)
{
    DbInstElement *e = listDb(5, "disk_database", "user.db");
    ASSERT_NE(nullptr, e);
    e->info.realDiskVersion = 500;
    ASSERT_EQ(0, startCycleReqCtrl());
    ASSERT_EQ(500u, e->info.reqCtrlStartVersion);
    const struct {
        u64 version;
        u32 queued;
        bool held;
    } cases[] = {
        {500, 0, false}, {1400, 99, false}, {1400, 100, true}, {1499, 0, false}, {1500, 0, true}, {1700, 5, true},
    };
    for (const auto &c : cases) {
        e->info.realDiskVersion = c.version;
        g_queued = c.queued;
        EXPECT_EQ(c.held, isVornServNeedCtrlReq(5)) << c.version << " + " << c.queued;
    }
    // The metadata database is held whatever its numbers; an unknown
    // database never is.
    EXPECT_TRUE(isVornServNeedCtrlReq(0));
    EXPECT_FALSE(isVornServNeedCtrlReq(9));
    ASSERT_EQ(0, stopCycleReqCtrl());
    EXPECT_FALSE(isVornServNeedCtrlReq(5));
    EXPECT_FALSE(isVornServNeedCtrlReq(0));
}

}  // namespace
