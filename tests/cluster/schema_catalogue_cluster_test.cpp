// A table added by an upgrade-table request (opcode 95) on a disk database
// of a three-node cluster: applied on every copy, it serves writes and
// scans, and after every node is restarted the master still scans it (its
// description comes back from the file's schema rows at start of work), as
// does the new master once that master is killed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class SchemaCatalogueCluster : public ClusterFixture<> {
public:
    SchemaCatalogueCluster() : ClusterFixture("vsc", VORNC_BIN, 30) {}

    std::string serving()
    {
        std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
        EXPECT_FALSE(epoch.empty());
        return epoch;
    }
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    // Asked again while the database starts or the cluster settles.
    RunResult vorncUntilAnswered(const std::string &args) { return dir_->vorncWhileBusy(0, args); }
    std::string openId(const std::string &name) { return dir_->openDbId(0, name); }
};

TEST_F(SchemaCatalogueCluster, AnAddedTableServesOnEveryCopyAndAfterEveryNodeRestarts)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(serving().empty());
    ASSERT_NE(vornc("createdb s1.db disk_database").out.find("ok"), std::string::npos);
    std::string id = openId("s1.db");

    // One new table "added_t" keyed by "ak" with a text column "av".
    r = vorncUntilAnswered("upgradetable " + id + " added_t ak ak:string:64 av:string:64");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = vorncUntilAnswered("set " + id + " insert added_t k1 av v1");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    dir_->expectCopies({0, 1}, "s1.db", "SELECT ak, av FROM added_t", "k1|v1\n");
    dir_->expectCopies({0, 1}, "s1.db", "SELECT table_name, key_name FROM vorn_table_schema_info",
                       "added_t|ak\n");
    r = vornc("scan " + id + " added_t");
    EXPECT_NE(r.out.find("v1"), std::string::npos) << r.out;

    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    ASSERT_FALSE(serving().empty());
    EXPECT_TRUE(dir_->logShows(0, {"VORN_SCHEMA:add dbid:" + id + " to list"}, 60));
    id = openId("s1.db");
    r = vorncUntilAnswered("set " + id + " insert added_t k2 av v2");
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = vornc("scan " + id + " added_t");
    EXPECT_NE(r.out.find("v1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("v2"), std::string::npos) << r.out;

    // The slave that becomes master when the master is killed serves the
    // table from its own catalogue.
    ASSERT_EQ(vc({"kill", "0"}).status, 0);
    StatusWait w = waitStatus(
        [](const std::string &s) {
            size_t at = s.find("node 1 running");
            return at != std::string::npos &&
                   s.substr(at, s.find('\n', at) - at).find("role=master state=normal") != std::string::npos;
        },
        120);
    ASSERT_TRUE(w.held) << w.out;
    // Its first write is acknowledged once its groups have recovered.
    for (int i = 0; i < 4; i++) {
        r = dir_->vorncWhileBusy(1, "set " + id + " insert added_t k3 av v3");
        if (r.out.find("no answer") == std::string::npos) {
            break;
        }
    }
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = dir_->vorncWhileBusy(1, "scan " + id + " added_t");
    EXPECT_NE(r.out.find("v1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("v2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("v3"), std::string::npos) << r.out;
}

#endif

}  // namespace
