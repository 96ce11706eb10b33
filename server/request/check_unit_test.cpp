/*
 * Tests the ops queue by itself and then the check units built around it. The queue tests own
 * their queue through a smart pointer, while the unit tests share the process-wide list and rely
 * on the fixture to empty it before and after each case. Expected values are often written as
 * plain numbers, so a changed error code or queue size shows up here.
 */
#include "server/request/check_unit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/proto/proto_seam.h"

namespace {

// Builds an operation with opcode 42 and no payload, so there is nothing to free but the record
// itself; only the serial number tells two of them apart.
OpsInfo *op(u64 sn) { return createOpsInfo(42, sn, 1, 1, nullptr, nullptr); }

// Lets unique_ptr destroy the queue even when a failed ASSERT leaves the test early.
struct QueueDeleter {
    void operator()(OpsQueue *q) const { destoryOpsQueue(q); }
};

TEST(OpsQueue, HoldsTwentyThousandAndWraps)
{
    std::unique_ptr<OpsQueue, QueueDeleter> q(createOpsQueue());
    ASSERT_NE(q, nullptr);
    for (u64 i = 0; i < 20000; i++) {
        ASSERT_EQ(addOpToOpsQueue(q.get(), op(i)), 0) << i;
    }
    OpsInfo *extra = op(20000);
    // A refused add does not take the record over, which is why the same extra can be added again
    // below.
    EXPECT_EQ(addOpToOpsQueue(q.get(), extra), 87);
    OpsInfo *first = fetchFirstOpFromOpsQueue(q.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNum, 0u);
    freeOpsInfo(first);
    ASSERT_EQ(addOpToOpsQueue(q.get(), extra), 0);
    // Records 0 to 19999 filled slots 0 to 19999, so extra went into slot 20000 and tail wrapped
    // to 0. That makes 20001 slots for 20000 records.
    EXPECT_EQ(q->tail, 0u);
    u32 count = 0;
    ASSERT_EQ(countOpsQueue(q.get(), &count), 0);
    EXPECT_EQ(count, 20000u);
    // The newest sits in slot 20000 now; taking it moves tail back there.
    OpsInfo *last = fetchLastOpFromOpsQueue(q.get());
    ASSERT_EQ(last, extra);
    EXPECT_EQ(q->tail, 20000u);
    freeOpsInfo(last);
    // Serial 0 and extra have been fetched, leaving 1 as the oldest and 19999 as the newest;
    // reading does not remove them.
    EXPECT_EQ(readFirstOpFromOpsQueue(q.get())->serialNum, 1u);
    EXPECT_EQ(readLastOpFromOpsQueue(q.get())->serialNum, 19999u);
}

TEST(OpsQueue, InvalidAndEmptyQueues)
{
    EXPECT_EQ(addOpToOpsQueue(nullptr, nullptr), -1);
    EXPECT_EQ(fetchFirstOpFromOpsQueue(nullptr), nullptr);
    std::unique_ptr<OpsQueue, QueueDeleter> q(createOpsQueue());
    EXPECT_EQ(fetchLastOpFromOpsQueue(q.get()), nullptr);
    EXPECT_EQ(readFirstOpFromOpsQueue(q.get()), nullptr);
}

// The list outlives a single test, so a unit left behind would make the next add of the same id
// fail.
class CheckUnitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initDBCheckUnitList(), 0); }
    void TearDown() override { ASSERT_EQ(destoryDBCheckUnitList(), 0); }
};

TEST_F(CheckUnitTest, OneUnitPerDatabase)
{
    ASSERT_EQ(addDBCheckUnitToList(5), 0);
    DBHashTable *index = getCheckHashTable(5);
    ASSERT_NE(index, nullptr);
    // The refused second add must leave the first unit in place, hence the same index address
    // afterwards.
    EXPECT_EQ(addDBCheckUnitToList(5), -1);
    EXPECT_EQ(getCheckHashTable(5), index);
    EXPECT_EQ(g_dbHashTableList.count, 1u);
    // Starts at 9 so that the 0 written for a missing unit can be seen.
    u32 status = 9;
    EXPECT_EQ(getCheckUnitStatus(6, &status), 3);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(setCheckUnitStatus(5, 2), -1);
    ASSERT_EQ(setCheckUnitStatus(5, 1), 0);
    ASSERT_EQ(getCheckUnitStatus(5, &status), 0);
    EXPECT_EQ(status, 1u);
    ASSERT_EQ(removeDBCheckUnitFromList(5), 0);
    EXPECT_EQ(isHashTableExist(5), 0);
    EXPECT_EQ(removeDBCheckUnitFromList(5), 0);
}

TEST_F(CheckUnitTest, ResultQueueKeepsLatestThousandDoneRecords)
{
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    auto id = [](u32 counter) {
        VornSeriId s{};
        s.nodeId = 1;
        s.sid = 2;
        s.time = 3;
        s.counter = counter;
        return s;
    };
    const ResultSender from{1, 2};
    EXPECT_EQ(addInfoToResultQueue(1, 99, nullptr, from), 0);  // nothing recorded
    // Adds 1001 records to a log of 1000, so counter 0, with serial 100, falls out. Counter i
    // carries serial 100 + i, so serial 600 below belongs to id 500.
    for (u32 i = 0; i < 1001; i++) {
        VornSeriId s = id(i);
        ASSERT_EQ(addInfoToResultQueue(1, 100 + i, &s, from), 0);
    }
    u8 state = 9;
    VornSeriId s500 = id(500);
    ASSERT_EQ(checkResultInfo(1, &s500, from, &state), 0);
    EXPECT_EQ(state, VORN_RESULT_IN_FLIGHT);  // not done yet
    // -1 is the answer for a record that was found and changed; 0 means there was none.
    EXPECT_EQ(updateResultInfo(1, 600), -1);
    EXPECT_EQ(updateResultInfo(1, 100), 0);  // the oldest record was dropped
    ASSERT_EQ(checkResultInfo(1, &s500, from, &state), 0);
    EXPECT_EQ(state, VORN_RESULT_DONE);
    VornSeriId s0 = id(0);
    ASSERT_EQ(checkResultInfo(1, &s0, from, &state), 0);
    EXPECT_EQ(state, VORN_RESULT_NONE);
    EXPECT_EQ(checkResultInfo(2, &s0, from, &state), -1);
}

// A serial id is known only with the node and sid that sent it, and a
// request that failed leaves its id as if never seen; a later record of the
// same id (its copy admitted again) decides.
TEST_F(CheckUnitTest, ResultRecordsBelongToTheirSender)
{
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    VornSeriId s{1, 2, 0, 0, 3, 4};
    const ResultSender owner{1, 2};
    ASSERT_EQ(addInfoToResultQueue(1, 10, &s, owner), 0);
    (void)updateResultInfo(1, 10);
    // Each refused case differs from the owner in one part only, first the sid and then the node,
    // so both must be compared.
    struct Case {
        ResultSender sender;
        u8 state;
    } cases[] = {{{1, 2}, VORN_RESULT_DONE}, {{1, 3}, VORN_RESULT_NONE}, {{2, 2}, VORN_RESULT_NONE}};
    for (const Case &c : cases) {
        u8 state = 9;
        ASSERT_EQ(checkResultInfo(1, &s, c.sender, &state), 0);
        EXPECT_EQ(state, c.state) << c.sender.nodeId << "/" << c.sender.sid;
    }
    VornSeriId t{1, 2, 0, 0, 3, 5};
    ASSERT_EQ(addInfoToResultQueue(1, 11, &t, owner), 0);
    (void)failResultInfo(1, 11);
    u8 state = 9;
    ASSERT_EQ(checkResultInfo(1, &t, owner, &state), 0);
    EXPECT_EQ(state, VORN_RESULT_NONE);
    ASSERT_EQ(addInfoToResultQueue(1, 12, &t, owner), 0);
    ASSERT_EQ(checkResultInfo(1, &t, owner, &state), 0);
    EXPECT_EQ(state, VORN_RESULT_IN_FLIGHT);
}

TEST_F(CheckUnitTest, InFlightListIsUniqueBySerialNumber)
{
    EXPECT_EQ(addDbSetReqToList(3, 1), 3);
    ASSERT_EQ(addDBCheckUnitToList(3), 0);
    ASSERT_EQ(addDbSetReqToList(3, 1), 0);
    ASSERT_EQ(addDbSetReqToList(3, 1), 0);  // refused duplicate, freed
    EXPECT_EQ(getDbReqList(3)->count, 1u);
    // One delete is enough after two adds, because the duplicate left no entry.
    ASSERT_EQ(delDbSetReqToList(3, 1), 0);
    EXPECT_EQ(getDbReqList(3)->count, 0u);
    EXPECT_EQ(delDbReqFromList(getDbReqList(3), 1), -1);
}

std::vector<std::string> s_logged;
void keepLine(u32, const char *text) { s_logged.emplace_back(text); }

TEST_F(CheckUnitTest, ClearingAnEntryOfADatabaseWithoutUnitIsRefusedAndLoggedAtALimitedRate)
{
    // A master that answers while its databases start refuses each write as
    // busy, and each refusal clears an entry of a database with no unit yet;
    // retried at once, those refusals must not write a line each.
    s_logged.clear();
    setVornSeamLogHook(keepLine);
    for (int i = 0; i < 500; i++) {
        EXPECT_EQ(delDbSetReqToList(9, static_cast<u64>(i)), -1);
    }
    // Unhooked before counting, so that later tests do not add lines to s_logged.
    setVornSeamLogHook(nullptr);
    size_t lines = 0;
    for (const std::string &line : s_logged) {
        lines += line.find("get db(9) reqlist failed.") != std::string::npos ? 1 : 0;
    }
    // The 500 refusals must leave a trace, but not a line each.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);
}

TEST_F(CheckUnitTest, OpsQueueAvailabilityAndCount)
{
    // Without a unit the queue pointer is null, which counts as not available rather than as
    // empty.
    EXPECT_EQ(vornOpsQueueAvail(4), 0);
    u32 n = 0;
    EXPECT_EQ(getOpsNumFromOpsQueue(4, &n), -1);
    ASSERT_EQ(addDBCheckUnitToList(4), 0);
    EXPECT_EQ(vornOpsQueueAvail(4), 1);
    ASSERT_EQ(addOpToOpsQueue(getCheckOpsQueue(4), op(1)), 0);
    ASSERT_EQ(getOpsNumFromOpsQueue(4, &n), 0);
    EXPECT_EQ(n, 1u);  // the unit frees the waiting record when it goes
}

}  // namespace
