// Received messages on their way to an instance: only a member of the
// instance's node map, as the transport names the sender, reaches its queue.
#include "ballot/net/paxos_msg_dispatch.h"

#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_timer.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

std::vector<uint8_t> message(uint32_t clusterId, uint32_t kind)
{
    std::vector<uint8_t> m(PAXOS_MSG_HEADER_LEN + 4, 0);
    PAXOS_MSG_SERIALIZE_S h{PAXOS_MSG_MAGIC, 36, 1, 0, 0, 0, kind, 0, clusterId, 4};
    paxosMsgHeaderWrite(m.data(), &h);
    return m;
}

TEST(PaxosMsgDispatch, OnlyMembersReachAParkedInstancesQueue)
{
    Instance inst(401, ACCEPTOR, 3);  // nodes 0, 1 and 2
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
    void *queue = inst.engine()->messageQueue;
    std::vector<uint8_t> m = message(401, PAXOS_MSG_ACCEPT);
    FakeKelt::deliver(9, m.data(), static_cast<u32>(m.size()));  // not a member
    FakeKelt::deliver(2, m.data(), static_cast<u32>(m.size()));  // a member
    ASSERT_TRUE(waitFor([&] { return paxosQueueGetElementNum(queue) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(paxosQueueGetElementNum(queue), 1);
    // The stop releases what was queued.
    inst.stop();
    EXPECT_TRUE(waitFor([] { return FakeKelt::outstanding() == 0; }));
}

TEST(PaxosMsgDispatch, MessagesForStoppedInstancesAreReleased)
{
    Instance inst(402, LEADER, 2);
    std::vector<uint8_t> m = message(402, PAXOS_MSG_ACCEPT);
    FakeKelt::deliver(1, m.data(), static_cast<u32>(m.size()));
    EXPECT_TRUE(waitFor([] { return FakeKelt::outstanding() == 0; }));
    EXPECT_EQ(paxosQueueGetElementNum(inst.engine()->messageQueue), 0);
}

TEST(PaxosMsgDispatch, EveryKindAndCodecIsHandledOrDroppedAndReleased)
{
    Instance inst(403, ACCEPTOR, 2);
    ASSERT_EQ(inst.start(), 0);
    for (uint32_t kind = 199; kind <= 218; kind++) {
        std::vector<uint8_t> m = message(403, kind);
        FakeKelt::deliver(1, m.data(), static_cast<u32>(m.size()));
        m[10] = 2;  // an unknown codec
        FakeKelt::deliver(1, m.data(), static_cast<u32>(m.size()));
    }
    EXPECT_TRUE(waitFor([] { return FakeKelt::outstanding() == 0; }));
    // The worker is still alive and working.
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
}

// The acceptor's wait for its leader: a timer whose expiry puts a time-out
// message built by the instance itself on its own queue, released as such.
TEST(PaxosMsgDispatch, AcceptorWaitTimerPostsItsTimeOutToItsOwnQueue)
{
    Instance inst(404, ACCEPTOR, 2);
    ASSERT_EQ(inst.start(), 0);
    uint32_t timer = inst.engine()->uiTimer[PAXOS_WAIT_MESSAGE_TIMER];
    ASSERT_NE(timer, 0U);
    ASSERT_TRUE(pending(timer));
    paxosTimerSeamSetTickMs(1);
    EXPECT_TRUE(waitFor([&] { return !pending(timer); }));
    paxosTimerSeamSetTickMs(100);
    EXPECT_TRUE(waitFor([&] { return paxosQueueGetElementNum(inst.engine()->messageQueue) == 0; }));
    EXPECT_EQ(FakeKelt::outstanding(), 0);
}

TEST(PaxosMsgDispatch, StopDisarmsTheWaitTimer)
{
    Instance inst(405, ACCEPTOR, 2);
    ASSERT_EQ(inst.start(), 0);
    uint32_t timer = inst.engine()->uiTimer[PAXOS_WAIT_MESSAGE_TIMER];
    ASSERT_TRUE(pending(timer));
    inst.stop();
    EXPECT_FALSE(pending(timer));
}

}  // namespace
