// What users see when the slave of a three-node cluster serving several
// databases is lost: the standby takes its place with a copy of every
// database pushed to it, every database takes writes again with both copies
// equal, and the old slave, started again, comes back as a standby of the
// same epoch. The monitor names no other slave while the standby takes the
// role, and configures it once.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr int kDatabases = 4;

bool answeredOk(const std::string &out) { return out.rfind("ok", 0) == 0 || out.find("\nok") != std::string::npos; }

// The lines of text from the first one holding from on.
std::string linesFrom(const std::string &text, const std::string &from)
{
    size_t at = text.find(from);
    return at == std::string::npos ? "" : text.substr(at);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class ReplaceSlaveCluster : public ClusterFixture<> {
public:
    ReplaceSlaveCluster() : ClusterFixture("vrs", VORNC_BIN, 30) {}
};

TEST_F(ReplaceSlaveCluster, TheStandbyTakesEveryCopyAndTheOldSlaveReturnsAsStandby)
{
    RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    std::vector<std::string> names, ids;
    for (int d = 0; d < kDatabases; d++) {
        names.push_back("rs" + std::to_string(d));
        ASSERT_TRUE(answeredOk(vornc(0, "createdb " + names.back() + " disk_database").out)) << names.back();
        ids.push_back(dir_->openDbId(0, names.back()));
        RunResult k1 = dir_->vorncWhileBusy(0, "set " + ids.back() + " insert disk_item k1 amount 1");
        ASSERT_TRUE(answeredOk(k1.out)) << k1.out;
    }

    ASSERT_EQ(vc({"kill", "1"}).status, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x5", 180)) << vc({"monitor", "status"}).out;
    std::string status = vc({"status"}).out;
    EXPECT_EQ("slave", nodeStatusFields(status, 2)["role"]) << status;
    for (size_t d = 0; d < names.size(); d++) {
        RunResult k2 = dir_->vorncWhileBusy(0, "set " + ids[d] + " insert disk_item k2 amount 2");
        EXPECT_TRUE(answeredOk(k2.out)) << names[d] << ": " << k2.out;
        dir_->expectCopies({0, 2}, names[d], "SELECT item_key FROM disk_item ORDER BY item_key", "k1\nk2\n");
    }

    ASSERT_EQ(vc({"restart", "1"}).status, 0);
    EXPECT_EQ(epoch, dir_->servingEpoch({"master", "standby", "slave"}, 180)) << "configured again";
    ASSERT_TRUE(dir_->monitorIdle("0x7", 180)) << vc({"monitor", "status"}).out;
    const std::string afterLoss = linesFrom(readFile(dir_->path() + "/monitor.log"), "node 1 lost");
    EXPECT_EQ(1u, count(afterLoss, "promote-conf: operation 1 to nodes 0x4")) << afterLoss;
    EXPECT_EQ(0u, count(afterLoss, "slave 1,")) << "another slave named after the loss:\n" << afterLoss;
}

// A standby that lost its copies comes back while the master writes its own
// database of records (each createdb does): the master finds the copy it
// pushed behind again at the next report and pushes a newer one, which the
// node puts in place as it did the first. The node's start of work ends once
// the writes stop; it never runs out of reports.
TEST_F(ReplaceSlaveCluster, AStandbyWithoutCopiesReturnsWhileTheMasterWritesItsRecords)
{
    RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x3", 120)) << vc({"monitor", "status"}).out;
    std::filesystem::remove_all(dir_->path() + "/node2/ORX/vorn/store");

    const std::string creates = "i=0; while [ $i -lt 12 ]; do " + dir_->vorncShell("createdb rj$i disk_database") +
                                "; i=$((i+1)); done";
    Background writer(dir_->argv({"exec", "0", "/bin/sh", "-c", creates}));
    ASSERT_NE(writer.readLine(60000).find("ok"), std::string::npos);
    ASSERT_EQ(vc({"restart", "2"}).status, 0);
    RunResult written = writer.finish();
    EXPECT_EQ(11u, count(written.out, "ok")) << written.out;

    ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << vc({"monitor", "status"}).out << dir_->monitorLog();
    const std::string log = dir_->nodeLog(2);
    EXPECT_EQ(log.find("VORN_SNAPSHOT_SYNC:retry snapshot"), std::string::npos) << log;
    EXPECT_EQ(1u, count(dir_->monitorLog(), "MON_EXPAND: node 2 joined")) << dir_->monitorLog();
    // How many copies the master pushed (more than one when the writes met
    // the node's start): a measure, not a verdict.
    const size_t pushes = count(dir_->nodeLog(0), "Export master db with name(vorn_metadata.db), node(2)");
    std::cout << "copies of the records pushed to the returning standby: " << pushes << "\n";
    RecordProperty("metadata_pushes", std::to_string(pushes));
}

#endif

}  // namespace
