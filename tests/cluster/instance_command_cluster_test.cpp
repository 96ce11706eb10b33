// Instance commands on the master of a three-node disk cluster: starting a
// database that runs leaves it serving; reads and writes of a stopped
// database are refused at once as not serving (never left to the client's
// time-out); a restart of a running database stops it fully and brings it
// back serving; and after all of that it still stops and starts, its copies
// equal on master and slave, with no change of master.
#include <gtest/gtest.h>

#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class InstanceCommandCluster : public ClusterFixture<> {
public:
    InstanceCommandCluster() : ClusterFixture("vic", VORNC_BIN, 30) {}

    // On the master, asked again while it answers busy.
    RunResult ask(const std::string &args) { return dir_->vorncWhileBusy(0, args); }
    // On the master, once.
    RunResult once(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    // On the master, once, waiting at most 5 s: less than the server's own
    // checks of a database that is starting take before they answer busy.
    RunResult quick(const std::string &args)
    {
        return vc({"exec", "0", "/bin/sh", "-c", dir_->vorncShell("--node 0 " + args, 5) + " 2>&1"});
    }
    static bool ok(const RunResult &r) { return r.out.find("ok") != std::string::npos; }
};

TEST_F(InstanceCommandCluster, RunningDatabaseSurvivesStartAndRestartAndAStoppedOneIsRefusedAtOnce)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(ok(ask("createdb d1 disk_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k1 amount 1")));

    // Started while it runs: nothing to do, and it serves on.
    r = once("startdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    r = once("set d1 insert disk_item k2 amount 2");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = once("scan d1 disk_item");
    EXPECT_NE(r.out.find("k2"), std::string::npos) << r.out;

    // Stopped: a read and a write are answered at once as not serving, well
    // inside a client time-out shorter than the server's own retries.
    r = once("stopdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    for (const char *request : {"scan d1 disk_item", "set d1 insert disk_item k9 amount 9"}) {
        RunResult refused = quick(request);
        EXPECT_NE(refused.out.find("VORN_ERR_DB_BUSY"), std::string::npos) << request << ": " << refused.out;
    }
    r = once("startdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k3 amount 3");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;

    // Restarted while it runs: stopped first, then started anew, serving.
    r = once("restartdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k4 amount 4");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("scan d1 disk_item");
    for (const char *key : {"k1", "k2", "k3", "k4"}) {
        EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
    }

    // Stop and start still work on what is left, and every copy agrees.
    r = once("stopdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    r = once("startdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k5 amount 5");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    dir_->expectCopies({0, 1}, "d1", "SELECT item_key FROM disk_item ORDER BY item_key", "k1\nk2\nk3\nk4\nk5\n");
    dir_->expectMasterKept(epoch);
    const std::string log = vc({"logs", "0"}).out;
    EXPECT_EQ(log.find("is in msg map"), std::string::npos) << log;
}

#endif

}  // namespace
