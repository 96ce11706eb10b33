// Watchdog of the leaders' log writes, each scenario in a child process: a
// write overdue in server state 3 ends the child with a failure status; with
// the isolation marker present, or in another state, it does not.
#include "ballot/paxos_write_log_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ballot/paxos_engine_test_support.h"
#include "platform/clock.h"

namespace {

// A clock running a thousand times faster: 30 s pass in 30 ms.
uint64_t fastClock(void)
{
    return ZULT_GetMilliSecond() * 1000ULL;
}

int32_t slowWrite(void *arg)
{
    usleep(*static_cast<useconds_t *>(arg));
    return 0;
}

struct Scenario {
    uint16_t state;
    bool marker;
    useconds_t writeUs;
    uint16_t stateAfter;  // set after the write has returned
};

// Runs the scenario in a child; its exit status.
int runChild(const Scenario &s, const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string marker = dir + "/close_vorn_isolate_node";
        if (s.marker) {
            std::ofstream(marker) << "";
        }
        paxosWriteLogCheckSeam(fastClock, 5, marker.c_str());
        g_testServState = s.state;
        startPaxosWriteLogCheckThread();
        useconds_t us = s.writeUs;
        paxosWatchedLogWrite(slowWrite, &us);
        g_testServState = s.stateAfter;
        usleep(100000);  // several scans after the write
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PaxosWriteLogCheck, HungWriteInNormalStateEndsTheServerWithAFailureStatus)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({3, false, 300000, 3}, dir.path()), PAXOS_WRITE_LOG_EXIT_STATUS);
}

TEST(PaxosWriteLogCheck, MarkerFileSwitchesTheWatchOff)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({3, true, 300000, 3}, dir.path()), 0);
}

TEST(PaxosWriteLogCheck, OverdueWriteInAnotherStateIsForgottenEvenIfTheStateTurns3Later)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({2, false, 300000, 3}, dir.path()), 0);
}

TEST(PaxosWriteLogCheck, WriteWithinTheLimitNeverEndsTheServer)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({3, false, 5000, 3}, dir.path()), 0);
}

TEST(PaxosWriteLogCheck, LimitIs29999MillisecondsExclusive)
{
    struct Case {
        uint64_t start;
        uint64_t end;
        uint64_t now;
        bool overdue;
    };
    const Case cases[] = {
        {1000, 30999, 0, false},     // finished in 29999 ms
        {1000, 31000, 0, true},      // finished in 30000 ms
        {1000, 0, 30999, false},     // running for 29999 ms
        {1000, 0, 31000, true},      // running for 30000 ms
        {0, 0, 999999, false},       // never started
    };
    for (const Case &c : cases) {
        writeLogTimeStat r{};
        r.startTime = c.start;
        r.endTime = c.end;
        bool overdue = false;
        checkWriteLogTimeout(&r, c.now, &overdue);
        EXPECT_EQ(overdue, c.overdue) << c.start << " " << c.end << " " << c.now;
    }
}

}  // namespace
