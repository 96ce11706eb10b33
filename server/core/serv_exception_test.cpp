/*
 * Drives the exception handlers through processException and the list functions, then checks the
 * server state, the epoch, the raised events and the stored fault records. Disk usage, nvram
 * state, clock and event sending are replaced by test doubles. The state and both fault lists are
 * global, so each case starts from a cleared module in the normal state.
 */
#include "server/core/serv_exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nvram/nvram.h"
#include "server/core/core_test_support.h"
#include "server/core/log_manager.h"
#include "server/core/mon_adaptor.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/outside_test_support.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_state.h"

namespace {

int g_events = 0;
// Must stay within 0 to 100, because fakeStatvfs subtracts it from 100 in unsigned arithmetic.
u64 g_fillPercent = 0;

// Counts raised error-code events of code 4 (u32 code first on the wire).
s32 errorEvent(u32 eventId, const u8 *wire, u32 len)
{
    static const u8 kCode4[4] = {4, 0, 0, 0};
    g_events += eventId == EVENT_PROXY_ID_VORN_ERROR_CODE && len >= 4 && memcmp(wire, kCode4, 4) == 0 ? 1 : 0;
    return 0;
}
int fakeStatvfs(const char *, struct statvfs *out)
{
    memset(out, 0, sizeof(*out));
    // With 100 blocks in total, the used blocks equal the percentage: a fill of 99 leaves 1 block
    // free.
    out->f_blocks = 100;
    out->f_bfree = 100 - g_fillPercent;
    out->f_bavail = 100 - g_fillPercent;
    return 0;
}

class ServExceptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(initExceptModule(), 0);
        resetVornClsInfoForTest();
        core_test::resetSubsysTables();
        setEventProxyRaiseForTest(errorEvent);
        g_events = 0;
        setVornServState(VORN_NORMAL_STATE);
    }
    void TearDown() override
    {
        exitExceptModule();
        core_test::resetSubsysTables();
        setVornSeamStatvfs(nullptr);
    }
    // Copies the current cluster info first so that only the epoch changes. A handler that resets
    // the epoch then shows as 0, one that leaves it alone as the value set here.
    void epoch(u32 value)
    {
        MON_VORN_CLS_INFO_S info {};
        getVornClsInfoCopy(&info);
        info.epoch = value;
        setVornClsInfoForTest(&info);
    }
    u32 epoch()
    {
        u32 value = 0;
        getVornClsEpoch(&value);
        return value;
    }
};

TEST_F(ServExceptionTest, DispatchByCode)
{
    core_test::LogWatch log;
    EXPECT_EQ(processException(9, nullptr), -1);
    EXPECT_TRUE(log.has("Unknown error (9)."));
    EXPECT_EQ(processException(VORN_EXCEPT_DISK_ERROR, nullptr), 0);
    EXPECT_EQ(getVornServState(), VORN_ABNORMAL_STATE);
    // Undoes the change made by the disk error, so the next check proves that the file error
    // leaves the state alone.
    setVornServState(VORN_NORMAL_STATE);
    EXPECT_EQ(processException(VORN_EXCEPT_SQLITE_FILE_ERROR, nullptr), 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

TEST_F(ServExceptionTest, ExecutionErrorWithFailedNvramIsAbnormalExceptForBegin)
{
    // The feature has to include nvram, otherwise the handler would return before it reads the
    // state set below.
    setServerStartWorkFeature(6);
    core_test::NodeFacts facts;
    facts.set("nvram_state", NVRAM_STATE_FAULT);
    // The last field is the operation code; 1 is the begin of a transaction, which the handler
    // leaves before looking at nvram.
    VornExceptCtx begin {5, 0, 1};
    EXPECT_EQ(processException(VORN_EXCEPT_EXECUTE_ERROR, &begin), 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
    VornExceptCtx write {5, 0, 4};
    EXPECT_EQ(processException(VORN_EXCEPT_EXECUTE_ERROR, &write), 0);
    EXPECT_EQ(getVornServState(), VORN_ABNORMAL_STATE);
    setVornServState(VORN_NORMAL_STATE);
    // The same write with another nvram state must not change the server state, since the handler
    // reacts to the value 2 alone.
    facts.set("nvram_state", 1);
    EXPECT_EQ(processException(VORN_EXCEPT_EXECUTE_ERROR, &write), 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

TEST_F(ServExceptionTest, MediumFullByProcessorModeAndRatio)
{
    core_test::ManualClock clock;
    core_test::RootDir root;
    std::filesystem::create_directories(root.at("/proc/self"));
    std::ofstream(root.at(VORN_MOUNT_TABLE)) << "/dev/nvram_adapter /ORX/vorn/nvram ext4 rw 0 0\n"
                                             << "/dev/md200 /ORX/vorn/store ext4 rw 0 0\n";
    setVornSeamStatvfs(fakeStatvfs);
    // Each row gives mode, fill, expected state and expected epoch. Epoch 5 means untouched and 0
    // means reset, so every row shows exactly one of the two reactions. Mode 2 reads no ratio, so
    // even a full medium ends in the reset.
    struct {
        u16 mode;
        u64 fill;
        u16 state;
        u32 epoch;
    } rows[] = {{1, 99, VORN_NORMAL_STATE, 0}, {1, 100, VORN_ABNORMAL_STATE, 5},
                {0, 100, VORN_ABNORMAL_STATE, 5}, {2, 100, VORN_NORMAL_STATE, 0}};
    for (const auto &r : rows) {
        setVornServState(VORN_NORMAL_STATE);
        epoch(5);
        g_fillPercent = r.fill;
        VornExceptCtx ctx {3, r.mode, 4};
        // The clock keeps adding up over the rows, so the wait of one call is the difference from
        // this value.
        u64 slept = clock.sleptTicks();
        EXPECT_EQ(processException(VORN_EXCEPT_MEDIA_FULL, &ctx), 0);
        EXPECT_EQ(clock.sleptTicks() - slept, 300u);
        EXPECT_EQ(getVornServState(), r.state) << "mode " << r.mode << " fill " << r.fill;
        EXPECT_EQ(epoch(), r.epoch) << "mode " << r.mode << " fill " << r.fill;
    }
}

TEST_F(ServExceptionTest, MalformedCountsOncePerInstanceLifeAndWindow)
{
    core_test::ManualClock clock;
    epoch(5);
    VornExceptCtx ctx {7, 0, 4};
    EXPECT_EQ(processException(VORN_EXCEPT_MALFORMED, &ctx), 0);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_EQ(epoch(), 0u);
    EXPECT_EQ(g_events, 1);
    EXPECT_EQ(isDbMalformedStatus(7), 1);
    // Within 3 s, and while still malformed: not counted.
    clock.advanceSec(1);
    // This second error comes 1 s after the first with the flag still set, so the count stays at
    // 1.
    addDbSqlErrorNum(7);
    // Nine more instance lives, 4 s apart, reach the limit of ten.
    for (int i = 0; i < 8; i++) {
        setDbMalformedStatus(7, 0);
        clock.advanceSec(4);
        // Each round clears the flag and waits longer than 3 s, so each error counts: eight rounds
        // take the total from 1 to 9, one below the limit.
        addDbSqlErrorNum(7);
        EXPECT_FALSE(isDbSqlErrorUpperLimit(7)) << i;
    }
    setDbMalformedStatus(7, 0);
    clock.advanceSec(1);
    // The flag is clear but only 1 s has passed since the last counted error, so the total stays
    // at 9 and the flag stays 0.
    addDbSqlErrorNum(7);
    EXPECT_FALSE(isDbSqlErrorUpperLimit(7));
    setDbMalformedStatus(7, 0);
    clock.advanceSec(4);
    // Now 5 s after the last counted error, this one counts as the tenth and reaches the limit.
    addDbSqlErrorNum(7);
    EXPECT_TRUE(isDbSqlErrorUpperLimit(7));
    // 25 h after the window opened the count starts over.
    setDbMalformedStatus(7, 0);
    clock.advanceSec(25 * 3600);
    // The gap of 90000 s exceeds both limits: the error is first counted as the eleventh, then the
    // entry is replaced with a count of 1 and the flag set.
    addDbSqlErrorNum(7);
    EXPECT_FALSE(isDbSqlErrorUpperLimit(7));
    EXPECT_EQ(isDbMalformedStatus(7), 1);
    delDbSqlInfo(7);
    EXPECT_EQ(isDbMalformedStatus(7), 0);
    // A database that never failed has no entry and is below the limit.
    EXPECT_FALSE(isDbSqlErrorUpperLimit(42));
}

TEST_F(ServExceptionTest, PaxosLogFileListHoldsFiftyOne)
{
    // Ids 0 to 50 fill the list exactly, so the following id has no room.
    for (s32 id = 0; id < 51; id++) {
        EXPECT_EQ(processException(VORN_EXCEPT_PAXOS_LOG_FILE, &id), 0) << id;
    }
    s32 extra = 99;
    EXPECT_EQ(processException(VORN_EXCEPT_PAXOS_LOG_FILE, &extra), -1);
    EXPECT_TRUE(isCheckExistTheExcepiton(10, 0, VORN_EXCEPT_PAXOS_LOG_FILE));
    EXPECT_FALSE(isCheckExistTheExcepiton(99, 0, VORN_EXCEPT_PAXOS_LOG_FILE));
    // Id 10 is recorded, but the disk error row has no check function, so the answer is false.
    EXPECT_FALSE(isCheckExistTheExcepiton(10, 0, VORN_EXCEPT_DISK_ERROR));
    EXPECT_EQ(deleteException(10, 0, VORN_EXCEPT_PAXOS_LOG_FILE), 0);
    EXPECT_FALSE(isCheckExistTheExcepiton(10, 0, VORN_EXCEPT_PAXOS_LOG_FILE));
    // Deleting id 10 freed one place, so the id refused before is now accepted.
    EXPECT_EQ(processException(VORN_EXCEPT_PAXOS_LOG_FILE, &extra), 0);
    // An unknown code is not an error for deletion, unlike for processException.
    EXPECT_EQ(deleteException(1, 0, 42), 0);
}

}  // namespace
