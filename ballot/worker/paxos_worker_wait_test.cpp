// When the instance worker sleeps: it sleeps while a round, a
// reconfiguration or a shrink waits for its messages (they wake it), and the
// gathering pause comes only before a batch, never before a message.
#include "ballot/worker/paxos_worker_wait.h"

#include <gtest/gtest.h>

#include <memory>

#include "ballot/lib/paxos_queue.h"

namespace {

// An instance's queues and flags without a worker.
struct Worker {
    // make_unique value-initialises the instance; only the two queues whose lengths the wait
    // functions read are created.
    Worker()
    {
        inst = std::make_unique<PAXOS_ENGINE_INSTANCE_S>();
        inst->proposalQueue = paxosQueueCreate(PAXOS_PROPOSAL_QUEUE_SIZE);
        inst->messageQueue = paxosQueueCreate(PAXOS_MESSAGE_QUEUE_SIZE);
    }
    ~Worker()
    {
        // The queued items are markers that own nothing.
        paxosQueueDestroy(inst->proposalQueue, nullptr);
        // The pointer may refer to this struct's own batch, which is declared after inst and so
        // destroyed before it. Clearing it leaves the instance no dangling pointer.
        inst->stWaitingBatch = nullptr;
        paxosQueueDestroy(inst->messageQueue, nullptr);
    }
    std::unique_ptr<PAXOS_ENGINE_INSTANCE_S> inst;
    PAXOS_BATCH_RECORD_S batch{};  // a formed batch waiting for its round
};

// Only its address is used, as a queued item: the functions under test look at a queue's length,
// not at what it holds.
int g_marker;

// The values are single bits, so a case can queue several kinds at once: PROPOSAL | MESSAGE is 5,
// and the loop tests each bit separately.
enum Queued { NONE = 0, PROPOSAL = 1, BATCH = 2, MESSAGE = 4 };
// RECONF_REQUESTED is a request the worker has yet to take, which counts as work in any state.
// RECONF_ASKED is already marked on the instance but needs a free leader to begin, and
// RECONF_RUNNING is in its flow and waits.
enum Membership { STEADY, RECONF_REQUESTED, RECONF_ASKED, RECONF_RUNNING, SHRINKING, SHRINK_ASKED, FAULT_ASKED };

TEST(PaxosWorkerWait, SleepsUntilItsEventsAndPausesOnlyBeforeABatch)
{
    struct Case {
        const char *name;
        PAXOS_NODE_ROLE_S role;
        PAXOS_STATE_E state;
        int queued;
        Membership membership;
        bool work;
        bool gathers;
    };
    // Work and gathering are expected separately because they differ: a free leader with only a
    // formed batch has work but nothing to gather. During a round, PROPOSAL alone gives no work
    // since the state is not ACTIVE; adding MESSAGE gives work before the leader test is reached,
    // and still no pause.
    const Case cases[] = {
        {"an idle leader sleeps", LEADER, PAXOS_STATE_ACTIVE, NONE, STEADY, false, false},
        {"a free leader with values batches them after the pause", LEADER, PAXOS_STATE_ACTIVE, PROPOSAL, STEADY, true,
         true},
        {"a free leader with a formed batch proposes it", LEADER, PAXOS_STATE_ACTIVE, BATCH, STEADY, true, false},
        {"values queued during a round wait for its end", LEADER, PAXOS_STATE_UPDATING, PROPOSAL, STEADY, false,
         false},
        {"an answer during a round is handled without the pause", LEADER, PAXOS_STATE_UPDATING, PROPOSAL | MESSAGE,
         STEADY, true, false},
        {"values queued during recovery wait for its end", LEADER, PAXOS_STATE_RECOVERING, PROPOSAL, STEADY, false,
         false},
        {"a reconfiguration the API accepted is handed over during a round", LEADER, PAXOS_STATE_UPDATING, NONE,
         RECONF_REQUESTED, true, false},
        {"a reconfiguration asked of a free leader begins", LEADER, PAXOS_STATE_ACTIVE, NONE, RECONF_ASKED, true,
         false},
        {"a reconfiguration asked during a round begins at its end", LEADER, PAXOS_STATE_UPDATING, NONE, RECONF_ASKED,
         false, false},
        {"a running reconfiguration waits for its answers", LEADER, PAXOS_STATE_UPDATING, NONE, RECONF_RUNNING, false,
         false},
        {"a running reconfiguration with values queued waits too", LEADER, PAXOS_STATE_UPDATING, PROPOSAL,
         RECONF_RUNNING, false, false},
        {"an answer to a running reconfiguration is handled", LEADER, PAXOS_STATE_UPDATING, MESSAGE, RECONF_RUNNING,
         true, false},
        {"a shrink waiting for the round's end sleeps", LEADER, PAXOS_STATE_UPDATING, NONE, SHRINKING, false, false},
        {"a shrink request is taken", LEADER, PAXOS_STATE_UPDATING, NONE, SHRINK_ASKED, true, false},
        {"a member fault is taken", LEADER, PAXOS_STATE_UPDATING, NONE, FAULT_ASKED, true, false},
        {"an idle acceptor sleeps", ACCEPTOR, PAXOS_STATE_WAIT_MESSAGE, NONE, STEADY, false, false},
        {"an acceptor handles a message", ACCEPTOR, PAXOS_STATE_WAIT_MESSAGE, MESSAGE, STEADY, true, false},
    };
    for (const Case &c : cases) {
        // A new instance for each case, so no queued item or flag carries over from the one
        // before.
        Worker w;
        PAXOS_ENGINE_INSTANCE_S *inst = w.inst.get();
        inst->stNodemapInfo.role = c.role;
        inst->enPaxosState = c.state;
        if ((c.queued & PROPOSAL) != 0) {
            // A failed add ends the whole test, as the case would not be set up; the EXPECT checks
            // below let the remaining cases run.
            ASSERT_EQ(paxosQueueAdd(inst->proposalQueue, &g_marker), 0);
        }
        if ((c.queued & BATCH) != 0) {
            inst->stWaitingBatch = &w.batch;
        }
        if ((c.queued & MESSAGE) != 0) {
            ASSERT_EQ(paxosQueueAdd(inst->messageQueue, &g_marker), 0);
        }
        inst->bIsReconfiguring = c.membership == RECONF_ASKED || c.membership == RECONF_RUNNING;
        inst->bIsInReconfigurFlow = c.membership == RECONF_RUNNING;
        // Neither function reads this flag. The case that sets it shows that a shrink under way
        // does not by itself keep the worker awake.
        inst->bIsShrinking = c.membership == SHRINKING;
        inst->bShrinkRequested = c.membership == SHRINK_ASKED;
        inst->bReconfRequested = c.membership == RECONF_REQUESTED;
        // The requests are counted and compared with zero, so one is enough.
        inst->uiFaultRequestNum = c.membership == FAULT_ASKED ? 1 : 0;
        EXPECT_EQ(paxosWorkerHasWork(inst), c.work) << c.name;
        EXPECT_EQ(paxosWorkerGathers(inst), c.gathers) << c.name;
    }
}

}  // namespace
