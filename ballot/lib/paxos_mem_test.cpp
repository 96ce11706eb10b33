// Instance memory and the releases the containers are emptied with: received
// messages go back to the node message library, the library's own are freed,
// and the working memory of a consult or a recovery is released by its rules.
#include "ballot/lib/paxos_mem.h"

#include <gtest/gtest.h>

#include <memory>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_msg_timeout.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

// A received message of the given kind, as the transport hands it on.
MESSAGE_S *received(uint32_t kind)
{
    KELT_MESSAGE *k = FakeKelt::messageAlloc(KELT_MSG_HEAD_LEN + PAXOS_MSG_HEADER_LEN + 4);
    PAXOS_MSG_SERIALIZE_S h{PAXOS_MSG_MAGIC, 36, 1, 0, 0, 0, kind, 0, 1, 4};
    paxosMsgHeaderWrite(KELT_MSG_DATA(k), &h);
    auto *m = static_cast<MESSAGE_S *>(paxosMalloc(sizeof(MESSAGE_S)));
    m->buffer = KELT_MSG_DATA(k);
    m->size = PAXOS_MSG_HEADER_LEN + 4;
    m->bLocal = false;
    return m;
}

// A message built by the library for its own queue.
MESSAGE_S *local(PAXOS_ENGINE_INSTANCE_S *inst)
{
    PAXOS_MSG_PSEUDO_INPUT_S gone{9};
    PAXOS_MSG_SERIALIZE_S *msg = paxosSerializeMsgMalloc(inst, PAXOS_MSG_PSEUDO_ACCEPT, &gone);
    auto *m = static_cast<MESSAGE_S *>(paxosMalloc(sizeof(MESSAGE_S)));
    m->buffer = msg;
    m->size = paxosSerializeMsgSize(msg);
    m->bLocal = true;
    return m;
}

TEST(PaxosMem, MallocOfNothingIsNullAndMemoryComesZeroed)
{
    EXPECT_EQ(paxosMalloc(0), nullptr);
    auto *p = static_cast<uint8_t *>(paxosMalloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(p[i], 0) << i;
    }
    paxosFree(p);
    paxosFree(nullptr);
}

// Two received messages (one claiming to be a time-out, which only the
// library itself may build) go back to the transport; the library's own
// message is freed (the sanitizer build reports it if it is not).
TEST(PaxosMem, AnInstanceQueueReleasesEachMessageTheWayItCame)
{
    Instance inst(501, ACCEPTOR, 2);
    void *queue = paxosQueueCreate(PAXOS_MESSAGE_QUEUE_SIZE);
    int before = FakeKelt::frees;
    ASSERT_EQ(paxosQueueAdd(queue, received(PAXOS_MSG_ACCEPT)), 0);
    ASSERT_EQ(paxosQueueAdd(queue, local(inst.engine())), 0);
    ASSERT_EQ(paxosQueueAdd(queue, received(PAXOS_MSG_TIMEOUT)), 0);
    EXPECT_EQ(FakeKelt::outstanding(), 2);
    ASSERT_EQ(paxosQueueClear(queue, paxosFreeMessageInQueue), 0);
    EXPECT_EQ(FakeKelt::frees - before, 2);
    EXPECT_EQ(FakeKelt::outstanding(), 0);
    paxosQueueDestroy(queue, paxosFreeMessageInQueue);
}

TEST(PaxosMem, RecoveryMemoryKeepsTheLastMessageOfAOneMemberMapOnly)
{
    for (uint32_t members : {1U, 3U}) {
        auto inst = std::make_unique<PAXOS_ENGINE_INSTANCE_S>();
        inst->stNodemapInfo.totalNodeNum = members;
        inst->stNodemapInfo.role = LEADER;
        void *last = paxosMalloc(16);
        inst->stLastMessage = {16, last, 0, false};
        PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
        u.tlvBatchBody = paxosMalloc(8);
        u.uiTlvBatchLen = 8;
        paxosFreeRecoveryUsedMemory(inst.get());
        EXPECT_EQ(u.tlvBatchBody, nullptr) << members;
        EXPECT_EQ(u.uiTlvBatchLen, 0U) << members;
        if (members == 1) {
            EXPECT_EQ(inst->stLastMessage.buffer, last);
            paxosFreeConsultUsedMemory(inst.get());
        }
        EXPECT_EQ(inst->stLastMessage.buffer, nullptr) << members;
        EXPECT_EQ(inst->stLastMessage.size, 0U) << members;
    }
}

// What an earlier run left: armed timers (with their time-out messages),
// queued messages and the consult's memory, all released.
TEST(PaxosMem, ClearingUsedMemoryStopsTimersAndEmptiesTheMessageQueue)
{
    Instance inst(502, ACCEPTOR, 2);
    PAXOS_ENGINE_INSTANCE_S *e = inst.engine();
    ASSERT_EQ(paxosArmTimer(e, PAXOS_WAIT_MESSAGE_TIMER, 100000), 0U);
    ASSERT_EQ(paxosArmTimer(e, PAXOS_ACCEPT_TIMER, 100000), 0U);
    uint32_t t1 = e->uiTimer[PAXOS_WAIT_MESSAGE_TIMER];
    uint32_t t2 = e->uiTimer[PAXOS_ACCEPT_TIMER];
    ASSERT_TRUE(pending(t1));
    ASSERT_TRUE(pending(t2));
    ASSERT_EQ(paxosQueueAdd(e->messageQueue, received(PAXOS_MSG_BEGIN)), 0);
    ASSERT_EQ(paxosQueueAdd(e->messageQueue, local(e)), 0);
    e->stLastMessage = {16, paxosMalloc(16), 0, false};
    paxosClearUsedMemory(e);
    EXPECT_FALSE(pending(t1));
    EXPECT_FALSE(pending(t2));
    for (uint32_t t : e->uiTimer) {
        EXPECT_EQ(t, 0U);
    }
    EXPECT_EQ(paxosQueueGetElementNum(e->messageQueue), 0);
    EXPECT_EQ(FakeKelt::outstanding(), 0);
    EXPECT_EQ(e->stLastMessage.buffer, nullptr);
}

}  // namespace
