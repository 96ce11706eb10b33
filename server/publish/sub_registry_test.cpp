/*
 * Exercises the registry directly, without the engine's threads: registering, repeating, refusing,
 * cancelling and bulk removal. Each test starts from installWorld and then checks both the records
 * that must be gone and those that must remain. The pruning of empty tables and databases is
 * checked through lookups that must return null.
 */
#include "server/publish/sub_registry.h"

#include <gtest/gtest.h>

#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
class SubRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { installWorld(); }
};
}  // namespace

TEST_F(SubRegistryTest, RepeatWithoutFirstChangesNothingWithFirstResetsAndKeepsGapCount)
{
    SubRegInfo *r = addSub("s", 2, 5, 7, "T", 10);
    ASSERT_NE(r, nullptr);
    // Put the record into a state a reset would visibly change, so the two calls below can be told
    // apart.
    r->status = VORN_SUB_PUBLISHING;
    r->gapCount = 4;
    u64 oldEpoch = r->epoch;
    SubMgTabInfo *t = vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(7), "T");
    SubInfo again = subInfo("s", 2, 5, 7, "T", 20, 21);
    // 11 is the value of VORN_ERR_SUB_REGISTERED. The versions 20 and 21 offered here must not
    // reach the record.
    EXPECT_EQ(vornAddRegSubInfo(t, &again, 0), 11);
    EXPECT_EQ(r->virPubVersion, 10u);
    EXPECT_EQ(r->status, VORN_SUB_PUBLISHING);
    EXPECT_EQ(vornAddRegSubInfo(t, &again, 1), 0);
    EXPECT_EQ(r->virPubVersion, 20u);
    EXPECT_EQ(r->reltPubVersion, 21u);
    EXPECT_EQ(r->status, VORN_SUB_IDLE);
    // The reset leaves gapCount at 4 while versions, status and epoch change.
    EXPECT_EQ(r->gapCount, 4u);
    EXPECT_NE(r->epoch, oldEpoch);
    EXPECT_EQ(t->subscribers.size(), 1u);
}

// Node 2 and session 5 are shared, so a match that skipped the site would fold both clients into
// one record.
TEST_F(SubRegistryTest, ClientsDifferingOnlyInSiteAreTwoSubscribers)
{
    ASSERT_NE(addSub("a", 2, 5, 7, "T", 1), nullptr);
    ASSERT_NE(addSub("b", 2, 5, 7, "T", 1), nullptr);
    EXPECT_EQ(vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(7), "T")->subscribers.size(), 2u);
}

// A wildcard address is never a subscriber: one stored would let a later
// bulk removal with that address wipe every client's subscriptions.
TEST_F(SubRegistryTest, WildcardAddressesAreRefusedAtRegistration)
{
    struct Case {
        u16 node;
        u16 sid;
    } cases[] = {{VORN_SUB_ANY_NODE, 5}, {2, VORN_SUB_ANY_SID}, {VORN_SUB_ANY_NODE, VORN_SUB_ANY_SID}};
    ASSERT_NE(addSub("a", 2, 5, 7, "T", 1), nullptr);
    // `first` is 1 in each round, which shows that the refusal comes before any reset or add. The
    // one valid subscriber keeps the table alive, and its count must stay 1.
    for (const Case &c : cases) {
        SubMgTabInfo *t = vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(7), "T");
        SubInfo s = subInfo("a", c.node, c.sid, 7, "T");
        EXPECT_EQ(vornAddRegSubInfo(t, &s, 1), -1) << c.node << "/" << c.sid;
        EXPECT_EQ(t->subscribers.size(), 1u);
    }
}

TEST_F(SubRegistryTest, CancellingLastSubscriberPrunesTableAndDatabase)
{
    ASSERT_NE(addSub("a", 2, 5, 7, "T", 1, 50), nullptr);
    SubMgDbInfo *d = vornFindSubMgDbInfoByDbid(7);
    vornDelRegSubInfo(d, vornFindSubMgTabInfoByTab(d, "T"), "a", 2, 5);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(7), nullptr);
    // The version only seeds a new record, so reading back 90 proves that the old record is really
    // gone.
    SubMgDbInfo *fresh = vornGetSubMgDbInfoByDbid(7, 90);
    EXPECT_EQ(fresh->lastPubVersion, 90u);
}

TEST_F(SubRegistryTest, BulkRemovalTakesOneClientEverywhereAndReportsEach)
{
    addSub("a", 2, 5, 7, "T", 1);
    addSub("a", 2, 5, 7, "U", 1);
    addSub("a", 2, 5, 8, "T", 1);
    addSub("a", 3, 5, 7, "T", 1);
    std::vector<RemovedSub> removed;
    vornDelSubRegister("a", 2, 5, &removed);
    // Two tables in database 7 and one in database 8 belong to node 2; the subscription of node 3
    // differs in the node alone and must survive.
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_EQ(findSub(7, "T", "a", 2, 5), nullptr);
    EXPECT_NE(findSub(7, "T", "a", 3, 5), nullptr);
    // Table U lost its only subscriber and goes, while database 7 stays because node 3 still holds
    // T.
    EXPECT_EQ(vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(7), "U"), nullptr);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(8), nullptr);
}

TEST_F(SubRegistryTest, PerDatabaseRemovalLeavesOtherDatabases)
{
    addSub("a", 2, 5, 7, "T", 1);
    addSub("a", 2, 5, 8, "T", 1);
    vornDelSubRegisterOfDb("a", 2, 5, 7);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(7), nullptr);
    EXPECT_NE(findSub(8, "T", "a", 2, 5), nullptr);
}

TEST_F(SubRegistryTest, WildcardRemovalEmptiesVisitedDatabases)
{
    addSub("a", 2, 5, 7, "T", 1);
    addSub("b", 3, 6, 7, "U", 1);
    // Neither site x nor session 9 belongs to a subscriber: the wildcard node by itself makes the
    // removal match both clients.
    vornDelSubRegisterOfDb("x", VORN_SUB_ANY_NODE, 9, 7);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(7), nullptr);
}

TEST_F(SubRegistryTest, EmptyDatabaseRecordIsRemovedByNextBulkRemoval)
{
    // A record created without any table has no subscriber whose removal could prune it; the bulk
    // walk still visits it and drops it.
    ASSERT_NE(vornGetSubMgDbInfoByDbid(9, 1), nullptr);
    vornDelSubRegister("a", 2, 5);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(9), nullptr);
}

TEST_F(SubRegistryTest, ExitReleasesRootAndInitCreatesItAgain)
{
    addSub("a", 2, 5, 7, "T", 1);
    EXPECT_EQ(vornExitSubRegister(), 0);
    EXPECT_EQ(g_SubMgDb, nullptr);
    // Lookups must cope with a missing root and answer null.
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(7), nullptr);
    EXPECT_EQ(vornInitSubRegister(), 0);
    EXPECT_NE(g_SubMgDb, nullptr);
}
