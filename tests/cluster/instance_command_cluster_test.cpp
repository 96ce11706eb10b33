// Instance commands on the master of a three-node disk cluster: starting a
// database that runs leaves it serving; reads and writes of a stopped
// database are refused at once as not serving (never left to the client's
// time-out); a restart of a running database stops it fully and brings it
// back serving; and after all of that it still stops and starts, its copies
// equal on master and slave, with no change of master. Stops, starts and
// restarts that meet a writer leave the master serving; a view restarted
// serves and flushes; the server's own databases refuse a client's
// commands.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // Inserts into d1 from the master's node to itself, back to back, every
    // answer line stamped with the time in milliseconds; it ends once the
    // stop file exists.
    std::string writerShell() const
    {
        return "i=0; while [ $i -lt 200000 ]; do echo \"insert disk_item w$i amount $i\"; i=$((i+1)); done | " +
               dir_->vorncShell("--node 0 set d1 --stdin", 5) +
               " 2>&1 | while IFS= read -r l; do echo \"$(date +%s%3N) $l\"; [ -e " + stopFile() +
               " ] && break; done";
    }
    std::string stopFile() const { return dir_->path() + "/writer.stop"; }
    // What is left of node 0's log past offset.
    std::string logSince(size_t offset) const
    {
        std::string log = dir_->nodeLog(0);
        return offset < log.size() ? log.substr(offset) : "";
    }
};

// The acknowledged writes of a writer's output and the longest time between
// two of them.
long longestGapMs(const std::string &out, size_t *acked)
{
    std::istringstream in(out);
    long long last = 0;
    long gap = 0;
    *acked = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0) {
            long long at = atoll(line.c_str());
            if (*acked > 0) {
                gap = std::max(gap, static_cast<long>(at - last));
            }
            last = at;
            ++*acked;
        }
    }
    return gap;
}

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

// One client writes back to back while another stops and starts the
// database every half second, then restarts it every half second. A stop
// that meets writes in flight lets them be answered before the instance
// goes (or answers busy), so no proposal is left undecided under the
// master: it keeps serving at its epoch, never leaves its normal state, and
// its copies agree with the slave's, holding every acknowledged write.
TEST_F(InstanceCommandCluster, StopStartAndRestartUnderAWriterKeepTheMasterServing)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    r = ask("createdb d1 disk_database");
    ASSERT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k0 amount 0");
    ASSERT_TRUE(ok(r)) << r.out;

    Background writer(dir_->argv({"exec", "0", "/bin/sh", "-c", writerShell()}));
    std::string out = writer.readLine(60000) + "\n";
    ASSERT_NE(out.find(" ok"), std::string::npos) << out;
    const size_t logFrom = dir_->nodeLog(0).size();

    // Each command is done or refused as busy (writes still in flight);
    // nothing else.
    const char *rounds[] = {"stopdb", "startdb", "stopdb", "startdb", "stopdb", "startdb", "stopdb", "startdb",
                            "stopdb", "startdb", "stopdb", "startdb", "restartdb", "restartdb", "restartdb",
                            "restartdb", "restartdb", "restartdb", "restartdb", "restartdb"};
    int done = 0;
    for (const char *command : rounds) {
        RunResult c = once(std::string(command) + " d1");
        const bool did = c.out.find("ok (node 0)") != std::string::npos;
        EXPECT_TRUE(did || c.out.find("VORN_ERR_DB_BUSY") != std::string::npos) << command << ": " << c.out;
        done += did ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GT(done, 0) << "no command was carried out";
    RunResult last = once("startdb d1");
    EXPECT_NE(last.out.find("ok (node 0)"), std::string::npos) << last.out;
    r = ask("set d1 insert disk_item k1 amount 1");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;

    run({"/usr/bin/touch", stopFile()});
    out += writer.finish().out;
    size_t acked = 0;
    const long gap = longestGapMs(out, &acked);
    std::cout << "acknowledged writes " << acked << ", longest gap between two " << gap << " ms over "
              << sizeof(rounds) / sizeof(rounds[0]) << " instance commands, " << done << " of them carried out\n";
    EXPECT_GT(acked, 1u) << out;

    const std::string log = logSince(logFrom);
    EXPECT_EQ(log.find("Set VORN server state("), std::string::npos) << log;
    EXPECT_EQ(log.find("uncommited proposal"), std::string::npos) << log;
    dir_->expectMasterKept(epoch);
    const std::string rows = dir_->query(0, "d1", "SELECT count(*) FROM disk_item");
    EXPECT_GE(atol(rows.c_str()), static_cast<long>(acked)) << rows;
    dir_->expectCopies({0, 1}, "d1", "SELECT count(*) FROM disk_item", rows);
}

// A restarted view is built anew from its parent and serves: a scan shows
// its rows, and a flush after a write to the parent shows the new one. The
// server's own databases refuse a client's stop, start and restart with
// their code, and databases are still created afterwards.
TEST_F(InstanceCommandCluster, ARestartedViewServesAndTheServersOwnDatabasesRefuseCommands)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(ok(ask("createdb p1 vp_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item k1 vp_count 1")));
    ASSERT_TRUE(ok(ask("createdb v1 vp_database --view p1 --tables vp_item")));
    r = ask("scan v1 vp_item");
    ASSERT_NE(r.out.find("k1"), std::string::npos) << r.out;

    r = once("restartdb v1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = quick("scan v1 vp_item");
    EXPECT_NE(r.out.find("k1"), std::string::npos) << r.out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item k2 vp_count 2")));
    r = quick("flush v1");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = quick("scan v1 vp_item");
    EXPECT_NE(r.out.find("k2"), std::string::npos) << r.out;

    for (const char *command : {"stopdb vorn_metadata.db", "restartdb vorn_metadata.db", "startdb vorn_vir_metadb",
                                "stopdb realdb_vir_real_database_0"}) {
        RunResult refused = once(command);
        EXPECT_NE(refused.out.find("VORN_ERR_REQ_REFUSED"), std::string::npos) << command << ": " << refused.out;
    }
    r = ask("createdb d2 disk_database");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("set d2 insert disk_item k1 amount 1");
    EXPECT_TRUE(ok(r)) << r.out;
    dir_->expectMasterKept(epoch);
    const std::string log = vc({"logs", "0"}).out;
    EXPECT_EQ(log.find("flush view db fail"), std::string::npos) << log;
}

#endif

}  // namespace
