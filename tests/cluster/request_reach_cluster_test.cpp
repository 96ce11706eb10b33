// What one client request can reach on a three-node cluster: the server's
// own tables are neither read by scans nor dropped by a delete-table that
// borrows a real object; a condition cannot call what leaks the server's
// memory (the tokenizer's address) or runs without end (a recursive query),
// a statement that grows past its time or memory bound is stopped with a
// clear answer, and later scans are served as before; "contains" matches its
// value literally. The master keeps its place and its epoch, and the copies
// of the server's tables are unchanged on master and slave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kRefused = "VORN_ERR_REQ_REFUSED";
constexpr const char *kLimit = "VORN_ERR_QUERY_LIMIT";
// Tables besides cfg_param, each of 100 rows: their cross product is 10^8
// rows, far past what one statement may take.
const std::vector<std::string> kJoinTables = {"t2", "t3", "t4", "t5"};

// One write request of row or table operations, each borrowing the
// description of cfg_param (an empty column for a table operation).
struct WriteOp {
    u32 code;
    std::string table;
    std::string key;
    std::string value;
};
std::string writeHex(int dbId, const std::vector<WriteOp> &ops)
{
    SetOpDes *des = createSetOpDes();
    EXPECT_EQ(addSetDBIdToArch(des->archive, dbId), 0);
    for (const WriteOp &op : ops) {
        VornValue v{};
        setVornValueString(&v, op.value.c_str());
        const char *column = op.code == VORN_OP_INSERT ? "value" : "";
        EXPECT_EQ(createVornSetOp(des, op.table.c_str(), op.key.c_str(), column, &v, op.code), 0);
        EXPECT_EQ(addSetTableSchemaToArch(des->archive, "cfg_param"), 0);
    }
    EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archiveHex(archive);
}
std::string dropServerTableHex(int dbId, const char *table)
{
    return writeHex(dbId, {{VORN_OP_DELETE_TABLE, table, "", ""}});
}

// A scan of the given tables' value columns (each of cfg_param's layout)
// under a free condition, or the count of one table's rows.
std::string scanHex(int dbId, const std::vector<std::string> &tables, const char *condition)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_EQ(addScanDbIdToArchive(a, dbId), 0);
    for (const std::string &t : tables) {
        EXPECT_EQ(addScanColumnToArch(a, t.c_str(), "value"), 0);
        EXPECT_EQ(addSetTableSchemaToArch(a, "cfg_param"), 0);
    }
    if (condition != nullptr) {
        EXPECT_EQ(addScanSimpleWhereToArch(a, condition), 0);
    }
    EXPECT_EQ(addScanExecToArch(a), 0);
    return archiveHex(a);
}
// A scan naming cfg_param's value `repeat` times a row, joined with the
// value of each of tables, under a condition, for up to 100,000 rows.
std::string wideScanHex(int dbId, int repeat, const std::vector<std::string> &tables, const char *condition)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_EQ(addScanDbIdToArchive(a, dbId), 0);
    for (int i = 0; i < repeat; i++) {
        EXPECT_EQ(addScanColumnToArch(a, "cfg_param", "value"), 0);
    }
    for (const std::string &t : tables) {
        EXPECT_EQ(addScanColumnToArch(a, t.c_str(), "value"), 0);
        EXPECT_EQ(addSetTableSchemaToArch(a, "cfg_param"), 0);
    }
    EXPECT_EQ(addScanSimpleWhereToArch(a, condition), 0);
    EXPECT_EQ(addScanLimitToArch(a, 0, 100000), 0);
    EXPECT_EQ(addScanExecToArch(a), 0);
    return archiveHex(a);
}
std::string countHex(int dbId, const char *table)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_EQ(addScanDbIdToArchive(a, dbId), 0);
    EXPECT_EQ(addScanAggregationToArch(a, table, nullptr, "n", 0), 0);
    EXPECT_EQ(addScanExecToArch(a), 0);
    return archiveHex(a);
}

class RequestReachCluster : public ClusterFixture<> {
protected:
    RequestReachCluster() : ClusterFixture("vrh", VORNC_BIN, 30) {}

    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    std::map<std::string, std::string> node(int n) { return nodeStatusFields(vc({"status"}).out, n); }
    // What master and slave print for sql on their copies of c1.db, once
    // both print the same.
    std::string copies(const std::string &sql)
    {
        std::string master, slave;
        for (int i = 0; i < 150; i++) {
            master = dir_->query(0, "c1.db", sql);
            slave = dir_->query(1, "c1.db", sql);
            if (master == slave && !master.empty()) {
                return master;
            }
            usleep(200000);
        }
        ADD_FAILURE() << sql << "\nmaster:\n" << master << "slave:\n" << slave;
        return "";
    }
};

TEST_F(RequestReachCluster, ClientRequestsReachOnlyWhatTheyNameAndAreBoundedInTimeAndMemory)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    StatusWait slave = waitStatus([](const std::string &s) { return nodeStatusFields(s, 1)["role"] == "slave"; }, 60);
    ASSERT_TRUE(slave.held) << slave.out;
    const std::string epoch = node(0)["epoch"];
    ASSERT_EQ(node(0)["role"], "master");

    ASSERT_NE(vornc("createdb c1.db cfg_database").out.find("ok"), std::string::npos);
    const std::string db = dir_->openDbId(0, "c1.db");
    const int c = atoi(db.c_str());
    ASSERT_GT(c, 0);
    // cfg_param comes with the database; the others take its layout.
    for (const std::string &t : kJoinTables) {
        // The new database may still be starting: busy until it serves.
        RunResult made = dir_->vorncWhileBusy(0, "createtable " + db + " " + t + " cfg_param");
        ASSERT_NE(made.out.find("ok"), std::string::npos) << t << ": " << made.out;
    }
    // The rows go in one write request a table.
    std::string writes = dir_->path() + "/writes.txt";
    {
        std::ofstream out(writes);
        std::vector<WriteOp> rows = {{VORN_OP_INSERT, "cfg_param", "1", "v1"},
                                     {VORN_OP_INSERT, "cfg_param", "2", "50%"},
                                     {VORN_OP_INSERT, "cfg_param", "3", "a_b"},
                                     {VORN_OP_INSERT, "cfg_param", "4", "x/y"},
                                     {VORN_OP_INSERT, "cfg_param", "5", std::string(200, 'a')}};
        out << "45 " << writeHex(c, rows) << "\n";
        for (const std::string &t : kJoinTables) {
            rows.clear();
            for (int k = 1; k <= 100; k++) {
                rows.push_back({VORN_OP_INSERT, t, std::to_string(k), t + "v" + std::to_string(k)});
            }
            out << "45 " << writeHex(c, rows) << "\n";
        }
    }
    RunResult set = vc({"exec", "0", "/bin/sh", "-c", dir_->vorncShell("--node 0 raw --batch") + " < " + writes});
    ASSERT_EQ(set.status, 0) << set.out;
    size_t applied = 0;
    for (size_t at = set.out.find(" result 0\n"); at != std::string::npos; at = set.out.find(" result 0\n", at + 1)) {
        applied++;
    }
    EXPECT_EQ(applied, 1 + kJoinTables.size()) << set.out;
    EXPECT_EQ(dir_->query(0, "c1.db", "SELECT count(*) FROM t5"), "100\n");
    const std::string infoSql = "SELECT key, value FROM db_info_tbl";
    const std::string versionSql = "SELECT count(*) FROM db_snapshot_version_tbl";
    const std::string info = copies(infoSql);
    EXPECT_EQ(info, "dbId|" + db + "\n");
    EXPECT_EQ(copies(versionSql), "1\n");

    struct Probe {
        std::string what;
        std::string args;
        std::string expected;
        bool heavy;  // would run for long or grow large without its refusal or bound
    };
    const char *recursive =
        "(WITH RECURSIVE cfg_param(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM cfg_param) SELECT count(*) FROM "
        "cfg_param) > 0";
    std::vector<std::string> join = {"cfg_param"};
    join.insert(join.end(), kJoinTables.begin(), kJoinTables.end());
    const std::vector<Probe> probes = {
        {"scan of the key/value table", "scan " + db + " db_info_tbl --columns value --object cfg_param", kRefused,
         false},
        {"scan of the version row", "scan " + db + " db_snapshot_version_tbl --columns version", kRefused, false},
        {"count of SQLite's schema", "raw 25 --body " + countHex(c, "sqlite_master"), "result 20", false},
        {"pointer oracle", "scan " + db + " cfg_param --condition \"length(fts3_tokenizer('simple')) = 8\"", kRefused,
         false},
        {"recursive condition", "scan " + db + " cfg_param --condition '" + recursive + "'", kRefused, true},
        {"100 MB blob", "scan " + db + " cfg_param --condition 'length(randomblob(100000000)) > 0'", kRefused, true},
        {"8 MB value",
         "scan " + db + " cfg_param --condition \"length(replace(replace(value, 'a', value), 'a', value)) > 0\"",
         kLimit, true},
        {"10^8 rows", "raw 25 --body " + scanHex(c, join, "length(cfg_param.value || t2.value || t3.value || "
                                                           "t4.value || t5.value) < 0"),
         "result 22", true},
        // 10,000 rows of 45 values of 200 bytes: 90 MB of answer, each value
        // stored within its column's size.
        {"90 MB answer", "raw 25 --body " + wideScanHex(c, 45, {"t2", "t3"}, "cfg_param.param_id = 5"), "result 22",
         true},
        {"drop of the key/value table", "raw 45 --body " + dropServerTableHex(c, "db_info_tbl"), "result 20", false},
        {"drop of the version row", "raw 45 --body " + dropServerTableHex(c, "db_snapshot_version_tbl"), "result 20",
         false},
    };
    for (const Probe &p : probes) {
        auto start = std::chrono::steady_clock::now();
        RunResult got = vornc(p.args);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_NE(got.out.find(p.expected), std::string::npos) << p.what << ": " << p.args << "\n" << got.out;
        // Answered well within the client's 30 s: the statement's own bound
        // is 3 s.
        EXPECT_LT(seconds.count(), 20) << p.what;
        if (!p.heavy) {
            continue;
        }
        // Later scans are served; "contains" matches its value literally.
        RunResult wildcard = vornc("scan " + db + " cfg_param --columns param_id --where value contains %");
        EXPECT_NE(wildcard.out.find("2"), std::string::npos) << p.what << "\n" << wildcard.out;
        EXPECT_NE(wildcard.out.find("(1 row)"), std::string::npos) << p.what << "\n" << wildcard.out;
    }
    // The large answer is stopped by the bound of its size, or, where the
    // node cannot make 16 MiB of answer within 3 s (the sanitizer build on a
    // busy machine), by the bound of its time; which one, for the record.
    std::cout << "the 90 MB answer met the bound of its "
              << (dir_->logShows(0, {"stopped a client's scan: its answer passed"}, 1) ? "size" : "time") << std::endl;
    RunResult underscore = vornc("scan " + db + " cfg_param --columns value --where value contains _");
    EXPECT_NE(underscore.out.find("a_b"), std::string::npos) << underscore.out;
    EXPECT_NE(underscore.out.find("(1 row)"), std::string::npos) << underscore.out;

    // The master never left, and the server's tables are as they were on
    // both copies.
    EXPECT_EQ(node(0)["role"], "master");
    EXPECT_EQ(node(0)["state"], "normal");
    EXPECT_EQ(node(0)["epoch"], epoch) << vc({"status"}).out;
    EXPECT_EQ(copies(infoSql), info);
    EXPECT_EQ(copies(versionSql), "1\n");
    EXPECT_NE(vornc("set " + db + " insert cfg_param 9 value v9").out.find("ok"), std::string::npos);
    EXPECT_EQ(copies("SELECT value FROM cfg_param WHERE param_id = 9"), "v9\n");
}

#endif

}  // namespace
