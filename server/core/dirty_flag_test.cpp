/*
 * Runs the dirty-flag writers against a cluster record chosen by the test, with a recorder in
 * place of the store, and compares the written block byte by byte. Each test describes the cluster
 * through the fixture, calls a writer and checks g_blocks. Expected rows stand in the order node,
 * NVRAM, recoverable, with one column for each node; 1 is valid and 2 invalid.
 */
#include "server/core/dirty_flag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/core/core_node.h"
#include "server/core/core_test_support.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/outside_test_support.h"
#include "server/core/subsys_test_support.h"

namespace {

std::vector<VORN_DIRTY_FLAG_VALID_S> g_blocks;
int g_failures = 0;

s32 recordBlock(const VORN_DIRTY_FLAG_VALID_S *block)
{
    // The block is copied before the failure is decided, so refused tries show up in g_blocks as
    // well. The copy is needed because the writers keep their block on the stack.
    g_blocks.push_back(*block);
    if (g_failures > 0) {
        g_failures--;
        return -1;
    }
    return 0;
}

// Builds the expected block from three rows of eight bytes.
VORN_DIRTY_FLAG_VALID_S block(const u8 (&rows)[3][8])
{
    VORN_DIRTY_FLAG_VALID_S b {};
    memcpy(b.flagBitMap, rows, sizeof(b.flagBitMap));
    return b;
}

class DirtyFlagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_blocks.clear();
        g_failures = 0;
        core_test::resetSubsysTables();
        setDirtyFlagWriteForTest(recordBlock);
        // As node 0, the test passes the master check whenever cluster() is given master 0.
        setVornSeamLocalNodeId(0);
        resetVornClsInfoForTest();
    }
    void TearDown() override
    {
        core_test::resetSubsysTables();
        setVornSeamLocalNodeId(-1);
    }
    void cluster(u16 master, u32 nodeMap, u16 writeMode, u64 features, u16 upgrade)
    {
        MON_VORN_CLS_INFO_S info {};
        info.masterNid = master;
        info.slaveNid = 1;
        info.nodeMap = nodeMap;
        info.writeMode = writeMode;
        info.startWorkFeature = features;
        info.upgradeStatus = upgrade;
        setVornClsInfoForTest(&info);
    }
    void expectOneBlock(const u8 (&rows)[3][8])
    {
        // A fatal assertion leaves the helper here, so g_blocks[0] is not read when nothing was
        // written.
        ASSERT_EQ(g_blocks.size(), 1u);
        VORN_DIRTY_FLAG_VALID_S expected = block(rows);
        EXPECT_EQ(memcmp(&g_blocks[0], &expected, sizeof(expected)), 0);
    }
};

TEST_F(DirtyFlagTest, OnlineNodesValidInWriteThrough)
{
    // Map 0x3 is nodes 0 and 1; write mode 2 turns their NVRAM flags to 2.
    cluster(0, 0x3, 2, 6, 0);
    ASSERT_EQ(setVornOnlineNodeDirtyFlagValid(), 0);
    const u8 rows[3][8] = {{1, 1, 0, 0, 0, 0, 0, 0}, {2, 2, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}};
    expectOneBlock(rows);
}

TEST_F(DirtyFlagTest, OnlineNodesValidInWriteBack)
{
    // Map 0x5 is nodes 0 and 2; in write mode 1 all three rows take the valid flag.
    cluster(0, 0x5, 1, 6, 0);
    ASSERT_EQ(setVornOnlineNodeDirtyFlagValid(), 0);
    const u8 rows[3][8] = {{1, 0, 1, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 0, 0, 0}};
    expectOneBlock(rows);
}

TEST_F(DirtyFlagTest, NodesMissingFromTheMapMarkedInvalid)
{
    // Map 0x7 leaves nodes 3 to 7 missing, and only their node row is marked.
    cluster(0, 0x7, 1, 6, 0);
    ASSERT_EQ(setVornNotOnlineNodeDirtyFlagInvalid(), 0);
    const u8 rows[3][8] = {{0, 0, 0, 2, 2, 2, 2, 2}, {0}, {0}};
    expectOneBlock(rows);
}

TEST_F(DirtyFlagTest, SharedNvramWriteThroughUpgradeMarksNothing)
{
    // Nodes 3 to 7 are missing here too, but both feature bits, write mode 2 and the upgrade
    // together keep their flags.
    cluster(0, 0x7, 2, 6, 1);
    ASSERT_EQ(setVornNotOnlineNodeDirtyFlagInvalid(), 0);
    EXPECT_TRUE(g_blocks.empty());
    // A full map leaves no fault node, the other way to write nothing.
    cluster(0, 0xFF, 1, 6, 0);
    core_test::LogWatch log;
    ASSERT_EQ(setVornNotOnlineNodeDirtyFlagInvalid(), 0);
    EXPECT_TRUE(g_blocks.empty());
    EXPECT_TRUE(log.has("VORN_DIRTY:there is no fault node,no need to set dirty flag."));
}

TEST_F(DirtyFlagTest, SlaveWritesNothing)
{
    // The master is node 5 while the local node is 0, so each writer reports success without a
    // block.
    cluster(5, 0x23, 1, 6, 0);
    EXPECT_EQ(setVornOnlineNodeDirtyFlagValid(), 0);
    EXPECT_EQ(setVornNotOnlineNodeDirtyFlagInvalid(), 0);
    EXPECT_EQ(setVornNvramDirtyFlagInvalid(), 0);
    EXPECT_TRUE(g_blocks.empty());
}

TEST_F(DirtyFlagTest, NvramRowInvalidForTheNodeMap)
{
    // Map 0x81 is nodes 0 and 7, the two ends of the row.
    cluster(0, 0x81, 1, 6, 0);
    ASSERT_EQ(setVornNvramDirtyFlagInvalid(), 0);
    const u8 rows[3][8] = {{0}, {2, 0, 0, 0, 0, 0, 0, 2}, {0}};
    expectOneBlock(rows);
}

TEST_F(DirtyFlagTest, LocalFlagsRetryThreeTimes)
{
    // The manual clock turns the retry sleeps into additions, so the test doesn't wait.
    core_test::ManualClock clock;
    setVornSeamLocalNodeId(3);
    // Three failures use up the three tries, each followed by 100 ticks of sleep.
    g_failures = 3;
    EXPECT_EQ(setLocalVornDirtyFalg(1, 2, 0), -1);
    EXPECT_EQ(g_blocks.size(), 3u);
    EXPECT_EQ(clock.sleptTicks(), 300u);
    const u8 rows[3][8] = {{0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 2, 0, 0, 0, 0}, {0}};
    VORN_DIRTY_FLAG_VALID_S expected = block(rows);
    EXPECT_EQ(memcmp(&g_blocks[0], &expected, sizeof(expected)), 0);
    g_blocks.clear();
    // One failure lets the second try succeed, hence two recorded blocks.
    g_failures = 1;
    EXPECT_EQ(setLocalVornDirtyFalg(1, 1, 1), 0);
    EXPECT_EQ(g_blocks.size(), 2u);
    // Columns run from 0 to 7, so 8 is the first id refused.
    setVornSeamLocalNodeId(8);
    EXPECT_EQ(setLocalVornDirtyFalg(1, 1, 1), -1);
}

TEST_F(DirtyFlagTest, StoreFailureIsReturned)
{
    cluster(0, 0x3, 1, 6, 0);
    // A single failure is enough, because this path does not retry.
    g_failures = 1;
    EXPECT_EQ(setVornOnlineNodeDirtyFlagValid(), -1);
}

}  // namespace
