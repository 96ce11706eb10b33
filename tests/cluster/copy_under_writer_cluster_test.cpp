// A database copied to a replacing slave while the master writes it: a
// three-node disk cluster under steady writers (four clients on the master's
// node, each a stream of inserts), whose slave is killed five times (see copyRounds). Each
// time the standby takes its place and receives a whole copy of the database
// (the killed node comes back as the standby with its copy removed, so the
// next round copies again). The master's own writes wait for the copy at
// most a moment: no write of it meets a locked database, it never leaves
// service, the cluster keeps its master, and in the end slave and master
// hold the same rows. The longest pause between acknowledged writes is
// printed (a measure, not a verdict).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr int kWriters = 4;

// Five copies by default; CLUSTER_COPY_ROUNDS sets fewer for the quicker run
// that goes with every test run (a copy met the writer in five of eight tries
// before the writer learnt to wait, so two copies catch that most times).
int copyRounds()
{
    const char *env = getenv("CLUSTER_COPY_ROUNDS");
    int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? n : 5;
}

class CopyUnderWriterCluster : public ClusterFixture<> {
public:
    CopyUnderWriterCluster() : ClusterFixture("vcw", VORNC_BIN, 30) {}

    // The slave the monitor names in the launcher's status, or -1.
    static int slaveIn(const std::string &status)
    {
        std::istringstream in(status);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.rfind("monitor ", 0) == 0 ? line.find(" slave=") : std::string::npos;
            if (at != std::string::npos) {
                return atoi(line.c_str() + at + 7);
            }
        }
        return -1;
    }
    // The monitor's slave, one of the nodes other than the master (0), or -1
    // when none was named within a minute: from a slave's loss until the
    // master has taken the replacing one in, the monitor names none
    // (slave=-1), so it is asked again.
    int slave()
    {
        StatusWait named = waitStatus([](const std::string &out) { return slaveIn(out) > 0; }, 60);
        return named.held ? slaveIn(named.out) : -1;
    }
    // Node n serves as slave and its copy of d1 is level with the master's.
    static bool inSync(const std::string &status, int n)
    {
        auto f = nodeStatusFields(status, n);
        std::string dbs = "," + f["databases"] + ",";
        size_t at = dbs.find(",d1:");
        if (f["role"] != "slave" || f["state"] != "normal" || at == std::string::npos) {
            return false;
        }
        std::string d1 = dbs.substr(at + 1, dbs.find(',', at + 1) - at - 1);
        return d1.size() > 5 && d1.compare(d1.size() - 5, 5, ":lag0") == 0;
    }
    // A stream of inserts from the master's node to itself, every answer
    // line stamped with the time in milliseconds; it ends once the stop file
    // exists (its client then loses its reader).
    std::string writerShell(int w) const
    {
        return "i=0; while [ $i -lt 200000 ]; do echo \"insert disk_item w" + std::to_string(w) +
               "_$i amount $i\"; i=$((i+1)); done | " + dir_->vorncShell("--node 0 set d1 --stdin", 5) +
               " 2>&1 | while IFS= read -r l; do echo \"$(date +%s%3N) $l\"; [ -e " + stopFile() +
               " ] && break; done";
    }
    std::string stopFile() const { return dir_->path() + "/writers.stop"; }
};

// The longest time between two acknowledged writes, over every writer.
long longestGapMs(const std::vector<std::string> &outs, size_t *acked)
{
    std::vector<long long> at;
    for (const std::string &out : outs) {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0) {
                at.push_back(atoll(line.c_str()));
            }
        }
    }
    std::sort(at.begin(), at.end());
    *acked = at.size();
    long gap = 0;
    for (size_t i = 1; i < at.size(); i++) {
        gap = std::max(gap, static_cast<long>(at[i] - at[i - 1]));
    }
    return gap;
}

TEST_F(CopyUnderWriterCluster, ReplacingSlavesAreCopiedWhileTheMasterWritesOn)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    r = dir_->vorncWhileBusy(0, "createdb d1 disk_database");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;

    std::vector<std::unique_ptr<Background>> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.push_back(std::make_unique<Background>(dir_->argv({"exec", "0", "/bin/sh", "-c", writerShell(w)})));
    }
    std::vector<std::string> outs(kWriters);
    for (int w = 0; w < kWriters; w++) {  // every writer is under way
        outs[w] = writers[w]->readLine(60000) + "\n";
        ASSERT_NE(outs[w].find(" ok"), std::string::npos) << outs[w];
    }

    const int rounds = copyRounds();
    for (int round = 0; round < rounds; round++) {
        const int lost = slave();
        ASSERT_GT(lost, 0) << vc({"status"}).out;
        ASSERT_EQ(vc({"kill", std::to_string(lost)}).status, 0);
        StatusWait replaced = waitStatus(
            [&](const std::string &out) {
                for (int n = 1; n < 3; n++) {
                    if (n != lost && inSync(out, n)) {
                        return true;
                    }
                }
                return false;
            },
            120);
        ASSERT_TRUE(replaced.held) << "round " << round << "\n" << replaced.out;
        // Back as the standby without its copy: the next round copies anew.
        std::filesystem::remove_all(std::filesystem::path(dir_->dbFile(lost, "d1")).parent_path());
        ASSERT_EQ(vc({"restart", std::to_string(lost)}).status, 0);
        // The monitor's record of a restarted node reads as before its loss
        // until it heartbeats again, so its own word that every node has
        // joined, with no operation left, is what shows the node back.
        ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << "round " << round << "\n" << vc({"monitor", "status"}).out;
        StatusWait back = waitStatus(
            [&](const std::string &out) { return nodeStatusFields(out, lost)["state"] == "normal"; }, 120);
        ASSERT_TRUE(back.held) << "round " << round << "\n" << back.out;
    }

    run({"/usr/bin/touch", stopFile()});
    for (int w = 0; w < kWriters; w++) {
        outs[w] += writers[w]->finish().out;
    }
    size_t acked = 0;
    long gap = longestGapMs(outs, &acked);
    std::cout << "acknowledged writes " << acked << ", longest gap between two " << gap << " ms over " << rounds
              << " copies to a replacing slave\n";
    RecordProperty("longest_ack_gap_ms", std::to_string(gap));

    const std::string log = vc({"logs", "0"}).out;
    size_t copies = 0;
    for (size_t at = log.find("Export master db with name(d1)"); at != std::string::npos;
         at = log.find("Export master db with name(d1)", at + 1)) {
        copies++;
    }
    EXPECT_GE(copies, static_cast<size_t>(rounds)) << "the slaves were not copied as meant";
    EXPECT_EQ(log.find("database is locked"), std::string::npos);
    EXPECT_EQ(log.find("Sqlite Write Data Fail"), std::string::npos);
    dir_->expectMasterKept(epoch);
    const std::string rows = dir_->query(0, "d1", "SELECT count(*) FROM disk_item");
    dir_->expectCopies({0, slave()}, "d1", "SELECT count(*) FROM disk_item", rows);
}

#endif

}  // namespace
