// What users see of replication on real nodes: the metadata database is
// created through consensus when a cluster starts, on one node and on the
// master and slave of three (a standby holds no copy); a database created
// and 1,000 rows written through vornc reach the master's and the slave's
// copies alike, compared by content, at the same snapshot version.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kMeta = "vorn_metadata.db";

class ReplicationCluster : public ClusterFixture<> {
public:
    ReplicationCluster() : ClusterFixture("vrp", VORNC_BIN, 30) {}
    void up(int nodes)
    {
        RunResult r = vc({"up", std::to_string(nodes), "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // vornc inside node 0, its standard error joined to its output.
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    // What a query prints on a node's copy ("" when the file is missing).
    std::string query(int node, const std::string &name, const std::string &sql) const
    {
        return dir_->query(node, name, sql);
    }
    // Polls until the master's and the slave's copies print the same for
    // sql and pred holds for it (generous limit for a busy machine).
    std::string waitSame(const std::string &name, const std::string &sql, bool (*pred)(const std::string &))
    {
        std::string master;
        for (int i = 0; i < 600; i++) {
            master = query(0, name, sql);
            if (pred(master) && master == query(1, name, sql)) {
                return master;
            }
            usleep(200000);
        }
        ADD_FAILURE() << "master and slave differ for " << sql << ":\n" << master << "\n" << query(1, name, sql);
        return "";
    }
    // Polls the launcher's status until every node reports state normal at
    // a configured epoch in the role given (generous limit for a busy
    // machine); the last status seen.
    std::string waitServing(const std::vector<std::string> &roles)
    {
        std::string out;
        for (int i = 0; i < 600; i++) {
            out = vc({"status"}).out;
            bool all = true;
            for (size_t n = 0; n < roles.size(); n++) {
                std::map<std::string, std::string> f = nodeStatusFields(out, (int)n);
                all = all && f["role"] == roles[n] && f["state"] == "normal" && !f["epoch"].empty() &&
                      f["epoch"] != "0";
            }
            if (all) {
                return out;
            }
            usleep(200000);
        }
        ADD_FAILURE() << "not every node serves in its role:\n" << out;
        return out;
    }
};

// The SQL that lists a database's record in the metadata database.
// The virtual-database manager's own databases, which every start creates, are
// left out.
const char *kRecordSql = "SELECT db_file_name, db_type FROM db_instance_record WHERE db_file_name NOT LIKE "
                         "'realdb\\_vir\\_%' ESCAPE '\\' AND db_file_name != 'vorn_vir_metadb' ORDER BY db_file_name";

TEST_F(ReplicationCluster, OneNodeCreatesTheMetadataDatabaseThroughConsensus)
{
    up(1);
    std::string tables = query(0, kMeta, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    EXPECT_NE(tables.find("db_instance_record"), std::string::npos) << tables;
    EXPECT_NE(tables.find("db_snapshot_version_tbl"), std::string::npos) << tables;
    // Its consensus instance keeps its log beside it.
    RunResult logs = run({"/bin/ls", dir_->path() + "/node0/ORX/vorn/store/vorn_metadata.db_0"});
    EXPECT_NE(logs.out.find("paxos_vorn_metadata.db"), std::string::npos) << logs.out;
    // A database created through it is recorded in it.
    EXPECT_NE(vornc("createdb one.db disk_database").out.find("ok"), std::string::npos);
    EXPECT_EQ("one.db|disk_database\n", query(0, kMeta, kRecordSql));
}

TEST_F(ReplicationCluster, WritesReachMasterAndSlaveAlike)
{
    up(3);
    // Every node starts its work: the standby, which holds no copy of the
    // metadata database, too. Master 0 and slave 1 hold it; the standby none.
    waitServing({"master", "slave", "standby"});

    RunResult created = vornc("createdb d1.db disk_database");
    ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
    EXPECT_EQ("d1.db|disk_database\n",
              waitSame(kMeta, kRecordSql, [](const std::string &s) { return s.find("d1.db") != std::string::npos; }));
    EXPECT_EQ("", query(2, kMeta, kRecordSql)) << "a standby holds no copy";

    RunResult opened = vornc("open d1.db");
    s32 dbId = 0;
    ASSERT_EQ(1, sscanf(opened.out.c_str() + std::min(opened.out.find("dbid"), opened.out.size()), "dbid %d", &dbId))
        << opened.out;
    std::string id = std::to_string(dbId);
    vornc("createtable " + id + " disk_item");

    // 1,000 inserts, one request each, from one vornc reading them from a file;
    // vornc gives each its own serial id, as a client must.
    std::string batch = dir_->path() + "/rows.batch";
    FILE *f = fopen(batch.c_str(), "w");
    ASSERT_NE(nullptr, f);
    for (int i = 0; i < 1000; i++) {
        fprintf(f, "insert disk_item k%04d amount %d\n", i, i);
    }
    fclose(f);
    RunResult written = vornc("set " + id + " --stdin < " + batch);
    size_t answered = 0;
    for (size_t at = written.out.find(": ok"); at != std::string::npos; at = written.out.find(": ok", at + 1)) {
        answered++;
    }
    EXPECT_EQ(1000u, answered) << written.out.substr(0, 2000);

    // The same rows and the same snapshot version on master and slave.
    std::string rows = waitSame("d1.db", "SELECT count(*), sum(amount) FROM disk_item",
                                [](const std::string &s) { return s == "1000|499500\n"; });
    EXPECT_EQ("1000|499500\n", rows);
    waitSame("d1.db", "SELECT item_key, amount FROM disk_item ORDER BY item_key",
             [](const std::string &s) { return !s.empty(); });
    std::string version = waitSame("d1.db", "SELECT version FROM db_snapshot_version_tbl",
                                   [](const std::string &s) { return !s.empty() && s != "0\n"; });
    EXPECT_GE(atoll(version.c_str()), 1000) << version;
}

#endif

}  // namespace
