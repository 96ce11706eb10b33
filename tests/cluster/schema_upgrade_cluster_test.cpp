// The online upgrade, the schema-version upgrade of database files and the
// degraded databases on one three-node cluster in disk mode:
//  - the monitor's upgrade order puts every node in the upgrade state (a new
//    database, virtual or not, is refused, and a virtual one is not deleted
//    but served), where a configure during it keeps them; event 54 with
//    status 2 returns them to normal and sets the service schema version on
//    every node, and event 108 ends another upgrade order;
//  - the cluster's upgrade file gives the master's and the slave's copies
//    (master and slave after a restart of all are the monitor's choice),
//    set back to an older schema version while down, the column of a line
//    at 20170937 but never that of a line at 20170938, and records
//    20170937; an SQLite I/O error of a line leaves the version unrecorded,
//    and the log says why;
//  - a database whose type leaves the nodes' object files is deleted by the
//    master on every copy within the degraded-database pass (10 s here).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <tuple>
#include <utility>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class SchemaUpgradeCluster : public ClusterFixture<> {
public:
    SchemaUpgradeCluster() : ClusterFixture("vsu", VORNC_BIN, 30) {}
    void SetUp() override
    {
        // The nodes inherit it from the launcher started below.
        setenv("VORN_TEST_DEGRADE_PERIOD_S", "10", 1);
        ClusterFixture::SetUp();
    }
    void TearDown() override { unsetenv("VORN_TEST_DEGRADE_PERIOD_S"); }

    std::string serving()
    {
        std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 180);
        EXPECT_FALSE(epoch.empty());
        return epoch;
    }
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    RunResult monitor(const std::string &command)
    {
        std::vector<std::string> args {"monitor"};
        std::istringstream words(command);
        for (std::string w; words >> w;) {
            args.push_back(w);
        }
        return vc(args);
    }
    // Every node joined and the monitor idle.
    bool settled()
    {
        for (int i = 0; i < 120; i++) {
            std::string m = monitor("status").out;
            if (m.find("nodemap=0x7") != std::string::npos && m.find("step=idle queued=0") != std::string::npos) {
                return true;
            }
            usleep(500000);
        }
        return false;
    }
    // Every node serving after a restart of all: the master's and the
    // slave's nodes, as the monitor chose them, or {-1, -1}.
    std::pair<int, int> servingPair()
    {
        int master = dir_->servingMaster(3, 180);
        if (master < 0) {
            return {-1, -1};
        }
        std::string out = vc({"status"}).out;
        for (int n = 0; n < 3; n++) {
            if (nodeStatusFields(out, n)["role"] == "slave") {
                return {master, n};
            }
        }
        ADD_FAILURE() << "no slave:\n" << out;
        return {-1, -1};
    }
    // How often a node's log says its configure ended.
    size_t confsEnded(int n)
    {
        const std::string line = "VORN_STATE_START:VORN server conf success.";
        std::string log = vc({"logs", std::to_string(n)}).out;
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            count++;
        }
        return count;
    }
    // The monitor configures every node again, and each node's configure ends.
    void reconfigure()
    {
        size_t before[3];
        for (int n : {0, 1, 2}) {
            before[n] = confsEnded(n);
        }
        ASSERT_EQ(monitor("op 1 all").status, 0);
        for (int n : {0, 1, 2}) {
            bool ended = false;
            for (int i = 0; i < 120 && !ended; i++) {
                ended = confsEnded(n) > before[n];
                if (!ended) {
                    usleep(250000);
                }
            }
            ASSERT_TRUE(ended) << n;
        }
        ASSERT_TRUE(settled());
    }
    // The state the master answers vornc's search with.
    std::string masterState()
    {
        return dir_->vorncIn(0, "status").out;
    }
    void upgradeFile(const std::string &text) { std::ofstream(dir_->path() + "/vorn_upgrade.sql") << text; }
    void restartAll()
    {
        for (const char *n : {"0", "1", "2"}) {
            ASSERT_EQ(vc({"kill", n}).status, 0);
        }
        restartKilled();
    }
    void restartKilled()
    {
        for (const char *n : {"0", "1", "2"}) {
            ASSERT_EQ(vc({"restart", n}).status, 0);
        }
    }
    void killAll()
    {
        for (const char *n : {"0", "1", "2"}) {
            ASSERT_EQ(vc({"kill", n}).status, 0);
        }
    }
    // The master's and the slave's copies at an older schema version, as a
    // database of an earlier release is found.
    void setBack(const std::string &db)
    {
        for (int n : {0, 1}) {
            RunResult r = run({"/usr/bin/sqlite3", dir_->dbFile(n, db),
                               "UPDATE db_snapshot_version_tbl SET schema_version = 20170900;"});
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
};

TEST_F(SchemaUpgradeCluster, UpgradeOrderFileUpgradeAndDegradedDatabases)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(serving().empty());
    // Every node's start of work has ended, and the monitor is idle, before
    // the order: the end of a configure sets the state from the node's own
    // upgrade facts, over an order that came during it.
    for (int n : {0, 1, 2}) {
        ASSERT_TRUE(dir_->logShows(n, {"VORN_STATE_START:VORN server conf success."}, 120)) << n;
    }
    ASSERT_TRUE(settled());

    // A virtual database made before the order.
    r = vornc("createdb vu0 vir_real_database --virtual");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;

    // The upgrade order, then its successful end.
    r = monitor("upgrade start");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int n : {0, 1, 2}) {
        EXPECT_TRUE(dir_->logShows(n, {"Process upgrade bitmap(7) OK."}, 30)) << n;
    }
    EXPECT_NE(masterState().find("state 6 upgrade"), std::string::npos);
    // The launcher's status says so too, though the master's heartbeat
    // reports it normal.
    std::string status = vc({"status"}).out;
    EXPECT_EQ(nodeStatusFields(status, 0)["state"], "upgrade") << status;
    // A configure during the order keeps every node in it: the order
    // recorded the cluster's upgrade in the nodes' facts.
    reconfigure();
    EXPECT_NE(masterState().find("state 6 upgrade"), std::string::npos);
    r = vornc("createdb up1.db disk_database");
    EXPECT_NE(r.out.find("VORN_ERR_ON_UPGRADE"), std::string::npos) << r.out;
    // Virtual databases during the order: none is made or deleted, and one
    // made before is served.
    r = vornc("createdb vu1 vir_real_database --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_ON_UPGRADE (88)"), std::string::npos) << r.out;
    r = vornc("deletedb vu0");
    EXPECT_NE(r.out.find("VORN_ERR (-1)"), std::string::npos) << r.out;
    r = vornc("open vu0");
    EXPECT_NE(r.out.find("ok dbid -100"), std::string::npos) << r.out;
    r = monitor("upgrade status 2");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int n : {0, 1, 2}) {
        EXPECT_TRUE(dir_->logShows(n, {"Process upgrade state(2) and type(0) OK."}, 30)) << n;
        // The version is set by the event itself, not by a monitor operation.
        std::string log = vc({"logs", std::to_string(n)}).out;
        size_t done = log.find("Process upgrade state(2) and type(0) OK.");
        ASSERT_NE(done, std::string::npos) << n;
        size_t lineStart = log.rfind('\n', log.rfind('\n', done) - 1);
        EXPECT_NE(log.substr(lineStart, done - lineStart).find("Set new service schema version (20170937) success."),
                  std::string::npos)
            << n;
    }
    EXPECT_NE(masterState().find("state 3 normal"), std::string::npos);
    status = vc({"status"}).out;
    EXPECT_EQ(nodeStatusFields(status, 0)["state"], "normal") << status;
    // Its end is recorded too: a configure now leaves the nodes normal.
    reconfigure();
    EXPECT_NE(masterState().find("state 3 normal"), std::string::npos);
    r = vornc("createdb up1.db disk_database");
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    // Another order ended by the system's notice.
    ASSERT_EQ(monitor("upgrade start").status, 0);
    EXPECT_NE(vornc("createdb up2.db disk_database").out.find("VORN_ERR_ON_UPGRADE"), std::string::npos);
    ASSERT_EQ(monitor("upgrade finish").status, 0);
    for (int n : {0, 1, 2}) {
        EXPECT_TRUE(dir_->logShows(n, {"Receive sys notify vorn upgrade finish success"}, 30)) << n;
    }
    EXPECT_NE(vornc("createdb up2.db disk_database").out.find("ok"), std::string::npos);

    // The upgrade file on copies of an earlier release.
    ASSERT_NE(vornc("createdb uf.db disk_database").out.find("ok"), std::string::npos);
    std::string uf = dir_->openDbId(0, "uf.db");
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + uf + " insert disk_item k1 amount 5").out.find("ok"), std::string::npos);
    ASSERT_NE(vornc("createdb dg.db dd_database").out.find("ok"), std::string::npos);
    std::string dg = dir_->openDbId(0, "dg.db");
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + dg + " insert dd_item k1 dd_value v1").out.find("ok"), std::string::npos);
    dir_->expectCopies({0, 1}, "dg.db", "SELECT dd_key FROM dd_item", "k1\n");
    upgradeFile("20170937::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n"
                "20170938::disk_database::ALTER TABLE disk_item ADD COLUMN later INTEGER\n");
    killAll();
    setBack("uf.db");
    restartKilled();
    auto [master, slave] = servingPair();
    ASSERT_GE(master, 0);
    const std::string columns = "SELECT group_concat(name) FROM pragma_table_info('disk_item')";
    dir_->expectCopies({master, slave}, "uf.db", columns, "item_key,amount,flags,vorn_resverved_version,extra\n");
    dir_->expectCopies({master, slave}, "uf.db", "SELECT schema_version FROM db_snapshot_version_tbl", "20170937\n");
    dir_->expectCopies({master, slave}, "uf.db", "SELECT item_key, amount FROM disk_item", "k1|5\n");

    // A line that meets SQLite's I/O error: the version stays unrecorded and
    // the log says why.
    upgradeFile("20170937::disk_database::VACUUM INTO '/dev/null'\n");
    killAll();
    setBack("uf.db");
    restartKilled();
    // Whichever of the two copies' nodes starts first says it.
    const std::vector<std::string> why {"stops: sqlite error 10 (disk I/O error)", "the schema version is not recorded"};
    EXPECT_TRUE(dir_->logShows(0, why, 120) || dir_->logShows(1, why, 10));
    killAll();
    EXPECT_EQ("20170900\n", dir_->query(0, "uf.db", "SELECT schema_version FROM db_snapshot_version_tbl"));

    // The type of dg.db leaves every node's object file: the master deletes
    // it on every copy; the file mended, uf.db is recorded.
    upgradeFile("20170937::disk_database::ALTER TABLE disk_item ADD COLUMN extra INTEGER\n");
    for (int n : {0, 1, 2}) {
        RunResult s = run({"/usr/bin/sed", "-i", "/^type dd_database/,/^$/d",
                           dir_->path() + "/node" + std::to_string(n) + "/vorn-objects.conf"});
        ASSERT_EQ(s.status, 0) << s.out;
    }
    ASSERT_EQ(monitor("start all").status, 0);  // nodes held after failed starts come back
    restartKilled();
    std::tie(master, slave) = servingPair();
    ASSERT_GE(master, 0);
    dir_->expectCopies({master, slave}, "uf.db", "SELECT schema_version FROM db_snapshot_version_tbl", "20170937\n");
    EXPECT_TRUE(dir_->logShows(master, {"add degrade db info, dbId(" + dg + ") dbName(dg.db) dbType(dd_database)",
                                   "delete degrade db suceess, dbId(" + dg + ") dbName(dg.db)"},
                               90));
    for (int n : {master, slave}) {
        for (int i = 0; i < 60 && !dir_->query(n, "vorn_metadata.db", "SELECT 1").empty() &&
                        !dir_->query(n, "vorn_metadata.db",
                                     "SELECT db_file_name FROM db_instance_record WHERE db_file_name='dg.db'")
                             .empty();
             i++) {
            sleep(1);
        }
        EXPECT_EQ("", dir_->query(n, "vorn_metadata.db",
                                  "SELECT db_file_name FROM db_instance_record WHERE db_file_name='dg.db'"))
            << n;
    }
    EXPECT_NE(dir_->vorncIn(master, "--node " + std::to_string(master) + " open dg.db").out.find("VORN_ERR_DB_NOT_EXIST"),
              std::string::npos);
}

#endif

}  // namespace
