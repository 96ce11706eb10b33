// The RAID fault thread itself: once released, it handles one queued event per
// tick. The thread lives as long as the process, so this program holds only
// this test and keeps its recorder installed to the end.
#include "server/storage/partition/disk_event.h"

#include <sys/socket.h>

#include "outside/notifyproxy/notifyproxy.h"
#include "platform/netlink_seam.h"
#include "server/storage/partition/raid_test_support.h"

using namespace raidtest;

namespace {

int datagramSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

class DiskEventThread : public RaidFixture {
protected:
    // The thread goes on after the test: before the fixture goes, its commands
    // are answered by a runner that needs nothing of the fixture and it stops
    // running jobs, so it touches nothing the process's exit destroys.
    void TearDown() override {}
    void quietThread()
    {
        VornStorageCmdRunner quiet;
        quiet.argv = [](const VornCmdArgv &) { return 0; };
        quiet.shell = [](const std::string &) { return 0; };
        quiet.readShell = [](const std::string &, std::string *) { return 0; };
        setVornStorageCmdRunner(quiet);
        pauseVornRaidFaultThreadForTest();
    }
};

TEST_F(DiskEventThread, ThreeQueuedEventsAreHandledInThreeConsecutiveTicks)
{
    vorn::netlinkseam::setSocketFactory(datagramSocket);
    ASSERT_EQ(initVornDevicePartition(), 0);
    std::mutex lock;
    std::vector<u64> updateTicks;
    rec_.answer = [&lock, &updateTicks](const std::string &line) -> s32 {
        if (line.find("vorn_mdadm_update") != std::string::npos) {
            std::lock_guard<std::mutex> guard(lock);
            updateTicks.push_back(getVornRaidTickCount());
        }
        return 0;
    };
    for (u32 id = 1; id <= 3; ++id) {
        EVENT_DISK_CHANGE_S param {id, 0, 0, VORN_DISK_PARTITION_ZOZOVE, 0};
        processDiskEvent(VORN_DISK_EVENT_OUT, &param, sizeof(param));
    }
    EXPECT_EQ(getVornRaidTickCount(), 0u);
    ASSERT_EQ(startHandleRaidFault(), 0);
    ASSERT_EQ(startHandleRaidFault(), 0);
    for (int i = 0; i < 30000 && getVornRaidTickCount() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(getVornRaidTickCount(), 5u);
    std::lock_guard<std::mutex> guard(lock);
    std::vector<u64> expected = {0, 1, 2};
    EXPECT_EQ(updateTicks, expected);
    auto updates = rec_.matching("vorn_mdadm_update");
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_NE(updates[0].find("DISK_OUT 1 "), std::string::npos);
    EXPECT_NE(updates[2].find("DISK_OUT 3 "), std::string::npos);
    // The first tick ran the periodic check too, the later ones did not.
    EXPECT_EQ(rec_.matching("vorn_mdadm_periodic_check").size(), 1u);
    quietThread();
}

}  // namespace
