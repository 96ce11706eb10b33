// A database whose file every node replaced by a copy (an import of its
// exported package, a restore of the configuration databases from their
// backup), then the master lost and after it the next one: each new master
// takes a write within ten seconds, and the last one serves the copy's rows
// with both new writes. And restores on a slave whose metadata copy lags.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

struct Replacement {
    const char *what;
    const char *type;
    const char *table;
    const char *column;
    std::vector<std::string> steps;  // vornc commands on the master, each answered ok
};

const Replacement kReplacements[] = {
    {"import", "disk_database", "disk_item", "amount",
     {"export /ORX/pkgs rdb", "import /ORX/pkgs/rdb.tgz rdb"}},
    // The write after the backup is not in the copy.
    {"restorecfg", "cfg_database", "cfg_param", "value",
     {"backupcfg", "set rdb insert cfg_param 9 value 9", "restorecfg"}},
};

void PrintTo(const Replacement &r, std::ostream *os) { *os << r.what; }

class ReplacedCopyFailover : public ClusterFixture<::testing::TestWithParam<Replacement>> {
public:
    ReplacedCopyFailover() : ClusterFixture("vrcf", VORNC_BIN, 60) {}

    // The node the monitor made master once the old one is lost, serving.
    int nextMaster(int lost)
    {
        int master = -1;
        StatusWait w = waitStatus(
            [&](const std::string &out) {
                if (nodeStatusFields(out, lost)["monitor"] != "lost") {
                    return false;
                }
                master = servingMasterBesides(out, lost);
                return master >= 0;
            },
            120);
        EXPECT_TRUE(w.held) << w.out << vc({"monitor", "status"}).out;
        if (master < 0) {
            return master;
        }
        // The status reads normal from the configure on, and a node still
        // configuring drops a client's request unanswered: the write waits
        // for the monitor's word that the configure has ended.
        const std::string configured = "MON_CONF: cluster configured, epoch " +
                                       nodeStatusFields(w.out, master)["epoch"] + ", master " +
                                       std::to_string(master) + ",";
        EXPECT_TRUE(dir_->monitorLogShows(configured, 60)) << configured << "\n" << dir_->monitorLog();
        return master;
    }

    // A write on node, asked again while the node answers busy; the seconds
    // it took to be acknowledged, or -1 when it never was within limit.
    double acknowledged(int node, const std::string &key, int limit)
    {
        const Replacement &p = GetParam();
        auto start = std::chrono::steady_clock::now();
        auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        while (seconds() < limit) {
            int left = limit - static_cast<int>(seconds());
            RunResult r = vc({"exec", std::to_string(node), VORNC_BIN, "--timeout", std::to_string(left < 1 ? 1 : left),
                              "--node", std::to_string(node), "set", "rdb", "insert", p.table, key, p.column, "1"});
            if (r.out.rfind("ok", 0) == 0) {
                return seconds();
            }
            if (r.out.find("VORN_ERR_IN_PROCESS") == std::string::npos &&
                r.out.find("VORN_ERR_DB_BUSY") == std::string::npos) {
                ADD_FAILURE() << "write of " << key << " on node " << node << ": " << r.out;
                return -1;
            }
            usleep(200000);
        }
        return -1;
    }
};

TEST_P(ReplacedCopyFailover, EachNextMasterTakesWritesWithinTenSeconds)
{
    const Replacement &p = GetParam();
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    ASSERT_NE(dir_->vorncIn(0, std::string("--node 0 createdb rdb ") + p.type).out.find("ok"), std::string::npos);
    (void)dir_->openDbId(0, "rdb");
    for (const char *k : {"1", "2", "3"}) {
        r = dir_->vorncWhileBusy(0, std::string("set rdb insert ") + p.table + " " + k + " " + p.column + " " + k);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    for (const std::string &step : p.steps) {
        r = dir_->vorncWhileBusy(0, step);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << step << ": " << r.out;
    }

    int master = 0;
    for (const char *key : {"101", "102"}) {
        ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
        master = nextMaster(master);
        ASSERT_GE(master, 0);
        double took = acknowledged(master, key, 10);
        EXPECT_GE(took, 0) << key << " was not acknowledged by node " << master << " within 10 s";
        RecordProperty(std::string("seconds_to_ack_") + key, std::to_string(took));
        // The next kill leaves the slave alone: the monitor elects it only
        // once it holds every decided write, which it says when this
        // master's start has ended (a write may be acknowledged before).
        if (std::string(key) == "101") {
            EXPECT_TRUE(dir_->monitorLogShows("the start of master " + std::to_string(master) + " in epoch ", 60))
                << dir_->monitorLog();
        }
    }
    r = dir_->vorncWhileBusy(master, "scan rdb " + std::string(p.table));
    std::string keys;
    for (const char *k : {"1", "2", "3", "9", "101", "102"}) {
        if (r.out.find("\n" + std::string(k) + " ") != std::string::npos) {
            keys += std::string(k) + " ";
        }
    }
    EXPECT_EQ(keys, "1 2 3 101 102 ") << r.out;
}

// A slave whose metadata copy learns the master's writes late (the test seam
// holds each learnt value of the metadata database 3 s): the restore's
// restart order reaches it before the record that names the restored copy.
// Two restores in a row: the slave serves each restored copy from the
// directory the record names, and the master stays master, serving.
class LaggingMetadataRestore : public ClusterFixture<> {
public:
    LaggingMetadataRestore() : ClusterFixture("vrlm", VORNC_BIN, 90) {}
    void TearDown() override { unsetenv("VORN_TEST_META_LEARN_DELAY_MS"); }
    std::string rowsAt(int node, int seq) const
    {
        std::string file = dir_->path() + "/node" + std::to_string(node) + "/ORX/vorn/store/rdb_" +
                           std::to_string(seq) + "/rdb";
        return run({"/usr/bin/sqlite3", "-readonly", file, "SELECT param_id, value FROM cfg_param ORDER BY 1;"}).out;
    }
};

TEST_F(LaggingMetadataRestore, EachRestoredCopyIsServedWhereTheRecordNamesIt)
{
    setenv("VORN_TEST_META_LEARN_DELAY_MS", "3000", 1);
    RunResult r = vc({"up", "3", "--timeout", "180", "--wait-master", "--program", VORN_SERVER_BIN});
    unsetenv("VORN_TEST_META_LEARN_DELAY_MS");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 180);
    ASSERT_FALSE(epoch.empty());
    // The master's own databases of a first start reach the slave late too.
    StatusWait settled = waitStatus(
        [](const std::string &out) {
            return nodeStatusFields(out, 1)["databases"].find("realdb_vir_real_database_4") != std::string::npos;
        },
        120);
    ASSERT_TRUE(settled.held) << settled.out;
    r = dir_->vorncWhileBusy(0, "createdb rdb cfg_database");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    (void)dir_->openDbId(0, "rdb");
    for (const char *k : {"1", "2", "3"}) {
        r = dir_->vorncWhileBusy(0, std::string("set rdb insert cfg_param ") + k + " value v" + k);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    ASSERT_NE(dir_->vorncWhileBusy(0, "backupcfg").out.find("ok"), std::string::npos);
    const std::string backup = "1|v1\n2|v2\n3|v3\n";
    for (int seq : {1, 2}) {
        r = dir_->vorncWhileBusy(0, "set rdb insert cfg_param " + std::to_string(10 + seq) + " value after");
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
        r = dir_->vorncWhileBusy(0, "restorecfg");
        ASSERT_NE(r.out.find("ok"), std::string::npos) << "restore " << seq << ": " << r.out;
        for (int n : {0, 1}) {
            EXPECT_EQ(rowsAt(n, seq), backup) << "restore " << seq << " node " << n;
        }
    }
    dir_->expectMasterKept(epoch);
    // The write reaches the copies the records name on both nodes.
    r = dir_->vorncWhileBusy(0, "set rdb insert cfg_param 20 value last");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    for (int n : {0, 1}) {
        for (int i = 0; i < 100 && rowsAt(n, 2) != backup + "20|last\n"; i++) {
            usleep(200000);
        }
        EXPECT_EQ(rowsAt(n, 2), backup + "20|last\n") << "node " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Replacements, ReplacedCopyFailover, ::testing::ValuesIn(kReplacements),
                         [](const ::testing::TestParamInfo<Replacement> &i) { return std::string(i.param.what); });

#else
TEST(ReplacedCopyFailover, NeedsTheServer) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc not built"; }
#endif

}  // namespace
