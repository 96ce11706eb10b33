/*
 * Runs a probe routine on real threads and checks what it recorded about itself, then checks the
 * refusal of a null routine and the id calls. The probe waits for a go flag, writes its findings
 * and raises a done flag, which the test polls because a detached thread cannot be joined.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/syslog_line.h"

namespace {

struct Probe {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<u64> selfId{0};
    std::atomic<s32> pid{0};
    std::atomic<int> detachState{-1};
    // A plain int: it is written before done is set and read after done is seen, which orders the
    // two accesses.
    int value = 0;
};

void *probeRoutine(void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    // Holding the thread here until the creating call has returned makes sure it has been detached
    // before it reads its own detach state.
    while (!p->go.load()) {
        std::this_thread::yield();
    }
    p->selfId = ZULT_GetTid();
    p->pid = ZULT_GetPid();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int state = -1;
        pthread_attr_getdetachstate(&attr, &state);
        p->detachState = state;
        pthread_attr_destroy(&attr);
    }
    p->value = 42;
    // Must be the last use of the probe: once done is seen, the test may return and its stack
    // object is gone.
    p->done = true;
    return nullptr;
}

bool waitFor(const std::atomic<bool> &flag)
{
    // Gives up after 5000 sleeps of at least 1 ms, about five seconds.
    for (int i = 0; i < 5000 && !flag.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
}

} // namespace

TEST(ZultCreateThread, RunsDetachedAndStoresId)
{
    Probe probe;
    u64 id = 0;
    ASSERT_EQ(ZULT_CreateThread(probeRoutine, &probe, &id), 0);
    EXPECT_NE(id, 0u);
    probe.go = true;
    ASSERT_TRUE(waitFor(probe.done));
    EXPECT_EQ(probe.value, 42);
    EXPECT_EQ(probe.selfId.load(), id);
    EXPECT_EQ(probe.pid.load(), static_cast<s32>(getpid()));
    EXPECT_EQ(probe.detachState.load(), PTHREAD_CREATE_DETACHED);
}

TEST(ZultCreateThread, NullIdPointerIsAllowed)
{
    Probe probe;
    probe.go = true;
    ASSERT_EQ(ZULT_CreateThread(probeRoutine, &probe, nullptr), 0);
    ASSERT_TRUE(waitFor(probe.done));
    EXPECT_NE(probe.selfId.load(), ZULT_GetTid());
}

TEST(ZultCreateThread, NullRoutineStartsNothing)
{
    zult::SysLogCapture log;
    // A marker value that shows the refused call leaves the id alone.
    u64 id = 77;
    EXPECT_EQ(ZULT_CreateThread(nullptr, nullptr, &id), -1);
    EXPECT_EQ(id, 77u);
    EXPECT_TRUE(log.contains("Param pthread routine is null."));
}

TEST(ZultThreadIds, PidAndTid)
{
    EXPECT_EQ(ZULT_GetPid(), static_cast<s32>(getpid()));
    pthread_t self = pthread_self();
    EXPECT_EQ(ZULT_GetTid(), static_cast<u64>(self));
    ZULT_SetCurThrdPriority(nullptr, 1); // accepted and ignored
    EXPECT_EQ(ZULT_GetTid(), static_cast<u64>(self));
}
