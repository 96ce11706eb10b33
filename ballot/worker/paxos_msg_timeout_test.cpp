// Protocol time-outs reaching their instance: while it is parked they are
// queued for later, and a full queue makes the time-out try again one tick
// later without holding up the timer thread.
#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_msg_timeout.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

// A dummy element to fill the queue with; never freed.
int g_filler;

void releaseQueued(void *e)
{
    if (e != &g_filler) {
        paxosFreeMessageInQueue(e);
    }
}

class TimeoutDelivery : public ::testing::Test {
protected:
    void SetUp() override { paxosTimerSeamSetManual(true); }
    void TearDown() override
    {
        setState(PAXOS_THREAD_STATE_STOP);
        paxosQueueClear(inst.engine()->messageQueue, releaseQueued);
        paxosTimerSeamSetManual(false);
    }
    void setState(PAXOS_THREAD_STATE_E st)
    {
        pthread_mutex_lock(&g_paxosMutex);
        inst.engine()->enHandleMessageThreadState = st;
        pthread_mutex_unlock(&g_paxosMutex);
    }
    int queued() { return paxosQueueGetElementNum(inst.engine()->messageQueue); }
    void fire() { paxosTimeOutCallback(paxosCreateTimeoutMsg(inst.engine(), PAXOS_ACCEPT_TIMER), 0); }

    Instance inst{601, LEADER, 3};
};

TEST_F(TimeoutDelivery, IsQueuedWhileParkedAndDroppedWhenStoppedOrDown)
{
    struct Case {
        PAXOS_THREAD_STATE_E state;
        int queued;
    };
    const Case cases[] = {{PAXOS_THREAD_STATE_HUNG, 1},
                          {PAXOS_THREAD_STATE_WORK, 1},
                          {PAXOS_THREAD_STATE_STOP, 0},
                          {PAXOS_THREAD_STATE_DOWN, 0}};
    for (const Case &c : cases) {
        setState(c.state);
        fire();
        EXPECT_EQ(queued(), c.queued) << "state " << c.state;
        paxosQueueClear(inst.engine()->messageQueue, releaseQueued);
    }
}

TEST_F(TimeoutDelivery, AFullQueueRetriesOneTickLaterInsteadOfLosingIt)
{
    setState(PAXOS_THREAD_STATE_WORK);
    void *q = inst.engine()->messageQueue;
    int filled = 0;
    while (paxosQueueAdd(q, &g_filler) == 0) {
        filled++;
    }
    ASSERT_GT(filled, 0);
    fire();
    EXPECT_EQ(queued(), filled);
    // Still full at the next tick: it waits another tick.
    paxosTimerSeamTick();
    EXPECT_EQ(queued(), filled);
    // Room again: the next tick delivers it.
    ASSERT_EQ(paxosQueueFetch(q), &g_filler);
    paxosTimerSeamTick();
    ASSERT_EQ(queued(), filled);
    // The last element is the time-out message itself.
    for (int i = 0; i < filled - 1; i++) {
        ASSERT_EQ(paxosQueueFetch(q), &g_filler);
    }
    auto *m = static_cast<MESSAGE_S *>(paxosQueueFetch(q));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->bLocal);
    EXPECT_EQ(paxosMsgCommandOf(m->buffer), static_cast<uint32_t>(PAXOS_MSG_TIMEOUT));
    paxosFreeMessageInQueue(m);
}

}  // namespace
