// Jobs run side by side: each once, never more at a time than asked, truly
// at once when allowed, and the call ends only after the last one.
#include "server/storage/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Counts the jobs running at once; a job can hold until a number of jobs
// have started (the wait is bounded, so a run one at a time ends failing).
struct Meter {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int started = 0;

    s32 job(int holdUntilStarted)
    {
        std::unique_lock<std::mutex> guard(lock);
        running++;
        started++;
        most = std::max(most, running);
        changed.notify_all();
        bool met = changed.wait_for(guard, std::chrono::seconds(5), [&] { return started >= holdUntilStarted; });
        running--;
        return met ? 0 : -1;
    }
};

TEST(SideBySide, EveryJobRunsOnceAndFailuresAreReported)
{
    struct Case {
        int jobs;
        u32 width;
        int failing;  // index of a failing job, or -1
        s32 result;
    };
    const Case cases[] = {{0, 4, -1, 0}, {1, 4, -1, 0}, {7, 3, -1, 0}, {7, 3, 6, -1}, {5, 0, 0, -1}, {3, 8, 1, -1}};
    for (const Case &c : cases) {
        std::vector<std::atomic<int>> runs(c.jobs);
        std::vector<std::function<s32()>> jobs;
        for (int i = 0; i < c.jobs; i++) {
            jobs.push_back([&runs, i, &c] {
                runs[i]++;
                return i == c.failing ? 5 : 0;
            });
        }
        EXPECT_EQ(c.result, runSideBySide(jobs, c.width)) << c.jobs << " jobs, width " << c.width;
        for (int i = 0; i < c.jobs; i++) {
            EXPECT_EQ(1, runs[i].load()) << "job " << i << " of " << c.jobs;
        }
    }
}

// Two jobs that each wait for the other to start only both end well when
// they run at the same time.
TEST(SideBySide, JobsOverlapWhenTheWidthAllows)
{
    Meter m;
    std::vector<std::function<s32()>> jobs = {[&] { return m.job(2); }, [&] { return m.job(2); }};
    EXPECT_EQ(0, runSideBySide(jobs, 2));
    EXPECT_EQ(2, m.most);
}

TEST(SideBySide, NoMoreJobsAtOnceThanTheWidth)
{
    Meter m;
    std::vector<std::function<s32()>> jobs;
    for (int i = 0; i < 9; i++) {
        // Each of the first three holds until three have started: the first
        // wave fills the width before any job ends.
        jobs.push_back([&m, i] { return m.job(i < 3 ? 3 : 0); });
    }
    EXPECT_EQ(0, runSideBySide(jobs, 3));
    EXPECT_EQ(3, m.most);
    EXPECT_EQ(0, m.running);
}

}  // namespace
