// A failover whose answers are lost on their way to the monitor: every
// answer of a synchronise and of a configure is dropped by the transport,
// while the servers' heartbeats go on. The monitor reads each operation's
// outcome from the heartbeats, so the cluster has a master again within
// seconds, not after the operations' time-outs (minutes), and it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class LostAnswerCluster : public ClusterFixture<> {
public:
    LostAnswerCluster() : ClusterFixture("vla", VORNC_BIN, 20) {}
};

TEST_F(LostAnswerCluster, AFailoverWhoseAnswersAreLostEndsWithinSeconds)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    const int old = dir_->servingMaster(3, 90);
    ASSERT_GE(old, 0);
    // The first configure's answers all in, so none of them is lost to the
    // fault below and read from a heartbeat before the failover.
    ASSERT_TRUE(dir_->monitorLogShows("MON_CONF: cluster configured", 60)) << dir_->monitorLog();
    // The answers to a synchronise (10) and to a configure (6) never reach
    // the monitor (module 1072); other messages that carry those opcodes go on.
    RunResult fault = vc({"fault", "set", "drop 1 module 1072 opcode 10", "drop 1 module 1072 opcode 6"});
    ASSERT_EQ(fault.status, 0) << fault.out;

    const auto lost = std::chrono::steady_clock::now();
    ASSERT_EQ(vc({"kill", std::to_string(old)}).status, 0);
    int next = -1;
    StatusWait served = waitStatus(
        [&](const std::string &out) {
            next = servingMasterBesides(out, old);
            return next >= 0;
        },
        120);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - lost).count();
    ASSERT_TRUE(served.held) << served.out << dir_->monitorLog();
    // The synchronise alone would be awaited 180 s, the configure 600 s.
    EXPECT_LT(seconds, 90) << dir_->monitorLog();
    // The status reads normal from the configure on: the monitor's word
    // that the configure is done, on every node of the new epoch, may come a
    // moment later. A client request that reaches a node still configuring
    // gets no answer, so the writes below wait for that word.
    const std::string epoch = nodeStatusFields(served.out, next)["epoch"];
    ASSERT_FALSE(epoch.empty()) << served.out;
    for (const std::string &line :
         {"no answer to operation 5 came, but its heartbeat shows it done in epoch " + epoch,
          "no answer to operation 1 came, but its heartbeat shows it done in epoch " + epoch,
          "MON_CONF: cluster configured, epoch " + epoch + ", master " + std::to_string(next)}) {
        EXPECT_TRUE(dir_->monitorLogShows(line, 60)) << line << "\n" << dir_->monitorLog();
    }

    RunResult created = dir_->vorncWhileBusy(next, "createdb la.db disk_database");
    EXPECT_NE(created.out.find("ok"), std::string::npos) << created.out;
    RunResult written = dir_->vorncWhileBusy(next, "set la.db insert disk_item k1 amount 1");
    EXPECT_NE(written.out.find("ok"), std::string::npos) << written.out;
}

#else
TEST(LostAnswerCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
