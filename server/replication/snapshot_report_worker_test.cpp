// The master's report thread: reports are decided one at a time, in the
// order they arrived, off the caller's thread; a full queue refuses and
// leaves the message with the caller.
#include "server/replication/snapshot_report_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Guards the results and the hold flag, which the worker thread and the test thread both touch.
std::mutex s_lock;
std::condition_variable s_changed;
std::vector<u32> s_handled;
std::thread::id s_handlerThread;
bool s_hold = false;

// Runs on the worker thread and owns the message once called. The length serves as the report's
// tag, so the order of s_handled shows the order of handling. While s_hold is set it blocks here,
// which stalls the worker and lets the queue behind it fill.
s32 recordReport(void *msg, u32 length)
{
    std::unique_lock<std::mutex> guard(s_lock);
    s_changed.wait(guard, [] { return !s_hold; });
    s_handled.push_back(length);
    s_handlerThread = std::this_thread::get_id();
    delete static_cast<int *>(msg);
    s_changed.notify_all();
    return 0;
}

bool waitHandled(size_t n)
{
    std::unique_lock<std::mutex> guard(s_lock);
    // The limit turns a stuck worker into a failed test instead of a hang.
    return s_changed.wait_for(guard, std::chrono::seconds(60), [n] { return s_handled.size() >= n; });
}

void reset(bool hold)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_handled.clear();
    s_hold = hold;
}

void release()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_hold = false;
    s_changed.notify_all();
}

TEST(ReportWorker, DecidesInArrivalOrderOffTheCallersThread)
{
    setVornSnapshotReportHandler(recordReport);
    reset(false);
    for (u32 i = 1; i <= 20; i++) {
        ASSERT_EQ(0, queueVornSyncSnapshotReq(new int(0), i));
    }
    ASSERT_TRUE(waitHandled(20));
    std::vector<u32> want;
    for (u32 i = 1; i <= 20; i++) {
        want.push_back(i);
    }
    std::lock_guard<std::mutex> guard(s_lock);
    EXPECT_EQ(want, s_handled);
    EXPECT_NE(std::this_thread::get_id(), s_handlerThread);
}

// With the handler held, the worker can take at most one report off the queue, so 256 or 257 are
// accepted before the refusal, depending on whether it has woken yet.
TEST(ReportWorker, FullQueueRefusesAndKeepsTheMessage)
{
    setVornSnapshotReportHandler(recordReport);
    reset(true);
    std::vector<int *> refused;
    u32 queued = 0;
    for (u32 i = 0; i < 1000 && refused.empty(); i++) {
        int *msg = new int(0);
        if (queueVornSyncSnapshotReq(msg, i) == 0) {
            queued++;
        } else {
            refused.push_back(msg);
        }
    }
    ASSERT_EQ(1u, refused.size()) << "a bounded queue refuses at last";
    EXPECT_GE(queued, 256u);
    delete refused[0];  // still the caller's
    // The worker is still blocked in the handler; without this the wait below would run out.
    release();
    ASSERT_TRUE(waitHandled(queued));
}

}  // namespace
