// A reconfiguration through the library's calls and its worker thread, as the
// server's expand drives it: a leader alone in its group takes a member in,
// a second request while the change runs is refused, and once the change
// ended a repeated request finds the new map in force and is answered at
// once with success (what lets the server give up waiting and retry).
#include "ballot/paxos.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ballot/lib/paxos_engine_test_support.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

// The member being taken in (node id 2 on nid 1): answers COP with COP_ACK
// and ACTIVATE with ACTIVATE_ACK, as an acceptor holding the leader's log.
// It counts every COP it gets and answers only while answering is set.
struct NewMember {
    static inline std::atomic<int> cops{0};
    static inline std::atomic<int> activates{0};
    static inline std::atomic<bool> answering{false};

    NewMember() { FakeKelt::onSend = answer; }
    ~NewMember() { FakeKelt::onSend = nullptr; }
    NewMember(const NewMember &) = delete;
    NewMember &operator=(const NewMember &) = delete;

    static void answer(const KELT_MESSAGE *m)
    {
        const void *msg = KELT_MSG_DATA(m);
        PAXOS_MSG_SERIALIZE_S h{};
        paxosMsgHeaderRead(msg, &h);
        uint32_t kind = h.vorn_msg_command;
        if (m->dNid != 1 || (kind != PAXOS_MSG_COP && kind != PAXOS_MSG_ACTIVATE)) {
            return;
        }
        ARCHIVE_OBJ_S *slot = nullptr;
        PAXOS_MSG_OP_COP_S c{};
        PAXOS_MSG_OP_ACTIVATE_S a{};
        int32_t r = kind == PAXOS_MSG_COP ? paxosGetArchiveReconfCopInfo(&slot, msg, &c)
                                          : paxosGetArchiveReconfActivateInfo(&slot, msg, &a);
        if (slot != nullptr) {
            freeArchiveObj(slot);
        }
        if (r != 0) {
            return;
        }
        (kind == PAXOS_MSG_COP ? cops : activates)++;
        if (!answering) {
            return;
        }
        PAXOS_NODE_INFO_S self{{1, 2, PAXOS_MODULE_PID}, 2};
        PAXOS_ENGINE_INSTANCE_S peer{};
        peer.stNodemapInfo.clusterId = h.vorn_msg_iid;
        peer.stNodemapInfo.selfInfo = &self;
        peer.uiAcceptedEpoch = kind == PAXOS_MSG_COP ? c.uiAcceptedEpoch : a.uiAcceptedEpoch;
        peer.ullLastCommitted = kind == PAXOS_MSG_COP ? c.ullLastCommitted : a.ullLastCommitted;
        PAXOS_MSG_SERIALIZE_S *reply =
            paxosSerializeMsgMalloc(&peer, kind == PAXOS_MSG_COP ? PAXOS_MSG_COP_ACK : PAXOS_MSG_ACTIVATE_ACK, nullptr);
        if (reply != nullptr) {
            FakeKelt::deliver(1, reply, paxosSerializeMsgSize(reply));
            paxosSerializeMsgFree(reply);
        }
    }
};

struct ReconfAnswer {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> result{~0u};
};

int32_t noteReconf(int32_t, uint32_t result, void *context)
{
    auto *a = static_cast<ReconfAnswer *>(context);
    a->result = result;
    a->calls++;
    return 0;
}

// The map {own node, node 2} with the own node as leader.
int32_t reconfToTwo(Instance &inst, ReconfAnswer *answer)
{
    PAXOS_NODE_INFO_S nodes[2] = {inst.nodes[0], {{1, 2, PAXOS_MODULE_PID}, 2}};
    PAXOS_INIT_PARAM_S p{inst.engine()->stNodemapInfo.clusterId, 2, nodes, &nodes[0], &nodes[0], LEADER};
    return paxosReconf(inst.id, p, noteReconf, answer);
}

TEST(PaxosReconf, LoneLeaderTakesAMemberInAndARepeatedRequestSucceedsAtOnce)
{
    NewMember member;  // installed before the worker runs, never replaced
    Instance inst(171);
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));

    ReconfAnswer first;
    ReconfAnswer during;
    ASSERT_EQ(reconfToTwo(inst, &first), 0);
    // The lone leader begins the exchange: COP goes to the new member.
    ASSERT_TRUE(waitFor([] { return NewMember::cops.load() > 0; }));
    EXPECT_EQ(reconfToTwo(inst, &during), PAXOS_ERROR_RECONF_RECONFIGURING);
    EXPECT_EQ(during.calls.load(), 0);
    // The member answers the resent COP and then ACTIVATE.
    NewMember::answering = true;
    ASSERT_TRUE(waitFor([&] { return first.calls.load() == 1; }));
    EXPECT_EQ(first.result.load(), 0u);
    EXPECT_GE(NewMember::activates.load(), 1);
    EXPECT_EQ(inst.engine()->stNodemapInfo.totalNodeNum, 2u);
    pthread_mutex_lock(&g_paxosMutex);
    EXPECT_EQ(inst.engine()->stReconfMap.nodeInfo, nullptr);  // the asked map is let go at the end
    EXPECT_FALSE(inst.engine()->bReconfPending);
    pthread_mutex_unlock(&g_paxosMutex);

    // The server gave up waiting and asks again: the map is in force.
    ReconfAnswer again;
    EXPECT_EQ(reconfToTwo(inst, &again), 0);
    EXPECT_EQ(again.calls.load(), 1);
    EXPECT_EQ(again.result.load(), 0u);
}

}  // namespace
