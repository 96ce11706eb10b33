#include "server/storage/background_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A call that holds until the test lets it go, counting its runs.
struct HeldCall {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int released = 0;

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        int mine = ++started;
        changed.notify_all();
        changed.wait(guard, [&] { return released >= mine; });
    }
    void waitStarted(int n)
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return started >= n; }));
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> guard(lock);
        released = 1 << 20;
        changed.notify_all();
    }
    int runs()
    {
        std::lock_guard<std::mutex> guard(lock);
        return started;
    }
};

// The caller does not wait for the call: a request returns while the call is
// still held.
TEST(BackgroundCallTest, RequestReturnsWhileTheCallRuns)
{
    HeldCall held;
    BackgroundCall call([&] { held.run(); });
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        call.request();
        returned = true;
    });
    held.waitStarted(1);
    for (int i = 0; i < 5000 && !returned; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned.load()) << "the request waited for the call";
    held.releaseAll();
    caller.join();
    call.waitIdle();
    EXPECT_EQ(held.runs(), 1);
}

// Requests made while a run is under way are not lost and do not pile up:
// however many came, exactly one more run follows.
TEST(BackgroundCallTest, RequestsDuringARunAskForExactlyOneMore)
{
    HeldCall held;
    BackgroundCall call([&] { held.run(); });
    call.request();
    held.waitStarted(1);
    for (int i = 0; i < 5; i++) {
        call.request();
    }
    held.releaseAll();
    call.waitIdle();
    EXPECT_EQ(held.runs(), 2);
}

// Once idle, a new request runs the call again.
TEST(BackgroundCallTest, ARequestAfterIdleRunsAgain)
{
    std::atomic<int> runs{0};
    BackgroundCall call([&] { runs++; });
    call.request();
    call.waitIdle();
    call.request();
    call.waitIdle();
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
