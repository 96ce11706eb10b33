// What users see when the node the monitor is taking in as slave dies while
// it is taken in, and is started again: the master, shrunk to itself, keeps
// taking writes; the new process of that node is configured and expanded as
// any returning node, serves as the slave and holds every write, those made
// while it was down included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kRows = "SELECT param_id, value FROM cfg_param ORDER BY param_id";

class ExpandLostJoiner : public ClusterFixture<> {
public:
    ExpandLostJoiner() : ClusterFixture("vxj", VORNC_BIN, 30) {}
    std::string monitorStatus() { return vc({"monitor", "status"}).out; }
    std::string monitorLog() { return readFile(dir_->path() + "/monitor.log"); }
    // A write through the master (node 0 throughout); its answer.
    std::string set(const std::string &key, const std::string &value)
    {
        return dir_->vorncWhileBusy(0, "set j1 insert cfg_param " + key + " value " + value).out;
    }
    // Polls the monitor's status every 50 ms up to limitMs; the first status
    // pred held for, or "" when it never did.
    template <typename Pred>
    std::string pollMonitor(Pred pred, int limitMs)
    {
        for (int waited = 0; waited < limitMs; waited += 50) {
            std::string s = monitorStatus();
            if (pred(s)) {
                return s;
            }
            usleep(50000);
        }
        return "";
    }
};

TEST_F(ExpandLostJoiner, ANodeKilledWhileTakenInAsSlaveRejoinsWhenStartedAgain)
{
    RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    RunResult created = dir_->vorncWhileBusy(0, "createdb j1 cfg_database");
    ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
    std::string first = set("1", "a");
    ASSERT_NE(first.find("ok"), std::string::npos) << first;

    // The slave's loss makes the monitor take the standby in as slave (a
    // configure, then the master's expand); node 2 dies meanwhile.
    ASSERT_EQ(vc({"kill", "1"}).status, 0);
    std::string takingIn = pollMonitor(
        [](const std::string &s) {
            return s.find("step=promote-conf") != std::string::npos || s.find("step=expand") != std::string::npos;
        },
        60000);
    ASSERT_FALSE(takingIn.empty()) << monitorLog();
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    ASSERT_FALSE(pollMonitor(
                     [](const std::string &s) {
                         return s.find("master=0 slave=-1 nodemap=0x1") != std::string::npos &&
                                s.find("step=idle") != std::string::npos;
                     },
                     120000)
                     .empty())
        << monitorLog();
    EXPECT_EQ(monitorLog().find("MON_EXPAND: node 2"), std::string::npos)
        << "node 2 was taken in before it died: " << monitorLog();
    std::string alone = set("2", "b");
    EXPECT_NE(alone.find("ok"), std::string::npos) << "the master alone takes writes: " << alone;

    // Started again, node 2 is configured, taken into the master's groups
    // and serves as the slave.
    ASSERT_EQ(vc({"restart", "2"}).status, 0);
    std::string joined = pollMonitor(
        [](const std::string &s) {
            return s.find("slave=2 nodemap=0x5") != std::string::npos && s.find("step=idle") != std::string::npos &&
                   s.find("node 2 alive=1 joined=1 held=0 status=2 role=2") != std::string::npos;
        },
        180000);
    ASSERT_FALSE(joined.empty()) << monitorStatus() << monitorLog();
    std::string last = set("3", "c");
    EXPECT_NE(last.find("ok"), std::string::npos) << last;
    dir_->expectCopies({0, 2}, "j1", kRows, "1|a\n2|b\n3|c\n");
}

#endif

}  // namespace
