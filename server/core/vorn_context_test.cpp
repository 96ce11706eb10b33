/*
 * Exercises the contexts with real threads and in a fixed order, then the intrusive list, the
 * zeroing allocator and the name comparison. The threaded cases assert only what holds under any
 * scheduling, while the single-threaded ones pin down which answer wins.
 */
#include "server/core/vorn_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/core/core_test_support.h"
#include "server/core/vorn_list.h"

namespace {

// Runs one notifier thread per entry and returns the combined result. The count is set before the
// first thread starts, so an early answer cannot complete the wait alone.
s32 waitForResults(const std::vector<s32> &results)
{
    WaitContext *ctx = allocWaitContext();
    EXPECT_NE(ctx, nullptr);
    ctx->pendingCount = (u32)results.size();
    std::vector<std::thread> workers;
    for (s32 r : results) {
        workers.emplace_back([ctx, r] { ntfWaitContextRet(ctx, r); });
    }
    downWaitContext(ctx);
    s32 result = ctx->result;
    // The owner can wake while the last notifier is still returning from its post, so the threads
    // are joined before the context is freed.
    for (auto &w : workers) {
        w.join();
    }
    freeWaitContext(ctx);
    return result;
}

TEST(VornContextTest, WaitContextGivesLastNonZeroResult)
{
    EXPECT_EQ(waitForResults({0, 0, 0}), 0);
    // With one non-zero result it wins whatever the order of the notifiers.
    EXPECT_EQ(waitForResults({0, 5, 0}), 5);
    // Either 7 or 9 may be stored last, depending on scheduling, but the 0 can replace neither.
    s32 r = waitForResults({7, 0, 9});
    EXPECT_TRUE(r == 7 || r == 9);
}

// All three answers arrive before the wait. The semaphore keeps the post, so downWaitContext
// returns at once instead of blocking.
TEST(VornContextTest, WaitContextInOrderKeepsTheLastNonZero)
{
    WaitContext *ctx = allocWaitContext();
    ASSERT_NE(ctx, nullptr);
    ctx->pendingCount = 3;
    ntfWaitContextRet(ctx, 7);
    ntfWaitContextRet(ctx, 0);
    ntfWaitContextRet(ctx, 9);
    downWaitContext(ctx);
    EXPECT_EQ(ctx->result, 9);
    freeWaitContext(ctx);
}

// An owner whose work never started gives the missing answers itself, one per pending count; with
// fewer than four the wait below would not end.
TEST(VornContextTest, OwnerThatStartedNothingNotifiesMinusOne)
{
    WaitContext *ctx = allocWaitContext();
    ASSERT_NE(ctx, nullptr);
    ctx->pendingCount = 4;
    for (int i = 0; i < 4; i++) {
        ntfWaitContextRet(ctx, -1);
    }
    downWaitContext(ctx);
    EXPECT_EQ(ctx->result, -1);
    freeWaitContext(ctx);
}

TEST(VornContextTest, SyncContextCarriesResultAcrossThreads)
{
    SyncContext *ctx = allocSyncContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->result, -1);
    int payload = 42;
    std::thread notifier([&] {
        // Both fields are written before the notify, which makes them visible to the waiting
        // thread.
        ctx->result = 3;
        ctx->privateData = &payload;
        EXPECT_EQ(notifySyncContext(ctx), 0);
    });
    EXPECT_EQ(waitSyncContext(ctx), 0);
    EXPECT_EQ(ctx->result, 3);
    EXPECT_EQ(ctx->privateData, &payload);
    notifier.join();
    freeSyncContext(ctx);
    EXPECT_EQ(waitSyncContext(nullptr), -1);
    EXPECT_EQ(notifySyncContext(nullptr), -1);
}

TEST(VornContextTest, AsynContextKeepsItsFields)
{
    int data = 1;
    AsynContext *ctx = createAsynContext(77, nullptr, &data);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->opcode, 77u);
    EXPECT_EQ(ctx->privateData, &data);
    destoryAsynContext(ctx);
}

TEST(VornContextTest, ListOperations)
{
    struct Rec {
        int v;
        list_head link;
    } a{1, {}}, b{2, {}}, c{3, {}};
    list_head head;
    INIT_LIST_HEAD(&head);
    EXPECT_TRUE(list_empty(&head));
    // Tail insertion gives a, b; adding c at the head then gives c, a, b, hence 3, 1, 2.
    list_add_tail(&a.link, &head);
    list_add_tail(&b.link, &head);
    list_add(&c.link, &head);
    std::vector<int> order;
    for (list_head *p = head.next; p != &head; p = p->next) {
        order.push_back(list_entry(p, Rec, link)->v);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    // Removing the middle entry must join c and b in both directions and leave a's own links
    // poisoned.
    list_del(&a.link);
    EXPECT_EQ(a.link.next, VORN_LIST_POISON1);
    EXPECT_EQ(a.link.prev, VORN_LIST_POISON2);
    EXPECT_EQ(head.next, &c.link);
    EXPECT_EQ(c.link.next, &b.link);
    EXPECT_EQ(b.link.prev, &c.link);
}

TEST(VornContextTest, AllocatorZeroesAndFreeOfNullOnlyLogs)
{
    core_test::LogWatch log;
    auto *block = static_cast<unsigned char *>(allocVornMem(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(block[i], 0);
    }
    freeVornMemSub(block);
    freeVornMemSub(nullptr);
    EXPECT_TRUE(log.has("vorn free mem fail, mem is null."));
    // A request for zero bytes yields null, not an empty block.
    EXPECT_EQ(allocVornMem(0), nullptr);
}

TEST(VornContextTest, NameComparisonNeedsEqualLength)
{
    // The first two characters match, yet the names differ because their lengths are 2 and 3.
    EXPECT_NE(vornStrncmp("ab", "abc", 2), 0);
    EXPECT_EQ(vornStrncmp("abc", "abc", 32), 0);
    EXPECT_NE(vornStrncmp("abd", "abc", 32), 0);
    // Equal length, equal first n characters.
    EXPECT_EQ(vornStrncmp("abcx", "abcy", 3), 0);
}

}  // namespace
