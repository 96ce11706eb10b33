// Ordered apply: committed values reach the database processors once, in
// version order per instance, whatever order, repetition and gaps the
// consensus library delivers them in.
#include "server/replication/resolution_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "server/replication/repl_test_support.h"
#include "server/replication/resolution_propose.h"
#include "server/replication/resolution_queue.h"

using repltest::World;

namespace {

// Delivers a value as one learned from others, with result 0; the callback then releases it on
// success and on refusal alike, so callers free nothing.
s32 deliver(s32 paxosId, u64 version)
{
    u32 size = 0;
    void *value = repltest::mallocValue(paxosId, version, &size);
    return processPaxosResolution(paxosId, version, 0, value, size, nullptr);
}

// Both ends count: range(3, 8) holds six versions.
std::vector<u64> range(u64 from, u64 to)
{
    std::vector<u64> out;
    for (u64 v = from; v <= to; v++) {
        out.push_back(v);
    }
    return out;
}

// Up to a minute by default, for a busy machine.
bool waitFor(const std::function<bool()> &done, int tenMs = 6000)
{
    // The limit counts steps of 10 ms, so 6000 is a minute and 1000 ten seconds.
    for (int i = 0; i < tenMs; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(ResolutionApply, ShuffledDuplicatedGappyDeliveryFromTwoThreadsAppliesEachVersionOnceInOrder)
{
    constexpr u64 kVersions = 400;
    World w;
    w.install();
    w.committed[1] = kVersions;
    w.committed[2] = kVersions;
    ASSERT_EQ(0, initResolutionHandler());

    // Every version of both instances, some twice, about a fifth left out
    // (they come only from the log); the last one of each is always there.
    std::mt19937 rng(20261215);
    std::vector<std::pair<s32, u64>> deliveries;
    for (s32 id : {1, 2}) {
        for (u64 v = 1; v <= kVersions; v++) {
            u32 roll = rng() % 10;
            // Rolls 0 and 1 leave a version out, 9 sends it twice, the rest once. The last version
            // must be sent: no later delivery would make the thread fetch it from the log, and the
            // wait below would not see 400.
            if (roll < 2 && v != kVersions) {
                continue;
            }
            deliveries.push_back({id, v});
            if (roll == 9) {
                deliveries.push_back({id, v});
            }
        }
    }
    // After the shuffle a high version may come first; if 400 does, 1 to 399 are read from the log
    // and the instance's other deliveries are dropped as old.
    std::shuffle(deliveries.begin(), deliveries.end(), rng);
    auto half = deliveries.begin() + static_cast<long>(deliveries.size() / 2);
    std::vector<std::pair<s32, u64>> first(deliveries.begin(), half);
    std::vector<std::pair<s32, u64>> second(half, deliveries.end());
    auto run = [](const std::vector<std::pair<s32, u64>> &items) {
        for (auto [id, v] : items) {
            // 0 means queued, not applied; an old version is turned away later, on the resolution
            // thread.
            EXPECT_EQ(0, deliver(id, v));
        }
    };
    std::thread a(run, std::cref(first));
    std::thread b(run, std::cref(second));
    a.join();
    b.join();

    EXPECT_TRUE(waitFor([&] { return w.snapshotOf(1) == kVersions && w.snapshotOf(2) == kVersions; }));
    ASSERT_EQ(0, exitResolutionHandler());
    EXPECT_EQ(range(1, kVersions), w.appliedVersions(101));
    EXPECT_EQ(range(1, kVersions), w.appliedVersions(102));
    // Each value carried its own instance.
    for (s32 db : {101, 102}) {
        for (u64 v : w.applied[db]) {
            // The bits from 48 up hold the instance, so an entry of database 102 must yield 2.
            EXPECT_EQ(static_cast<u64>(db - 100), v >> 48);
        }
    }
    // Dropped and repeated deliveries count too: each value is released once, in the callback,
    // before its resolution is queued.
    EXPECT_EQ(deliveries.size(), w.freedProposals);
    EXPECT_EQ(0u, w.readsOutstanding);
}

// While one database's apply waits, the values of another instance still
// reach their processors: instances do not queue behind each other.
std::atomic<bool> s_applyHeld{false};
std::atomic<bool> s_applyWaiting{false};
// The replacement below is a plain function pointer and can capture nothing, so the function it
// wraps and the two flags are kept in statics.
decltype(VornReplEnv::insertDBReqToQueue) s_applyInner = nullptr;

TEST(ResolutionApply, OneDatabaseWaitingHoldsUpNoOther)
{
    World w;
    w.install();
    w.committed[1] = 1;
    w.committed[2] = 1;
    // One thread serves a queue, so instances sharing one would wait for each other and the test
    // could not pass.
    ASSERT_NE(resolutionQueueOf(1), resolutionQueueOf(2));
    VornReplEnv env = vornReplEnv();
    s_applyInner = env.insertDBReqToQueue;
    s_applyHeld = true;
    s_applyWaiting = false;
    env.insertDBReqToQueue = [](u32 dbId, u64 serial, u64 version, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *second,
                                void *msg, s32 length, const PaxosResolution *resolution) -> s32 {
        while (dbId == 101 && s_applyHeld.load()) {
            s_applyWaiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return s_applyInner(dbId, serial, version, archive, second, msg, length, resolution);
    };
    installVornReplEnv(env);
    ASSERT_EQ(0, initResolutionHandler());

    ASSERT_EQ(0, deliver(1, 1));
    // Instance 1 must be seen stuck in its insert before instance 2 is delivered, or the second
    // could slip through ahead of the hold.
    EXPECT_TRUE(waitFor([] { return s_applyWaiting.load(); }));
    ASSERT_EQ(0, deliver(2, 1));
    EXPECT_TRUE(waitFor([&] { return w.snapshotOf(2) == 1; }, 1000));
    EXPECT_EQ(0u, w.snapshotOf(1));
    // Let go before the handler is stopped, since a thread held in the insert cannot leave its
    // loop.
    s_applyHeld = false;
    EXPECT_TRUE(waitFor([&] { return w.snapshotOf(1) == 1; }));
    ASSERT_EQ(0, exitResolutionHandler());
    EXPECT_EQ(range(1, 1), w.appliedVersions(101));
    EXPECT_EQ(range(1, 1), w.appliedVersions(102));
}

// One resolution against a snapshot version, handled by one pass of the
// resolution thread.
struct GapCase {
    const char *name;
    u64 snapshot;
    u64 resolution;
    std::vector<u64> unreadable;
    std::vector<u64> applied;
    u64 snapshotAfter;
};

class ResolutionGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(ResolutionGap, FillsFromTheLogOrDrops)
{
    const GapCase &c = GetParam();
    World w;
    w.install();
    w.committed[1] = 20;
    w.snapshot[1] = c.snapshot;
    for (u64 v : c.unreadable) {
        w.unreadable.insert({1, v});
    }
    // The single pass below runs on the test's own thread, so its results can be checked without
    // waiting.
    ASSERT_EQ(0, initResolutionQueue());
    ASSERT_EQ(0, deliver(1, c.resolution));
    // True even for the cases that drop the resolution: it tells that one was taken.
    EXPECT_TRUE(startHandleResolution(resolutionQueueOf(1), 1000));
    clearResolutionQueue();
    EXPECT_EQ(c.applied, w.appliedVersions(101));
    EXPECT_EQ(c.snapshotAfter, w.snapshotOf(1));
    EXPECT_EQ(0u, w.readsOutstanding);
}

// In second_unreadable, 11 is queued and counted, 12 cannot be read and 13 is dropped, leaving the
// snapshot version at 11. The cases same and older stop at the version check, before any log read.
INSTANTIATE_TEST_SUITE_P(Cases, ResolutionGap,
                         ::testing::Values(GapCase{"gap_filled", 10, 13, {}, {11, 12, 13}, 13},
                                           GapCase{"next", 10, 11, {}, {11}, 11},
                                           GapCase{"same", 10, 10, {}, {}, 10},
                                           GapCase{"older", 10, 9, {}, {}, 10},
                                           GapCase{"first_unreadable", 10, 13, {11}, {}, 10},
                                           GapCase{"second_unreadable", 10, 13, {12}, {11}, 11}),
                         [](const auto &info) { return std::string(info.param.name); });

// A full write queue makes the resolution thread wait for room; no version
// of the gap is lost and the order holds.
TEST(ResolutionApply, GapWaitsForRoomInAFullWriteQueue)
{
    World w;
    w.install();
    w.committed[1] = 8;
    w.snapshot[1] = 2;
    // The refusals have to fall in the gap, versions 3 to 7, where the insert is repeated; the
    // insert of 8 itself is tried once.
    w.fullAnswers = 5;
    ASSERT_EQ(0, initResolutionQueue());
    ASSERT_EQ(0, deliver(1, 8));
    EXPECT_TRUE(startHandleResolution(resolutionQueueOf(1), 1000));
    clearResolutionQueue();
    EXPECT_EQ(range(3, 8), w.appliedVersions(101));
    EXPECT_EQ(8u, w.snapshotOf(1));
    EXPECT_EQ(0u, w.fullAnswers);
}

TEST(ResolutionApply, AbnormalServerDropsEveryResolution)
{
    World w;
    w.install();
    w.committed[1] = 5;
    // Version 1 is next in order and would be applied otherwise, so the server state alone causes
    // the drop.
    w.servState = 4;
    ASSERT_EQ(0, initResolutionQueue());
    ASSERT_EQ(0, deliver(1, 1));
    EXPECT_TRUE(startHandleResolution(resolutionQueueOf(1), 1000));
    clearResolutionQueue();
    EXPECT_TRUE(w.appliedVersions(101).empty());
    EXPECT_EQ(0u, w.snapshotOf(1));
}

TEST(ResolutionApply, ValueReportedFailedIsNotQueuedNorTouched)
{
    World w;
    w.install();
    ASSERT_EQ(0, initResolutionQueue());
    u32 size = 0;
    void *value = repltest::mallocValue(1, 1, &size);
    // A nonzero result returns before paxosFreeProposal, so the value still belongs to the test,
    // which frees it at the end.
    EXPECT_EQ(-1, processPaxosResolution(1, 1, 302, value, size, nullptr));
    EXPECT_EQ(0u, w.freedProposals);
    EXPECT_FALSE(startHandleResolution(resolutionQueueOf(1), 0));
    clearResolutionQueue();
    free(value);
}

TEST(ResolutionApply, NoQueueRefusesAndReleasesTheValue)
{
    World w;
    w.install();
    // No queue was set up, so the add fails after the value was decoded and released; the refusal
    // still counts one release.
    EXPECT_EQ(-1, deliver(1, 1));
    EXPECT_EQ(1u, w.freedProposals);
}

TEST(ResolutionApply, FullResolutionQueueRefusesTheNextValue)
{
    World w;
    w.install();
    ASSERT_EQ(0, initResolutionQueue());
    for (u32 i = 0; i < VORN_RESOLUTION_QUEUE_SIZE; i++) {
        // Nothing takes from the queue meanwhile, and the deliveries share one instance and so one
        // queue, which this fills to its limit.
        ASSERT_EQ(0, deliver(1, i + 1));
    }
    EXPECT_EQ(-1, deliver(1, VORN_RESOLUTION_QUEUE_SIZE + 1));
    clearResolutionQueue();
}

// The disk copy of a cache-served database catches up from the log.
TEST(ResolutionGapOfCache, QueuesTheMissingVersionsToTheDiskCopy)
{
    World w;
    w.install();
    w.committed[1] = 30;
    w.diskQueue[101] = 20;
    EXPECT_EQ(0, processResolutionGapOfCache(101, 24, 7, 0));
    EXPECT_EQ((std::vector<u64>{21, 22, 23}), w.diskApplied[101]);
    EXPECT_EQ(23u, w.diskQueue[101]);
    EXPECT_EQ(0u, w.readsOutstanding);
}

// On a processor thread the walk is bounded and never waits: a long gap is
// taken in batches over later writes, a full queue ends the walk, and no
// version is skipped.
TEST(ResolutionGapOfCache, BoundedBatchAndFullQueueLoseNothing)
{
    World w;
    w.install();
    w.committed[1] = 1000;
    // The four calls queue 1 to 256, then 257 to 266 as room ends after 10, then 267 to 522, then
    // 523 to 599; only the last reaches the end and returns 0.
    EXPECT_EQ(-1, processResolutionGapOfCache(101, 600, 7, 0));
    EXPECT_EQ(VORN_CACHE_GAP_BATCH, w.diskApplied[101].size());
    w.diskQueueRoom = 10;
    EXPECT_EQ(-1, processResolutionGapOfCache(101, 600, 7, 0));
    EXPECT_EQ(VORN_CACHE_GAP_BATCH + 10, w.diskApplied[101].size());
    w.diskQueueRoom = 1u << 30;
    EXPECT_EQ(-1, processResolutionGapOfCache(101, 600, 7, 0));
    EXPECT_EQ(0, processResolutionGapOfCache(101, 600, 7, 0));
    EXPECT_EQ(range(1, 599), w.diskApplied[101]);
    EXPECT_EQ(599u, w.diskQueue[101]);
    EXPECT_EQ(0u, w.readsOutstanding);
}

TEST(ResolutionGapOfCache, UnreadableVersionStopsTheWalk)
{
    World w;
    w.install();
    w.committed[1] = 30;
    w.diskQueue[101] = 20;
    w.unreadable.insert({1, 22});
    // Version 21 is counted before 22 fails, so a later call would start again at 22.
    EXPECT_EQ(-1, processResolutionGapOfCache(101, 24, 7, 0));
    EXPECT_EQ((std::vector<u64>{21}), w.diskApplied[101]);
    EXPECT_EQ(21u, w.diskQueue[101]);
}

}  // namespace
