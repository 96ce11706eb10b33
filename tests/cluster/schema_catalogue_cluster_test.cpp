// A table added by an upgrade-table request (opcode 95) on a disk database
// of a three-node cluster: applied on every copy, it serves writes and
// scans, and after every node is restarted the master still scans it (its
// description comes back from the file's schema rows at start of work).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/vorn_mem.h"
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

// One new table "added_t" keyed by "ak" with a text column "av".
std::string upgradeHex(int dbId)
{
    ARCHIVE_OBJ_S *fields = createArchiveObj();
    EXPECT_EQ(0, OArchiveUpgradeFieldInfo(fields, "ak", VORN_CELL_STRING, 64, 0, 1));
    EXPECT_EQ(0, OArchiveUpgradeFieldInfo(fields, "av", VORN_CELL_STRING, 64, 0, 1));
    u8 *blob = nullptr;
    s32 len = 0;
    EXPECT_EQ(0, generateFieldsBlobFromArchive(fields, &blob, &len));
    freeArchiveObj(fields);
    ARCHIVE_OBJ_S *a = createArchiveObj();
    // Bit 0 of the common record's attributes lets the request add tables.
    EXPECT_EQ(0, OArchiveUpgradeTableCommonInfo(a, dbId, 20170937));
    EXPECT_EQ(0, OArchiveUpgradeTableInfo(a, "added_t", "ak", 0, blob, (u32)len, 1));
    freeVornMemSub(blob);
    return archiveHex(a);
}

TEST_F(SchemaCatalogueCluster, AnAddedTableServesOnEveryCopyAndAfterEveryNodeRestarts)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(serving().empty());
    ASSERT_NE(vornc("createdb s1.db disk_database").out.find("ok"), std::string::npos);
    std::string id = openId("s1.db");

    r = vorncUntilAnswered("raw 95 --body " + upgradeHex(atoi(id.c_str())));
    ASSERT_NE(r.out.find("result 0"), std::string::npos) << r.out;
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
}

#endif

}  // namespace
