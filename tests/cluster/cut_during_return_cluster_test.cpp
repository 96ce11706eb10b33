// A master cut off while a returning node configures under it: the node's
// start waits for the master's answers about its copies, which never come.
// The monitor elects again at once, and its operations to the returning node
// wait behind that start; the start gives way to them, so the cluster serves
// again within seconds, not after the start's minute of reports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class CutDuringReturnCluster : public ClusterFixture<> {
public:
    CutDuringReturnCluster() : ClusterFixture("vcr", VORNC_BIN, 20) {}
};

TEST_F(CutDuringReturnCluster, TheReturningNodeGivesWayToTheNextElection)
{
    // The monitor runs beside node 2's server, which it makes the first
    // master; a kill moves the master elsewhere and leaves node 2 to return.
    RunResult up = vc({"up", "3", "--master", "2", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_GE(dir_->servingMaster(3, 90), 0);
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    int old = -1;
    StatusWait moved = waitStatus(
        [&](const std::string &out) {
            old = servingMasterBesides(out, 2);
            return old >= 0;
        },
        90);
    ASSERT_TRUE(moved.held) << moved.out;
    // The cut below leaves the slave alone with node 2: the monitor elects
    // it only once it knows it holds every decided write (after this
    // master's start has ended, unless it held them already; the master may
    // serve before). Cut earlier, and the monitor rightly waits for the
    // master it cannot reach.
    ASSERT_TRUE(dir_->monitorHoldsEveryWrite(3 - old - 2, 60)) << vc({"monitor", "status"}).out
                                                                << dir_->monitorLog();
    // The master's answers to node 2's reports about its copies come after
    // the reports' time-out, so that the cut surely falls while node 2 waits
    // for one.
    const std::string toReturning = "from " + std::to_string(old) + " to 2";
    ASSERT_EQ(vc({"fault", "set", "delay 20000 " + toReturning + " opcode 64 kind reply"}).status, 0);
    const size_t before = dir_->nodeLog(2).size();
    ASSERT_EQ(vc({"restart", "2"}).status, 0);
    ASSERT_TRUE(dir_->nodeLogShowsSince(2, before, "Vorn snapshot add(vorn_metadata.db", 60));
    const int other = 3 - old - 2;
    const auto cut = std::chrono::steady_clock::now();
    RunResult partition = vc({"fault", "add", "partition " + std::to_string(old) + " 2," + std::to_string(other)});
    ASSERT_EQ(partition.status, 0) << partition.out;

    // Node 2 and the other node serve again, and the monitor is done with
    // them (the status reads normal from a configure on, so the monitor
    // says when the configure has ended); without giving way node 2 would
    // hold the election a minute.
    StatusWait served = waitStatus(
        [&](const std::string &out) {
            int now = servingMasterBesides(out, old);
            return now >= 0 && nodeStatusFields(out, 3 - old - now)["state"] == "normal";
        },
        120);
    ASSERT_TRUE(served.held) << served.out << dir_->monitorLog();
    ASSERT_TRUE(dir_->monitorIdle("0x6", 120)) << vc({"monitor", "status"}).out << dir_->monitorLog();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut).count();
    EXPECT_LT(seconds, 40) << dir_->monitorLog();
    EXPECT_TRUE(dir_->nodeLogShowsSince(2, before, "the cluster monitor sent a newer operation, stop sync", 5));
    // The report then outstanding is given up at once, not when its
    // message's time runs out (which held the election several seconds).
    EXPECT_TRUE(dir_->nodeLogShowsSince(2, before, "unanswered, the cluster monitor sent a newer operation", 5));

    const int now = servingMasterBesides(served.out, old);
    RunResult created = dir_->vorncWhileBusy(now, "createdb cr.db disk_database");
    EXPECT_NE(created.out.find("ok"), std::string::npos) << created.out;
    RunResult written = dir_->vorncWhileBusy(now, "set cr.db insert disk_item k1 amount 1");
    EXPECT_NE(written.out.find("ok"), std::string::npos) << written.out;
}

#else
TEST(CutDuringReturnCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
