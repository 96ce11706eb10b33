/*
 * Checks that publication entries and retry contexts reach the right queue, leave it in order, and
 * are refused or held back when they should be. The fixture installs the test doubles and an
 * instance lookup, then creates the queues. The tests put elements in through the producer calls
 * and take them out with the fetch calls on the same thread, so no result depends on thread
 * timing. What a fetch returns belongs to the test, which frees it. The clock moves only when a
 * test changes world().nowMs.
 */
#include "server/publish/pub_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
class PubQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installWorld();
        // Starting from the lookup that installWorld registered keeps its store type and readable
        // answers; only the name and type answers are replaced.
        VornInstLookup lookup = vornInstLookup();
        lookup.dbNameById = [](s32 db, char *name, u32 size) {
            // Without a name the type cannot be looked up either; the routing test expects such an
            // entry in the blocking queue.
            if (db == 99) {
                return -1;  // instance gone
            }
            snprintf(name, size, "db%d", db);
            return 0;
        };
        lookup.dbTypeByName = [](const char *name, char *type, u32 size) {
            snprintf(type, size, "%s", std::string(name) == "db5" ? "VARAZ" : "cfg_database");
            return 0;
        };
        (void)registerVornInstLookup(lookup);
        ASSERT_EQ(initServPubQueue(), 0);
        ASSERT_EQ(initServRetryPubQueue(), 0);
    }
    void TearDown() override
    {
        exitServPubQueue();
        exitServRetryPubQueue();
    }
    static PubContext *ctx(u16 sid, u64 version)
    {
        SubRegInfo r {};
        strcpy(r.siteName, "s");
        r.nodeId = 2;
        r.sid = sid;
        return vornCreatePubContext(&r, version, 7, "T");
    }
};
}  // namespace

TEST_F(PubQueueTest, RoutesVarazToUnblockQueueAndOthersToBlockQueueInOrder)
{
    const u8 data[] = {1, 2, 3};
    struct Case {
        u32 db;
        u64 version;
        bool unblock;
    } cases[] = {{5, 1, true}, {6, 2, false}, {8, 3, false}, {99, 4, false}};
    for (const Case &c : cases) {
        ASSERT_EQ(vornputcontextToPubQueue(c.db, c.version, data, sizeof(data)), 0);
    }
    // Versions 2, 3 and 4 share the blocking queue, so fetching in the table's order also checks
    // first in, first out.
    for (const Case &c : cases) {
        PubQueueEntry *e = c.unblock ? fetchPubContextFromUnBlockPubQueue() : fetchPubContextFromPubQueue();
        ASSERT_NE(e, nullptr) << c.db;
        EXPECT_EQ(e->dbId, c.db);
        EXPECT_EQ(e->logVersion, c.version);
        ASSERT_EQ(e->dataLen, sizeof(data));
        EXPECT_EQ(memcmp(e->data, data, sizeof(data)), 0);
        freePubQueueEntry(e);
    }
    EXPECT_EQ(fetchPubContextFromPubQueue(), nullptr);
    EXPECT_EQ(fetchPubContextFromUnBlockPubQueue(), nullptr);
}

TEST_F(PubQueueTest, EntryBeyondCapacityIsRefusedAndTheFirstStay)
{
    const u8 data[] = {9};
    for (u32 i = 0; i < VORN_PUB_QUEUE_SIZE; i++) {
        ASSERT_EQ(vornputcontextToPubQueue(6, i + 1, data, 1), 0);
    }
    // Versions 1 to 1024 fill the queue, so this is entry 1025. Finding version 1 at the head
    // afterwards shows that the newcomer was refused and the oldest was not pushed out.
    EXPECT_EQ(vornputcontextToPubQueue(6, 5000, data, 1), -1);
    PubQueueEntry *first = fetchPubContextFromPubQueue();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->logVersion, 1u);
    freePubQueueEntry(first);
}

TEST_F(PubQueueTest, KernelSessionRetriesGoToUnblockRetryQueue)
{
    ASSERT_EQ(addContextToRetryPubQueue(ctx(1, 5)), 0);
    ASSERT_EQ(addContextToRetryPubQueue(ctx(2, 6)), 0);
    PubContext *k = fetchDueRetryContext(0);
    PubContext *o = fetchDueRetryContext(1);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(k->version, 5u);
    EXPECT_EQ(o->version, 6u);
    vornFreeContextOfPubAck(k);
    vornFreeContextOfPubAck(o);
}

// A context that failed waits for its due time instead of being taken at
// once; the back-off doubles and is bounded.
TEST_F(PubQueueTest, DelayedContextIsHeldBackUntilDueWithoutBlockingOthers)
{
    PubContext *late = ctx(2, 5);
    vornDelayPubContext(late);
    vornDelayPubContext(late);  // second failure in a row
    // The second delay counts from the current time, not from the first due time: at nowMs 1000
    // this is 1000 plus twice the base, not plus three times.
    EXPECT_EQ(late->dueMs, world().nowMs + 2 * VORN_PUB_RETRY_BASE_MS);
    ASSERT_EQ(addContextToRetryPubQueue(late), 0);
    ASSERT_EQ(addContextToRetryPubQueue(ctx(3, 9)), 0);
    PubContext *first = fetchDueRetryContext(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->version, 9u);
    vornFreeContextOfPubAck(first);
    EXPECT_EQ(fetchDueRetryContext(1), nullptr);
    // The fetch that returned null kept the context, and a held-back context still counts in the
    // depth.
    EXPECT_EQ(retryQueueDepth(1), 1u);
    world().nowMs += 2 * VORN_PUB_RETRY_BASE_MS;
    PubContext *again = fetchDueRetryContext(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->version, 5u);
    vornFreeContextOfPubAck(again);
}

TEST(PubRetryBackoff, DoublesFromBaseAndStaysBounded)
{
    EXPECT_EQ(vornPubRetryBackoffMs(0), 0u);
    EXPECT_EQ(vornPubRetryBackoffMs(1), VORN_PUB_RETRY_BASE_MS);
    // The first failure waits one base, so the third waits base * 2 * 2. Huge counts must end at
    // the maximum and not overflow or wrap to a short wait.
    EXPECT_EQ(vornPubRetryBackoffMs(3), 4 * VORN_PUB_RETRY_BASE_MS);
    EXPECT_EQ(vornPubRetryBackoffMs(1000), VORN_PUB_RETRY_MAX_MS);
    EXPECT_EQ(vornPubRetryBackoffMs(~0ull), VORN_PUB_RETRY_MAX_MS);
}
