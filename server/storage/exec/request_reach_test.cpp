// What a client's request can reach, through the disk-operation table as the
// request processors run it: a scan reads the tables it names and nothing
// else, with conditions within the allowed functions and values it binds
// taken literally; a write never touches a table the server keeps for
// itself; each refusal is a clear answer, alike on every copy.
#include <functional>
#include <string>
#include <vector>

#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/exec/disk_op_test_support.h"
#include "server/storage/sql/sql_context.h"
#include "server/proto/clock_test_support.h"

namespace {

using storage_test::DiskOpTest;
using storage_test::resultRows;

using ScanObject = std::function<s32(ARCHIVE_OBJ_S *)>;

ScanObject column(const char *table, const char *col, const char *object = nullptr)
{
    return [=](ARCHIVE_OBJ_S *a) {
        s32 ret = addScanColumnToArch(a, table, col);
        return ret == 0 && object != nullptr ? addSetTableSchemaToArch(a, object) : ret;
    };
}
ScanObject allColumns(const char *table, const char *object)
{
    return [=](ARCHIVE_OBJ_S *a) {
        s32 ret = addScanAllColumnToArch(a, table);
        return ret == 0 ? addSetTableSchemaToArch(a, object) : ret;
    };
}
ScanObject countOf(const char *table)
{
    return [=](ARCHIVE_OBJ_S *a) { return addScanAggregationToArch(a, table, nullptr, "n", 0); };
}
ScanObject condition(const char *text)
{
    return [=](ARCHIVE_OBJ_S *a) { return addScanSimpleWhereToArch(a, text); };
}
ScanObject limit(u64 count)
{
    return [=](ARCHIVE_OBJ_S *a) { return addScanLimitToArch(a, 0, count); };
}
ScanObject contains(const char *text)
{
    return [=](ARCHIVE_OBJ_S *a) {
        VornValue v{};
        setVornValueString(&v, text);
        return addScanWhereToArch(a, "cfg_param", "value", VORN_SCAN_CONTAINS, &v, VORN_OP_SCAN_WHERE);
    };
}

// A configuration database "c" whose cfg_param holds values with the
// characters a LIKE pattern gives meaning to, and a 200-character value.
class RequestReach : public DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, write(0, createDbDesArch("c", "cfg_database", 0, "", 1, "", 0)));
        id_ = getDbInstByDbName("c");
        ASSERT_GT(id_, 0);
        SetOpDes *des = createSetOpDes();
        ASSERT_EQ(0, addSetDBIdToArch(des->archive, id_));
        const std::string longValue(200, 'a');
        const std::pair<const char *, std::string> rows[] = {
            {"1", "v1"}, {"2", "50%"}, {"3", "a_b"}, {"4", "x/y"}, {"5", "vv"}, {"6", longValue},
        };
        for (const auto &[key, value] : rows) {
            VornValue v{};
            setVornValueString(&v, value.c_str());
            ASSERT_EQ(0, createVornSetOp(des, "cfg_param", key, "value", &v, VORN_OP_INSERT));
        }
        ASSERT_EQ(0, addSetTableNameToArch(des->archive, des));
        ARCHIVE_OBJ_S *archive = des->archive;
        des->archive = createArchiveObj();
        destorySetOpDes(des);
        ASSERT_EQ(0, write(id_, archive));
    }

    // Runs a scan of the given objects; its result code, and its rows as
    // text.
    s32 scan(const std::vector<ScanObject> &objects, std::vector<std::string> *rows = nullptr)
    {
        ARCHIVE_OBJ_S *archive = createArchiveObj();
        EXPECT_EQ(0, addScanDbIdToArchive(archive, id_));
        for (const ScanObject &add : objects) {
            EXPECT_EQ(0, add(archive));
        }
        EXPECT_EQ(0, addScanExecToArch(archive));
        ARCHIVE_OBJ_S *reply = nullptr;
        s32 ret = read(id_, archive, &reply);
        if (rows != nullptr) {
            rows->clear();
            for (const auto &row : resultRows(reply)) {
                std::string line;
                for (const std::string &cell : row) {
                    line += (line.empty() ? "" : "|") + cell;
                }
                rows->push_back(line);
            }
        }
        freeArchiveObj(reply);
        return ret;
    }

    s32 id_ = -1;
};

TEST_F(RequestReach, ScansOfTheServersTablesAndOfWhatIsNoTableAreRefused)
{
    struct Row {
        const char *name;
        std::vector<ScanObject> objects;
    };
    const Row rows[] = {
        {"the key/value table, borrowing a real object", {column("db_info_tbl", "value", "cfg_param")}},
        {"the version row", {column("db_snapshot_version_tbl", "version")}},
        {"the version row, every column", {allColumns("db_snapshot_version_tbl", "cfg_param")}},
        {"SQLite's schema, counted", {countOf("sqlite_master")}},
        {"the schema tables, joined", {column("cfg_param", "value"), countOf("vorn_table_schema_info")}},
        {"a table SQLite makes on first use", {column("pragma_database_list", "file")}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> got;
        // Refused: by admission (20), or as a table this database's file
        // does not hold (12).
        s32 result = scan(r.objects, &got);
        EXPECT_TRUE(result == VORN_ERR_REQ_REFUSED || result == VORN_ERR_NOT_DISK_DB) << r.name << " " << result;
        EXPECT_TRUE(got.empty()) << r.name;
    }
    std::vector<std::string> got;
    ASSERT_EQ(0, scan({column("cfg_param", "value"), condition("cfg_param.param_id = 1")}, &got));
    EXPECT_EQ((std::vector<std::string>{"v1"}), got);
}

// A column its table does not have, asked for or compared, is answered as a
// write naming one is (19), not as a statement that failed.
TEST_F(RequestReach, AColumnTheTableLacksIsSaidAsSuch)
{
    struct Row {
        const char *name;
        std::vector<ScanObject> objects;
        s32 result;
    };
    const Row rows[] = {
        {"a column asked for", {column("cfg_param", "value"), column("cfg_param", "nosuch")}, VORN_ERR_FIELD_SCHEMA_VERSION},
        {"a column in a condition", {column("cfg_param", "value"), condition("cfg_param.nosuch = 1")},
         VORN_ERR_FIELD_SCHEMA_VERSION},
        {"a table the file lacks, with a column", {column("nosuch_table", "value", "cfg_param")}, VORN_ERR_NOT_DISK_DB},
        {"columns the table has", {column("cfg_param", "value"), limit(1)}, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.result, scan(r.objects)) << r.name;
    }
}

TEST_F(RequestReach, ConditionsOutsideTheAllowedFunctionsOrWithSubqueriesAreRefused)
{
    struct Row {
        const char *condition;
        s32 result;
        std::vector<std::string> rows;
    };
    const Row rows[] = {
        {"length(cfg_param.value) = 2 AND upper(cfg_param.value) LIKE 'V%'", 0, {"v1", "vv"}},
        {"length(fts3_tokenizer('simple')) = 8", VORN_ERR_REQ_REFUSED, {}},
        {"length(randomblob(100000000)) > 0", VORN_ERR_REQ_REFUSED, {}},
        {"(WITH RECURSIVE cfg_param(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM cfg_param) SELECT count(*) FROM "
         "cfg_param) > 0",
         VORN_ERR_REQ_REFUSED,
         {}},
        {"cfg_param.param_id IN (SELECT param_id FROM cfg_param)", VORN_ERR_REQ_REFUSED, {}},
        {"(SELECT count(*) FROM db_info_tbl) > 0", VORN_ERR_REQ_REFUSED, {}},
        // 200 x 200 x 200 bytes: past the largest value a client's statement
        // may make.
        {"length(replace(replace(cfg_param.value, 'a', cfg_param.value), 'a', cfg_param.value)) > 0",
         VORN_ERR_QUERY_LIMIT,
         {}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> got;
        EXPECT_EQ(r.result, scan({column("cfg_param", "value"), condition(r.condition)}, &got)) << r.condition;
        EXPECT_EQ(r.rows, got) << r.condition;
    }
}

// Rows that are each within bounds can still make an answer of any size: the
// answer is counted while it is stepped, and past its bound the scan is
// stopped with the answer of a statement that met its bounds.
TEST_F(RequestReach, AScanWhoseAnswerPassesItsBoundIsStopped)
{
    // 40 stored values of 500,000 bytes each, written straight into the
    // file (each within the bound of one value).
    ASSERT_EQ("", sqlite_cli::run("'" + storeFile("c") +
                                  "' 'WITH RECURSIVE n(k) AS (SELECT 1000 UNION ALL SELECT k + 1 FROM n WHERE k < 1039) "
                                  "INSERT INTO cfg_param(param_id, value) SELECT k, printf(\"%.500000c\", \"p\") FROM n'"));
    std::vector<std::string> got;
    const char *big = "cfg_param.param_id >= 1000";
    ASSERT_EQ(0, scan({column("cfg_param", "value"), condition(big), limit(20)}, &got));
    EXPECT_EQ(20u, got.size());
    // All of them: 20 MB, past 16 MiB. The clock stands still, so it is the
    // answer's bound that stops the scan, not its time.
    useTestClock([]() -> u64 { return 1; }, storage_test::instantSleep);
    s32 all = scan({column("cfg_param", "value"), condition(big), limit(100)}, &got);
    useTestClock(nullptr, storage_test::instantSleep);
    EXPECT_EQ(VORN_ERR_QUERY_LIMIT, all);
    EXPECT_TRUE(got.empty());
    // The connection serves the next scan as before.
    ASSERT_EQ(0, scan({column("cfg_param", "value"), condition("cfg_param.param_id = 1")}, &got));
    EXPECT_EQ((std::vector<std::string>{"v1"}), got);
}

TEST_F(RequestReach, ContainsMatchesItsValueLiterally)
{
    struct Row {
        const char *value;
        std::vector<std::string> rows;
    };
    const Row rows[] = {
        {"%", {"50%"}}, {"0%", {"50%"}}, {"_", {"a_b"}}, {"/", {"x/y"}}, {"x/", {"x/y"}}, {"v", {"v1", "vv"}}, {"%%", {}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> got;
        EXPECT_EQ(0, scan({column("cfg_param", "value"), contains(r.value)}, &got)) << r.value;
        EXPECT_EQ(r.rows, got) << r.value;
    }
}

TEST_F(RequestReach, WritesOfTheServersTablesAreRefusedAlikeAndChangeNothing)
{
    struct Row {
        const char *name;
        u32 code;
        const char *table;
        const char *object;
    };
    const Row rows[] = {
        {"drop of the key/value table borrowing a real object", VORN_OP_DELETE_TABLE, "db_info_tbl", "cfg_param"},
        {"drop of the version row", VORN_OP_DELETE_TABLE, "db_snapshot_version_tbl", "cfg_param"},
        {"create of a schema table", VORN_OP_CREATE_TABLE, "vorn_table_schema_info", "cfg_param"},
        {"insert into the key/value table", VORN_OP_INSERT, "db_info_tbl", "cfg_param"},
        {"a table of its own borrowing the registry's description", VORN_OP_INSERT, "cfg_param", "db_instance_record"},
        {"record version of the version row", VORN_OP_SET_VERSION, "db_snapshot_version_tbl", "cfg_param"},
    };
    const std::string before = sqlite_cli::run("-readonly '" + storeFile("c") +
                                               "' 'SELECT * FROM db_info_tbl; SELECT * FROM db_snapshot_version_tbl'");
    ASSERT_NE(before, "");
    for (const Row &r : rows) {
        SetOpDes *des = createSetOpDes();
        ASSERT_EQ(0, addSetDBIdToArch(des->archive, id_));
        VornValue v{};
        setVornValueString(&v, "9");
        ASSERT_EQ(0, createVornSetOp(des, r.table, "1", "value", &v, r.code));
        ASSERT_EQ(0, addSetTableSchemaToArch(des->archive, r.object));
        ASSERT_EQ(0, addSetTableNameToArch(des->archive, des));
        ARCHIVE_OBJ_S *archive = des->archive;
        des->archive = createArchiveObj();
        destorySetOpDes(des);
        EXPECT_EQ(VORN_ERR_REQ_REFUSED, write(id_, archive)) << r.name;
    }
    EXPECT_EQ(before, sqlite_cli::run("-readonly '" + storeFile("c") +
                                      "' 'SELECT * FROM db_info_tbl; SELECT * FROM db_snapshot_version_tbl'"));
}

}  // namespace
