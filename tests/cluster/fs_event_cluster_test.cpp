// File-system faults reach a running server through its event source: the
// kernel has no file-system event socket here, so each node's listener reads
// the local source in its own platform directory, and `vorn_cluster fsfault`
// writes the kernel's message into it. What a user sees is the node's log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

class FsEventCluster : public ClusterFixture<> {
protected:
    FsEventCluster() : ClusterFixture("vfs") {}

    // Waits (up to 90 s) until node 0's log holds every line of texts.
    bool logShows(const std::vector<std::string> &texts) const { return dir_->logShows(0, texts, 90); }
    // Waits (up to 90 s) until the launcher's status shows node 0 in a state
    // other than state.
    bool nodeLeaves(const std::string &state)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string now = nodeStatusFields(vc({"status"}).out, 0)["state"];
            if (!now.empty() && now != state) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
};

}  // namespace

TEST_F(FsEventCluster, FaultsWrittenIntoTheNodeSourceReachTheListener)
{
    RunResult up = vc({"up", "1", "--timeout", "60", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    // The init row made the source and the RAID row released its listener.
    ASSERT_TRUE(logShows({"File-system events come from the local source in /etc/zul/netlink.",
                          "Start to listen file system fault event."}))
        << vc({"logs", "0"}).out;

    // Refused by the launcher before anything is sent.
    struct Refusal {
        std::vector<std::string> args;
    } refusals[] = {
        {{"fsfault", "0", std::string(52, 'd')}},
        {{"fsfault", "0", ""}},
        {{"fsfault", "1", "md200"}},
        {{"fsfault", "0", "md200", "--port", "604"}},  // nobody listens there
        {{"fsfault", "0"}},
    };
    for (const Refusal &r : refusals) {
        EXPECT_NE(vc(r.args).status, 0) << r.args.size();
    }

    // A device the server does not own is only logged.
    ASSERT_EQ(vc({"fsfault", "0", "sda"}).status, 0);
    EXPECT_TRUE(logShows({"VORN receive fileSystem fault notify, the device is(sda).",
                          "VORN do not handle this device (sda) ext3 file fault."}))
        << vc({"logs", "0"}).out;
    std::string before = vc({"logs", "0"}).out;
    EXPECT_EQ(before.find("add fs repair op"), std::string::npos) << before;

    // A fault on the RAID's file system becomes a repair through the monitor
    // client: the server stops its work and leaves service.
    ASSERT_EQ(nodeStatusFields(vc({"status"}).out, 0)["state"], "normal") << vc({"status"}).out;
    ASSERT_EQ(vc({"fsfault", "0", "md200"}).status, 0);
    // (The notice line itself is rate-limited and the sda one just used it.)
    EXPECT_TRUE(logShows({"VORN server add fs repair op to cls mon queue success.",
                          "VORN fix the filesystem", "fault end."}))
        << vc({"logs", "0"}).out;
    EXPECT_TRUE(nodeLeaves("normal")) << vc({"status"}).out;
}
