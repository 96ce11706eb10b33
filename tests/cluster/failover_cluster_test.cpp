// What a user sees across a failover of a 3-node cluster: "status" names each
// node's role, state, epoch and whether the monitor counts it alive, and
// vornc without --node finds the new master by itself and says which node
// answered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN)

// Run once over Unix sockets and once over TCP between node addresses.
class FailoverCluster : public ClusterFixture<::testing::TestWithParam<bool>> {
public:
    FailoverCluster() : ClusterFixture("vfo", VORNC_BIN, 10) {}
    // A line of the answer reads "ok" (the first may name the master).
    static bool answeredOk(const std::string &out)
    {
        return out.rfind("ok", 0) == 0 || out.find("\nok") != std::string::npos;
    }
    int oldMaster_ = -1;
};

TEST_P(FailoverCluster, StatusShowsRolesAndVorncFollowsTheMasterAfterFailover)
{
    std::vector<std::string> upArgs{"up", "3", "--timeout", "90"};
    if (GetParam()) {
        upArgs.push_back("--tcp");
    }
    upArgs.insert(upArgs.end(), {"--program", VORN_SERVER_BIN});
    RunResult up = vc(upArgs);
    ASSERT_EQ(up.status, 0) << up.out;
    if (GetParam()) {
        // Each node speaks TCP from an address of its own.
        for (int n = 0; n < 3; n++) {
            std::string conf = vc({"exec", std::to_string(n), "/bin/cat", "/etc/vorn-node.conf"}).out;
            EXPECT_NE(conf.find("node.0=tcp:10.91.0.1:"), std::string::npos) << conf;
            std::string addr = vc({"exec", std::to_string(n), "/usr/sbin/ip", "-4", "addr", "show", "eth0"}).out;
            EXPECT_NE(addr.find("inet 10.91.0." + std::to_string(n + 1) + "/24"), std::string::npos) << addr;
        }
    }

    // One master, serving and counted alive; the others in another role.
    StatusWait settled = waitStatus(
        [this](const std::string &out) {
            int masters = 0;
            for (int n = 0; n < 3; n++) {
                auto f = nodeStatusFields(out, n);
                if (f["role"] == "master" && f["state"] == "normal" && f["monitor"] == "alive") {
                    masters++;
                    oldMaster_ = n;
                }
            }
            return masters == 1;
        },
        90);
    ASSERT_TRUE(settled.held) << settled.out << vc({"monitor", "status"}).out;
    const std::string &before = settled.out;
    for (int n = 0; n < 3; n++) {
        auto f = nodeStatusFields(before, n);
        EXPECT_FALSE(f["epoch"].empty()) << before;
        // Every running node answers for its databases ("none" on a standby).
        EXPECT_FALSE(f["databases"].empty()) << before;
        EXPECT_NE(f["databases"], "unanswered") << before;
        EXPECT_NE(before.find("node " + std::to_string(n) + " running "), std::string::npos) << before;
    }
    // Each node has the NVRAM adapter it checks, so its log is not filled
    // with complaints about a missing one.
    for (int n = 0; n < 3; n++) {
        RunResult mounts = vc({"exec", std::to_string(n), "/bin/cat", "/proc/self/mounts"});
        EXPECT_NE(mounts.out.find("/dev/nvram_adapter /ORX/vorn/nvram tmpfs"), std::string::npos) << mounts.out;
        std::string log = vc({"logs", std::to_string(n)}).out;
        EXPECT_EQ(log.find("Fail to check mem ratio"), std::string::npos) << "node " << n;
    }
    const int asker = (oldMaster_ + 1) % 3;
    RunResult first = vornc(asker, "status");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("state 3"), std::string::npos) << first.out;
    // The node vornc names is the one killed below, so the test follows
    // vornc's choice even if the monitor moved the master in between.
    size_t named = first.out.find(" answers as master");
    ASSERT_NE(named, std::string::npos) << first.out;
    ASSERT_GE(named, 1u);
    oldMaster_ = first.out[named - 1] - '0';
    ASSERT_TRUE(oldMaster_ >= 0 && oldMaster_ < 3) << first.out;
    EXPECT_EQ(nodeStatusFields(vc({"status"}).out, oldMaster_)["role"], "master");

    // --node still aims at one node: a node that is not master says so,
    // and nothing is said about finding a master.
    const int other = (oldMaster_ + 1) % 3;
    RunResult aimed = vornc(asker, "--node " + std::to_string(other) + " status");
    EXPECT_EQ(aimed.out.rfind("state 4 not serving as master", 0), 0u) << aimed.out;

    // Two databases made while the third node is standby: one written, one
    // never written (version 0 on every copy, so the standby, taken in at
    // the failover, starts it from an empty file of its own, fetching
    // nothing).
    const std::string roles = vc({"status"}).out;
    int standby = -1;
    for (int n = 0; n < 3; n++) {
        standby = nodeStatusFields(roles, n)["role"] == "standby" ? n : standby;
    }
    ASSERT_GE(standby, 0) << roles;
    ASSERT_NE(vornc(asker, "createdb sbwritten disk_database").out.find("ok"), std::string::npos);
    ASSERT_NE(vornc(asker, "createdb sbquiet disk_database").out.find("ok"), std::string::npos);
    const std::string written = dir_->openDbId(oldMaster_, "sbwritten");
    RunResult k1 = vornc(asker, "set " + written + " insert disk_item k1 amount 1");
    ASSERT_TRUE(answeredOk(k1.out)) << k1.out;

    ASSERT_EQ(vc({"kill", std::to_string(oldMaster_)}).status, 0);
    StatusWait failedOver = waitStatus(
        [this](const std::string &out) {
            auto old = nodeStatusFields(out, oldMaster_);
            if (old["monitor"] != "lost") {
                return false;
            }
            for (int n = 0; n < 3; n++) {
                auto f = nodeStatusFields(out, n);
                if (n != oldMaster_ && f["role"] == "master" && f["state"] == "normal") {
                    return true;
                }
            }
            return false;
        },
        120);
    ASSERT_TRUE(failedOver.held) << failedOver.out << vc({"monitor", "status"}).out;
    const std::string &after = failedOver.out;
    int newMaster = -1;
    for (int n = 0; n < 3; n++) {
        if (n != oldMaster_ && nodeStatusFields(after, n)["role"] == "master") {
            newMaster = n;
        }
    }
    EXPECT_NE(after.find("node " + std::to_string(oldMaster_) + " killed:9"), std::string::npos) << after;

    // From every surviving node, without --node: the new master answers.
    for (int n = 0; n < 3; n++) {
        if (n == oldMaster_) {
            continue;
        }
        // The monitor counts a master that is still configuring (state 5)
        // as serving; vornc waits until it serves.
        RunResult r = vornc(n, "status");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("node " + std::to_string(newMaster) + " answers as master"), std::string::npos)
            << "asked from node " << n << ":\n" << r.out;
        EXPECT_NE(r.out.find("state 3"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("no answer"), std::string::npos) << r.out;
    }

    // The databases made while a node was standby serve on the new master
    // (the new slave's start failed on them, so no write was acknowledged
    // again), and the new slave's own copy of the never-written one holds
    // the schema meta tables that later schema upgrades write.
    ASSERT_TRUE(newMaster >= 0 && newMaster != standby) << after;
    const std::string id = dir_->openDbId(newMaster, "sbwritten");
    RunResult k2 = dir_->vorncWhileBusy(newMaster, "set " + id + " insert disk_item k2 amount 2");
    EXPECT_TRUE(answeredOk(k2.out)) << k2.out;
    RunResult rows = dir_->vorncWhileBusy(newMaster, "scan " + id + " disk_item");
    EXPECT_NE(rows.out.find("k1 "), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("k2 "), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("(2 rows)"), std::string::npos) << rows.out;
    dir_->expectCopies({newMaster, standby}, "sbwritten", "SELECT item_key FROM disk_item ORDER BY item_key",
                       "k1\nk2\n");
    EXPECT_EQ("vorn_field_schema_info\nvorn_table_schema_info\n",
              dir_->query(standby, "sbquiet",
                          "SELECT name FROM sqlite_master WHERE name LIKE 'vorn_%schema_info' ORDER BY name"));
}

INSTANTIATE_TEST_SUITE_P(Transport, FailoverCluster, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Tcp" : "Unix"; });

#endif

} // namespace
