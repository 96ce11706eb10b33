// Database requests through vornc against a running one-node cluster, as a
// user types them: create an in-memory database and a disk database, write,
// scan, flush, open, close and delete; a scan with a hostile
// condition and a request carrying an operation code its type does not
// allow are refused, and the node keeps serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

// A scan request of the database whose records are given as opcodes after
// its db-id record (26, item 21).
std::string scanWith(int dbId, const std::vector<u64> &extra)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_EQ(OArchiveStartObjOper(a, 26), 0);
    a->ops->setInt32(a, 21, dbId);
    for (u64 op : extra) {
        EXPECT_EQ(OArchiveStartObjOper(a, op), 0);
    }
    return archiveHex(a);
}

class RequestCluster : public ClusterFixture<> {
protected:
    RequestCluster() : ClusterFixture("vrq", VORNC_BIN, 20) {}
    void SetUp() override
    {
        ClusterFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        RunResult up = dir_->vc({"up", "1", "--timeout", "60", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(up.status, 0) << up.out;
        // As a user would: the node answers its status before requests go.
        RunResult status = vorncUntil("status", "state 3");
        ASSERT_NE(status.out.find("state 3"), std::string::npos) << status.out;
        ASSERT_EQ(vornc("ping").status, 0);
    }
    // vornc inside node 0, its standard error joined to its output.
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    // A request the master may answer "busy" (87) while a database is still
    // starting: asked again, with a generous limit for a loaded machine.
    RunResult vorncUntil(const std::string &args, const std::string &expected, int seconds = 60)
    {
        RunResult r;
        for (int i = 0; i < seconds * 2; i++) {
            r = vornc(args);
            if (r.out.find(expected) != std::string::npos) {
                return r;
            }
            usleep(500000);
        }
        return r;
    }
    // The database id `open NAME` answers ("ok dbid N").
    int openId(const std::string &name)
    {
        RunResult r = vorncUntil("open " + name, "ok dbid");
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("ok dbid (-?[0-9]+)"))) {
            ADD_FAILURE() << "no database id in: " << r.out;
            return -1;
        }
        return std::stoi(m[1]);
    }
};

}  // namespace

// An in-memory database: every step answered, rows read back as a table.
TEST_F(RequestCluster, InMemoryDatabaseCreateSetScanOpenClose)
{
    RunResult created = vornc("createdb memdb1 disk_database --memory");
    EXPECT_EQ(created.out, "ok\n");
    int id = openId("memdb1");
    ASSERT_LE(id, -2) << "in-memory databases have ids from -2 downward";
    std::string db = std::to_string(id);
    EXPECT_EQ(vornc("set " + db + " insert disk_item k1 amount 7").out, "ok\n");
    EXPECT_EQ(vornc("set " + db + " insert disk_item k2 amount 9").out, "ok\n");
    // The same key again is refused by name and code.
    EXPECT_TRUE(vornc("set " + db + " insert disk_item k1 amount 8").out.starts_with("error VORN_ERR_KEY_EXIST (5): "));
    EXPECT_TRUE(vornc("set " + db + " update disk_item nobody amount 1").out.starts_with("error VORN_ERR_KEY_NOT_EXIST (6): "));

    RunResult scan = vornc("scan " + db + " disk_item");
    EXPECT_NE(scan.out.find("k1       | 7"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("k2       | 9"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("(2 rows)"), std::string::npos) << scan.out;
    RunResult where = vornc("scan " + db + " disk_item --where amount '>' 8");
    EXPECT_EQ(where.out.find("k1"), std::string::npos) << where.out;
    EXPECT_NE(where.out.find("(1 row)"), std::string::npos) << where.out;
    RunResult limited = vornc("scan " + db + " disk_item --limit 1");
    EXPECT_NE(limited.out.find("(1 row; cut at --limit 1: more may exist)"), std::string::npos) << limited.out;
    RunResult cond = vornc("scan " + db + " disk_item --condition 'amount = 7'");
    EXPECT_NE(cond.out.find("k1"), std::string::npos) << cond.out;
    EXPECT_EQ(cond.out.find("k2"), std::string::npos) << cond.out;

    // A new table takes a described object's layout; the type's own table
    // exists already, and a name with no description and no object is
    // refused.
    EXPECT_EQ(vornc("createtable " + db + " newtab disk_item").out, "ok\n");
    EXPECT_TRUE(vornc("createtable " + db + " newtab disk_item").out.starts_with("error VORN_ERR_KEY_EXIST (5): "));
    EXPECT_TRUE(vornc("createtable " + db + " disk_item").out.starts_with("error VORN_ERR_KEY_EXIST (5): "));
    EXPECT_TRUE(vornc("createtable " + db + " othertab").out.starts_with("error VORN_ERR_NOT_DISK_DB (12): "));
    // Rows of the new table are written with its object named; without it
    // the name has no description and is refused.
    EXPECT_EQ(vornc("set " + db + " insert newtab n1 amount 11 --object disk_item").out, "ok\n");
    EXPECT_EQ(vornc("set " + db + " update newtab n1 amount 12 --object disk_item").out, "ok\n");
    EXPECT_TRUE(vornc("set " + db + " insert newtab n1 amount 13 --object disk_item").out.starts_with("error VORN_ERR_KEY_EXIST (5): "));
    EXPECT_TRUE(vornc("set " + db + " insert newtab n2 amount 1").out.starts_with("error VORN_ERR_NOT_DISK_DB (12): "));
    RunResult renamed = vornc("scan " + db + " newtab --object disk_item --where amount '>' 11");
    EXPECT_NE(renamed.out.find("n1       | 12"), std::string::npos) << renamed.out;
    EXPECT_NE(renamed.out.find("(1 row)"), std::string::npos) << renamed.out;

    // Only a view is flushed; an in-memory database says so.
    EXPECT_TRUE(vornc("flush " + db).out.starts_with("error VORN_ERR_NOT_VIEW_DB (14): "));
    EXPECT_EQ(vornc("close " + db).out, "ok\n");
    EXPECT_EQ(vornc("open memdb1").out, "ok dbid " + db + "\n");
    EXPECT_EQ(vornc("deletedb memdb1").out, "ok\n");
    EXPECT_TRUE(vornc("open memdb1").out.starts_with("error VORN_ERR_DB_NOT_EXIST (3): "));
}

// A disk database: its writes go through consensus and are read back.
TEST_F(RequestCluster, DiskDatabaseWriteUpdateDeleteScan)
{
    RunResult created = vorncUntil("createdb diskdb1 disk_database", "ok");
    ASSERT_EQ(created.out, "ok\n");
    int id = openId("diskdb1");
    ASSERT_GT(id, 0);
    std::string db = std::to_string(id);
    EXPECT_EQ(vorncUntil("set " + db + " insert disk_item d1 amount 3", "ok").out, "ok\n");
    EXPECT_EQ(vornc("set " + db + " update disk_item d1 amount 4").out, "ok\n");
    EXPECT_EQ(vornc("set " + db + " insert disk_item d2 amount 5").out, "ok\n");
    EXPECT_EQ(vornc("set " + db + " delete disk_item d2").out, "ok\n");
    RunResult scan = vornc("scan " + db + " disk_item");
    EXPECT_NE(scan.out.find("d1       | 4"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("(1 row)"), std::string::npos) << scan.out;
    EXPECT_TRUE(vornc("set " + db + " update disk_item d2 amount 1").out.starts_with("error VORN_ERR_KEY_NOT_EXIST (6): "));

}

// Hostile requests are refused and change nothing.
TEST_F(RequestCluster, MaliciousConditionAndForeignOperationCodeRefused)
{
    ASSERT_EQ(vornc("createdb memdb2 disk_database --memory").out, "ok\n");
    int id = openId("memdb2");
    ASSERT_LE(id, -2);
    std::string db = std::to_string(id);
    ASSERT_NE(vorncUntil("set " + db + " insert disk_item keep amount 1", "ok").out.find("ok"), std::string::npos);

    // Statements smuggled into a condition are refused, and write nothing.
    const char *conditions[] = {
        "'1=1; DELETE FROM disk_item'",
        "'amount = 1 OR (DELETE FROM disk_item) IS NULL'",
        "'1=1 ; DROP TABLE disk_item'",
        // A condition that closes its clause to read the schema, and one
        // that reads it inside the clause.
        "'1=1) UNION SELECT name, sql, 1, 1 FROM sqlite_master --'",
        "'amount IN (SELECT rootpage FROM sqlite_master)'",
    };
    for (const char *c : conditions) {
        RunResult r = vornc("scan " + db + " disk_item --condition " + std::string(c));
        EXPECT_EQ(r.out.rfind("error", 0), 0u) << c << "\n" << r.out;
        EXPECT_EQ(r.out.find("CREATE"), std::string::npos) << c << "\n" << r.out;
    }
    // A scan that carries a transaction begin (1) and a snapshot-version
    // write is refused at admission.
    RunResult foreign = vornc("raw 25 --body " + scanWith(id, {1, 4}));
    EXPECT_NE(foreign.out.find("answer"), std::string::npos) << foreign.out;
    EXPECT_EQ(foreign.out.find("result 0"), std::string::npos) << foreign.out;

    RunResult scan = vornc("scan " + db + " disk_item");
    EXPECT_NE(scan.out.find("keep"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("(1 row)"), std::string::npos) << scan.out;
    RunResult status = vornc("status");
    EXPECT_NE(status.out.find("state 3"), std::string::npos) << status.out;
}
