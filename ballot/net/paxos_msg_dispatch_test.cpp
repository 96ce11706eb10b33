// Received messages on their way to an instance: only a member's consensus
// process, as the transport names the sender (node, sid and module), reaches
// its queue.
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

// Each source in turn, then a member's own message as a marker: once the
// marker is queued, the source before it was either queued or dropped.
TEST(PaxosMsgDispatch, OnlyAMembersConsensusProcessReachesTheQueue)
{
    struct Row {
        const char *what;
        PAXOS_NODE_MSG_INFO_S src;
        bool queued;
    };
    const Row rows[] = {
        {"a member's consensus process", {1, 2, PAXOS_MODULE_PID}, true},
        {"the leader's consensus process", {0, 2, PAXOS_MODULE_PID}, true},
        {"a node outside the map", {9, 2, PAXOS_MODULE_PID}, false},
        {"a client sid on the leader's node", {0, 150, PAXOS_MODULE_PID}, false},
        {"a client sid on a member's node", {1, 100, PAXOS_MODULE_PID}, false},
        {"the server's sid naming another module", {0, 2, 1035}, false},
        {"sid 0 of a member's node", {1, 0, PAXOS_MODULE_PID}, false},
        {"a joining member's consensus process", {3, 2, PAXOS_MODULE_PID}, true},
        {"a client sid on a joining member's node", {3, 100, PAXOS_MODULE_PID}, false},
    };
    Instance inst(406, ACCEPTOR, 3);  // nodes 0, 1 and 2, node 0 leading
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
    // A reconfiguration asked for takes node 3 in: the node it joins answers
    // the change before any map in force names it, so the map asked for
    // admits it too (the parked worker leaves the request pending).
    PAXOS_NODE_INFO_S next[4] = {inst.nodes[0], inst.nodes[1], inst.nodes[2], {{3, 2, PAXOS_MODULE_PID}, 4}};
    PAXOS_INIT_PARAM_S asked{406, 4, next, &next[0], &next[0], ACCEPTOR};
    ASSERT_EQ(paxosReconf(inst.id, asked, [](int32_t, uint32_t, void *) { return 0; }, nullptr), 0);
    // Slow ticks: the time-out of the acceptor's wait for its leader (20 s
    // of normal ticks) would otherwise join the queue while a dropped
    // message is waited for, and stand in for it.
    paxosTimerSeamSetTickMs(1000);
    void *queue = inst.engine()->messageQueue;
    std::vector<uint8_t> m = message(406, PAXOS_MSG_COLLECT);
    int32_t queued = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FakeKelt::deliverFrom(row.src, m.data(), static_cast<u32>(m.size()));
        FakeKelt::deliver(2, m.data(), static_cast<u32>(m.size()));
        queued += row.queued ? 2 : 1;
        ASSERT_TRUE(waitFor([&] { return paxosQueueGetElementNum(queue) >= queued; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(paxosQueueGetElementNum(queue), queued);
    }
    paxosTimerSeamSetTickMs(100);
    inst.stop();
    EXPECT_TRUE(waitFor([] { return FakeKelt::outstanding() == 0; }));
}

// A message of kind that the peer (epoch, empty log, a batch of one empty
// value) would send for cluster clusterId.
std::vector<uint8_t> built(uint32_t clusterId, uint32_t kind, paxos_epoch_t epoch)
{
    PAXOS_NODE_INFO_S self{{0, 2, PAXOS_MODULE_PID}, 1};
    PAXOS_BATCH_RECORD_S batch{};
    batch.uiBatchNum = 1;
    PAXOS_ENGINE_INSTANCE_S peer{};
    peer.stNodemapInfo.clusterId = clusterId;
    peer.stNodemapInfo.selfInfo = &self;
    peer.uiAcceptedEpoch = epoch;
    peer.stBatchRecord = &batch;
    PAXOS_MSG_SERIALIZE_S *msg = paxosSerializeMsgMalloc(&peer, kind, nullptr);
    EXPECT_NE(msg, nullptr);
    if (msg == nullptr) {
        return {};
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(msg);
    std::vector<uint8_t> out(bytes, bytes + paxosSerializeMsgSize(msg));
    paxosSerializeMsgFree(msg);
    return out;
}

paxos_epoch_t acceptedEpoch(Instance &inst)
{
    pthread_mutex_lock(&g_paxosMutex);
    paxos_epoch_t epoch = inst.engine()->stView.uiAcceptedEpoch;
    pthread_mutex_unlock(&g_paxosMutex);
    return epoch;
}

// Another process on the leader's node, listening on a client sid, sends
// what would raise the acceptor's epoch above anything the leader has; the
// leader's own message with its real epoch follows. The acceptor takes the
// leader's epoch, so the leader's rounds go on.
TEST(PaxosMsgDispatch, ForgedEpochFromAClientSidOnTheLeadersNodeIsRefused)
{
    constexpr paxos_epoch_t kForged = 0xFFFFFFF0U;
    constexpr paxos_epoch_t kLeaders = 0x100U;
    const PAXOS_NODE_MSG_INFO_S client{0, 150, PAXOS_MODULE_PID};
    const uint32_t kinds[] = {PAXOS_MSG_COLLECT, PAXOS_MSG_BEGIN, PAXOS_MSG_COMMIT};
    uint32_t cluster = 410;
    for (uint32_t kind : kinds) {
        SCOPED_TRACE(kind);
        Instance inst(++cluster, ACCEPTOR, 2);
        ASSERT_EQ(inst.start(), 0);
        paxos_epoch_t before = acceptedEpoch(inst);
        ASSERT_LT(before, kLeaders);
        std::vector<uint8_t> forged = built(cluster, kind, kForged);
        std::vector<uint8_t> real = built(cluster, kind, kLeaders);
        ASSERT_FALSE(forged.empty());
        ASSERT_FALSE(real.empty());
        FakeKelt::deliverFrom(client, forged.data(), static_cast<u32>(forged.size()));
        FakeKelt::deliver(0, real.data(), static_cast<u32>(real.size()));
        ASSERT_TRUE(waitFor([&] { return acceptedEpoch(inst) != before; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(acceptedEpoch(inst), kLeaders);
    }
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
    const int sentBefore = FakeKelt::sends;
    paxosTimerSeamSetTickMs(1);
    EXPECT_TRUE(waitFor([&] { return !pending(timer); }));
    // The worker handles the time-out by asking its leader for a catch-up:
    // that request is the sign that the time-out came through the queue.
    EXPECT_TRUE(waitFor([&] { return FakeKelt::sends > sentBefore; }));
    paxosTimerSeamSetTickMs(100);
    EXPECT_TRUE(waitFor([&] { return paxosQueueGetElementNum(inst.engine()->messageQueue) == 0; }));
    // The request is built and sent on the worker's thread: wait until it is
    // released rather than reading the count while it is on its way.
    EXPECT_TRUE(waitFor([] { return FakeKelt::outstanding() == 0; }));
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
