/*
 * Checks the queue through its C functions, using small integers as items so that order, loss and
 * duplication show up as plain number comparisons. Most of the expected sequences are chosen so
 * that the ring wraps, because that is where the index arithmetic matters. Zero cannot serve as an
 * item, since Add refuses a null pointer and a fetch uses it to report an empty queue. The last
 * test runs several producers against one consumer and relies on joining the threads before it
 * reads their results.
 */
#include "outside/nodefabric/cluster_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Items are small integers disguised as pointers (never dereferenced).
void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }
uintptr_t value(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Passes no free function, so leftover items are simply forgotten; they are integers and own
// nothing. unique_ptr skips the deleter for a null pointer, so a refused creation needs no special
// case.
struct QueueDeleter {
    void operator()(CLUSTER_QUEUE_S *q) const { CLUSTER_QUEUE_Destroy_Sub(q, nullptr, 0); }
};
using QueuePtr = std::unique_ptr<CLUSTER_QUEUE_S, QueueDeleter>;

TEST(ClusterQueueTest, FirstInFirstOutAcrossTheRingBoundary) {
    QueuePtr q(CLUSTER_QUEUE_Create_Sub(3, 1035));
    ASSERT_NE(nullptr, q);
    uintptr_t next = 1;
    uintptr_t expect = 1;
    // Keep two items in the queue while the ring wraps several times.
    for (int round = 0; round < 10; ++round) {
        // The first round adds three items and each later one adds a single item, 12 in all. Ten
        // are fetched inside the loop and items 11 and 12 by the drain below, so next and expect
        // both end at 13.
        while (!CLUSTER_QUEUE_FULL(q.get())) {
            ASSERT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(next++)));
        }
        EXPECT_EQ(expect++, value(CLUSTER_QUEUE_FetchNoWait(q.get())));
    }
    while (void *p = CLUSTER_QUEUE_FetchNoWait(q.get())) {
        EXPECT_EQ(expect++, value(p));
    }
    EXPECT_EQ(next, expect);
}

TEST(ClusterQueueTest, BoundIsTheCapacity) {
    QueuePtr q(CLUSTER_QUEUE_Create_Sub(2, 0));
    EXPECT_FALSE(CLUSTER_QUEUE_FULL(q.get()));
    EXPECT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(1)));
    EXPECT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(2)));
    EXPECT_TRUE(CLUSTER_QUEUE_FULL(q.get()));
    EXPECT_EQ(CLUSTER_QUEUE_ERR_FULL, CLUSTER_QUEUE_Add(q.get(), item(3)));
    u32 n = 0;
    ASSERT_EQ(0, CLUSTER_QUEUE_GET_NUM(q.get(), &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(1u, value(CLUSTER_QUEUE_FetchNoWait(q.get())));
    // The fetch moved head to 1 and left one item, so this add reuses slot (1 + 1) % 2 = 0.
    EXPECT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(3)));
    EXPECT_EQ(2u, value(CLUSTER_QUEUE_FetchNoWait(q.get())));
    EXPECT_EQ(3u, value(CLUSTER_QUEUE_FetchNoWait(q.get())));
    EXPECT_EQ(nullptr, CLUSTER_QUEUE_FetchNoWait(q.get()));
}

TEST(ClusterQueueTest, RefusesBadArguments) {
    EXPECT_EQ(nullptr, CLUSTER_QUEUE_Create_Sub(0, 0));
    EXPECT_EQ(nullptr, CLUSTER_QUEUE_Create_Sub(CLUSTER_QUEUE_MAX_CAPACITY + 1, 0));
    QueuePtr q(CLUSTER_QUEUE_Create_Sub(1, 0));
    EXPECT_EQ(CLUSTER_QUEUE_ERR_INVALID, CLUSTER_QUEUE_Add(q.get(), nullptr));
    EXPECT_EQ(CLUSTER_QUEUE_ERR_INVALID, CLUSTER_QUEUE_Add(nullptr, item(1)));
    EXPECT_EQ(nullptr, CLUSTER_QUEUE_FetchNoWait(nullptr));
    u32 n = 0;
    EXPECT_EQ(-1, CLUSTER_QUEUE_GET_NUM(nullptr, &n));
    EXPECT_EQ(-1, CLUSTER_QUEUE_GET_NUM(q.get(), nullptr));
    EXPECT_EQ(-1, CLUSTER_QUEUE_GET_UTILL(nullptr, &n));
    EXPECT_EQ(-1, CLUSTER_QUEUE_Walk(nullptr, [](void *, void *) { return 0; }, nullptr));
    EXPECT_EQ(-1, CLUSTER_QUEUE_Walk(q.get(), nullptr, nullptr));
    EXPECT_TRUE(CLUSTER_QUEUE_FULL(nullptr));
    // Destroying a null queue must do nothing; returning normally is the whole check.
    CLUSTER_QUEUE_Destroy_Sub(nullptr, nullptr, 0);
}

TEST(ClusterQueueTest, FillPercentageIsRoundedDown) {
    // The request queues switch their state at 80 % and back at 75 %.
    struct Case {
        u32 capacity;
        u32 items;
        u32 percent;
    };
    // The pairs sit on either side of a whole percent: 655300 / 8192 is just below 80 and gives
    // 79, while 655400 / 8192 is just above and gives 80.
    const Case cases[] = {
        {8192, 0, 0},     {8192, 6553, 79}, {8192, 6554, 80}, {8192, 6144, 75},
        {8192, 6225, 75}, {8192, 6226, 76}, {8192, 8192, 100}, {3, 1, 33},
        {3, 2, 66},       {1, 1, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " of " << c.capacity);
        QueuePtr q(CLUSTER_QUEUE_Create_Sub(c.capacity, 0));
        for (u32 i = 0; i < c.items; ++i) {
            ASSERT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(i + 1)));
        }
        // No fill level can be 999, so an output that was never written fails the comparison.
        u32 pct = 999;
        ASSERT_EQ(0, CLUSTER_QUEUE_GET_UTILL(q.get(), &pct));
        EXPECT_EQ(c.percent, pct);
    }
}

TEST(ClusterQueueTest, WalkVisitsOldestFirstAndStopsOnNonZero) {
    QueuePtr q(CLUSTER_QUEUE_Create_Sub(4, 0));
    // Wrap the ring first so the walk must follow it.
    for (uintptr_t i = 1; i <= 3; ++i) {
        CLUSTER_QUEUE_Add(q.get(), item(100));
    }
    // Emptying the queue leaves head at slot 3, so items 1 to 4 land in slots 3, 0, 1 and 2.
    for (int i = 0; i < 3; ++i) {
        CLUSTER_QUEUE_FetchNoWait(q.get());
    }
    for (uintptr_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(0, CLUSTER_QUEUE_Add(q.get(), item(i)));
    }
    std::vector<uintptr_t> seen;
    auto collect = [](void *p, void *param) -> s32 {
        static_cast<std::vector<uintptr_t> *>(param)->push_back(value(p));
        return 0;
    };
    EXPECT_EQ(0, CLUSTER_QUEUE_Walk(q.get(), collect, &seen));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), seen);

    seen.clear();
    // Records the item before deciding, so the 3 that ends the walk is still in seen. The -1
    // expected below is this callback's own result, passed through.
    auto stopAtThree = [](void *p, void *param) -> s32 {
        static_cast<std::vector<uintptr_t> *>(param)->push_back(value(p));
        return value(p) == 3 ? -1 : 0;
    };
    EXPECT_EQ(-1, CLUSTER_QUEUE_Walk(q.get(), stopAtThree, &seen));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), seen);
    u32 n = 0;
    CLUSTER_QUEUE_GET_NUM(q.get(), &n);
    EXPECT_EQ(4u, n) << "a walk removes nothing";
    QueuePtr empty(CLUSTER_QUEUE_Create_Sub(4, 0));
    EXPECT_EQ(0, CLUSTER_QUEUE_Walk(empty.get(), stopAtThree, &seen));
}

// The free function gets no context argument, so its lambda cannot capture and has to record into
// a global.
std::vector<uintptr_t> g_freed;

TEST(ClusterQueueTest, DestroyHandsLeftoversToTheFreeFunction) {
    g_freed.clear();
    // A raw pointer, because the test destroys the queue itself and a QueuePtr would destroy it
    // again. Item 4 goes into slot 0, which item 1 left, so the leftovers are read from slots 1, 2
    // and 0.
    CLUSTER_QUEUE_S *q = CLUSTER_QUEUE_Create_Sub(3, 0);
    CLUSTER_QUEUE_Add(q, item(1));
    CLUSTER_QUEUE_Add(q, item(2));
    CLUSTER_QUEUE_Add(q, item(3));
    CLUSTER_QUEUE_FetchNoWait(q);
    CLUSTER_QUEUE_Add(q, item(4));
    CLUSTER_QUEUE_Destroy_Sub(q, [](void *p) { g_freed.push_back(value(p)); }, 0);
    EXPECT_EQ((std::vector<uintptr_t>{2, 3, 4}), g_freed);
}

TEST(ClusterQueueTest, ConcurrentProducersAndConsumerLoseNothing) {
    constexpr int kProducers = 4;
    constexpr uintptr_t kPerProducer = 5000;
    // 64 slots for 20000 items make the producers run into a full queue and retry.
    QueuePtr q(CLUSTER_QUEUE_Create_Sub(64, 0));
    std::atomic<bool> done{false};
    // Only the consumer writes to this vector, and it is read after the join, so it needs no lock.
    // Index 0 stays unused because items start at 1.
    std::vector<int> seen(kProducers * kPerProducer + 1, 0);
    std::thread consumer([&] {
        uintptr_t got = 0;
        while (got < kProducers * kPerProducer) {
            if (void *p = CLUSTER_QUEUE_FetchNoWait(q.get())) {
                ++seen[value(p)];
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        done = true;
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            for (uintptr_t i = 1; i <= kPerProducer; ++i) {
                // Producer t sends t * 5000 + 1 to t * 5000 + 5000, so each number is sent once:
                // producer 3 covers 15001 to 20000.
                while (CLUSTER_QUEUE_Add(q.get(), item(t * kPerProducer + i)) == CLUSTER_QUEUE_ERR_FULL) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &p : producers) {
        p.join();
    }
    consumer.join();
    ASSERT_TRUE(done);
    for (size_t i = 1; i < seen.size(); ++i) {
        ASSERT_EQ(1, seen[i]) << "item " << i;
    }
}

}  // namespace
