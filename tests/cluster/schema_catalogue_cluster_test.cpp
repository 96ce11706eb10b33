// A table added by an upgrade-table request (opcode 95) on a disk database
// of a three-node cluster: applied on every copy, it serves writes and
// scans, and after every node is restarted the master still scans it (its
// description comes back from the file's schema rows at start of work), as
// does the new master once that master is killed. Table and column names
// name the stored ones whatever their ASCII case.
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

// One rule for the letter case of table and column names: each command
// naming a table or column in another ASCII case than it is stored in gives
// the answer the stored spelling gives (answers show the stored names), on
// the registry's tables, a table an upgrade added and a table created under
// a new name; a subscription so named delivers the table's changes.
TEST_F(SchemaCatalogueCluster, ANameInAnotherCaseIsTheStoredOne)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(serving().empty());
    for (const char *create : {"createdb cfg1 cfg_database", "createdb up1 disk_database", "createdb cs cfg_database"}) {
        ASSERT_NE(vornc(create).out.find("ok"), std::string::npos) << create;
    }
    for (const char *name : {"cfg1", "up1", "cs"}) {
        (void)openId(name);
    }
    for (const char *setup : {"set cfg1 insert cfg_param 1 value a", "set cfg1 insert cfg_param 20 value k",
                              "set cfg1 insert cfg_param 21 value k", "upgradetable up1 ut uk uk:u32:4 uv:string:16",
                              "set up1 insert ut 1 uv x"}) {
        r = vorncUntilAnswered(setup);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << setup << ": " << r.out;
    }

    // Each row: the command in the stored spelling, then in another case;
    // each stands on rows the setup made.
    struct Case {
        const char *stored;
        const char *other;
    } cases[] = {
        {"scan cfg1 cfg_param --where param_id = 1", "scan cfg1 CFG_PARAM --where PARAM_ID = 1"},
        {"set cfg1 insert cfg_param 2 value b", "set cfg1 insert cfg_param 3 VALUE b"},
        {"set cfg1 insert cfg_param 4 value c", "set cfg1 insert CFG_PARAM 5 value c"},
        {"scan cfg1 cfg_param --columns param_id --where value = b", "scan cfg1 Cfg_Param --columns PARAM_ID --where VALUE = b"},
        // The key column is never set as a column, in any case.
        {"set cfg1 update cfg_param 20 param_id 77", "set cfg1 update cfg_param 21 PARAM_ID 78"},
        {"set cfg1 update cfg_param 20 vorn_resverved_version 9", "set cfg1 update cfg_param 21 VORN_RESVERVED_VERSION 9"},
        {"set up1 insert ut 2 uv y", "set up1 insert UT 3 UV y"},
        {"scan up1 ut --where uv = y", "scan up1 UT --where UV = y"},
        {"upgradetable up1 ut uk uk:u32:4 uv:string:32", "upgradetable up1 UT UK uk:u32:4 UV:string:32"},
    };
    for (const Case &c : cases) {
        RunResult stored = vornc(c.stored);
        RunResult other = vornc(c.other);
        EXPECT_EQ(stored.status, other.status) << c.stored << ": " << stored.out << c.other << ": " << other.out;
        EXPECT_EQ(stored.out, other.out) << c.other;
    }
    // Both key-column updates were refused, so no row moved to another key.
    r = vornc("scan cfg1 cfg_param --columns param_id");
    EXPECT_NE(r.out.find("(7 rows)"), std::string::npos) << r.out;
    dir_->expectCopies({0, 1}, "up1", "SELECT uk, uv FROM ut ORDER BY uk", "1|x\n2|y\n3|y\n");

    // A table created under one spelling, scanned on every connection of
    // the pool, deleted, and created again under another: every scan of it
    // answers at once.
    for (const char *step : {"createtable cs TB1 cfg_param", "set cs insert tb1 1 value z --object cfg_param"}) {
        r = vorncUntilAnswered(step);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << step << ": " << r.out;
    }
    for (int i = 0; i < 8; i++) {
        r = vornc("scan cs TB1 --object cfg_param");
        ASSERT_NE(r.out.find("(1 row)"), std::string::npos) << r.out;
    }
    for (const char *step : {"deletetable cs TB1 cfg_param", "createtable cs tb1 cfg_param"}) {
        r = vorncUntilAnswered(step);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << step << ": " << r.out;
    }
    for (int i = 0; i < 8; i++) {
        r = vornc("scan cs tb1 --object cfg_param");
        EXPECT_EQ(r.status, 0) << "scan " << i << ": " << r.out;
        EXPECT_NE(r.out.find("(0 rows)"), std::string::npos) << "scan " << i << ": " << r.out;
    }

    // A subscription to CFG_PARAM is the table's: answered under the stored
    // name, it delivers a change written to cfg_param and one written to
    // CFG_PARAM.
    Background sub(dir_->argv({"exec", "2", "/bin/sh", "-c",
                               std::string(VORNC_BIN) + " subscribe cfg1 CFG_PARAM --seconds 60 2>&1"}));
    std::string seen;
    auto waitFor = [&](const std::string &text) {
        for (int i = 0; i < 120 && seen.find(text) == std::string::npos; i++) {
            seen += sub.readLine(1000) + "\n";
        }
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("subscribed to table")) << seen;
    EXPECT_NE(seen.find("subscribed to table cfg_param"), std::string::npos) << seen;
    ASSERT_NE(vornc("set cfg1 insert cfg_param 10 value s1").out.find("ok"), std::string::npos);
    EXPECT_TRUE(waitFor("cfg_param insert 10 value=s1")) << seen;
    ASSERT_NE(vornc("set cfg1 insert CFG_PARAM 11 value s2").out.find("ok"), std::string::npos);
    EXPECT_TRUE(waitFor("cfg_param insert 11 value=s2")) << seen;
}

#endif

}  // namespace
