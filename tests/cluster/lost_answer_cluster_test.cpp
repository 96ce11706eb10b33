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
    // The answers to a synchronise (10) and to a configure (6) never arrive.
    RunResult fault = vc({"fault", "set", "drop 1 opcode 10", "drop 1 opcode 6"});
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
    // that the configure is done may come a moment later.
    for (const char *line : {"no answer to operation 5 came, but its heartbeat shows it done",
                             "no answer to operation 1 came, but its heartbeat shows it done"}) {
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
