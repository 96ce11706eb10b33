// A degraded database's name taken again on a three-node cluster in disk mode.
//
// The type of dg.db leaves every node's object file; at its next start the
// master notes the database for deletion and its degraded-database pass
// (20 s here) deletes it with a delete-database request to its own server.
// While those requests are lost (a fault rule), the database waits and the
// other nodes still join. Then the transport loses the request's answer
// instead (the answers of opcode 23 a node sends to itself), so the deletion
// is done and the entry stays. A client then
// creates a database of a known type under the same name: the next pass finds
// the name held by another database, keeps it on every copy and drops the
// entry, instead of deleting the new database by its name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class SchemaDegradedCluster : public ClusterFixture<> {
public:
    SchemaDegradedCluster() : ClusterFixture("vsd", VORNC_BIN, 30) {}
    void SetUp() override
    {
        // The nodes inherit it from the launcher started below.
        setenv("VORN_TEST_DEGRADE_PERIOD_S", "20", 1);
        ClusterFixture::SetUp();
    }
    void TearDown() override { unsetenv("VORN_TEST_DEGRADE_PERIOD_S"); }

    // The node serving as master now, whatever the others do; -1 when none
    // did within seconds.
    int master(int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string out = vc({"status"}).out;
            for (int n = 0; n < 3; n++) {
                std::map<std::string, std::string> f = nodeStatusFields(out, n);
                if (f["role"] == "master" && f["state"] == "normal") {
                    return n;
                }
            }
            usleep(200000);
        }
        return -1;
    }
    // The node serving as slave, once every node serves with the monitor
    // idle; -1 when that never held.
    int slave()
    {
        if (!dir_->monitorIdle("0x7", 180)) {
            return -1;
        }
        std::string out = vc({"status"}).out;
        for (int n = 0; n < 3; n++) {
            std::map<std::string, std::string> f = nodeStatusFields(out, n);
            if (f["role"] == "slave" && f["state"] == "normal") {
                return n;
            }
        }
        return -1;
    }
    std::string record(int node, const std::string &name)
    {
        return dir_->query(node, "vorn_metadata.db",
                           "SELECT id, db_type FROM db_instance_record WHERE db_file_name='" + name + "'");
    }
};

TEST_F(SchemaDegradedCluster, ANameTakenAfterALostDeletionAnswerIsKept)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 180).empty());
    ASSERT_NE(dir_->vorncWhileBusy(0, "createdb dg.db dd_database").out.find("ok"), std::string::npos);
    std::string old = dir_->openDbId(0, "dg.db");
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + old + " insert dd_item k1 dd_value v1").out.find("ok"),
              std::string::npos);
    dir_->expectCopies({0, 1}, "dg.db", "SELECT dd_key FROM dd_item", "k1\n");

    // First every node loses the requests of opcode 23 it sends to itself,
    // from its next start on: the master's deletion is never asked for.
    r = vc({"fault", "set", "drop 1 from 0 to 0 opcode 23 kind request", "drop 1 from 1 to 1 opcode 23 kind request",
            "drop 1 from 2 to 2 opcode 23 kind request"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (int n : {0, 1, 2}) {
        RunResult s = run({"/usr/bin/sed", "-i", "/^type dd_database/,/^$/d",
                           dir_->path() + "/node" + std::to_string(n) + "/vorn-objects.conf"});
        ASSERT_EQ(s.status, 0) << s.out;
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    int m = master(180);
    ASSERT_GE(m, 0) << vc({"status"}).out;
    const std::string entry = "dbId(" + old + ") dbName(dg.db) dbType(dd_database)";
    ASSERT_TRUE(dir_->logShows(m, {"add degrade db info, " + entry}, 60));

    // While the database waits for its deletion, the slave leaves and joins
    // again: the master takes it into every served database's group and
    // answers its report of the database, though it never started it.
    ASSERT_TRUE(dir_->logShows(m, {"start to delete degrade db, " + entry}, 60));
    ASSERT_EQ(dir_->servingMaster(3, 120), m);
    int back = slave();
    ASSERT_GE(back, 0) << vc({"status"}).out;
    ASSERT_EQ(vc({"kill", std::to_string(back)}).status, 0);
    ASSERT_EQ(vc({"restart", std::to_string(back)}).status, 0);
    ASSERT_EQ(dir_->servingMaster(3, 120), m);
    ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << vc({"monitor", "status"}).out;
    EXPECT_EQ(record(m, "dg.db"), old + "|dd_database\n");

    // Then every node loses the answers of opcode 23 it sends to itself: the
    // master's deletion is done, and never acknowledged.
    r = vc({"fault", "set", "drop 1 from 0 to 0 opcode 23 kind reply", "drop 1 from 1 to 1 opcode 23 kind reply",
            "drop 1 from 2 to 2 opcode 23 kind reply"});
    ASSERT_EQ(r.status, 0) << r.out;

    // The deletion is done on the master: the name is taken again at once,
    // before the next pass.
    bool deleted = false;
    for (int i = 0; i < 300 && !deleted; i++) {
        deleted = dir_->query(m, "vorn_metadata.db", "SELECT 1").find('1') != std::string::npos &&
                  record(m, "dg.db").empty();
        if (!deleted) {
            usleep(200000);
        }
    }
    ASSERT_TRUE(deleted) << record(m, "dg.db");
    r = dir_->vorncWhileBusy(m, "createdb dg.db disk_database");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    std::string now = dir_->openDbId(m, "dg.db");
    ASSERT_NE(now, old);
    EXPECT_EQ(record(m, "dg.db"), now + "|disk_database\n");

    // The answer was lost (a time-out keeps the entry); the next pass finds
    // the name held by the new database and only drops the entry.
    EXPECT_TRUE(dir_->logShows(m, {"delete degrade db fail, " + entry + ", ret=1."}, 60));
    EXPECT_TRUE(dir_->logShows(m,
                               {"degrade db name is now held by dbId(" + now +
                                ") dbType(disk_database), keep it; drop entry " + entry + "."},
                               60));
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);

    // The new database stays on every copy and serves.
    ASSERT_EQ(dir_->servingMaster(3, 180), m);
    int s = slave();
    ASSERT_GE(s, 0) << vc({"status"}).out;
    EXPECT_EQ(dir_->openDbId(m, "dg.db"), now);
    r = dir_->vorncWhileBusy(m, "set " + now + " insert disk_item k2 amount 7");
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    dir_->expectCopies({m, s}, "dg.db", "SELECT item_key, amount FROM disk_item", "k2|7\n");
    EXPECT_EQ(record(s, "dg.db"), now + "|disk_database\n");
}

#endif

}  // namespace
