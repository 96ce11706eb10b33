// Random sequences of prepare, confirm, learn, rotation, moves, removal and
// restarts, checked against a model of what must be readable.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;

// Serves both as the store's split setting and as the length of the window that check() reads
// back, so the two change together.
constexpr uint32_t kSplit = 12;

// What the store has to return: each committed version with its bytes, and the highest version
// committed so far.
class Model {
public:
    std::map<uint64_t, std::string> committed;
    uint64_t last = 0;
};

// The directories are declared before the store, so they exist when it is built and outlast its
// closing. The seed fixes the whole sequence of operations, so a failing seed can be run again.
class StoreModelTest : public ::testing::TestWithParam<uint32_t> {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{13, disk.path(), nvram.path()};
    Model model;
    std::mt19937 rng{GetParam()};
    // The store's valueOf looks values up here, so the map must be filled before prepare() or
    // learn() is called.
    std::map<uint64_t, std::string> pendingValues;

    // The version in front ties each value to its key and keeps it from being empty. Up to 39
    // arbitrary bytes follow, zero bytes included.
    std::string randomValue(uint64_t v)
    {
        std::string s = "v" + std::to_string(v) + ":";
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; i++) {
            s.push_back(static_cast<char>(rng() % 256));
        }
        return s;
    }

    void check(const std::string &step)
    {
        ASSERT_EQ(store.inst().ullLastCommitted, model.last) << step;
        uint64_t stored = 0;
        ASSERT_TRUE(store.readManage("_last_committed", &stored, 8)) << step;
        ASSERT_EQ(stored, model.last) << step;
        // The newest split's worth of versions is always reachable.
        uint64_t from = model.last > kSplit ? model.last - kSplit + 1 : 1;
        // With 30 versions committed the window is 19 to 30. Up to 12 versions, it starts at 1.
        for (uint64_t v = from; v <= model.last; v++) {
            int32_t ret = 1;
            ASSERT_EQ(store.read(v, &ret), model.committed[v]) << step << " version " << v;
            ASSERT_EQ(ret, 0) << step << " version " << v;
        }
    }

    void commitPending()
    {
        uint64_t from = store.pendingFrom();
        ASSERT_EQ(store.confirm(), 0);
        for (auto &kv : pendingValues) {
            model.committed[kv.first] = kv.second;
        }
        model.last = store.inst().ullLastCommitted;
        // The batch must have been committed whole: three values from version 8 end at 10.
        ASSERT_EQ(model.last, from + pendingValues.size() - 1);
        pendingValues.clear();
    }
};

TEST_P(StoreModelTest, RandomOperationsKeepEveryCommittedValueReadable)
{
    store.param().setFileSplitNum = kSplit;
    store.valueOf = [this](uint64_t v) {
        auto it = pendingValues.find(v);
        return it != pendingValues.end() ? it->second : std::string();
    };
    ASSERT_EQ(store.open(), 0);
    bool onNvram = false;
    for (int step = 0; step < 150; step++) {
        // One draw picks the operation, and the pending state shifts the bands. With no batch
        // pending: below 55 prepare, below 65 learn, below 75 restart, below 85 move, below 92
        // remove. With one pending: below 50 confirm, below 75 restart, below 92 remove. The rest
        // of the draws skip the step.
        uint32_t op = rng() % 100;
        std::string name;
        if (store.hasPending() && op < 50) {
            name = "confirm";
            commitPending();
        } else if (!store.hasPending() && op < 55) {
            name = "prepare";
            uint32_t n = 1 + rng() % 4;
            for (uint32_t i = 0; i < n; i++) {
                uint64_t v = model.last + 1 + i;
                pendingValues[v] = randomValue(v);
            }
            ASSERT_EQ(store.prepare(n), 0);
            // Half of the batches are confirmed at once; the others stay pending, so that later
            // restarts and removals meet an accepted batch.
            if (rng() % 2 == 0) {
                name = "round";
                commitPending();
            }
        } else if (!store.hasPending() && op < 65) {
            name = "learn";
            uint32_t n = 1 + rng() % 5;
            std::map<uint64_t, std::string> learnt;
            for (uint32_t i = 0; i < n; i++) {
                uint64_t v = model.last + 1 + i;
                learnt[v] = randomValue(v);
            }
            // learn() takes its values through valueOf, which reads this map. It is cleared again
            // below, because a learnt batch is committed directly and never pending.
            pendingValues = learnt;
            ASSERT_EQ(store.learn(model.last + 1, n), 0);
            for (auto &kv : learnt) {
                model.committed[kv.first] = kv.second;
            }
            model.last += n;
            pendingValues.clear();
        } else if (op < 75) {
            name = "restart";
            // The flag has to follow the moves made so far, so that the store is opened with the
            // placement the log has now.
            store.param().bIsNvramInst = onNvram;
            ASSERT_EQ(store.restart(), 0);
            if (store.hasPending()) {
                // The accepted batch is still there after the restart.
                PAXOS_VALUE_INFO_S out{};
                // The batch is asked for by its first version and comes back as one encoded value
                // that holds all of its versions.
                ASSERT_EQ(paxosDBGetKeyUncommit(store.id(), "", std::to_string(store.pendingFrom()).c_str(), &out), 0);
                std::vector<store_test::Decoded> batch = store_test::decodeBatch(out.value, out.len);
                paxosDBFreeLog(out.value);
                ASSERT_EQ(batch.size(), pendingValues.size());
                for (const store_test::Decoded &d : batch) {
                    EXPECT_EQ(d.value, pendingValues[d.version]);
                }
            }
        } else if (op < 85 && !store.hasPending()) {
            name = onNvram ? "to disk" : "to nvram";
            if (onNvram) {
                ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
            } else {
                ASSERT_EQ(paxosDBDiskToNvram(store.id(), false), 0);
            }
            onNvram = !onNvram;
            // The placement's sizes differ; the model's window follows the
            // smaller split of the two.
            store.db()->setFileSplitNum = kSplit;
        } else if (op < 92) {
            name = "remove";
            ASSERT_EQ(paxosRemoveLogAsync(store.id()), 0);
        } else {
            continue;
        }
        check("step " + std::to_string(step) + " " + name);
        // A failed assertion inside check() only returns from check(), so the loop has to be
        // stopped here.
        if (HasFatalFailure()) {
            return;
        }
    }
    // Keeps a run that skipped most of its steps from passing.
    EXPECT_GT(model.last, 50U);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreModelTest, ::testing::Values(1U, 2U, 3U, 4U, 5U, 6U));

}  // namespace
