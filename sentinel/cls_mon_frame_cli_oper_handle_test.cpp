/*
 * Checks the path from addClsMonOpToQueue through the two workers to the callbacks of a registered
 * client. The callbacks run on worker threads and append to g_calls, while the tests poll that
 * record with waitUntil. Setting g_hold makes the file system repair callback block, which keeps
 * the worker of the blocking queue busy so that operations pile up behind it in a known state. The
 * last test leaves the queues aside and runs operations directly against a changing registration.
 */
#include "sentinel/cls_mon_frame_cli_oper_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/sentinel_test_support.h"

namespace {

using namespace sentinel_test;

// Guards g_calls and g_hold, and is the mutex g_cv waits with.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_hold = false;
// Number of repair callbacks now blocked or about to block; atomic because the tests read it
// without taking g_mu.
std::atomic<int> g_holding{0};
std::vector<std::pair<u32, std::pair<void *, u32>>> g_calls;

void record(u32 op, void *d, u32 l)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back({op, {d, l}});
}

// record() takes and releases g_mu itself, so it has to come before the lock below; the mutex is
// not recursive. With g_hold false the wait returns at once. The 20 s limit frees the worker even
// when a failed ASSERT leaves a test before it reaches release().
s32 onRepairFs(void *d, u32 l)
{
    record(CLS_MON_OPER_FS_REPAIR, d, l);
    g_holding.fetch_add(1);
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, 20s, [] { return !g_hold; });
    g_holding.fetch_sub(1);
    return 0;
}
s32 onRestart(void *d, u32 l)
{
    record(CLS_MON_OPER_RESTART_DB_INSTANCE, d, l);
    return 0;
}
s32 onStartFeature(void *d, u32 l)
{
    record(CLS_MON_OPER_START_FEATURE, d, l);
    return 0;
}
s32 onCheck(void *d, u32 l)
{
    record(CLS_MON_OPER_CHECK_SERVER, d, l);
    return 0;
}

CLS_MON_CLI_OPER_SET_S makeSet()
{
    CLS_MON_CLI_OPER_SET_S set{};
    set.fsRepairFunc = onRepairFs;
    set.restartDbInst = onRestart;
    set.startFeature = onStartFeature;
    set.checkServ = onCheck;
    return set;
}
// Needs static storage: the fixture names it as a template argument and the last test registers
// its address for a second client.
const CLS_MON_CLI_OPER_SET_S g_set = makeSet();

// Takes g_mu, so a caller must not hold it; the first test locks only after its wait is over.
size_t callsOf(u32 op)
{
    std::lock_guard<std::mutex> lock(g_mu);
    size_t n = 0;
    for (const auto &c : g_calls) {
        n += c.first == op ? 1 : 0;
    }
    return n;
}

class OperQueueTest : public ClientSuite<g_set> {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_calls.clear();
        g_hold = false;
    }
    static void release()
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_hold = false;
        g_cv.notify_all();
    }
};

TEST_F(OperQueueTest, ServerOperationsGetTheirContextOrNothing)
{
    int marker = 0;
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_RESTART_DB_INSTANCE, &marker, 17), 0);
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, &marker, 5), 0);
    // Both operations go through the same queue, so once the later one has run the earlier one has
    // been recorded too.
    ASSERT_TRUE(waitUntil([] { return callsOf(CLS_MON_OPER_START_FEATURE) == 1; }));
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].first, static_cast<u32>(CLS_MON_OPER_RESTART_DB_INSTANCE)) << "queue order";
    EXPECT_EQ(g_calls[0].second.first, &marker);
    EXPECT_EQ(g_calls[0].second.second, 17u);
    // Queued with &marker and 5, yet the callback gets null and 0: the context reaches the restart
    // callback but not this one.
    EXPECT_EQ(g_calls[1].second.first, nullptr);
    EXPECT_EQ(g_calls[1].second.second, 0u);
}

TEST_F(OperQueueTest, TheHundredAndTwentyNinthQueuedOperationIsRefused)
{
    g_hold = true;
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_FS_REPAIR, nullptr, 0), 0);
    // The operation in hand has already left the queue, so all 128 places are free: one running
    // plus 128 waiting are accepted, and the next add returns -1. Without this wait the first
    // operation might still take a place and the loop would fail at its last round.
    ASSERT_TRUE(waitUntil([] { return g_holding.load() == 1; })) << "the worker holds the first one";
    for (u32 i = 0; i < CLS_MON_OPER_QUEUE_LEN; ++i) {
        ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0) << i;
    }
    EXPECT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), -1);
    // The unblock queue is a queue of its own: not full, and not waiting.
    ARCHIVE_OBJ_S *a = createClsMonStopServInfoArch();
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, a, CLS_MON_OPER_CHECK_SERVER, nullptr, 0), 0);
    EXPECT_TRUE(waitUntil([] { return callsOf(CLS_MON_OPER_CHECK_SERVER) == 1; }));
    EXPECT_EQ(callsOf(CLS_MON_OPER_START_FEATURE), 0u);
    release();
    EXPECT_TRUE(waitUntil([] { return callsOf(CLS_MON_OPER_START_FEATURE) == CLS_MON_OPER_QUEUE_LEN; }));
}

TEST_F(OperQueueTest, OperationOfAnUnregisteredClientIsDropped)
{
    // No client is registered under pid 1500, yet queuing succeeds; the drop shows only later,
    // when a single call is recorded for two queued operations.
    ASSERT_EQ(addClsMonOpToQueue(1500, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0);
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([] { return callsOf(CLS_MON_OPER_START_FEATURE) == 1; }));
    // Leaves time for a stray second call to show up before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(callsOf(CLS_MON_OPER_START_FEATURE), 1u);
    EXPECT_TRUE(isClsMonUnblockOp(CLS_MON_OPER_START_CYCLE_REQ_CTRL));
    EXPECT_TRUE(isClsMonUnblockOp(CLS_MON_OPER_STOP_CYCLE_REQ_CTRL));
    EXPECT_FALSE(isClsMonUnblockOp(CLS_MON_OPER_CONF_SERVER));
}

}  // namespace

TEST_F(OperQueueTest, AMembershipOperationWaitsBehindTheOneInHandUntilItIsTaken)
{
    g_hold = true;
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_FS_REPAIR, nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([] { return g_holding.load() == 1; })) << "the worker holds the first one";
    EXPECT_FALSE(clsMonMembershipOperWaiting()) << "the operation in hand does not count";
    // The server's own operations and the unblock queue's do not count.
    int marker = 0;
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_RESTART_DB_INSTANCE, &marker, 1), 0);
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, createClsMonStopServInfoArch(), CLS_MON_OPER_CHECK_SERVER,
                                 nullptr, 0),
              0);
    EXPECT_FALSE(clsMonMembershipOperWaiting());
    const u32 membership[] = {CLS_MON_OPER_CONF_SERVER, CLS_MON_OPER_SYNC};
    for (u32 op : membership) {
        ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, createClsMonStopServInfoArch(), op, nullptr, 0), 0) << op;
        EXPECT_TRUE(clsMonMembershipOperWaiting()) << op;
    }
    // One more behind them: once it has run, the worker is done with them.
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0);
    // The worker now takes the rest in order: restart, the two membership operations, then start
    // feature. The waiting flag must turn false once the second membership operation is taken.
    release();
    EXPECT_TRUE(waitUntil([] { return !clsMonMembershipOperWaiting(); })) << "taken by the worker";
    EXPECT_TRUE(waitUntil([] { return callsOf(CLS_MON_OPER_START_FEATURE) == 1; }));
    EXPECT_EQ(callsOf(CLS_MON_OPER_RESTART_DB_INSTANCE), 1u);
}

// A client may leave while a worker runs an operation for another one: the
// registrations are read and changed under one lock (the sanitizer build
// checks it), and an operation for a client that has left finds none.
TEST_F(OperQueueTest, AClientLeavingWhileOperationsRunIsSeenWholeOrNotAtAll)
{
    constexpr cls_pid_t kOther = 1501;
    std::atomic<bool> stop{false};
    std::atomic<int> found{0}, missed{0};
    // Calls execClsMonCliOper straight from a second thread, so lookups overlap with the 200
    // rounds of registering and leaving below.
    std::thread worker([&] {
        while (!stop.load()) {
            (execClsMonCliOper(kOther, CLS_MON_OPER_START_FEATURE, nullptr, 0) == 0 ? found : missed)++;
        }
    });
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(regClsMonCliOperSet(kOther, &g_set), 0) << i;
        ASSERT_EQ(unregClsMonCliOperSet(kOther), 0) << i;
    }
    stop = true;
    worker.join();
    // How many calls find the client depends on timing, so only the sum is checked; the fixed
    // results follow once the thread has been joined.
    EXPECT_GT(found.load() + missed.load(), 0);
    EXPECT_EQ(execClsMonCliOper(kOther, CLS_MON_OPER_START_FEATURE, nullptr, 0), -1) << "it has left";
    EXPECT_EQ(execClsMonCliOper(CLS_MON_CLIENT_PID, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0) << "the suite's stays";
}
