// Reads on an API caller's thread (holding the library mutex, as the engine's
// readers do) while the worker commits, rotates and removes old logs: every
// committed version read is whole and right.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <random>
#include <thread>

#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;
using store_test::valueFor;

constexpr uint32_t kSplit = 16;

TEST(StoreConcurrent, ReadsDuringCommitsRotationsAndRemovalSeeCommittedValues)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store(17, disk.path(), nvram.path());
    store.param().setFileSplitNum = kSplit;
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.round(1), 0);

    std::atomic<uint64_t> published{store.inst().ullLastCommitted};
    std::atomic<bool> stop{false};
    std::atomic<int> workerFailures{0};
    std::thread worker([&]() {
        std::mt19937 rng(7);
        for (int round = 1; round <= 300 && workerFailures == 0; round++) {
            if (store.round(1 + rng() % 3) != 0) {
                workerFailures++;
            }
            published = store.inst().ullLastCommitted;
            if (round % 20 == 0 && paxosRemoveLogAsync(store.id()) != 0) {
                workerFailures++;
            }
        }
        stop = true;
    });

    std::mt19937 rng(11);
    uint64_t reads = 0;
    uint64_t bad = 0;
    std::string firstBad;
    while (!stop || reads == 0) {
        // Under the library mutex no member is swapped or dropped, so the
        // newest half split stays reachable while it is read.
        pthread_mutex_lock(paxosGetGlobalMutex());
        uint64_t last = published;
        uint64_t from = last > kSplit / 2 ? last - kSplit / 2 + 1 : 1;
        uint64_t v = from + rng() % (last - from + 1);
        PAXOS_VALUE_INFO_S out{};
        int32_t ret = paxosDBGetKey(store.id(), "", std::to_string(v).c_str(), &out);
        std::string got = out.value != nullptr ? std::string(static_cast<char *>(out.value), out.len) : "";
        paxosDBFreeLog(out.value);
        pthread_mutex_unlock(paxosGetGlobalMutex());
        if (ret != 0 || got != valueFor(v)) {
            if (bad++ == 0) {
                firstBad = "version " + std::to_string(v) + " of " + std::to_string(last) + " result " +
                           std::to_string(ret);
            }
        }
        reads++;
    }
    worker.join();
    EXPECT_EQ(workerFailures, 0);
    EXPECT_EQ(bad, 0U) << firstBad;
    EXPECT_GT(reads, 0U);
    EXPECT_GT(store.inst().ullLastCommitted, 300U);
}

}  // namespace
