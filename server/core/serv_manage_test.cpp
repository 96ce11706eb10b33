// The manage-message service over a real transport: subscription requests
// through the workers, busy retries, failure answers, and the acknowledgement
// callbacks.
#include "server/core/serv_manage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "server/proto/arch_ack.h"
#include "server/core/core_seam.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_msg_handle.h"
#include "server/core/serv_manage_seam.h"
#include "server/core/serv_msg_test_support.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_context.h"
#include "server/proto/clock_test_support.h"

using namespace msg_test;

namespace {

std::atomic<u64> s_sleptTicks{0};
void countSleep(u32 ms) { s_sleptTicks += ms / 10; }

// The workers are made once and live for the process, as in the server.
// They read the clock whenever they answer, so its sleeps are counted from
// before they start to the process's end: a clock put back while a worker
// still answers would race it.
void ensureWorkers()
{
    static const bool counted = (useTestClock(nullptr, countSleep), true);
    static const s32 made = initServManageMsg();
    ASSERT_TRUE(counted);
    ASSERT_EQ(made, 0);
}

class Manage : public ServerClientFixture {
protected:
    static void SetUpTestSuite() { ensureWorkers(); }
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        core_test::resetSubsysTables();
        setVornServState(VORN_NORMAL_STATE);
        setVornServRole(VORN_MASTER_ROLE);
        start(handleServRpm);
    }
    void TearDown() override
    {
        ServerClientFixture::TearDown();
        core_test::resetSubsysTables();
    }
    // A subscription request body: one record of the opcode.
    void subRequest(u64 opcode)
    {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        ASSERT_EQ(OArchiveStartObjOper(a, opcode), 0);
        a->ops->setInt32(a, 3, 1);
        requestArchive(opcode, a);
        freeArchiveObj(a);
    }
};

std::atomic<int> s_calls{0};
s32 alwaysBusy(void *, ARCHIVE_OBJ_S *)
{
    s_calls++;
    return VORN_ERR_DB_BUSY;
}

TEST_F(Manage, ABusyRequestIsTried40TimesThenAnswered87)
{
    s_calls = 0;
    s_sleptTicks = 0;
    core_test::replication().vornProcessRegSubInfo = alwaysBusy;
    subRequest(VORN_OP_REG_SUB);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(s_calls.load(), 40);
    EXPECT_EQ(a.opcode, (u64)VORN_OP_REG_SUB);
    AckRecord r = readAck(a);
    EXPECT_EQ(r.opcode, (u64)VORN_OP_REG_SUB_FAIL);
    EXPECT_EQ(r.code, VORN_ERR_IN_PROCESS);
    // One pause of 200 ms before each of the 40 conflict-queue turns.
    EXPECT_EQ(s_sleptTicks.load(), 40u * VORN_MANAGE_RETRY_TICKS);
}

std::atomic<int> s_refusedAdds{0};
s32 refuseAdd(CLUSTER_QUEUE_S *, void *)
{
    s_refusedAdds++;
    return CLUSTER_QUEUE_ERR_FULL;
}

// A busy request that the conflict queue refuses is given up at once, and the
// client still hears that it stayed busy: 87, in the answer record of its kind.
TEST_F(Manage, ABusyRequestTheConflictQueueRefusesIsAnswered87)
{
    struct Row {
        u64 opcode;
        u64 answerRecord;
    };
    const Row rows[] = {{VORN_OP_REG_SUB, VORN_OP_REG_SUB_FAIL},
                        {VORN_OP_DEL_SUB, VORN_OP_DEL_SUB},
                        {VORN_OP_SYNC_REG_SUB, VORN_OP_SYNC_REG_SUB}};
    core_test::replication().vornProcessRegSubInfo = alwaysBusy;
    core_test::replication().vornProcessDelSubInfo = alwaysBusy;
    core_test::replication().vornProcessAddAllRegSubInfo = alwaysBusy;
    struct RefusingConflictQueue {
        RefusingConflictQueue() { setVornManageConflictAddForTest(refuseAdd); }
        ~RefusingConflictQueue() { setVornManageConflictAddForTest(nullptr); }
    } refusing;
    for (const Row &row : rows) {
        s_calls = 0;
        s_refusedAdds = 0;
        AnswerLog::instance().clear();
        subRequest(row.opcode);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.opcode;
        EXPECT_EQ(a.opcode, row.opcode);
        AckRecord r = readAck(a);
        EXPECT_EQ(r.opcode, row.answerRecord);
        EXPECT_EQ(r.code, VORN_ERR_IN_PROCESS);
        // Processed once by the manage worker, never retried.
        EXPECT_EQ(s_calls.load(), 1);
        EXPECT_EQ(s_refusedAdds.load(), 1);
    }
}

std::atomic<int> s_busyThenOk{0};
s32 busyTwiceThenAnswer(void *msg, ARCHIVE_OBJ_S *)
{
    if (++s_busyThenOk <= 2) {
        return VORN_ERR_DB_BUSY;
    }
    return servReplyOkMsg(msg);
}

TEST_F(Manage, ABusyRequestIsRetriedUntilServed)
{
    s_busyThenOk = 0;
    core_test::replication().vornProcessAddAllRegSubInfo = busyTwiceThenAnswer;
    subRequest(VORN_OP_SYNC_REG_SUB);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(s_busyThenOk.load(), 3);
    EXPECT_EQ(readAck(a).code, 0);
}

s32 failsWith12(void *, ARCHIVE_OBJ_S *) { return VORN_ERR_NOT_DISK_DB; }

// A failing subscription request is answered with its own code: register
// with answer record 10, cancel with 14, re-register-all with 11.
TEST_F(Manage, FailuresAreAnsweredWithTheRealCode)
{
    struct Row {
        u64 opcode;
        u64 answerRecord;
    };
    const Row rows[] = {{VORN_OP_REG_SUB, VORN_OP_REG_SUB_FAIL},
                        {VORN_OP_DEL_SUB, VORN_OP_DEL_SUB},
                        {VORN_OP_SYNC_REG_SUB, VORN_OP_SYNC_REG_SUB}};
    core_test::replication().vornProcessRegSubInfo = failsWith12;
    core_test::replication().vornProcessDelSubInfo = failsWith12;
    core_test::replication().vornProcessAddAllRegSubInfo = failsWith12;
    for (const Row &row : rows) {
        AnswerLog::instance().clear();
        subRequest(row.opcode);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.opcode;
        EXPECT_EQ(a.opcode, row.opcode);
        AckRecord r = readAck(a);
        EXPECT_EQ(r.opcode, row.answerRecord);
        EXPECT_EQ(r.code, VORN_ERR_NOT_DISK_DB);
    }
}

TEST_F(Manage, WithoutThePublicationServiceRequestsAreRefused)
{
    subRequest(VORN_OP_DEL_SUB);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    AckRecord r = readAck(a);
    EXPECT_EQ(r.opcode, (u64)VORN_OP_DEL_SUB);
    EXPECT_EQ(r.code, -1);
}

// A request of each kind whose body cannot be read is answered with the
// error, never left to the client's time-out.
TEST_F(Manage, AnUndecodableRequestIsAnsweredWithTheError)
{
    const u8 junk[] = {9, 9, 9};
    for (u64 opcode : {VORN_OP_REG_SUB, VORN_OP_SYNC_REG_SUB, VORN_OP_DEL_SUB}) {
        for (u32 length : {0u, (u32)sizeof(junk)}) {
            request(opcode, junk, length);
            Answer a = one();
            ASSERT_EQ(a.result, 0) << opcode << " length " << length;
            EXPECT_EQ(a.opcode, (u64)VORN_OP_ERROR);
            AckRecord r = readAck(a);
            EXPECT_EQ(r.code, VORN_ERR);
        }
    }
}

std::atomic<int> s_ackCalls{0};
std::atomic<s32> s_ackResult{-99};
s32 snapshotAck(s32 result, ARCHIVE_OBJ_S *archive, void *context)
{
    s_ackResult = result;
    freeArchiveObj(archive);
    auto *sync = static_cast<SyncContext *>(context);
    sync->result = 0;
    notifySyncContext(sync);
    s_ackCalls++;
    return 0;
}

TEST(ManageAcks, SnapshotAckReachesTheServiceAndWakesTheSender)
{
    ensureWorkers();
    core_test::resetSubsysTables();
    core_test::replication().procSyncSnapshotAck = snapshotAck;
    SyncContext *sync = allocSyncContext();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(procVornSyncSnapshotAck(7, createAckArchive(0, VORN_OP_SYNC_SNAPSHOT), sync), 0);
    EXPECT_EQ(waitSyncContext(sync), 0);
    EXPECT_EQ(sync->result, 0);
    EXPECT_EQ(s_ackResult.load(), 7);
    freeSyncContext(sync);

    // Without the service the sender is still woken, with a failure.
    core_test::resetSubsysTables();
    sync = allocSyncContext();
    EXPECT_EQ(procVornSyncSnapshotAck(0, nullptr, sync), 0);
    EXPECT_EQ(waitSyncContext(sync), 0);
    EXPECT_EQ(sync->result, -1);
    freeSyncContext(sync);
    core_test::resetSubsysTables();
}

std::atomic<int> s_syncVersCalls{0};
s32 countSyncVers(s32, ARCHIVE_OBJ_S *archive, void *context)
{
    freeArchiveObj(archive);
    freeVornMemSub(context);
    s_syncVersCalls++;
    return 0;
}

// A sync-version acknowledgement is released at once and never queued: the
// service behind the queue is not called.
TEST(ManageAcks, SyncVersionAckNeverEntersAQueue)
{
    ensureWorkers();
    core_test::resetSubsysTables();
    core_test::replication().procSyncDbVersAck = countSyncVers;
    s_syncVersCalls = 0;
    void *context = allocVornMem(16);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(procVornSyncDbVersAck(0, createAckArchive(0, VORN_OP_SYNC_DB_VERSION), context), 0);
    usleep(200000);
    EXPECT_EQ(s_syncVersCalls.load(), 0);
    core_test::resetSubsysTables();
}

TEST(ManageAcks, UnknownOpcodeIsRefused)
{
    VornManageMsg record{};
    record.opcode = 12345;
    EXPECT_EQ(procVornServManageMsg(&record), -1);
}

}  // namespace
