#include "server/core/thread_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/state_machine.h"

namespace {

struct CountingProcessor {
    ThreadProcessor base;  // first member: the framework hands this pointer back
    std::atomic<u32> runs{0};
};

void countRun(ThreadProcessor *processor) { reinterpret_cast<CountingProcessor *>(processor)->runs++; }

// Waits with a generous limit for what the worker thread does.
template <typename Cond>
bool waitFor(Cond cond)
{
    for (int i = 0; i < 60000 && !cond(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

class ThreadProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(StateMachineInit(), 0);
        proc_ = std::make_unique<CountingProcessor>();
        ASSERT_EQ(initThreadProcessor(&proc_->base, countRun), 0);
    }
    void TearDown() override { ASSERT_EQ(stopThreadProcessor(&proc_->base), 0); }

    std::unique_ptr<CountingProcessor> proc_;
};

TEST_F(ThreadProcessorTest, DataBeforeStartRunsNoHandler)
{
    ASSERT_EQ(notifyThreadProcessorHandleData(&proc_->base), 0);
    EXPECT_NE(proc_->base.suspend(&proc_->base), 0);  // no rule in init
    // The data event has no rule either: once fini has run, nothing ran.
    ASSERT_EQ(stopThreadProcessor(&proc_->base), 0);
    EXPECT_EQ(proc_->runs.load(), 0u);
    auto *fresh = new CountingProcessor;
    ASSERT_EQ(initThreadProcessor(&fresh->base, countRun), 0);
    proc_.reset(fresh);
    EXPECT_EQ(getThreadProcessorState(&proc_->base), PROCESSOR_INIT_STATE);
}

TEST_F(ThreadProcessorTest, NotificationsWhileSuspendedReplayOnResume)
{
    ASSERT_EQ(proc_->base.start(&proc_->base), 0);
    ASSERT_EQ(proc_->base.suspend(&proc_->base), 0);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(proc_->base.handleData(&proc_->base), 0);
    }
    // Control events overtake queued data events: wait until all five were
    // counted before resuming.
    ASSERT_TRUE(waitFor([&] { return proc_->base.suspendDataCount.load() == 5; }));
    EXPECT_NE(proc_->base.suspend(&proc_->base), 0);  // suspended already: no rule, nothing changes
    EXPECT_EQ(proc_->runs.load(), 0u);
    ASSERT_EQ(proc_->base.resume(&proc_->base), 0);
    ASSERT_TRUE(waitFor([&] { return proc_->runs.load() == 5; }));
    EXPECT_NE(proc_->base.resume(&proc_->base), 0);  // running: no rule
    EXPECT_EQ(proc_->runs.load(), 5u);
    EXPECT_EQ(getThreadProcessorState(&proc_->base), PROCESSOR_RUNNING_STATE);
}

TEST_F(ThreadProcessorTest, ResumeWithoutNotificationRunsHandlerOnce)
{
    ASSERT_EQ(proc_->base.start(&proc_->base), 0);
    ASSERT_EQ(proc_->base.suspend(&proc_->base), 0);
    ASSERT_EQ(proc_->base.resume(&proc_->base), 0);
    ASSERT_TRUE(waitFor([&] { return proc_->runs.load() == 1; }));
    EXPECT_NE(proc_->base.resume(&proc_->base), 0);
    EXPECT_EQ(proc_->runs.load(), 1u);
}

// Producers notify while another thread keeps suspending and resuming: every
// notification runs the handler at least once in the end, none is lost, and
// the replayed runs never exceed one per notification plus one per empty resume.
TEST_F(ThreadProcessorTest, ProducersAndTogglerLoseNoNotification)
{
    ASSERT_EQ(proc_->base.start(&proc_->base), 0);
    constexpr u32 kProducers = 4;
    constexpr u32 kEach = 500;
    std::atomic<bool> producing{true};
    std::atomic<u32> emptyResumes{0};
    std::thread toggler([&] {
        while (producing.load()) {
            ASSERT_EQ(proc_->base.suspend(&proc_->base), 0);
            ASSERT_EQ(proc_->base.resume(&proc_->base), 0);
            emptyResumes++;
        }
    });
    std::vector<std::thread> producers;
    for (u32 p = 0; p < kProducers; p++) {
        producers.emplace_back([&] {
            for (u32 i = 0; i < kEach; i++) {
                ASSERT_EQ(proc_->base.handleData(&proc_->base), 0);
            }
        });
    }
    for (auto &t : producers) {
        t.join();
    }
    producing = false;
    toggler.join();
    ASSERT_TRUE(waitFor([&] { return proc_->runs.load() >= kProducers * kEach; }));
    u32 runs = proc_->runs.load();
    EXPECT_LE(runs, kProducers * kEach + emptyResumes.load());
}

// A consumer that drains a queue per notification, fed through the
// coalescing notification: producers and a suspend/resume toggler never
// strand an item, and a burst costs far fewer handler runs than items.
struct DrainingProcessor {
    ThreadProcessor base;
    std::mutex mu;
    std::vector<u32> queue;
    std::atomic<u32> drained{0};
    std::atomic<u32> runs{0};
};

void drainAll(ThreadProcessor *processor)
{
    auto *d = reinterpret_cast<DrainingProcessor *>(processor);
    takeThreadProcessorDataPending(processor);
    d->runs++;
    std::vector<u32> items;
    {
        std::lock_guard<std::mutex> g(d->mu);
        items.swap(d->queue);
    }
    d->drained += static_cast<u32>(items.size());
}

TEST(ThreadProcessorDataOnce, EveryItemDrainedWithCoalescedNotifications)
{
    ASSERT_EQ(StateMachineInit(), 0);
    auto d = std::make_unique<DrainingProcessor>();
    ASSERT_EQ(initThreadProcessor(&d->base, drainAll), 0);
    ASSERT_EQ(d->base.start(&d->base), 0);
    constexpr u32 kProducers = 4;
    constexpr u32 kEach = 2000;
    std::atomic<bool> producing{true};
    std::thread toggler([&] {
        while (producing.load()) {
            ASSERT_EQ(d->base.suspend(&d->base), 0);
            ASSERT_EQ(d->base.resume(&d->base), 0);
        }
    });
    std::vector<std::thread> producers;
    for (u32 p = 0; p < kProducers; p++) {
        producers.emplace_back([&] {
            for (u32 i = 0; i < kEach; i++) {
                {
                    std::lock_guard<std::mutex> g(d->mu);
                    d->queue.push_back(i);
                }
                ASSERT_EQ(notifyThreadProcessorDataOnce(&d->base), 0);
            }
        });
    }
    for (auto &t : producers) {
        t.join();
    }
    producing = false;
    toggler.join();
    ASSERT_TRUE(waitFor([&] { return d->drained.load() == kProducers * kEach; }));
    // The last item queued was followed by a notification that ran or is
    // about to run; nothing is left once the worker is idle.
    ASSERT_TRUE(waitFor([&] { return !d->base.dataPending.load(); }));
    {
        std::lock_guard<std::mutex> g(d->mu);
        EXPECT_TRUE(d->queue.empty());
    }
    EXPECT_EQ(d->drained.load(), kProducers * kEach);
    ASSERT_EQ(stopThreadProcessor(&d->base), 0);
}

// A thousand notifications while one is pending post one; after the
// handler took the flag the next one posts again; a post that fails leaves
// nothing pending, so the next producer tries again.
std::atomic<u32> s_posts{0};
std::atomic<s32> s_postResult{0};
s32 countPost(ThreadProcessor *)
{
    s_posts++;
    return s_postResult.load();
}

TEST_F(ThreadProcessorTest, DataOnceFoldsNotificationsUntilTaken)
{
    s_posts = 0;
    s_postResult = 0;
    ThreadProcessorOp post = proc_->base.handleData;
    proc_->base.handleData = countPost;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(notifyThreadProcessorDataOnce(&proc_->base), 0);
    }
    EXPECT_EQ(s_posts.load(), 1u);
    takeThreadProcessorDataPending(&proc_->base);
    ASSERT_EQ(notifyThreadProcessorDataOnce(&proc_->base), 0);
    ASSERT_EQ(notifyThreadProcessorDataOnce(&proc_->base), 0);
    EXPECT_EQ(s_posts.load(), 2u);
    takeThreadProcessorDataPending(&proc_->base);
    s_postResult = -1;
    EXPECT_EQ(notifyThreadProcessorDataOnce(&proc_->base), -1);
    s_postResult = 0;
    ASSERT_EQ(notifyThreadProcessorDataOnce(&proc_->base), 0);
    EXPECT_EQ(s_posts.load(), 4u);
    proc_->base.handleData = post;
}

TEST_F(ThreadProcessorTest, FiniReleasesQueuedEventsAndEndsThread)
{
    ASSERT_EQ(proc_->base.start(&proc_->base), 0);
    ASSERT_EQ(proc_->base.suspend(&proc_->base), 0);
    ASSERT_EQ(proc_->base.handleData(&proc_->base), 0);
    // TearDown posts fini and waits for the thread to leave; the counted
    // notification is never replayed.
    ASSERT_EQ(stopThreadProcessor(&proc_->base), 0);
    EXPECT_EQ(proc_->runs.load(), 0u);
    auto *fresh = new CountingProcessor;
    ASSERT_EQ(initThreadProcessor(&fresh->base, countRun), 0);
    proc_.reset(fresh);
}

}  // namespace
