/*
 * Checks the text handling behind the status lines with literal supervisor, monitor and client
 * output. Each test passes lines straight to one function and compares the resulting strings, id
 * or map, so no cluster has to run. askNodes, which starts processes, is not called.
 */
#include "tools/vorn_cluster/node_databases.h"

#include <gtest/gtest.h>

namespace vorncluster {
namespace {

TEST(NodeDatabases, EachCopyIsShownWithItsLagBehindTheMaster)
{
    // Node 2 answered with a state line alone, so it holds no database, while node 3, asked for
    // below, has no entry at all and so did not answer. For db1, node 1 is 1060 - 1000 = 60
    // behind.
    NodeReports reports = {
        {0, {"state 2", "database db1 version 1060 readable 1", "database meta version 12 readable 1"}},
        {1, {"state 3", "database db1 version 1000 readable 1", "database meta version 12 readable 1",
             "database other version 4 readable 0"}},
        {2, {"state 3"}},
    };
    std::map<u32, std::string> f = databaseFields(reports, {0, 1, 2, 3}, 0);
    // The master is measured against its own report, so its lags are 0.
    EXPECT_EQ(f[0], "db1:v1060:lag0,meta:v12:lag0");
    EXPECT_EQ(f[1], "db1:v1000:lag60,meta:v12:lag0,other:v4:lag?") << "a database the master does not report";
    EXPECT_EQ(f[2], "none");
    EXPECT_EQ(f[3], "unanswered");
    // Without a master (or one that did not answer) no lag is known.
    EXPECT_EQ(databaseFields(reports, {1}, -1)[1], "db1:v1000:lag?,meta:v12:lag?,other:v4:lag?");
    // Node 5 has no report, so looking it up finds nothing and ends the same way as -1.
    EXPECT_EQ(databaseFields(reports, {1}, 5)[1], "db1:v1000:lag?,meta:v12:lag?,other:v4:lag?");
}

TEST(NodeDatabases, TheFieldsReplaceTheUnreportedMark)
{
    std::vector<std::string> lines = {
        "node 0 running 100 role=master databases=unreported",
        "node 1 running 101 role=slave databases=unreported",
        "node 12 running 102 role=slave databases=unreported",
        "monitor running 103 epoch=3 master=0",
        "databases: the servers report no per-database snapshot version or lag yet",
    };
    // Node 12 is given no field, so its mark must survive; matching on the text "node 1" would
    // have handed it node 1's value.
    std::vector<std::string> out = withDatabaseFields(lines, {{0, "db1:v5:lag0"}, {1, "unanswered"}});
    // Node 0's real field counts as an answer, so the note in the fifth line goes and four lines
    // remain.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "node 0 running 100 role=master databases=db1:v5:lag0");
    EXPECT_EQ(out[1], "node 1 running 101 role=slave databases=unanswered");
    EXPECT_EQ(out[2], "node 12 running 102 role=slave databases=unreported") << "node 12 is not node 1";
    EXPECT_EQ(out[3], "monitor running 103 epoch=3 master=0");
    // Nobody answered: the note stays.
    EXPECT_EQ(withDatabaseFields(lines, {{0, "unanswered"}}).size(), 5u);
}

TEST(NodeDatabases, TheMasterComesFromTheMonitorsClusterLine)
{
    // The node line in front must be skipped, not taken as a missing master.
    EXPECT_EQ(monitorMaster({"node 0 alive=1", "cluster epoch=4 master=2 slave=0"}), 2);
    // -1 parses as a number but is rejected for being negative, while x in the next case has no
    // digits to parse.
    EXPECT_EQ(monitorMaster({"cluster epoch=0 master=-1 slave=-1"}), -1);
    EXPECT_EQ(monitorMaster({"cluster epoch=4 master=x slave=0"}), -1);
    EXPECT_EQ(monitorMaster({"node 0 alive=1"}), -1);
}

TEST(NodeDatabases, OnlyRunningNodesTheMonitorHearsAreAsked)
{
    // Node 1 is heard but paused, "exited:1" is followed by no pid, and "x" is not a node number,
    // so none of these three can be asked.
    std::vector<std::string> supervisor = {"node 0 running 100", "node 1 paused 101", "node 2 exited:1",
                                           "node 3 running 103", "node 4 running 104", "monitor running 105",
                                           "node x running 5"};
    // Node 4 is running for the supervisor, but zero heartbeats rule it out. Node 3's count ends
    // its line, which must work as well as one followed by age_ms.
    std::vector<std::string> monitor = {"cluster epoch=3 master=0", "node 0 alive=1 heartbeats=12 age_ms=3",
                                        "node 1 alive=1 heartbeats=9", "node 3 alive=1 heartbeats=40",
                                        "node 4 alive=0 heartbeats=0 age_ms=-1"};
    EXPECT_EQ(nodesToAsk(supervisor, &monitor), (std::map<u32, pid_t>{{0, 100}, {3, 103}}));
    EXPECT_TRUE(nodesToAsk(supervisor, nullptr).empty()) << "no monitor answered";
}

// The heartbeat reports a master in an online upgrade as normal; its own
// answer ("state 6") puts state=upgrade on its line, as vornc status says.
// A node answering 4 (not the serving master) or not at all keeps what the
// heartbeat said.
TEST(NodeDatabases, AMasterInAnUpgradeShowsItsOwnState)
{
    std::vector<std::string> lines = {
        "node 0 running 100 role=master state=normal epoch=4 monitor=alive databases=none",
        "node 1 running 101 role=slave state=normal epoch=4 monitor=alive databases=none",
        "node 2 running 102 role=standby state=normal epoch=4 monitor=alive databases=none",
        "node 3 running 103 role=master state=normal epoch=4 monitor=alive databases=none",
        "monitor running 104 epoch=4 master=0",
    };
    // Node 0's database line plays no part, since only the first line of an answer is compared.
    // Node 3 is shown as a master too, but "state 3" is not in the table, and node 2 has no
    // report, so both keep state=normal.
    NodeReports reports = {{0, {"state 6", "database db1 version 3 readable 1"}}, {1, {"state 4"}}, {3, {"state 3"}}};
    std::vector<std::string> out = withOwnStates(lines, reports);
    ASSERT_EQ(out.size(), lines.size());
    EXPECT_EQ(out[0], "node 0 running 100 role=master state=upgrade epoch=4 monitor=alive databases=none");
    EXPECT_EQ(out[1], lines[1]);
    EXPECT_EQ(out[2], lines[2]);
    EXPECT_EQ(out[3], lines[3]);
    EXPECT_EQ(out[4], lines[4]);
}

} // namespace
} // namespace vorncluster
