// The monitor's write-mode orders reach a running server's write-mode switch
// and the RAID row of its start-work flow mounts the stand-in partition, as a
// user of the local cluster sees them: the node's log and its mount table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

class WriteModeCluster : public ClusterFixture<> {
protected:
    WriteModeCluster() : ClusterFixture("vwm") {}

    // Waits (up to 60 s) until node 0's log holds the line.
    bool logShows(const std::string &text) const { return dir_->logShows(0, {text}, 60); }
};

}  // namespace

TEST_F(WriteModeCluster, MonitorOrdersReachTheSwitchAndTheRaidRowMountsItsPartition)
{
    RunResult up = vc({"up", "1", "--timeout", "60", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;

    // The start-work row "mount md200" ran the stand-in RAID scripts: the
    // node's mount table (its stand-in of mount) lists the partition.
    RunResult mounted = vc({"exec", "0", "/ORX/script/bin/mount"});
    EXPECT_NE(mounted.out.find("/dev/md200 on /ORX/vorn/store"), std::string::npos) << mounted.out;

    // A node in disk mode has no write cache to switch: the order succeeds
    // and only its reason is noted, then cleared by the write-back order.
    ASSERT_EQ(vc({"monitor", "writemode", "through"}).status, 0);
    EXPECT_TRUE(logShows("VORN_WRITE_CTRL: add write through info 1, cur write through info 1."))
        << vc({"logs", "0"}).out;
    ASSERT_EQ(vc({"monitor", "writemode", "back"}).status, 0);
    EXPECT_TRUE(logShows("VORN_WRITE_CTRL: del write through info 1, cur write through info 0."))
        << vc({"logs", "0"}).out;

    RunResult status = vc({"status"});
    EXPECT_EQ(nodeStatusFields(status.out, 0)["state"], "normal") << status.out;
}
