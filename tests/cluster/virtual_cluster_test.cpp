// Virtual databases on a three-node cluster in disk mode: the master makes
// the metadata database and the real databases at start; a virtual database
// is created, opened, closed and deleted through vornc, its row and mapped
// table on master and slave alike; and a create caught by the master's kill
// is finished by the new master, never left half done. A virtual database is
// written, scanned and subscribed to like any database, in its own names,
// before and after the master is killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kMeta = "vorn_vir_metadb";
constexpr const char *kType = "vir_real_database";

class VirtualCluster : public ClusterFixture<> {
public:
    VirtualCluster() : ClusterFixture("vvd", VORNC_BIN, 30) {}

    RunResult on(int node, const std::string &args) const
    {
        return dir_->vorncIn(node, "--node " + std::to_string(node) + " " + args);
    }
    // The real databases are made by the start of work right after the
    // master serves: asked until the last one is listed.
    std::string versionsOnceComplete(int asker, int node) const
    {
        RunResult r;
        for (int i = 0; i < 120; i++) {
            r = dir_->vorncIn(asker, "--node " + std::to_string(node) + " versions");
            if (r.out.find("realdb_vir_real_database_4") != std::string::npos) {
                break;
            }
            usleep(500000);
        }
        return r.out;
    }
    // The row of the virtual database and its mapped table, on each node.
    void expectCreated(const std::vector<int> &nodes, const std::string &id, const std::string &name,
                       const std::string &real) const
    {
        dir_->expectCopies(nodes, kMeta, "SELECT dbName, status FROM vir_db_record WHERE dbid = " + id,
                           name + "|2\n");
        dir_->expectCopies(nodes, real,
                           "SELECT count(*) FROM sqlite_master WHERE name = 'vir_item_" + id.substr(1) + "_0'",
                           "1\n");
    }
    std::string realOf(int node, const std::string &id) const
    {
        std::string out = dir_->query(node, kMeta, "SELECT realDbName FROM vir_db_record WHERE dbid = " + id);
        return out.empty() ? out : out.substr(0, out.size() - 1);
    }
};

TEST_F(VirtualCluster, CreateDeleteAndAnUnfinishedCreateFinishedByTheNewMaster)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());

    // The metadata database and five real databases of the virtual type, on
    // master and slave.
    for (int node : {0, 1}) {
        std::string versions = versionsOnceComplete(node == 0 ? 0 : 2, node);
        EXPECT_NE(versions.find(std::string("database ") + kMeta), std::string::npos) << versions;
        for (int n = 0; n < 5; n++) {
            EXPECT_NE(versions.find("database realdb_vir_real_database_" + std::to_string(n)), std::string::npos)
                << versions;
        }
    }

    // Create, open, a second create of the name, close.
    r = on(0, std::string("createdb vd1 ") + kType + " --virtual");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = on(0, "open vd1");
    EXPECT_NE(r.out.find("ok dbid -100"), std::string::npos) << r.out;
    r = on(0, std::string("createdb vd1 ") + kType + " --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_DB_EXIST (2)"), std::string::npos) << r.out;
    std::string real = realOf(0, "-100");
    ASSERT_FALSE(real.empty());
    expectCreated({0, 1}, "-100", "vd1", real);
    r = on(0, "close -100");
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    // The metadata database is the manager's alone.
    r = on(0, "set " + dir_->openDbId(0, kMeta) + " update vir_db_record -100 dbName x");
    EXPECT_NE(r.out.find("VORN_ERR_REQ_REFUSED (20)"), std::string::npos) << r.out;
    r = on(0, std::string("deletedb ") + kMeta);
    EXPECT_NE(r.out.find("VORN_ERR_REQ_REFUSED (20)"), std::string::npos) << r.out;

    // Delete: the table goes from both copies. The row of the lowest id
    // stays, marked deleted (4), only so that no later master hands the id
    // out again.
    r = on(0, "deletedb vd1");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = on(0, "open vd1");
    EXPECT_NE(r.out.find("VORN_ERR_DB_NOT_EXIST (3)"), std::string::npos) << r.out;
    dir_->expectCopies({0, 1}, kMeta, "SELECT count(*) FROM vir_db_record WHERE status <> 4", "0\n");
    dir_->expectCopies({0, 1}, kMeta, "SELECT status FROM vir_db_record WHERE dbid = -100", "4\n");
    dir_->expectCopies({0, 1}, real, "SELECT count(*) FROM sqlite_master WHERE name = 'vir_item_100_0'", "0\n");

    // The master's requests to itself are held 5 s each: the row of a new
    // virtual database reaches the slave long before its tables could be
    // made. The master is killed then (with the standby, so the slave takes
    // over alone), and the new master finishes the create.
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    ASSERT_EQ(vc({"fault", "set", "delay 5000 from 0 to 0 module 1035"}).status, 0);
    r = dir_->vc({"exec", "1", "/bin/sh", "-c",
                  dir_->vorncShell(std::string("--node 0 createdb vd2 ") + kType + " --virtual", 2) + " 2>&1"});
    std::string row;
    for (int i = 0; i < 150 && row.empty(); i++) {
        row = dir_->query(1, kMeta, "SELECT status FROM vir_db_record WHERE dbName = 'vd2'");
        usleep(100000);
    }
    ASSERT_EQ(row, "1\n") << "the row never reached the slave";
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    ASSERT_EQ(vc({"kill", "0"}).status, 0);
    StatusWait w = waitStatus(
        [](const std::string &s) { return s.find("node 1 running") != std::string::npos &&
                                          s.find("role=master state=normal") != std::string::npos; },
        120);
    ASSERT_TRUE(w.held) << w.out;
    EXPECT_EQ(dir_->openDbId(1, "vd2"), "-101");
    std::string real2 = realOf(1, "-101");
    ASSERT_FALSE(real2.empty());
    expectCreated({1}, "-101", "vd2", real2);
    EXPECT_TRUE(dir_->logShows(1, {"VORN_VIR: create virDb tables(-101) success."}, 10));

    // The old master returns as the slave with the same copies.
    ASSERT_EQ(vc({"restart", "0"}).status, 0);
    expectCreated({0}, "-101", "vd2", real2);

    // A virtual database that cannot finish (its real database is gone) does
    // not stop the start of work: the cluster is stopped, the row is put in
    // both copies, and at the next start the master names it and serves.
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (int node : {0, 1}) {
        dir_->query(node, kMeta,
                    "INSERT INTO vir_db_record(dbid, dbName, status, realDbId, realDbName, dbType, sn) "
                    "VALUES (-150, 'stuck', 1, 999, 'realdb_gone', 'vir_real_database', 0)");
        EXPECT_EQ(dir_->query(node, kMeta, "SELECT dbName FROM vir_db_record WHERE dbid = -150"), "stuck\n");
    }
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    int master = -1;
    w = waitStatus(
        [&master](const std::string &s) {
            for (int n : {0, 1}) {
                size_t at = s.find("node " + std::to_string(n) + " running");
                size_t end = s.find('\n', at);
                if (at != std::string::npos && s.substr(at, end - at).find("role=master state=normal") !=
                                                   std::string::npos) {
                    master = n;
                    return true;
                }
            }
            return false;
        },
        180);
    ASSERT_TRUE(w.held) << w.out;
    EXPECT_TRUE(dir_->logShows(master, {"virdb -150 (stuck) is still unfinished in state 1"}, 60))
        << vc({"logs", std::to_string(master)}).out;
    EXPECT_EQ(dir_->openDbId(master, "vd2"), "-101");

    // With the metadata database gone (its record removed from both copies
    // while the cluster is down), the real databases and their tables are
    // kept, no new metadata database is made over them, and virtual requests
    // are answered busy at once.
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (int node : {0, 1}) {
        dir_->query(node, "vorn_metadata.db", "DELETE FROM db_instance_record WHERE db_file_name = 'vorn_vir_metadb'");
    }
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    w = waitStatus(
        [&master](const std::string &s) {
            for (int n : {0, 1}) {
                size_t at = s.find("node " + std::to_string(n) + " running");
                size_t end = s.find('\n', at);
                if (at != std::string::npos && s.substr(at, end - at).find("role=master state=normal") !=
                                                   std::string::npos) {
                    master = n;
                    return true;
                }
            }
            return false;
        },
        180);
    ASSERT_TRUE(w.held) << w.out;
    EXPECT_TRUE(dir_->logShows(master, {"vorn_vir_metadb is missing while 5 real dbs remain"}, 60));
    r = on(master, "open vd2");
    EXPECT_NE(r.out.find("VORN_ERR_IN_PROCESS (87)"), std::string::npos) << r.out;
    r = on(master, std::string("createdb vd3 ") + kType + " --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_IN_PROCESS (87)"), std::string::npos) << r.out;
    std::string versions = on(master, "versions").out;
    EXPECT_EQ(versions.find(std::string("database ") + kMeta), std::string::npos) << versions;
    EXPECT_NE(versions.find("database realdb_vir_real_database_4"), std::string::npos) << versions;
    EXPECT_EQ(dir_->query(master, real2, "SELECT count(*) FROM sqlite_master WHERE name = 'vir_item_101_0'"), "1\n");
}

// The node that is master and serving, among the given ones; -1 when none
// within the time.
int servingMaster(const LauncherDir &dir, const std::vector<int> &nodes, int seconds)
{
    int master = -1;
    StatusWait w = dir.waitStatus(
        [&](const std::string &s) {
            for (int n : nodes) {
                size_t at = s.find("node " + std::to_string(n) + " running");
                size_t end = s.find('\n', at);
                if (at != std::string::npos &&
                    s.substr(at, end - at).find("role=master state=normal") != std::string::npos) {
                    master = n;
                    return true;
                }
            }
            return false;
        },
        seconds);
    return w.held ? master : -1;
}

TEST_F(VirtualCluster, WritesScansAndSubscriptionsInTheVirtualDatabasesOwnNamesAcrossAFailover)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    versionsOnceComplete(0, 0);
    for (const char *name : {"vd1", "vd2"}) {
        r = on(0, std::string("createdb ") + name + " " + kType + " --virtual");
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    // A subscriber of vd1's table on the standby's node, by the database's
    // name: it prints each change in the virtual names.
    std::string out = dir_->path() + "/sub.out";
    Background sub(dir_->argv({"exec", "2", "/bin/sh", "-c",
                               std::string(VORNC_BIN) + " subscribe vd1 vir_item --seconds 150 > " + out + " 2>&1"}));
    auto printed = [&out] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto subscriberShows = [&](const std::string &text, int seconds) {
        for (int i = 0; i < seconds * 5; i++) {
            if (printed().find(text) != std::string::npos) {
                return true;
            }
            usleep(200000);
        }
        return false;
    };
    ASSERT_TRUE(subscriberShows("subscribed to table vir_item of database -100", 30)) << printed();

    r = on(0, "set vd1 insert vir_item k1 vir_value a");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = on(0, "scan vd1 vir_item");
    EXPECT_NE(r.out.find("k1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a"), std::string::npos) << r.out;
    // Another virtual database of the type, in the same real database or
    // not, does not see the row; it lives in vd1's mapped table on both
    // copies.
    r = on(0, "scan vd2 vir_item");
    EXPECT_EQ(r.out.find("k1"), std::string::npos) << r.out;
    std::string real = realOf(0, "-100");
    ASSERT_FALSE(real.empty());
    dir_->expectCopies({0, 1}, real, "SELECT vir_key, vir_value FROM vir_item_100_0", "k1|a\n");
    // A free condition reaching another virtual database's table is refused.
    r = on(0, "scan vd1 vir_item --condition \"vir_key IN (SELECT vir_key FROM vir_item_101_0)\"");
    EXPECT_NE(r.out.find("VORN_ERR_REQ_REFUSED (20)"), std::string::npos) << r.out;
    EXPECT_TRUE(subscriberShows("vir_item insert k1 vir_value=a", 30)) << printed();

    // The master is killed; the slave takes over and serves vd1 in its own
    // names, and the subscriber, re-subscribed there, prints the next change.
    ASSERT_EQ(vc({"kill", "0"}).status, 0);
    int master = servingMaster(*dir_, {1, 2}, 120);
    ASSERT_NE(master, -1) << vc({"status"}).out;
    for (int i = 0; i < 60; i++) {
        r = on(master, "set vd1 insert vir_item k2 vir_value b");
        if (r.out.find("ok") != std::string::npos) {
            break;
        }
        usleep(500000);
    }
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = on(master, "scan vd1 vir_item");
    EXPECT_NE(r.out.find("k1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("k2"), std::string::npos) << r.out;
    EXPECT_TRUE(subscriberShows("vir_item insert k2 vir_value=b", 60)) << printed();
    std::string all = printed();
    EXPECT_EQ(all.find("vir_item_100_0"), std::string::npos) << all;
    EXPECT_EQ(all.find("is not this subscription's"), std::string::npos) << all;
}

// The server's own databases and names on one cluster: every client request
// that would create, delete, change or read them is refused (20, with the
// reason) and changes nothing; a name is taken by one database of either
// kind; the kept rows of deleted virtual databases do not pile up; a node
// that missed a deletion (standby or down then) drops the directory once it
// learns of it; and an import of every database followed by a restart of
// every node never hands out a virtual database's id twice.
TEST_F(VirtualCluster, TheServersOwnDatabasesNamesIdsAndDirectoriesAreKept)
{
    ASSERT_FALSE(dir_->upServing(3, VORN_SERVER_BIN).empty());
    versionsOnceComplete(0, 0);
    RunResult r = on(0, std::string("createdb q1 ") + kType + " --virtual");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = dir_->vorncWhileBusy(0, "set q1 insert vir_item k vir_value keep");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    const std::string id = dir_->openDbId(0, "q1");
    const std::string real = realOf(0, id);
    ASSERT_FALSE(real.empty());
    const std::string table = "vir_item_" + id.substr(1) + "_0";

    // Each refused with its reason; afterwards q1 still reads its row, its
    // real database and table are there and nothing was made.
    struct Refused {
        std::string args;
        const char *reason;
    } refused[] = {
        {"createdb x1 vorn_metadata", "only the server makes"},
        {"createdb x2 vorn_vir_metadata", "only the server makes"},
        {std::string("createdb x3 ") + kType, "only the server makes"},
        {"createdb realdb_vir_real_database_9 disk_database", "keeps for itself"},
        {std::string("createdb realdb_vir_real_database_9 ") + kType + " --virtual", "keeps for itself"},
        {"deletedb " + real, "keeps for itself"},
        {std::string("deletedb ") + kMeta, "keeps for itself"},
        {"deletetable " + real + " " + table + " vir_item", "keeps for itself"},
        {"set " + real + " insert " + table + " k2 vir_value x --object vir_item", "keeps for itself"},
        {"createtable " + real + " vir_item_199_0 vir_item", "keeps for itself"},
        {"scan " + real + " " + table + " --object vir_item", "keeps for itself"},
        {"set vorn_metadata.db insert db_instance_record zz db_type cfg_database", "own tables"},
    };
    for (const Refused &c : refused) {
        r = on(0, c.args);
        EXPECT_NE(r.out.find("VORN_ERR_REQ_REFUSED (20)"), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.args << "\n" << r.out;
    }
    r = on(0, "scan q1 vir_item");
    EXPECT_NE(r.out.find("keep"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("k2"), std::string::npos) << r.out;
    expectCreated({0, 1}, id, "q1", real);
    for (const char *name : {"x1", "x2", "x3", "realdb_vir_real_database_9"}) {
        EXPECT_NE(on(0, std::string("open ") + name).out.find("VORN_ERR_DB_NOT_EXIST (3)"), std::string::npos)
            << name;
    }
    EXPECT_EQ(dir_->query(0, real, "SELECT count(*) FROM sqlite_master WHERE name = 'vir_item_199_0'"), "0\n");

    // One name, one database, in both orders (and a server name taken).
    struct Shared {
        const char *first;
        const char *second;
        const char *opened;  // what open of the name answers afterwards
    } shared[] = {
        {"createdb nm2 vir_real_database --virtual", "createdb nm2 disk_database", "ok dbid -"},
        {"createdb nm3 disk_database", "createdb nm3 vir_real_database --virtual", "ok dbid "},
    };
    for (const Shared &c : shared) {
        r = dir_->vorncWhileBusy(0, c.first);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << c.first << "\n" << r.out;
        r = on(0, c.second);
        EXPECT_NE(r.out.find("VORN_ERR_DB_EXIST (2)"), std::string::npos) << c.second << "\n" << r.out;
    }
    EXPECT_EQ(dir_->openDbId(0, "nm2").rfind('-', 0), 0u);
    EXPECT_NE(dir_->openDbId(0, "nm3").rfind('-', 0), 0u);
    r = on(0, std::string("createdb ") + real + " " + kType + " --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_DB_EXIST (2)"), std::string::npos) << r.out;

    // Virtual databases created and deleted one after the other leave one
    // kept row, the lowest id's, on both copies.
    for (const char *name : {"k1", "k2", "k3"}) {
        ASSERT_NE(on(0, std::string("createdb ") + name + " " + kType + " --virtual").out.find("ok"),
                  std::string::npos);
        ASSERT_NE(dir_->vorncWhileBusy(0, std::string("deletedb ") + name).out.find("ok"), std::string::npos);
    }
    dir_->expectCopies({0, 1}, kMeta, "SELECT count(*) FROM vir_db_record WHERE status = 4", "1\n");
    // A finished delete reports no failed step.
    EXPECT_EQ(dir_->nodeLog(0).find("trigger event(34)"), std::string::npos);

    // dd1 is deleted while every node serves; keep1 stays.
    for (const char *name : {"dd1", "keep1"}) {
        ASSERT_NE(dir_->vorncWhileBusy(0, std::string("createdb ") + name + " disk_database").out.find("ok"),
                  std::string::npos);
    }
    dir_->expectCopies({0, 1}, "keep1", "SELECT 1", "1\n");
    r = dir_->vorncWhileBusy(0, "deletedb dd1");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    auto store = [this](int node, const std::string &entry) {
        return dir_->path() + "/node" + std::to_string(node) + "/ORX/vorn/store/" + entry;
    };

    // An import of every database, made before post1 was created, takes
    // post1's row; after every node restarts, a new virtual database gets
    // an id below post1's, never post1's.
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncWhileBusy(0, "export /ORX/pkgs --all");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    ASSERT_NE(on(0, std::string("createdb post1 ") + kType + " --virtual").out.find("ok"), std::string::npos);
    const int post1 = std::stoi(dir_->openDbId(0, "post1"));
    r = dir_->vorncWhileBusy(0, "import /ORX/pkgs/VORN_DB_DEFAULT_NAME.tgz --all");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    // What a node that missed dd1's deletion (standby or down then) still
    // holds: its directory, with the file and the consensus log.
    for (int node : {1, 2}) {
        std::filesystem::create_directories(store(node, "dd1_0"));
        std::ofstream(store(node, "dd1_0/dd1")) << "old";
        std::ofstream(store(node, "dd1_0/paxos_dd1")) << "old";
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    int master = dir_->servingMaster(3, 180);
    ASSERT_GE(master, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << vc({"monitor", "status"}).out;
    // Once a node serving a copy has learnt the databases the metadata lists,
    // the directory of one it no longer lists goes; the listed ones stay (a
    // standby holds no copy and learns nothing until it serves one).
    const std::string status = vc({"status"}).out;
    int copies = 0;
    for (int node : {0, 1, 2}) {
        if (nodeStatusFields(status, node)["role"] == "standby") {
            continue;
        }
        copies++;
        for (int i = 0; i < 300 && std::filesystem::exists(store(node, "dd1_0")); i++) {
            usleep(200000);
        }
        EXPECT_FALSE(std::filesystem::exists(store(node, "dd1_0"))) << "node " << node;
        bool kept = false;
        for (int seq = 0; seq < 10; seq++) {
            kept = kept || std::filesystem::exists(store(node, "keep1_" + std::to_string(seq) + "/keep1"));
        }
        EXPECT_TRUE(kept) << "node " << node;
    }
    EXPECT_EQ(copies, 2) << status;
    r = dir_->vorncWhileBusy(master, std::string("createdb post8 ") + kType + " --virtual");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    EXPECT_LT(std::stoi(dir_->openDbId(master, "post8")), post1);
    EXPECT_NE(on(master, "open post1").out.find("VORN_ERR_DB_NOT_EXIST (3)"), std::string::npos);
    r = dir_->vorncWhileBusy(master, "scan q1 vir_item");
    EXPECT_NE(r.out.find("keep"), std::string::npos) << r.out;
}

#else
TEST(VirtualCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
