// Watchdog of the leaders' log writes, each scenario in a child process: a
// write overdue in server state 3 ends the child with a failure status; with
// the isolation marker present, or in another state, it does not. The last
// scenarios run a one-member instance whose commit write hangs on its store.
#include "ballot/worker/paxos_write_log_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ballot/lib/paxos_engine_test_support.h"
#include "platform/clock.h"

using namespace engine_test;

namespace {

// Clocks running faster than real time: with x1000, 30 s pass in 30 ms; with
// x100 in 300 ms, a margin for writes that must stay within the limit.
uint64_t clockX1000(void)
{
    return ZULT_GetMilliSecond() * 1000ULL;
}

uint64_t clockX100(void)
{
    return ZULT_GetMilliSecond() * 100ULL;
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
    uint64_t (*clock)(void);
};

// The exit status of a child, 128 + signal when it was killed.
int statusOf(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string markerIn(const std::string &dir, bool present)
{
    std::string marker = dir + "/close_vorn_isolate_node";
    if (present) {
        std::ofstream(marker) << "";
    }
    return marker;
}

// Runs the scenario in a child; its exit status.
int runChild(const Scenario &s, const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        paxosWriteLogCheckSeam(s.clock, 5, markerIn(dir, s.marker).c_str());
        g_testServState = s.state;
        startPaxosWriteLogCheckThread();
        useconds_t us = s.writeUs;
        paxosWatchedLogWrite(slowWrite, &us);
        if (s.stateAfter != s.state) {
            // The state changes only once a scan has dealt with the late
            // record, however slowly the watchdog's thread gets to run.
            waitFor([] { return paxosWriteLogCheckSeamRecords() == 0; });
        }
        g_testServState = s.stateAfter;
        usleep(100000);  // several scans after the write
        _exit(0);
    }
    return statusOf(pid);
}

TEST(PaxosWriteLogCheck, HungWriteInNormalStateEndsTheServerWithAFailureStatus)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({3, false, 300000, 3, clockX1000}, dir.path()), PAXOS_WRITE_LOG_EXIT_STATUS);
}

TEST(PaxosWriteLogCheck, MarkerFileSwitchesTheWatchOff)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({3, true, 300000, 3, clockX1000}, dir.path()), 0);
}

TEST(PaxosWriteLogCheck, OverdueWriteInAnotherStateIsForgottenEvenIfTheStateTurns3Later)
{
    zult_test::TempDir dir;
    EXPECT_EQ(runChild({2, false, 300000, 3, clockX1000}, dir.path()), 0);
}

TEST(PaxosWriteLogCheck, WriteWithinTheLimitNeverEndsTheServer)
{
    zult_test::TempDir dir;
    // 5 ms of a 300 ms limit in real time.
    EXPECT_EQ(runChild({3, false, 5000, 3, clockX100}, dir.path()), 0);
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

// Exit codes of the engine child when its set-up goes wrong, apart from the
// statuses under test.
enum : int { kSetupFailed = 90, kValueNotBack = 91 };

// A one-member leader in a child: its store is held (a disk that does not
// answer) while one value is proposed, and released after holdMs. The child
// ends with 0 when the value came back committed.
int runEngineChild(uint16_t state, bool marker, const std::string &dir, int holdMs)
{
    pid_t pid = fork();
    if (pid != 0) {
        return statusOf(pid);
    }
    paxosWriteLogCheckSeam(clockX1000, 5, markerIn(dir, marker).c_str());
    g_testServState = state;
    paxosMsgSeamSetOps(FakeKelt::ops());
    if (paxosGlobalInit() != 0) {
        _exit(kSetupFailed);
    }
    static Results results;
    int32_t id = -1;
    if (paxosCreate(&id) != 0) {
        _exit(kSetupFailed);
    }
    g_resultsById[id] = &results;
    PAXOS_NODE_INFO_S self{{0, 2, PAXOS_MODULE_PID}, 1};
    std::string logPath = dir + "/paxos_db";
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = logPath.data();
    set.save2Disk = true;
    set.fileBufSize = set.fileFillupSize = 1 << 16;
    if (paxosRegisterCb(id, callbacks()) != 0 || paxosConf(id, {602, 1, &self, &self, &self, LEADER}) != 0 ||
        paxosInit(id, set) != 0 || paxosStart(id, cbStart, nullptr) != 0 ||
        !waitFor([] {
            std::lock_guard<std::mutex> g(results.lock);
            return results.starts == 1 && results.startResult == 0;
        })) {
        _exit(kSetupFailed);
    }
    PAXOS_ENGINE_INSTANCE_S *inst = paxosGetEngineInstance(id);
    pthread_rwlock_rdlock(&inst->stStoreLock);
    void *value = malloc(8);
    memset(value, 'w', 8);
    if (paxosProposeValue(id, value, 8, reinterpret_cast<void *>(1)) != 0) {
        _exit(kSetupFailed);
    }
    usleep(static_cast<useconds_t>(holdMs) * 1000);
    pthread_rwlock_unlock(&inst->stStoreLock);
    bool back = waitFor([] { return results.proposedBack() == 1; });
    std::lock_guard<std::mutex> g(results.lock);
    _exit(back && results.resultOf[1] == 0 ? 0 : kValueNotBack);
}

// A one-member leader's commit is the write its database waits for; the
// watchdog ends the server when it hangs in the normal state.
TEST(PaxosWriteLogCheck, HungSingleNodeCommitEndsTheServer)
{
    zult_test::TempDir dir;
    // Held for 10 s real (2.7 hours on the watchdog's clock): the watchdog
    // ends the child long before the store is released.
    EXPECT_EQ(runEngineChild(3, false, dir.path(), 10000), PAXOS_WRITE_LOG_EXIT_STATUS);
}

TEST(PaxosWriteLogCheck, HungSingleNodeCommitIsOnlyForgottenWithTheMarkerOrInAnotherState)
{
    struct Case {
        uint16_t state;
        bool marker;
    };
    for (const Case &c : {Case{3, true}, Case{2, false}}) {
        zult_test::TempDir dir;
        // 300 ms real is 300 s on the watchdog's clock: overdue ten times over.
        EXPECT_EQ(runEngineChild(c.state, c.marker, dir.path(), 300), 0) << c.state << " " << c.marker;
    }
}

}  // namespace
