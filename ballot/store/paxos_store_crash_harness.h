// Kill -9 at random points: a child commits synced batches and reports each
// acknowledged version; the parent kills it, reopens the log and checks that
// every acknowledged version reads back and nothing after it was lost.
#ifndef VORN_BALLOT_PAXOS_STORE_CRASH_HARNESS_H
#define VORN_BALLOT_PAXOS_STORE_CRASH_HARNESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "ballot/store/paxos_store_fixture.h"

namespace crash_harness {

using store_test::Store;
using store_test::valueFor;

constexpr uint64_t kOpenFailed = ~0ULL;
constexpr uint64_t kReady = ~1ULL;
constexpr uint32_t kSplit = 40;

struct Plan {
    bool nvram;       // open as an NVRAM instance
    bool moves;       // move the log between NVRAM and disk while running
    int iterations;
    uint32_t runSpanUs;   // how long the child may run after its last awaited acknowledgement
    uint32_t seed;        // of the kill schedule; each program takes its own
};

[[noreturn]] inline void childRun(const std::string &disk, const std::string &nvram, int out, uint32_t seed, const Plan &plan)
{
    Store s(11, disk, nvram);
    s.param().setFileSplitNum = kSplit;
    s.param().bIsNvramInst = plan.nvram;
    if (s.open() != 0) {
        (void)write(out, &kOpenFailed, sizeof(kOpenFailed));
        _exit(3);
    }
    (void)write(out, &kReady, sizeof(kReady));
    std::mt19937 rng(seed);
    // Runs until killed; the bound only ends an orphan.
    uint64_t deadline = paxosDbNowUs() + 30000000;
    bool onNvram = plan.nvram;
    for (int round = 1; paxosDbNowUs() < deadline; round++) {
        // Each round raises both epochs to its first version; the commit
        // writes them to the epoch file before the accept log.
        auto epoch = static_cast<uint32_t>(s.inst().ullLastCommitted + 1);
        s.inst().uiAcceptedEpoch = s.inst().uiLastEpoch = epoch;
        s.inst().bIsEpochNeedFlush = true;
        if (s.round(1 + rng() % 3) != 0) {
            _exit(4);
        }
        uint64_t acked = s.inst().ullLastCommitted;
        if (write(out, &acked, sizeof(acked)) != sizeof(acked)) {
            _exit(5);
        }
        if (round % 13 == 0) {
            paxosRemoveLogAsync(s.id());
        }
        if (plan.moves && round % 2 == 0) {
            if (onNvram) {
                paxosDBNvramToDisk(s.id());
            } else {
                paxosDBDiskToNvram(s.id(), false);
            }
            onNvram = !onNvram;
        }
    }
    _exit(0);
}

inline void runHarness(const Plan &plan)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    std::mt19937 rng(plan.seed);
    uint64_t lastAcked = 0;
    uint64_t openUs = 20000;
    int progressed = 0;
    int mustProgress = 0;
    for (int i = 0; i < plan.iterations; i++) {
        uint64_t before = lastAcked;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        uint32_t seed = rng();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            childRun(disk.path(), nvram.path(), fds[1], seed, plan);
        }
        close(fds[1]);
        // One kill in four lands during the start (within the time the last
        // start took); the others after the start, during commits, rotations,
        // removals or moves: after a random number of acknowledgements (so a
        // slow machine still makes progress) and a random delay.
        uint64_t forked = paxosDbNowUs();
        bool duringStart = rng() % 4 == 0;
        uint64_t killAt = duringStart ? forked + rng() % (openUs + 1) : 0;
        uint32_t acksBeforeKill = duringStart ? 0 : rng() % 4;
        uint32_t acks = 0;
        if (acksBeforeKill > 0) {
            mustProgress++;
        }
        bool failed = false;
        bool ready = false;
        auto armKill = [&]() {
            if (killAt == 0 && ready && acks >= acksBeforeKill) {
                killAt = paxosDbNowUs() + rng() % plan.runSpanUs;
            }
        };
        auto drain = [&](int timeoutMs) {
            pollfd p{fds[0], POLLIN, 0};
            while (poll(&p, 1, timeoutMs) > 0) {
                uint64_t v = 0;
                ssize_t n = read(fds[0], &v, sizeof(v));
                if (n != static_cast<ssize_t>(sizeof(v))) {
                    return;
                }
                if (v == kOpenFailed) {
                    failed = true;
                } else if (v == kReady) {
                    ready = true;
                    openUs = paxosDbNowUs() - forked;
                } else {
                    acks++;
                    lastAcked = v > lastAcked ? v : lastAcked;
                }
                armKill();
                if (timeoutMs > 0 && killAt != 0 && paxosDbNowUs() >= killAt) {
                    return;
                }
            }
        };
        while ((killAt == 0 || paxosDbNowUs() < killAt) && paxosDbNowUs() - forked < 10000000) {
            drain(1);
        }
        (void)ready;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        drain(0);
        close(fds[0]);
        ASSERT_FALSE(failed) << "iteration " << i << ": the log could not be opened";
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "iteration " << i << " child status " << status;

        Store s(11, disk.path(), nvram.path());
        s.param().setFileSplitNum = kSplit;
        s.param().bIsNvramInst = plan.nvram;
        ASSERT_EQ(s.open(), 0) << "iteration " << i;
        uint64_t last = s.inst().ullLastCommitted;
        ASSERT_GE(last, lastAcked) << "iteration " << i;
        // The epochs of the last acknowledged round (its first version, at
        // most two below the version acknowledged) are never lost, and none
        // beyond the round after the last committed one can appear.
        uint64_t acc = s.inst().uiAcceptedEpoch;
        uint64_t lastEpoch = s.inst().uiLastEpoch;
        ASSERT_GE(acc + 2, lastAcked) << "iteration " << i;
        ASSERT_GE(lastEpoch + 2, lastAcked) << "iteration " << i;
        ASSERT_LE(acc, last + 1) << "iteration " << i;
        uint64_t from = last > kSplit ? last - kSplit + 1 : 1;
        for (uint64_t v = from; v <= last; v++) {
            int32_t ret = 1;
            ASSERT_EQ(s.read(v, &ret), valueFor(v)) << "iteration " << i << " version " << v << " result " << ret;
            ASSERT_EQ(ret, 0);
        }
        if (last > before) {
            progressed++;
        }
        lastAcked = last;
    }
    // Every run killed after an acknowledgement left more behind it.
    EXPECT_GE(progressed, mustProgress);
    EXPECT_GT(mustProgress, 0);
}

}  // namespace crash_harness

#endif
