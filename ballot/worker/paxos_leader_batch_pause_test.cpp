// The gathering pause lasts its whole 2 ms even when signals keep waking the
// sleeping worker, and it leaves the worker with the least timer slack, so
// its sleeps end when asked rather than up to 50 us later.
#include "ballot/worker/paxos_leader_batch_pause.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void ignoreSignal(int) {}

TEST(PaxosGatherPause, LastsTheWholePauseWhileSignalsWakeTheWorker)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = ignoreSignal;  // no SA_RESTART: every signal ends the sleep early
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (int round = 0; round < 5; round++) {
        std::atomic<bool> done{false};
        std::chrono::steady_clock::duration took{};
        std::thread worker([&] {
            auto start = std::chrono::steady_clock::now();
            paxosGatherPause();
            took = std::chrono::steady_clock::now() - start;
            done = true;
        });
        pthread_t handle = worker.native_handle();
        while (!done) {
            pthread_kill(handle, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(150));
        }
        worker.join();
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), PAXOS_GATHER_PAUSE_US)
            << "round " << round;
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(PaxosGatherPause, LeavesThePausingThreadWithTheLeastTimerSlack)
{
    long before = -1;
    long after = -1;
    std::thread worker([&] {
        before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        paxosGatherPause();
        after = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    });
    worker.join();
    EXPECT_GT(before, 1) << "a new thread starts with the default slack";
    EXPECT_EQ(after, 1);
    // Another thread keeps its own slack.
    long other = -1;
    std::thread bystander([&] { other = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); });
    bystander.join();
    EXPECT_EQ(other, before);
}

}  // namespace
