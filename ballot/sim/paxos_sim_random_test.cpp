// Seeded random schedules over 3 and 5 members: proposals, message loss,
// delay, duplication, reordering, partitions, acceptor restarts, failed
// store writes, a shrink, and leader kills and changes (the test acts as the
// monitor: it stops every member, names a leader and starts them again; some
// elections reach only part of the members, some members report an older
// snapshot than they hold, some name the member furthest behind, and two
// leaders in a row may die with a kind of their messages lost to most
// members; a batch may be left accepted on one member and learnt in part by
// another when its leader dies), with the checker after every step. A
// failing schedule prints the line that replays it alone.
//
//   BALLOT_SIM_FIRST=F       the first seed (default 0)
//   BALLOT_SIM_SCHEDULES=N   how many schedules from there (default 500; CI runs
//                            seeds 0 to 1999 as four tests of 500)
//   BALLOT_SIM_SEED=S        only the schedule of seed S
//   BALLOT_SIM_SEEDS=S,T,... only these schedules (the seeds that found faults)
//   BALLOT_SIM_MEMBERS=M     every schedule with M members (default: 3 for an
//                            even seed, 5 for an odd one; the removal
//                            schedules always have 3 + seed % 3)
//   BALLOT_SIM_HEAVY=1       heavy faults: up to 35 % loss, 30 % duplicates,
//                            50 % reordering and delays of seconds
//   BALLOT_SIM_MAX_FAILURES=K  stop after K failing schedules (default 3)
//   BALLOT_SIM_REMOVAL=1     the schedules of log removal, database copies
//                            and reconfiguration instead (logs that outgrow
//                            the safe region; see paxos_sim_removal_schedule.h)
//
// The logs live in a memory file system where there is one (/dev/shm): the
// stores still write, read and sync their files as on disk, but a schedule
// does not wait for the disk's flushes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/sim/paxos_sim.h"
#include "ballot/sim/paxos_sim_removal_schedule.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new engine_test::LibraryEnv);

using ballot_sim::Sim;

// Schedules enough for every kind of event of the removal schedules to come up.
constexpr uint64_t kCoverageRun = 50;

uint64_t envNumber(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

template <typename T, size_t N>
T pick(std::mt19937_64 &rng, const T (&choices)[N])
{
    return choices[rng() % N];
}

// How a run is shaped beyond its seeds.
struct RunShape {
    uint32_t members = 0;  // 0: by the seed
    bool heavy = false;
    bool sqlite = false;   // the members' logs in the older SQLite store
    // Failed writes come from the I/O: 1 of the log files, 2 of the log
    // files or the epoch file.
    uint64_t ioFaults = 0;
    bool removal = false;  // the schedules of log removal, copies and reconfiguration
};

std::string faultRules(std::mt19937_64 &rng, uint64_t seed, bool heavy)
{
    const char *drops[] = {"0", "0.05", "0.2"};
    const char *dups[] = {"0", "0.1"};
    const char *reorders[] = {"0", "0.2"};
    const char *delays[] = {"0", "20 jitter 15", "150 jitter 100"};
    const char *heavyDrops[] = {"0.1", "0.2", "0.35"};
    const char *heavyDups[] = {"0.1", "0.3"};
    const char *heavyReorders[] = {"0.2", "0.5"};
    const char *heavyDelays[] = {"150 jitter 100", "800 jitter 600", "3000 jitter 2500"};
    return "seed " + std::to_string(seed) + "\ndrop " + (heavy ? pick(rng, heavyDrops) : pick(rng, drops)) +
           "\nduplicate " + (heavy ? pick(rng, heavyDups) : pick(rng, dups)) + "\nreorder " +
           (heavy ? pick(rng, heavyReorders) : pick(rng, reorders)) + "\ndelay " +
           (heavy ? pick(rng, heavyDelays) : pick(rng, delays)) + "\n";
}

// One schedule; empty when every check held, else what broke.
std::string runSchedule(uint64_t seed, const std::string &dir, const RunShape &shape)
{
    std::mt19937_64 rng(seed);
    uint32_t members = shape.members != 0 ? shape.members : seed % 2 == 0 ? 3 : 5;
    Sim sim(members, dir, seed, 0, false, shape.sqlite);
    if (!sim.ok()) {
        return sim.error();
    }
    ballot_sim::addStandardChecks(sim);
    if (!sim.setFaults(faultRules(rng, seed, shape.heavy))) {
        return "bad fault rules";
    }
    std::vector<bool> removed(members, false);
    uint64_t next = 0;
    bool shrunk = false;
    // A member other than the leader, chosen at random.
    auto other = [&] {
        uint32_t n = static_cast<uint32_t>(rng() % (members - 1));
        return n >= sim.leader() ? n + 1 : n;
    };
    // The test acts as the monitor: it names a member it holds for alive,
    // and every member alive stops and starts again under the new leader.
    // Some elections are partial: the monitor reaches only some members now,
    // the others stay stopped until they come back later. Some databases
    // report an older snapshot than they hold (an acceptor's report is the
    // snapshot of its start, and a database may lag what it was handed):
    // here every member answers with the new leader's own snapshot.
    // Some elections name the member furthest behind (by what its database
    // applied): with the others reporting its snapshot, every snapshot is
    // equal while versions above it are committed.
    auto furthestBehind = [&](bool aliveOnly) {
        uint32_t pick = UINT32_MAX;
        for (uint32_t i = 0; i < members; i++) {
            if (!removed[i] && (!aliveOnly || sim.node(i).alive) &&
                (pick == UINT32_MAX || sim.node(i).applied.size() < sim.node(pick).applied.size())) {
                pick = i;
            }
        }
        return pick == UINT32_MAX ? 0 : pick;
    };
    auto electSome = [&](bool aliveOnly = false) {
        uint32_t n = static_cast<uint32_t>(rng() % members);
        bool behind = rng() % 3 == 0;
        if (behind) {
            n = furthestBehind(aliveOnly);
        }
        for (uint32_t k = 0; aliveOnly && k < members && !sim.node(n).alive; k++) {
            n = (n + 1) % members;
        }
        if (removed[n]) {
            return;
        }
        if (rng() % 3 == 0) {
            for (uint32_t i = 0; i < members; i++) {
                if (i != n && rng() % 3 == 0) {
                    sim.kill(i);
                }
            }
        }
        sim.elect(n);
        if (rng() % (behind ? 2 : 3) == 0 && sim.ok()) {
            version_t snap = sim.core(n).ullLastSnapshotVersion;
            for (uint32_t i = 0; i < members; i++) {
                if (i != n && sim.node(i).alive && sim.core(i).ullLastSnapshotVersion > snap) {
                    sim.lowerSnapshot(i, snap);
                }
            }
        }
    };
    // What a dying leader's members may miss: first a decision or the answer
    // of a catch-up, then what the next leader's recovery or round sends.
    const uint32_t firstLost[] = {PAXOS_MSG_COMMIT, PAXOS_MSG_BEGIN, PAXOS_MSG_CATCHUP_ACK};
    const uint32_t thenLost[] = {PAXOS_MSG_BEGIN, PAXOS_MSG_COLLECT, PAXOS_MSG_RECOVERY_COMMIT, PAXOS_MSG_COMMIT};
    for (int e = 0; e < 60 && sim.ok(); e++) {
        uint32_t r = static_cast<uint32_t>(rng() % 100);
        uint32_t node = other();
        if (r < 3) {
            // A batch of two large values is committed while one member holds
            // it only accepted and another learns only its first version (a
            // catch-up answer stops at its byte limit inside the batch); then
            // the leader dies and, mostly, the member holding the batch leads.
            uint32_t holder = other();
            uint32_t learner = other();
            if (holder != learner) {
                auto from = static_cast<uint16_t>(sim.leader());
                sim.block(from, static_cast<uint16_t>(holder), PAXOS_MSG_COMMIT);
                sim.block(from, static_cast<uint16_t>(holder), PAXOS_MSG_CATCHUP_ACK);
                sim.block(from, static_cast<uint16_t>(learner), PAXOS_MSG_BEGIN);
                sim.block(from, static_cast<uint16_t>(learner), PAXOS_MSG_COMMIT);
                sim.block(from, static_cast<uint16_t>(learner), PAXOS_MSG_CATCHUP_ACK, 1);
                for (int k = 0; k < 2; k++) {
                    std::string v = "s" + std::to_string(seed) + "v" + std::to_string(next++);
                    v.resize(102380, '.');
                    sim.propose(v);
                }
                sim.runFor(rng() % 2 == 0 ? 300 : 1000 + rng() % 30000);
                sim.kill(sim.leader());
                sim.unblockAll();
                if (rng() % 4 != 0 && !removed[holder]) {
                    sim.elect(holder);
                } else {
                    electSome(true);
                }
            }
        } else if (r < 8) {
            // Two leaders in a row die with their messages known to a few
            // members only: one kind of the leader's messages is lost to most
            // members (until the network heals), the leader dies some events
            // later and the monitor names another.
            for (uint64_t round = 0; round < 2 && sim.ok(); round++) {
                sim.propose("s" + std::to_string(seed) + "v" + std::to_string(next++));
                uint32_t kind = round == 0 ? pick(rng, firstLost) : pick(rng, thenLost);
                for (uint32_t i = 0; i < members; i++) {
                    if (i != sim.leader() && rng() % 4 != 0) {
                        sim.block(static_cast<uint16_t>(sim.leader()), static_cast<uint16_t>(i), kind);
                    }
                }
                for (uint64_t k = 0, n = 1 + rng() % 40; k < n && sim.step(sim.now() + 1000); k++) {
                }
                sim.kill(sim.leader());
                electSome(true);
            }
        } else if (r < 37) {
            for (uint64_t k = 0, n = 1 + rng() % 3; k < n; k++) {
                std::string v = "s" + std::to_string(seed) + "v" + std::to_string(next++);
                if (seed % 8 == 3 && rng() % 6 == 0) {
                    // Large enough that two make a batch and a catch-up
                    // answer stops inside it.
                    v.resize(102380, '.');
                }
                sim.propose(v);
            }
        } else if (r < 54) {
            sim.runFor(rng() % 4000);
        } else if (r < 61) {
            uint32_t peer = static_cast<uint32_t>(rng() % members);
            if (peer != node) {
                sim.block(static_cast<uint16_t>(node), static_cast<uint16_t>(peer), 0);
                sim.block(static_cast<uint16_t>(peer), static_cast<uint16_t>(node), 0);
            }
        } else if (r < 68) {
            sim.unblockAll();
        } else if (r < 73) {
            sim.kill(node);
        } else if (r < 77) {
            // A store write fails on the leader or an acceptor, now or soon:
            // in the store, or with the I/O faults, in the log file's I/O.
            // (Drawn in the order the schedules always drew them.)
            int skip = static_cast<int>(rng() % 4);
            uint32_t at = rng() % 8 == 0 ? sim.leader() : node;
            if (shape.ioFaults) {
                const PaxosIoFault kinds[] = {PaxosIoFault::EIO_WRITE, PaxosIoFault::ENOSPC_WRITE,
                                              PaxosIoFault::SHORT_WRITE, PaxosIoFault::FAILED_SYNC};
                PaxosIoFault kind = pick(rng, kinds);
                // Drawn after the kind, so the log files' schedules stay as they were.
                PaxosIoFile file = shape.ioFaults == 2 && rng() % 2 == 0 ? PaxosIoFile::EPOCH : PaxosIoFile::LOG;
                sim.failIo(at, kind, static_cast<uint32_t>(skip), file);
            } else {
                sim.failWrites(at, 1, skip);
            }
        } else if (r < 83) {
            if (!removed[node]) {
                sim.restart(node);
            }
        } else if (r < 87) {
            // The leader dies (kill -9), whatever it is doing; the monitor
            // names a new one now or later.
            // A few events first, so it dies inside a round or a recovery.
            for (uint64_t k = 0, n = rng() % 12; k < n && sim.step(sim.now() + 1000); k++) {
            }
            sim.kill(sim.leader());
            if (rng() % 2 == 0) {
                electSome();
            }
        } else if (r < 92) {
            electSome();
        } else if (r < 94) {
            sim.restart(sim.leader());  // back after a kill or a give-up, same leader
        } else if (!shrunk && members > 3) {
            // A member leaves, whatever the leader is doing.
            shrunk = true;
            std::vector<uint32_t> keep;
            for (uint32_t i = 0; i < members; i++) {
                if (i != node) {
                    keep.push_back(i);
                }
            }
            removed[node] = true;
            sim.kill(node);
            sim.shrink(keep);
        } else {
            for (int k = 0; k < 20 && sim.step(sim.now() + 1000); k++) {
            }
        }
    }
    // The network heals and every member comes back: the rounds finish.
    sim.unblockAll();
    sim.setFaults("seed 1\n");
    for (uint32_t i = 0; i < members; i++) {
        if (!removed[i]) {
            sim.restart(i);
        }
    }
    sim.settle();
    sim.runFor(30000);
    return sim.ok() ? "" : sim.error();
}

// A private directory in the memory file system, else in the temporary one.
class ScheduleDir {
public:
    ScheduleDir()
    {
        std::string templ = "/dev/shm/ballot-sim-XXXXXX";
        if (access("/dev/shm", W_OK) == 0 && mkdtemp(templ.data()) != nullptr) {
            path_ = templ;
        } else {
            fallback_ = std::make_unique<zult_test::TempDir>();
            path_ = fallback_->path();
        }
    }
    ~ScheduleDir()
    {
        if (fallback_ == nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<zult_test::TempDir> fallback_;
};

// The seeds to run: a list, one seed, or a range.
std::vector<uint64_t> seedsToRun()
{
    std::vector<uint64_t> seeds;
    const char *list = getenv("BALLOT_SIM_SEEDS");
    if (list != nullptr && *list != '\0') {
        std::string text(list);
        for (size_t at = 0; at <= text.size();) {
            size_t comma = text.find(',', at);
            std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
                ADD_FAILURE() << "BALLOT_SIM_SEEDS is not a list of numbers: " << list;
                return {};
            }
            seeds.push_back(strtoull(item.c_str(), nullptr, 10));
            at = comma == std::string::npos ? text.size() + 1 : comma + 1;
        }
        return seeds;
    }
    uint64_t only = envNumber("BALLOT_SIM_SEED", UINT64_MAX);
    if (only != UINT64_MAX) {
        return {only};
    }
    uint64_t from = envNumber("BALLOT_SIM_FIRST", 0);
    uint64_t count = envNumber("BALLOT_SIM_SCHEDULES", 500);
    for (uint64_t k = 0; k < count; k++) {
        seeds.push_back(from + k);
    }
    return seeds;
}

// The environment that replays a schedule of this shape: only what shapes
// it. The removal schedules take their members from the seed (3 + seed % 3)
// and their faults from their own rules; only the store is theirs to vary.
std::string replayEnv(const RunShape &shape)
{
    if (shape.removal) {
        return std::string(shape.sqlite ? "BALLOT_SIM_SQLITE=1 " : "") + "BALLOT_SIM_REMOVAL=1 ";
    }
    return (shape.members != 0 ? "BALLOT_SIM_MEMBERS=" + std::to_string(shape.members) + " " : "") +
           (shape.heavy ? "BALLOT_SIM_HEAVY=1 " : "") + (shape.sqlite ? "BALLOT_SIM_SQLITE=1 " : "") +
           (shape.ioFaults != 0 ? "BALLOT_SIM_IO_FAULTS=" + std::to_string(shape.ioFaults) + " " : std::string());
}

TEST(RandomSchedules, ReplayLineNamesOnlyWhatShapesTheRun)
{
    struct Row {
        RunShape shape;
        const char *want;
    };
    const Row rows[] = {
        {{5, true, true, 2, false}, "BALLOT_SIM_MEMBERS=5 BALLOT_SIM_HEAVY=1 BALLOT_SIM_SQLITE=1 BALLOT_SIM_IO_FAULTS=2 "},
        {{0, false, false, 0, false}, ""},
        {{5, false, false, 0, true}, "BALLOT_SIM_REMOVAL=1 "},
        {{7, true, true, 1, true}, "BALLOT_SIM_SQLITE=1 BALLOT_SIM_REMOVAL=1 "},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(replayEnv(r.shape), r.want);
    }
}

TEST(RandomSchedules, EveryCheckHoldsAfterEveryStep)
{
    ScheduleDir dir;
    ASSERT_FALSE(dir.path().empty());
    RunShape shape;
    shape.members = static_cast<uint32_t>(envNumber("BALLOT_SIM_MEMBERS", 0));
    shape.heavy = envNumber("BALLOT_SIM_HEAVY", 0) != 0;
    shape.sqlite = envNumber("BALLOT_SIM_SQLITE", 0) != 0;
    shape.ioFaults = envNumber("BALLOT_SIM_IO_FAULTS", 0);
    shape.removal = envNumber("BALLOT_SIM_REMOVAL", 0) != 0;
    ASSERT_LE(shape.ioFaults, 2U) << "BALLOT_SIM_IO_FAULTS";
    ASSERT_TRUE(shape.members == 0 || (shape.members >= 3 && shape.members <= 9)) << "BALLOT_SIM_MEMBERS";
    uint64_t maxFailures = envNumber("BALLOT_SIM_MAX_FAILURES", 3);
    std::string replay = replayEnv(shape);
    std::vector<uint64_t> seeds = seedsToRun();
    uint64_t failures = 0;
    uint64_t ran = 0;
    ballot_sim::RemovalCoverage coverage;
    for (uint64_t seed : seeds) {
        if (failures >= maxFailures) {
            break;
        }
        std::string sub = dir.path() + "/s" + std::to_string(seed);
        std::filesystem::create_directory(sub);
        std::string what = shape.removal ? ballot_sim::runRemovalSchedule(seed, sub, shape.sqlite, &coverage)
                                         : runSchedule(seed, sub, shape);
        std::filesystem::remove_all(sub);
        ran++;
        if (!what.empty()) {
            failures++;
            ADD_FAILURE() << "seed " << seed << ": " << what << "\n  replay: " << replay << "BALLOT_SIM_SEED=" << seed
                          << " " << ::testing::internal::GetArgvs()[0]
                          << " --gtest_filter=RandomSchedules.EveryCheckHoldsAfterEveryStep";
        }
    }
    printf("random schedules: %llu run, %llu failed\n", (unsigned long long)ran, (unsigned long long)failures);
    EXPECT_EQ(ran, seeds.size()) << "stopped after " << failures << " failing schedules";
    if (shape.removal) {
        printf("logs past the safe region in %llu schedules, %llu files removed, %llu copies (%llu before a start), "
               "%llu starts asking a copy, %llu reconfigurations done, %llu beyond the safe region\n",
               (unsigned long long)coverage.logsPastRegion, (unsigned long long)coverage.filesRemoved,
               (unsigned long long)coverage.copies, (unsigned long long)coverage.copiesBeforeStart,
               (unsigned long long)coverage.startsAskingCopy, (unsigned long long)coverage.reconfsDone,
               (unsigned long long)coverage.reconfsBeyondRegion);
        // A run of many schedules that never reached what the mode is for
        // would pass while testing nothing of it.
        if (ran >= kCoverageRun) {
            EXPECT_GT(coverage.logsPastRegion, ran / 4);
            EXPECT_GT(coverage.filesRemoved, 0U);
            EXPECT_GT(coverage.copiesBeforeStart, 0U);
            EXPECT_GT(coverage.reconfsDone, 0U);
            EXPECT_GT(coverage.reconfsBeyondRegion, 0U);
        }
    }
}

}  // namespace
