// What a user sees across a failover of a 3-node cluster: "status" names each
// node's role, state, epoch and whether the monitor counts it alive, and
// vornc without --node finds the new master by itself and says which node
// answered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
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

// How soon writes are acknowledged again after one fault, as a client sees
// it: a client on another node writes one row at a time until one is
// acknowledged.
class FailoverWriteCluster : public ClusterFixture<> {
public:
    FailoverWriteCluster() : ClusterFixture("vfw", VORNC_BIN, 10) {}

    // Seconds from since until a write asked from node is acknowledged
    // (asked again while none is, for at most limitSeconds); attempts_ says
    // how many writes were asked.
    double secondsToFirstWrite(int node, std::chrono::steady_clock::time_point since, int limitSeconds)
    {
        for (attempts_ = 1; std::chrono::steady_clock::now() < since + std::chrono::seconds(limitSeconds);
             ++attempts_) {
            // A short time-out for each: one asked of a node that cannot
            // answer yet must not hide the moment writes are served again.
            const std::string write = "set fw.db insert disk_item w" + std::to_string(++written_) + " amount 1";
            RunResult r = vc({"exec", std::to_string(node), "/bin/sh", "-c", dir_->vorncShell(write, 3) + " 2>&1"});
            if (FailoverCluster::answeredOk(r.out)) {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
            }
            usleep(100000);
        }
        ADD_FAILURE() << "no write acknowledged within " << limitSeconds << " s\n" << dir_->monitorLog();
        return limitSeconds;
    }
    // Up with the server, one database written once; the master (node 0).
    void upAndWrite()
    {
        RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(up.status, 0) << up.out;
        ASSERT_EQ(dir_->servingMaster(3, 120), 0);
        RunResult created = dir_->vorncWhileBusy(0, "createdb fw.db disk_database");
        ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
        RunResult first = dir_->vorncWhileBusy(0, "set fw.db insert disk_item w0 amount 1");
        ASSERT_TRUE(FailoverCluster::answeredOk(first.out)) << first.out;
    }

    int written_ = 0;
    int attempts_ = 0;
};

// A master paused for longer than its loss time but less than its lease,
// while the third node is down, comes back as the one node that returns: the
// monitor elects again once its lease has lapsed, without waiting the settle
// time of a whole cluster coming back for the node that is down.
TEST_F(FailoverWriteCluster, AMasterPausedWhileANodeIsDownServesAgainWithinSeconds)
{
    upAndWrite();
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x3", 60)) << vc({"monitor", "status"}).out;
    sleep(5);
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_EQ(vc({"pause", "0"}).status, 0);
    usleep(2500000);
    ASSERT_EQ(vc({"resume", "0"}).status, 0);
    const double seconds = secondsToFirstWrite(1, paused, 60);
    std::cout << "first write acknowledged " << seconds << " s after the master's pause\n";
    RecordProperty("first_write_after_pause_s", std::to_string(seconds));
    // The settle time alone (10 s from the master's return) would hold it
    // past 12.5 s.
    EXPECT_LT(seconds, 10.0) << dir_->monitorLog();
    RunResult rows = dir_->vorncWhileBusy(dir_->servingMaster(2, 60), "scan fw.db disk_item");
    EXPECT_NE(rows.out.find("w0 "), std::string::npos) << rows.out;
}

// Seconds of the day of a monitor log line ("HH:MM:SS.mmm vorn_monitor: ...")
// holding text, at or after offset from; -1 when there is none.
double monitorLineTime(const std::string &log, size_t from, const std::string &text)
{
    size_t at = log.find(text, from);
    if (at == std::string::npos) {
        return -1;
    }
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int h = 0;
    int m = 0;
    double sec = 0;
    if (sscanf(log.c_str() + start, "%d:%d:%lf", &h, &m, &sec) != 3) {
        return -1;
    }
    return h * 3600.0 + m * 60.0 + sec;
}

// The master paused after every other node left the monitor's cluster (the
// third node killed, the second cut from the monitor) is the one node that
// holds every decided write: nobody else can lead, so once it is back the
// monitor elects it as soon as its lease has lapsed, without the settle time
// that lets a whole cluster coming back be elected together.
TEST_F(FailoverWriteCluster, ALoneMasterPausedLeadsAgainWithoutTheSettleTime)
{
    upAndWrite();
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    ASSERT_EQ(vc({"fault", "set", "partition 1 0 module 1072", "partition 1 0 module 1073"}).status, 0);
    std::string alone;
    for (int i = 0; i < 300 && alone.empty(); ++i) {
        std::string m = vc({"monitor", "status"}).out;
        if (m.find(" master=0 slave=-1 nodemap=0x1 ") != std::string::npos &&
            m.find(" step=idle queued=0 current=0x1\n") != std::string::npos) {
            alone = m;
        } else {
            usleep(200000);
        }
    }
    ASSERT_FALSE(alone.empty()) << vc({"monitor", "status"}).out;
    const size_t logFrom = dir_->monitorLog().size();
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_EQ(vc({"pause", "0"}).status, 0);
    usleep(2500000);
    ASSERT_EQ(vc({"resume", "0"}).status, 0);
    const auto resumed = std::chrono::steady_clock::now();
    const double seconds = secondsToFirstWrite(1, paused, 60);
    const double afterResume = seconds - std::chrono::duration<double>(resumed - paused).count();
    std::cout << "first write acknowledged " << seconds << " s after the master's pause, " << afterResume
              << " s after its resume\n";
    RecordProperty("first_write_after_resume_s", std::to_string(afterResume));
    // The monitor's own clock: its election against the master's return.
    // With the settle wait it came 10 s (the launcher's settle time) after.
    // The write acknowledged above was served by that election.
    const std::string log = dir_->monitorLog();
    double back = monitorLineTime(log, logFrom, "node 0 heartbeats");
    double elected = monitorLineTime(log, logFrom, "MON_ELECT: master 0,");
    ASSERT_GE(back, 0) << log.substr(logFrom);
    ASSERT_GE(elected, 0) << log.substr(logFrom);
    elected += elected < back ? 86400 : 0;
    EXPECT_LT(elected - back, 9.0) << "the election waited out the settle time for nodes that cannot lead:\n"
                                   << log.substr(logFrom);
    RunResult rows = dir_->vorncWhileBusy(0, "scan fw.db disk_item");
    EXPECT_NE(rows.out.find("w0 "), std::string::npos) << rows.out;
}

// A cluster brought down and up again after a failover, its old master back
// as a standby without the writes decided while it was away: the monitor
// started again remembers who holds every decided write and elects one of
// them, and up returns only once that master serves, so the first write
// right after it is acknowledged.
TEST_F(FailoverWriteCluster, UpAfterAFailoverElectsANodeHoldingEveryWriteAndReturnsOnceItServes)
{
    upAndWrite();
    ASSERT_EQ(vc({"kill", "0"}).status, 0);
    int master = -1;
    StatusWait moved = waitStatus(
        [&](const std::string &out) {
            master = servingMasterBesides(out, 0);
            return master >= 0;
        },
        120);
    ASSERT_TRUE(moved.held) << moved.out;
    ASSERT_TRUE(dir_->monitorIdle("0x6", 60)) << vc({"monitor", "status"}).out;
    RunResult k1 = dir_->vorncWhileBusy(master, "set fw.db insert disk_item k1 amount 1");
    ASSERT_TRUE(FailoverCluster::answeredOk(k1.out)) << k1.out;
    ASSERT_EQ(vc({"restart", "0"}).status, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << vc({"monitor", "status"}).out;
    RunResult k2 = dir_->vorncWhileBusy(master, "set fw.db insert disk_item k2 amount 1");
    ASSERT_TRUE(FailoverCluster::answeredOk(k2.out)) << k2.out;
    ASSERT_EQ(vc({"down"}).status, 0);

    const size_t logBefore = dir_->monitorLog().size();
    const auto started = std::chrono::steady_clock::now();
    RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    const std::string monitorLog = dir_->monitorLog().substr(logBefore);
    EXPECT_NE(monitorLog.find("kept state taken up"), std::string::npos) << monitorLog;
    EXPECT_EQ(monitorLog.find("MON_ELECT: master 0,"), std::string::npos)
        << "node 0 missed writes, yet it was elected:\n" << monitorLog;
    EXPECT_EQ(up.out.find("master 0 serves"), std::string::npos) << up.out;
    const double seconds = secondsToFirstWrite(1, started, 60);
    EXPECT_EQ(attempts_, 1) << "up returned before a master served:\n" << up.out;
    std::cout << "first write acknowledged " << seconds << " s after up began\n";
    RecordProperty("first_write_after_up_s", std::to_string(seconds));
    EXPECT_LT(seconds, 15.0) << monitorLog;
    RunResult rows = dir_->vorncWhileBusy(dir_->servingMaster(3, 60), "scan fw.db disk_item");
    for (const char *key : {"w0 ", "k1 ", "k2 ", "w1 "}) {
        EXPECT_NE(rows.out.find(key), std::string::npos) << key << rows.out;
    }
}

#endif

} // namespace
