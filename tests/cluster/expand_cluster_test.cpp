// What users see when the slave of a two-node cluster dies and returns: the
// master is shrunk to itself and keeps taking writes; the restarted node is
// configured as slave again and the master's expand takes it back into the
// consensus groups. Its copy then holds every write made while it was down,
// equal to the master's by content and by snapshot version: from the log
// when it lagged a little, by a full copy when it lagged past the limit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"
#include "tools/vornc/vornc_db.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

// Polls cond every 200 ms up to limitMs (generous: a busy machine under
// the sanitizers); true once it held.
template <typename Cond>
bool waitUntil(Cond cond, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 200) {
        if (cond()) {
            return true;
        }
        usleep(200000);
    }
    return cond();
}

// The slave's line for a full copy of the database put in place.
constexpr const char *kPushedInPlace = "VORN_SNAPSHOT_SYNC:pushed copy of db(d1.db) is in place";

class ExpandCluster : public ClusterFixture<> {
public:
    ExpandCluster() : ClusterFixture("vxp", VORNC_BIN, 30) {}
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    std::string query(int node, const std::string &sql) { return dir_->query(node, "d1.db", sql); }
    std::string monitorStatus() { return vc({"monitor", "status"}).out; }
    std::string monitorLog() { return readFile(dir_->path() + "/monitor.log"); }
    std::string slaveLog() { return readFile(dir_->path() + "/node1/node.log"); }
    bool serving(const std::vector<std::string> &roles)
    {
        std::string out = vc({"status"}).out;
        bool all = true;
        for (size_t n = 0; n < roles.size(); n++) {
            std::map<std::string, std::string> f = nodeStatusFields(out, (int)n);
            all = all && f["role"] == roles[n] && f["state"] == "normal" && f["monitor"] == "alive";
        }
        return all;
    }

    // Two nodes serving as master and slave, a disk database with a table;
    // its id.
    void start()
    {
        RunResult r = vc({"up", "2", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(waitUntil([&] { return serving({"master", "slave"}); }, 120000)) << vc({"status"}).out;
        RunResult created = vornc("createdb d1.db disk_database");
        ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
        RunResult opened = vornc("open d1.db");
        size_t at = opened.out.find("dbid");
        ASSERT_TRUE(at != std::string::npos && sscanf(opened.out.c_str() + at, "dbid %d", &dbId_) == 1) << opened.out;
        vornc("createtable " + std::to_string(dbId_) + " disk_item");
    }
    // Inserts rows first..first+count-1 (key kNNNNN, amount NNNNN), one
    // request each, through one vornc in batch mode; all must succeed.
    void write(int first, int count)
    {
        std::string batch = dir_->path() + "/rows.batch";
        FILE *f = fopen(batch.c_str(), "w");
        ASSERT_NE(nullptr, f);
        for (int i = first; i < first + count; i++) {
            char key[16];
            snprintf(key, sizeof(key), "k%05d", i);
            ARCHIVE_OBJ_S *a =
                vornc::buildSetRequest(dbId_, {{VORN_OP_INSERT, "disk_item", key, "amount", std::to_string(i)}}, false);
            ASSERT_NE(nullptr, a);
            u32 len = 0;
            ASSERT_EQ(0, getArchiveObjLen(a, &len));
            std::vector<unsigned char> bytes(len);
            ASSERT_EQ(0, serArchiveObj(a, bytes.data(), len));
            freeArchiveObj(a);
            fprintf(f, "%u %s\n", (unsigned)VORN_OP_SET, hexOf(bytes).c_str());
        }
        fclose(f);
        RunResult written = vornc("raw --batch < " + batch);
        size_t answered = 0;
        for (size_t at = written.out.find(" result 0"); at != std::string::npos;
             at = written.out.find(" result 0", at + 1)) {
            answered++;
        }
        ASSERT_EQ(static_cast<size_t>(count), answered) << written.out.substr(0, 2000);
    }
    // Kills the slave and waits until the master was shrunk to itself.
    void killSlave()
    {
        ASSERT_EQ(0, vc({"kill", "1"}).status);
        ASSERT_TRUE(waitUntil([&] { return monitorLog().find("shrink done: succeeded 0x1") != std::string::npos; },
                              120000))
            << monitorLog();
    }
    // Restarts the slave; the expand that takes it in succeeds and both
    // nodes serve in their roles again.
    void restartSlave()
    {
        ASSERT_EQ(0, vc({"restart", "1"}).status);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::string log = monitorLog();
                size_t back = log.rfind("shrink done: succeeded 0x1");
                return back != std::string::npos && log.find("expand done: succeeded 0x3", back) != std::string::npos;
            },
            180000))
            << monitorLog();
        ASSERT_TRUE(waitUntil([&] { return serving({"master", "slave"}); }, 60000)) << vc({"status"}).out;
    }
    // The slave's copy equals the master's by content and snapshot version,
    // and holds rows 0..rows-1.
    void expectSameCopies(int rows)
    {
        const char *kRows = "SELECT item_key, amount FROM disk_item ORDER BY item_key";
        const char *kVersion = "SELECT version FROM db_snapshot_version_tbl";
        std::string master;
        bool same = waitUntil(
            [&] {
                master = query(0, kRows);
                return query(0, kVersion) == query(1, kVersion) && master == query(1, kRows);
            },
            120000);
        ASSERT_TRUE(same) << "master version " << query(0, kVersion) << " slave version " << query(1, kVersion)
                          << " slave rows " << query(1, "SELECT count(*) FROM disk_item");
        char sums[64];
        snprintf(sums, sizeof(sums), "%d|%lld\n", rows, (long long)rows * (rows - 1) / 2);
        EXPECT_EQ(sums, query(1, "SELECT count(*), sum(amount) FROM disk_item"));
        EXPECT_GE(atoll(query(1, kVersion).c_str()), rows);
    }

    s32 dbId_ = 0;
};

TEST_F(ExpandCluster, ReturningSlaveCatchesUpTheWritesMadeWhileItWasDown)
{
    start();
    write(0, 50);
    expectSameCopies(50);
    killSlave();
    write(50, 150);  // below the lag limit
    restartSlave();
    expectSameCopies(200);
    EXPECT_EQ(slaveLog().find(kPushedInPlace), std::string::npos) << "caught up from the log, not by a copy";
    // The slave is in the master's consensus group again: a new write
    // reaches both copies.
    write(200, 10);
    expectSameCopies(210);
}

TEST_F(ExpandCluster, SlaveBehindPastTheLagLimitIsBroughtBackByAFullCopy)
{
    start();
    write(0, 20);
    expectSameCopies(20);
    killSlave();
    write(20, 1100);  // past the limit of 1,000 versions
    restartSlave();
    expectSameCopies(1120);
    EXPECT_NE(slaveLog().find(kPushedInPlace), std::string::npos) << slaveLog();
    write(1120, 10);
    expectSameCopies(1130);
}

#endif

}  // namespace
