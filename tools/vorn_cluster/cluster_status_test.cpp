/*
 * Checks clusterStatusLines and servingMaster on hand-written status lines, so no cluster, socket
 * or process is needed. The first three tests share one supervisor listing and vary the monitor's
 * side: a full answer, an answer with gaps and odd numbers, and none at all. The last test feeds
 * monitor lines alone to servingMaster, mostly as variations of one serving master with something
 * missing. Expected status lines are compared whole, so a changed field name, order or space in
 * the output shows up here.
 */
#include "tools/vorn_cluster/cluster_status.h"

#include <gtest/gtest.h>

namespace vorncluster {
namespace {

// The state word and pid are expected back unchanged, as in killed:9 0 for node 1; the monitor's
// own line comes after the nodes, as in the output.
const std::vector<std::string> kSupervisor = {"node 0 running 101", "node 1 killed:9 0", "node 2 running 103",
                                              "monitor running 104"};

// The monitor's status lines as it prints them.
const std::vector<std::string> kMonitor = {
    "cluster epoch=4 master=2 slave=0 nodemap=0x5 writemode=0 step=idle queued=0",
    "node 0 alive=1 joined=1 held=0 status=2 role=2 epoch=4 heartbeats=80 age_ms=120 lastop=0 lastresult=0",
    "node 1 alive=0 joined=0 held=0 status=3 role=1 epoch=3 heartbeats=40 age_ms=9000 lastop=0 lastresult=0",
    "node 2 alive=1 joined=1 held=0 status=2 role=1 epoch=4 heartbeats=85 age_ms=90 lastop=0 lastresult=0",
    "lock 0 holder=-1",
};

TEST(ClusterStatus, EachNodeShowsItsProcessAndTheMonitorsView)
{
    // Role 1 comes out as master and 2 as slave, status 2 as normal and 3 as abnormal. Node 1
    // keeps epoch=3 while the cluster line says 4, so the old value stays visible beside
    // monitor=lost.
    std::vector<std::string> out = clusterStatusLines(kSupervisor, &kMonitor, "");
    // Three nodes, the monitor and the databases note make five; the lock line adds none. The size
    // is asserted, not just expected, because the loop below indexes out.
    ASSERT_EQ(out.size(), 5u);
    struct Case {
        size_t line;
        const char *expected;
    } cases[] = {
        {0, "node 0 running 101 role=slave state=normal epoch=4 monitor=alive heartbeat_age_ms=120 "
            "databases=unreported"},
        {1, "node 1 killed:9 0 role=master state=abnormal epoch=3 monitor=lost heartbeat_age_ms=9000 "
            "databases=unreported"},
        {2, "node 2 running 103 role=master state=normal epoch=4 monitor=alive heartbeat_age_ms=90 "
            "databases=unreported"},
        {3, "monitor running 104 epoch=4 master=2 slave=0 nodemap=0x5"},
        {4, "databases: the servers report no per-database snapshot version or lag yet"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(out[c.line], c.expected);
    }
}

TEST(ClusterStatus, NodesTheMonitorHasNotHeardOrCannotTellAreMarked)
{
    // Node 0 was never heard (heartbeats=0, age_ms=-1) and is expected with dashes and without an
    // age field. Node 2 has held=1, which is added to alive after a comma.
    const std::vector<std::string> monitor = {
        "cluster epoch=0 master=-1 slave=-1 nodemap=0x0 writemode=0 step=idle queued=0",
        "node 0 alive=0 joined=0 held=0 status=0 role=0 epoch=0 heartbeats=0 age_ms=-1 lastop=0 lastresult=0",
        "node 2 alive=1 joined=0 held=1 status=9 role=7 epoch=1 heartbeats=2 age_ms=5 lastop=0 lastresult=0",
    };
    std::vector<std::string> out = clusterStatusLines(kSupervisor, &monitor, "");
    // Stops the test before the indexing below if a node line is missing.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "node 0 running 101 role=- state=- epoch=- monitor=no-heartbeat databases=unreported");
    // The monitor names no node 1 at all.
    EXPECT_EQ(out[1], "node 1 killed:9 0 role=? state=? epoch=? monitor=unknown databases=unreported");
    // Numbers without a name are shown as they came.
    EXPECT_EQ(out[2], "node 2 running 103 role=7 state=9 epoch=1 monitor=alive,held heartbeat_age_ms=5 "
                      "databases=unreported");
}

TEST(ClusterStatus, WithoutAMonitorAnswerTheReasonIsShown)
{
    // A null monitor still has to give five lines: question marks mean nobody could be asked,
    // unlike the dash for a node the monitor knows but has not heard. The reason belongs on the
    // monitor's line.
    std::vector<std::string> out = clusterStatusLines(kSupervisor, nullptr, "nobody answers on /x/monitor.sock");
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "node 0 running 101 role=? state=? epoch=? monitor=unknown databases=unreported");
    EXPECT_EQ(out[3], "monitor running 104 (nobody answers on /x/monitor.sock)");
}

// A node applying its configure already reports itself normal in its
// heartbeats, and answers the configure before its databases start: only its
// report that the start of work of the cluster's epoch ended, beside the
// monitor's record of the configure answered (joined), tells that it serves.
TEST(ClusterStatus, AMasterServesOnceTheMonitorHasConfiguredIt)
{
    // The two cluster lines differ in step and nodemap: 0x0 has no node in it yet, 0x1 has bit 0
    // set for node 0, as 0x5 above stands for nodes 0 and 2.
    const std::string configuring = "cluster epoch=7 master=0 slave=-1 nodemap=0x0 writemode=1 step=conf queued=0";
    const std::string configured = "cluster epoch=7 master=0 slave=-1 nodemap=0x1 writemode=1 step=idle queued=0";
    // In the row with node 20, that line comes before node 2's and carries no started field, so
    // matching on the bare text "node 2" would pick the wrong line and give -1 instead of 2.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int master;
    } cases[] = {
        {"master in its configure, already reporting normal",
         {configuring, "node 0 alive=1 joined=0 held=0 status=2 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                       "lastresult=-1"},
         -1},
        {"master configured and normal, its start ended",
         {configured, "node 0 alive=1 joined=1 held=0 status=2 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1 started=7"},
         0},
        {"master configured and normal, its start still running",
         {configured, "node 0 alive=1 joined=1 held=0 status=2 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1 started=0"},
         -1},
        {"master configured and normal, the start that ended is of an earlier epoch",
         {configured, "node 0 alive=1 joined=1 held=0 status=2 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1 started=6"},
         -1},
        {"master configured and normal, from a monitor that says nothing of the start",
         {configured, "node 0 alive=1 joined=1 held=0 status=2 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1"},
         -1},
        {"master configured but only ready",
         {configured, "node 0 alive=1 joined=1 held=0 status=1 role=1 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1 started=7"},
         -1},
        {"named master whose heartbeat says slave",
         {configured, "node 0 alive=1 joined=1 held=0 status=2 role=2 epoch=7 heartbeats=9 age_ms=5 lastop=1 "
                      "lastresult=1 started=7"},
         -1},
        {"no master elected",
         {"cluster epoch=0 master=-1 slave=-1 nodemap=0x0 writemode=1 step=idle queued=0",
          "node 0 alive=1 joined=0 held=0 status=0 role=0 epoch=0 heartbeats=0 age_ms=-1 lastop=0 lastresult=0"},
         -1},
        {"the master of three is node 2, node 20 is another",
         {"cluster epoch=4 master=2 slave=0 nodemap=0x5 writemode=0 step=idle queued=0",
          "node 0 alive=1 joined=1 held=0 status=2 role=2 epoch=4 heartbeats=80 age_ms=12 lastop=0 lastresult=0",
          "node 20 alive=1 joined=1 held=0 status=2 role=1 epoch=4 heartbeats=80 age_ms=12 lastop=0 lastresult=0",
          "node 2 alive=1 joined=1 held=0 status=2 role=1 epoch=4 heartbeats=85 age_ms=9 lastop=0 lastresult=0 "
          "started=4"},
         2},
        {"no cluster line", {"node 0 alive=1 joined=1 held=0 status=2 role=1 epoch=7"}, -1},
        {"a master that is not a number", {"cluster epoch=7 master=x0 slave=-1", "node x0 joined=1 status=2 role=1"}, -1},
    };
    // A mismatch does not stop the loop, and the row's text names the case in the failure message.
    for (const Case &c : cases) {
        EXPECT_EQ(servingMaster(c.lines), c.master) << c.what;
    }
}

} // namespace
} // namespace vorncluster
