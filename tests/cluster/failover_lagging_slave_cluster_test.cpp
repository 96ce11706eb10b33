// Failovers that make a lagging node the new slave: the slave is killed,
// the standby is taken in and more rows are written, the old slave returns
// as standby three versions behind, then the master is killed. The new
// master's log begins above the returning node's (it was given a copy of
// the database when it was taken in), so the returning node must be caught
// up from the new master during its start: afterwards writes are answered
// and both serving copies reach the same version.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN)

class LaggingSlaveFailover : public ClusterFixture<> {
public:
    // vornc inside a node is aimed at whichever node serves as master.
    LaggingSlaveFailover() : ClusterFixture("vfl", VORNC_BIN, 10) {}
    // The node whose status line has role=role, or -1.
    static int nodeWithRole(const std::string &out, const std::string &role)
    {
        for (int n = 0; n < 3; n++) {
            if (nodeStatusFields(out, n)["role"] == role) {
                return n;
            }
        }
        return -1;
    }
    static bool serves(const std::string &out, int node, const std::string &role)
    {
        std::map<std::string, std::string> f = nodeStatusFields(out, node);
        return f["role"] == role && f["state"] == "normal" && f["monitor"] == "alive";
    }
    static bool holds(const std::string &out, int node, const std::string &dbVersion)
    {
        return nodeStatusFields(out, node)["databases"].find(dbVersion) != std::string::npos;
    }
    // A line of the answer reads "ok" (the first may name the master).
    static bool answeredOk(const std::string &out)
    {
        return out.rfind("ok", 0) == 0 || out.find("\nok") != std::string::npos;
    }
    // One row into the demo database through whichever node serves as master.
    RunResult insert(int from, const std::string &key)
    {
        return vornc(from, "set " + dbid_ + " insert disk_item " + key + " amount 1");
    }
    // Insert key until it is answered ok, for at most seconds: the last answer.
    RunResult insertWithin(int from, const std::string &key, int seconds)
    {
        RunResult r;
        for (time_t until = time(nullptr) + seconds; time(nullptr) < until;) {
            r = insert(from, key);
            if (answeredOk(r.out)) {
                break;
            }
            sleep(1);
        }
        return r;
    }
    struct Roles {
        int master = -1;
        int slave = -1;
        int standby = -1;
    };
    // Three nodes up, the demo database created on the master with rows
    // k1 to k3 (version 3): the nodes' roles.
    void startWithDemo(Roles *roles)
    {
        RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(up.status, 0) << up.out;
        StatusWait st = waitStatus(
            [](const std::string &o) { return nodeWithRole(o, "master") >= 0 && nodeWithRole(o, "slave") >= 0; },
            60);
        ASSERT_TRUE(st.held) << st.out;
        roles->master = nodeWithRole(st.out, "master");
        roles->slave = nodeWithRole(st.out, "slave");
        roles->standby = 3 - roles->master - roles->slave;

        RunResult created = vornc(roles->master, "createdb demo disk_database");
        ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
        RunResult opened = vornc(roles->master, "open demo");
        size_t at = opened.out.find("ok dbid ");
        ASSERT_NE(at, std::string::npos) << opened.out;
        dbid_ = opened.out.substr(at + 8, opened.out.find_first_not_of("0123456789", at + 8) - at - 8);
        for (const char *k : {"k1", "k2", "k3"}) {
            RunResult r = insert(roles->master, k);
            ASSERT_TRUE(answeredOk(r.out)) << k << ": " << r.out;
        }
    }
    std::string dbid_;
};

TEST_F(LaggingSlaveFailover, ReturningNodeCatchesUpFromTheNewMasterAndWritesGoOn)
{
    Roles roles;
    ASSERT_NO_FATAL_FAILURE(startWithDemo(&roles));
    const auto [master, slave, standby] = roles;
    StatusWait st;

    // The slave dies; the monitor takes the standby in as slave.
    ASSERT_EQ(vc({"kill", std::to_string(slave)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, standby, "slave") && holds(o, standby, "demo:v3"); },
                    120);
    ASSERT_TRUE(st.held) << st.out;
    for (const char *k : {"k4", "k5", "k6"}) {
        RunResult r = insert(master, k);
        ASSERT_TRUE(answeredOk(r.out)) << k << ": " << r.out;
    }
    st = waitStatus([&](const std::string &o) { return holds(o, standby, "demo:v6"); }, 60);
    ASSERT_TRUE(st.held) << st.out;

    // The old slave returns three versions behind, as standby.
    ASSERT_EQ(vc({"restart", std::to_string(slave)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, slave, "standby"); }, 120);
    ASSERT_TRUE(st.held) << st.out;

    // The master dies: the node taken in becomes master, the returning one slave.
    ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, standby, "master") && serves(o, slave, "slave"); },
                    120);
    ASSERT_TRUE(st.held) << st.out;

    // The returning node is caught up from the new master during its start,
    // well within the start's own time limit (a node never caught up kept
    // the start waiting until it gave up, 80 s later, and writes answered 87
    // meanwhile).
    st = waitStatus([&](const std::string &o) { return holds(o, slave, "demo:v6:lag0"); }, 45);
    ASSERT_TRUE(st.held) << st.out;
    RunResult first = insertWithin(slave, "k7", 45);
    ASSERT_TRUE(answeredOk(first.out)) << first.out;
    for (const char *k : {"k8", "k9"}) {
        RunResult r = insert(slave, k);
        ASSERT_TRUE(answeredOk(r.out)) << k << ": " << r.out;
    }
    st = waitStatus([&](const std::string &o) { return holds(o, standby, "demo:v9") && holds(o, slave, "demo:v9"); },
                    60);
    EXPECT_TRUE(st.held) << st.out;
}

// The node taken in as slave is given its copy only after the master wrote
// alone for a while (it was paused when the slave died), so its log begins
// above the returning node's copy by more than one version, though well
// within the lag the copy rule lets the log close. When the master dies, the
// node taken in starts as master with the returning node as its slave: its
// first start must see that its log cannot bring the returning node up and
// have it fetch a copy before the consensus instances start; a start that
// found it only in the consensus recovery failed, and writes waited for the
// monitor to configure the cluster again.
TEST_F(LaggingSlaveFailover, FirstStartCopiesANodeBelowTheNewMastersLog)
{
    Roles roles;
    ASSERT_NO_FATAL_FAILURE(startWithDemo(&roles));
    const auto [master, slave, standby] = roles;
    StatusWait st;

    // The standby cannot be taken in while the slave is gone: the master
    // writes alone, and the slave's copy stays at version 3.
    ASSERT_EQ(vc({"pause", std::to_string(standby)}).status, 0);
    ASSERT_EQ(vc({"kill", std::to_string(slave)}).status, 0);
    for (const char *k : {"k4", "k5", "k6"}) {
        RunResult r = insertWithin(master, k, 60);
        ASSERT_TRUE(answeredOk(r.out)) << k << ": " << r.out;
    }
    // Taken in now, it fetches the master's copy at version 6: its log
    // begins above it.
    ASSERT_EQ(vc({"resume", std::to_string(standby)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, standby, "slave") && holds(o, standby, "demo:v6"); },
                    120);
    ASSERT_TRUE(st.held) << st.out;
    for (const char *k : {"k7", "k8", "k9"}) {
        RunResult r = insert(master, k);
        ASSERT_TRUE(answeredOk(r.out)) << k << ": " << r.out;
    }
    st = waitStatus([&](const std::string &o) { return holds(o, standby, "demo:v9"); }, 60);
    ASSERT_TRUE(st.held) << st.out;
    ASSERT_EQ(vc({"restart", std::to_string(slave)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, slave, "standby"); }, 120);
    ASSERT_TRUE(st.held) << st.out;

    const size_t before = dir_->nodeLog(standby).size();
    ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
    st = waitStatus([&](const std::string &o) { return serves(o, standby, "master") && serves(o, slave, "slave"); },
                    120);
    ASSERT_TRUE(st.held) << st.out;
    // A node's lines reach its log through the launcher's log sink, a
    // little after the status shows it serving: read its log once the line
    // of its start's end has arrived, so that the whole start is there.
    EXPECT_TRUE(dir_->nodeLogShowsSince(standby, before, "Set VORN server state(3) successful.", 30));
    const std::string since = dir_->nodeLog(standby).substr(before);
    // Either master may see that the returning node's copy (version 3) is
    // below its log: the old one as it takes the node back as standby (its
    // log, read from the running instance, begins above that copy), or else
    // the new one in its first start. Without either the start fails.
    const std::string copied = "db(demo) version(3) is below the log here";
    EXPECT_TRUE(since.find(copied) != std::string::npos ||
                dir_->nodeLog(master).find(copied) != std::string::npos)
        << since;
    EXPECT_EQ(since.find("which needs a snapshot"), std::string::npos) << since;
    EXPECT_EQ(since.find("start fail, into down retCode=508"), std::string::npos) << since;
    EXPECT_EQ(since.find("VORN server conf fail"), std::string::npos) << since;

    RunResult next = insertWithin(standby, "k10", 45);
    ASSERT_TRUE(answeredOk(next.out)) << next.out;
    st = waitStatus(
        [&](const std::string &o) { return holds(o, standby, "demo:v10") && holds(o, slave, "demo:v10"); }, 60);
    EXPECT_TRUE(st.held) << st.out;
}

#endif

} // namespace
