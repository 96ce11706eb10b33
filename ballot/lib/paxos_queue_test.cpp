/*
 * Checks the bounded pointer queue through its C calls. Each test builds its own queue and fills
 * it with addresses from one static array, so elements need no release and a fetched pointer can
 * be compared directly. Where a callback must record something, its state travels through the
 * param pointer, because a lambda passed as a plain function pointer cannot capture.
 */
#include "ballot/lib/paxos_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int items[8] = {0, 1, 2, 3, 4, 5, 6, 7};

TEST(PaxosQueue, CapacityOneHoldsOneElement)
{
    void *q = paxosQueueCreate(1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(paxosQueueAdd(q, &items[0]), 0);
    EXPECT_EQ(paxosQueueAdd(q, &items[1]), PAXOS_ERROR_QUEUE_FULL);
    EXPECT_EQ(paxosQueueFetch(q), &items[0]);
    EXPECT_EQ(paxosQueueAdd(q, &items[1]), 0);
    paxosQueueDestroy(q, nullptr);
}

TEST(PaxosQueue, OrderIsKeptAcrossTheWrapOfTheRing)
{
    void *q = paxosQueueCreate(3);
    // Each round starts one item later (round 2 uses items 2, 3, 4), so a pointer left over from
    // the previous round would not match.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(paxosQueueAdd(q, &items[(round + i) % 8]), 0);
        }
        EXPECT_EQ(paxosQueueGetElementNum(q), 3);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(paxosQueueFetch(q), &items[(round + i) % 8]);
        }
        EXPECT_EQ(paxosQueueFetch(q), nullptr);
    }
    paxosQueueDestroy(q, nullptr);
}

TEST(PaxosQueue, GetElemsStopsAtBatchEndOrAnError)
{
    void *q = paxosQueueCreate(5);
    for (int i = 0; i < 5; i++) {
        paxosQueueAdd(q, &items[i]);
    }
    std::vector<int> seen;
    auto cb = [](void *data, void *param) -> int32_t {
        auto *v = static_cast<std::vector<int> *>(param);
        v->push_back(*static_cast<int *>(data));
        // The third value is stored before the code is returned, so seen holds 0, 1, 2;
        // PAXOS_BATCH_END comes back as 0, while another nonzero code such as 5 reaches the caller
        // unchanged.
        return v->size() == 3 ? PAXOS_BATCH_END : 0;
    };
    EXPECT_EQ(paxosQueueGetElems(q, 5, cb, &seen), 0);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(paxosQueueGetElems(q, 5, [](void *, void *) -> int32_t { return 5; }, nullptr), 5);
    EXPECT_EQ(paxosQueueGetElementNum(q), 5);
    paxosQueueDestroy(q, nullptr);
}

TEST(PaxosQueue, RemoveElemsStopsAtTheFirstRefusal)
{
    void *q = paxosQueueCreate(5);
    EXPECT_EQ(paxosQueueRemoveElems(q, 3, [](void *, void *) -> int32_t { return 0; }, nullptr), PAXOS_QUEUE_EMPTY);
    for (int i = 0; i < 5; i++) {
        paxosQueueAdd(q, &items[i]);
    }
    int calls = 0;
    auto cb = [](void *, void *param) -> int32_t {
        int *n = static_cast<int *>(param);
        // Calls 1 and 2 accept items 0 and 1; call 3 returns 7, so item 2 stays at the head and 5
        // - 2 = 3 remain.
        return ++*n == 3 ? 7 : 0;
    };
    EXPECT_EQ(paxosQueueRemoveElems(q, 3, cb, &calls), 0);
    EXPECT_EQ(paxosQueueGetElementNum(q), 3);
    EXPECT_EQ(paxosQueueFetch(q), &items[2]);
    paxosQueueDestroy(q, nullptr);
}

TEST(PaxosQueue, InvalidQueuesAndNullArgumentsAreRefused)
{
    EXPECT_EQ(paxosQueueAdd(nullptr, &items[0]), PAXOS_ERROR_INVALID_QUEUE);
    void *q = paxosQueueCreate(2);
    EXPECT_EQ(paxosQueueAdd(q, nullptr), PAXOS_ERROR_ARGS_INVALID);
    EXPECT_EQ(paxosQueueWalk(q, nullptr, nullptr), PAXOS_ERROR_ARGS_INVALID);
    // The queue is still empty, so the 9 never appears.
    EXPECT_EQ(paxosQueueWalk(q, [](void *, void *) -> int32_t { return 9; }, nullptr), 0);
    EXPECT_EQ(paxosQueueGetElementNum(nullptr), -1);
    paxosQueueAdd(q, &items[3]);
    std::vector<int> freed;
    // The destroy callback has no param argument, so the vector is reached through a static.
    static std::vector<int> *sink = &freed;
    paxosQueueDestroy(q, [](void *d) { sink->push_back(*static_cast<int *>(d)); });
    EXPECT_EQ(freed, std::vector<int>{3});
}

}  // namespace
