/*
 * Runs the NVRAM start and stop steps against a command recorder and a directory tree under root_.
 * Each test first sets the dirty flag and puts files into the directory, then runs the step and
 * compares the recorded commands, the result and whether the files are still there. As the script
 * is only recorded, a change in the directory comes from the code under test.
 */
#include "server/storage/partition/nvram_partition.h"

#include "server/storage/partition/raid_test_support.h"

using namespace raidtest;

namespace {

class NvramPartition : public RaidFixture {
protected:
    void nvramFlag(u8 value)
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        // The whole block is zeroed first, so no value of an earlier setup remains beside the one
        // NVRAM entry.
        memset(&g_vornClsInfo.vornDirtyFalg, 0, sizeof(g_vornClsInfo.vornDirtyFalg));
        g_vornClsInfo.vornDirtyFalg.flagBitMap[VORN_DIRTY_NVRAM_TYPE][0] = value;
    }
    // One file in a subdirectory and one plain file: emptying has to remove whole trees, not only
    // files.
    void fillNvram()
    {
        std::filesystem::create_directories(root_ + "/ORX/vorn/nvram/db_0");
        writeFile(root_ + "/ORX/vorn/nvram/db_0/db", "x");
        writeFile(root_ + "/ORX/vorn/nvram/paxos_1-magic.log", "y");
    }
    bool nvramEmpty() { return std::filesystem::is_empty(root_ + "/ORX/vorn/nvram"); }
};

TEST_F(NvramPartition, ValidCopyIsMountedAndKept)
{
    nvramFlag(VORN_DIRTY_FLAG_VALID);
    fillNvram();
    ASSERT_EQ(startVornNvramPartition(), 0);
    std::vector<std::string> expected = {
        "/ORX/script/vorn_nvram_mount.sh /dev/nvram_adapter /ORX/vorn/nvram MOUNT SAFE"};
    EXPECT_EQ(rec_.seen(), expected);
    EXPECT_FALSE(nvramEmpty());
}

TEST_F(NvramPartition, InvalidCopyIsEmptiedAndForceEndsTheMountCommand)
{
    nvramFlag(VORN_DIRTY_FLAG_INVALID);
    // The 32 is the feature bit that turns SAFE into FORCE in the mount command.
    setClsInfo(0, 1, 32);
    fillNvram();
    ASSERT_EQ(startVornNvramPartition(), 0);
    std::vector<std::string> expected = {
        "/ORX/script/vorn_nvram_mount.sh /dev/nvram_adapter /ORX/vorn/nvram MOUNT FORCE"};
    EXPECT_EQ(rec_.seen(), expected);
    EXPECT_TRUE(nvramEmpty());
    // Only the content may go; the mount point itself has to remain.
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/ORX/vorn/nvram"));
}

TEST_F(NvramPartition, UninitialisedFlagFailsAfterMounting)
{
    nvramFlag(VORN_DIRTY_FLAG_NOT_SET);
    fillNvram();
    EXPECT_EQ(startVornNvramPartition(), -1);
    // UNMOUNT contains MOUNT too, so a count of one also shows that the failure is not followed by
    // an unmount.
    EXPECT_EQ(rec_.matching("MOUNT").size(), 1u);
    EXPECT_FALSE(nvramEmpty());
}

TEST_F(NvramPartition, FailedMountAndUnmount)
{
    nvramFlag(VORN_DIRTY_FLAG_INVALID);
    fillNvram();
    rec_.answer = [](const std::string &) { return 256; };
    EXPECT_EQ(startVornNvramPartition(), -1);
    // The flag is invalid, so files that are still there show that the step ended at the failed
    // mount.
    EXPECT_FALSE(nvramEmpty());
    EXPECT_EQ(stopVornNvramPartition(), -1);
    EXPECT_EQ(rec_.seen().back(), "/ORX/script/vorn_nvram_mount.sh /dev/nvram_adapter /ORX/vorn/nvram UNMOUNT SAFE");
}

}  // namespace
