/*
 * Tests the hang watch through its C functions, with the time unit cut to 10 ms. The suite
 * installs one callback that appends each overrun to the global recorder, which tests query by
 * module id. Watch and recorder are shared by the whole process, so each test uses module ids of
 * its own and unregisters them at the end. Limits are chosen so that a slow machine cannot turn a
 * timely unit into an overrun.
 */
#include "outside/hangwatch/hangwatch.h"
#include "outside/hangwatch/hangwatch_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Report {
    u32 moduleId;
    u32 flowId;
    u64 elapsedMs;
    u32 timeout;
};

// Collects every overrun the watch reports, for all tests of this program.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;

    // Runs on the watcher thread or on the thread that ends a unit, so the list is locked and
    // waiting tests are notified.
    static void onOverrun(void *context, u32 moduleId, u32 flowId, u64 elapsedMs, u32 timeout)
    {
        auto *self = static_cast<Recorder *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back(Report{moduleId, flowId, elapsedMs, timeout});
        self->changed.notify_all();
    }

    // Returns a copy, so the test can inspect it while further reports come in.
    std::vector<Report> of(u32 moduleId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> out;
        for (const Report &r : reports) {
            if (r.moduleId == moduleId) {
                out.push_back(r);
            }
        }
        return out;
    }

    bool waitFor(u32 moduleId, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The list is searched before the first sleep, so a report that arrived before the call
        // counts too. False means the limit passed without one.
        return changed.wait_for(lock, limit, [&] {
            for (const Report &r : reports) {
                if (r.moduleId == moduleId) {
                    return true;
                }
            }
            return false;
        });
    }
};

// Global because the watch keeps its address after a test has ended and may report to it from
// another thread.
Recorder g_recorder;

constexpr u32 kUnitMs = 10;  // one time-out unit lasts 10 ms in these tests

class HangWatch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the first start, since a unit's limit is computed when it starts.
        hangwatch_setUnitMsForTest(kUnitMs);
        QUIB_SetOverrunCallback(&Recorder::onOverrun, &g_recorder);
    }

    // Registers and watches a module with the given flow count and check period.
    static void watchModule(u32 moduleId, u32 flows, u32 checkPeriod)
    {
        ASSERT_EQ(QUIB_AgentInitSub(moduleId), 0);
        ASSERT_EQ(QUIB_AgentMonitorInitSub(moduleId, flows, checkPeriod), 0);
    }

    static void unwatchModule(u32 moduleId)
    {
        // Stop watching first: a module that is still watched cannot be unregistered.
        EXPECT_EQ(QUIB_AgentMonitorReleaseSub(moduleId), 0);
        EXPECT_EQ(QUIB_AgentReleaseSub(moduleId), 0);
    }
};

TEST_F(HangWatch, OverrunningUnitIsReportedOnceWhileStillOpen)
{
    watchModule(101, 4, 1);
    QuibFlowAttr attr{QUIB_FLOW_KIND_TIMEOUT, 5};  // 50 ms
    void *handle = QUIB_FlowMonitorStartSub(101, 3, &attr);
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(QUIB_GetOpenCount(101, 3), 1u);
    // The report is due soon after 50 ms; the 5 s are only an upper bound for a loaded machine.
    // Success here also shows that the watcher found it, as the unit has not been ended.
    ASSERT_TRUE(g_recorder.waitFor(101, std::chrono::seconds(5)));
    // Several more checks pass while the unit stays open: still one report.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kUnitMs));
    EXPECT_EQ(QUIB_FlowMonitorEndSub(handle), 0);

    std::vector<Report> reports = g_recorder.of(101);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].flowId, 3u);
    EXPECT_EQ(reports[0].timeout, 5u);
    // Strictly greater, because a unit exactly at its 50 ms limit is not an overrun.
    EXPECT_GT(reports[0].elapsedMs, 5u * kUnitMs);
    EXPECT_EQ(QUIB_GetOverrunCount(101, 3), 1u);
    // Flow 2 of the same module stays at zero: overruns are counted per flow.
    EXPECT_EQ(QUIB_GetOverrunCount(101, 2), 0u);
    EXPECT_EQ(QUIB_GetStartCount(101, 3), 1u);
    EXPECT_EQ(QUIB_GetOpenCount(101, 3), 0u);
    unwatchModule(101);
}

TEST_F(HangWatch, TimelyUnitsAreNotReported)
{
    watchModule(102, 1, 1);
    // 5 s: far beyond the 2 ms a unit takes, even on a loaded machine.
    QuibFlowAttr attr{QUIB_FLOW_KIND_TIMEOUT, 500};
    for (int i = 0; i < 20; ++i) {
        void *handle = QUIB_FlowMonitorStartSub(102, 0, &attr);
        ASSERT_NE(handle, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(QUIB_FlowMonitorEndSub(handle), 0);
    }
    // Give the watcher many chances to look.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kUnitMs));
    EXPECT_TRUE(g_recorder.of(102).empty());
    EXPECT_EQ(QUIB_GetOverrunCount(102, 0), 0u);
    // Starts are counted whether or not the unit overruns.
    EXPECT_EQ(QUIB_GetStartCount(102, 0), 20u);
    unwatchModule(102);
}

TEST_F(HangWatch, OverrunSeenOnlyAtTheEndIsStillReported)
{
    // The watcher looks only every 1000 units; the end call must catch the overrun.
    watchModule(103, 2, 1000);
    QuibFlowAttr attr{QUIB_FLOW_KIND_TIMEOUT, 1};  // 10 ms
    void *handle = QUIB_FlowMonitorStartSub(103, 1, &attr);
    ASSERT_NE(handle, nullptr);
    // 50 ms against a limit of 10 ms, yet far from the watcher's first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kUnitMs));
    EXPECT_EQ(QUIB_FlowMonitorEndSub(handle), 0);
    // No waiting is needed: the end call has run the callback on this thread before returning.
    ASSERT_EQ(g_recorder.of(103).size(), 1u);
    EXPECT_EQ(QUIB_GetOverrunCount(103, 1), 1u);
    // Returns promptly although the watcher is in a 10 s wait, because stopping wakes it.
    unwatchModule(103);
}

TEST_F(HangWatch, BadStartsGiveNoHandle)
{
    // Two flows, so ids 0 and 1 are valid and 2 is the first one out of range.
    watchModule(104, 2, 1);
    ASSERT_EQ(QUIB_AgentInitSub(105), 0);  // registered, not watched
    QuibFlowAttr good{QUIB_FLOW_KIND_TIMEOUT, 30};
    QuibFlowAttr badKind{7, 30};
    QuibFlowAttr noTimeout{QUIB_FLOW_KIND_TIMEOUT, 0};
    struct Case {
        const char *what;
        u32 moduleId;
        u32 flowId;
        const QuibFlowAttr *attr;
    };
    // Each case departs from a valid start in one respect, so a missing check shows up under its
    // own name.
    const Case cases[] = {
        {"unknown module", 999, 0, &good},
        {"module not watched", 105, 0, &good},
        {"flow out of range", 104, 2, &good},
        {"null attribute", 104, 0, nullptr},
        {"unknown kind", 104, 0, &badKind},
        {"zero time-out", 104, 0, &noTimeout},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QUIB_FlowMonitorStartSub(c.moduleId, c.flowId, c.attr), nullptr) << c.what;
    }
    // Module 105 was never watched, so it is unregistered directly; unwatchModule would fail on
    // it.
    EXPECT_EQ(QUIB_AgentReleaseSub(105), 0);
    unwatchModule(104);
}

TEST_F(HangWatch, HandlesEndOnceAndReleaseDropsOpenUnits)
{
    watchModule(106, 1, 1);
    // Long enough that a slow machine never turns the first unit into an overrun.
    QuibFlowAttr attr{QUIB_FLOW_KIND_TIMEOUT, 1000};
    void *ended = QUIB_FlowMonitorStartSub(106, 0, &attr);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(QUIB_FlowMonitorEndSub(ended), 0);
    // The first end erased the id, so the same handle is now unknown.
    EXPECT_EQ(QUIB_FlowMonitorEndSub(ended), -1);
    EXPECT_EQ(QUIB_FlowMonitorEndSub(nullptr), -1);

    QuibFlowAttr longAttr{QUIB_FLOW_KIND_TIMEOUT, 1000};
    void *open = QUIB_FlowMonitorStartSub(106, 0, &longAttr);
    ASSERT_NE(open, nullptr);
    // The refused release must leave the module watched, which the successful call after it
    // confirms.
    EXPECT_EQ(QUIB_AgentReleaseSub(106), -1);  // still watched
    EXPECT_EQ(QUIB_AgentMonitorReleaseSub(106), 0);
    EXPECT_EQ(QUIB_FlowMonitorEndSub(open), -1);  // dropped with the module
    EXPECT_EQ(QUIB_AgentMonitorReleaseSub(106), -1);
    EXPECT_EQ(QUIB_AgentReleaseSub(106), 0);
    EXPECT_EQ(QUIB_AgentReleaseSub(106), -1);
    // Neither the timely unit nor the dropped one leaves a report.
    EXPECT_TRUE(g_recorder.of(106).empty());
}

TEST_F(HangWatch, RegistrationIsChecked)
{
    EXPECT_EQ(QUIB_AgentMonitorInitSub(107, 3, 5), -1);  // not registered
    ASSERT_EQ(QUIB_AgentInitSub(107), 0);
    EXPECT_EQ(QUIB_AgentInitSub(107), -1);
    // A flow count of 0 is refused without marking the module as watched, so the same call with 3
    // flows succeeds next and fails only when repeated.
    EXPECT_EQ(QUIB_AgentMonitorInitSub(107, 0, 5), -1);
    EXPECT_EQ(QUIB_AgentMonitorInitSub(107, 3, 5), 0);
    EXPECT_EQ(QUIB_AgentMonitorInitSub(107, 3, 5), -1);
    unwatchModule(107);
}

}  // namespace
