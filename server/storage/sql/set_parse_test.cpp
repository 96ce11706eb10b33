#include "server/storage/sql/set_parse.h"

#include <memory>
#include <string>
#include <vector>

#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::SqlConnTest;

// One row operation as a client writes it.
struct Op {
    u64 opcode;  // 42 insert, 43 update, 44 delete
    const char *table;
    const char *key;
    const char *column;
    VornValue value;
};

VornValue u32v(u32 v)
{
    VornValue value {};
    setVornValueINT32(&value, (s32)v);
    value.type = VORN_CELL_U32;
    return value;
}
VornValue str(const char *s)
{
    VornValue value {};
    setVornValueString(&value, s);
    return value;
}

class SetParse : public SqlConnTest {
protected:
    SetParse() : SqlConnTest(true) {}

    void SetUp() override
    {
        SqlConnTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_,
                                          "CREATE TABLE cfg_node(node_name TEXT PRIMARY KEY, node_id INTEGER DEFAULT 0,"
                                          " site TEXT DEFAULT '', weight INTEGER DEFAULT 0, vorn_resverved_version"
                                          " INTEGER DEFAULT 1);",
                                          nullptr, nullptr, nullptr));
    }
    void TearDown() override
    {
        archives_.clear();
        SqlConnTest::TearDown();
    }

    // Stages each operation as the processor runs the request's objects, and
    // gives the first failure.
    s32 stage(const std::vector<Op> &ops)
    {
        // The requests of one package live until the package is done: a
        // pending statement points into an earlier request's archive.
        archives_.emplace_back(createArchiveObj(), freeArchiveObj);
        auto &archive = archives_.back();
        for (const Op &op : ops) {
            RowOperation row {};
            row.value = op.value;
            row.tableName = const_cast<char *>(op.table);
            row.key = const_cast<char *>(op.key);
            row.columnName = const_cast<char *>(op.column);
            row.tableNameLen = (u16)strlen(op.table);
            row.keyLen = (u16)strlen(op.key);
            row.columnNameLen = (u16)strlen(op.column);
            EXPECT_EQ(0, addSetOpToArch(archive.get(), &row, op.opcode));
        }
        u32 count = 0;
        getArchiveObjOperNum(archive.get(), &count);
        mvArchiveObjFristOperPos(archive.get());
        for (u32 i = 0; i < count; ++i) {
            u64 opcode = 0;
            EXPECT_EQ(0, IArchiveStartObjOper(archive.get(), &opcode));
            s32 (*fn)(ARCHIVE_OBJ_S *, SqlExecContext *) = opcode == 42   ? parseInsertOper
                                                            : opcode == 43 ? parseUpdateOper
                                                            : opcode == 44 ? parseDeleteOper
                                                            : opcode == 89 ? createTableOper
                                                                           : deleteTableOper;
            s32 ret = fn(archive.get(), ctx_);
            if (ret != 0) {
                return ret;
            }
            staged_.push_back(statements());
        }
        return 0;
    }
    s64 scalar(const std::string &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr);
        s64 v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return v;
    }
    // Rows written so far: the statements run show up in the table.
    s64 statements() { return scalar("SELECT count(*) FROM cfg_node"); }
    std::vector<std::string> pendingColumns() { return ctx_->setColumns; }

    std::vector<s64> staged_;
    std::vector<std::unique_ptr<ARCHIVE_OBJ_S, void (*)(ARCHIVE_OBJ_S *)>> archives_;
};

TEST_F(SetParse, OperationsOnOneRecordMergeIntoOneStatement)
{
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "node_name", str("A")},
                        {42, "cfg_node", "A", "node_id", u32v(1)},
                        {42, "cfg_node", "A", "site", str("s1")}}));
    EXPECT_EQ(ctx_->setKind, VORN_SET_KIND_INSERT);
    EXPECT_STREQ(ctx_->keyColumn, "node_name");
    EXPECT_EQ(pendingColumns(), (std::vector<std::string>{"node_id", "site"}));
    // Nothing has run yet: the statement waits for the next record or the close.
    EXPECT_EQ(staged_, (std::vector<s64>{0, 0, 0}));
    ASSERT_EQ(0, execSqliteSet(nullptr, ctx_));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node WHERE node_name='A' AND node_id=1 AND site='s1'"));
    EXPECT_EQ(0, ctx_->setInfoSaved);
}

// The key column named in another ASCII case is still the key: never set as
// a column of the row (which would move the row to another key), and a table
// named in another case is the pending statement's own record.
TEST_F(SetParse, KeyColumnAndTableInAnotherCaseAreTheStoredOnes)
{
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "NODE_NAME", str("Z")},
                        {42, "CFG_NODE", "A", "Node_Id", u32v(3)},
                        {42, "Cfg_Node", "A", "SITE", str("s3")}}));
    EXPECT_EQ(pendingColumns(), (std::vector<std::string>{"Node_Id", "SITE"}));
    EXPECT_EQ(staged_, (std::vector<s64>{0, 0, 0}));
    ASSERT_EQ(0, execSqliteSet(nullptr, ctx_));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node WHERE node_name='A' AND node_id=3 AND site='s3'"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM cfg_node WHERE node_name='Z'"));
}

TEST_F(SetParse, AnotherRecordOrKindRunsThePendingStatementFirst)
{
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "node_id", u32v(1)},
                        {42, "cfg_node", "B", "node_id", u32v(2)},
                        {43, "cfg_node", "B", "site", str("b")},
                        {43, "cfg_node", "B", "weight", u32v(9)},
                        {43, "cfg_node", "A", "weight", u32v(4)}}));
    // A runs when B arrives; the insert of B when the update of B arrives; the
    // update of B (both columns) when A's update arrives.
    EXPECT_EQ(staged_, (std::vector<s64>{0, 1, 2, 2, 2}));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node WHERE node_name='B' AND site='b' AND weight=9"));
    EXPECT_EQ(0, scalar("SELECT weight FROM cfg_node WHERE node_name='A'"));
    ASSERT_EQ(0, stage({{44, "cfg_node", "A", "node_name", str("A")}}));
    EXPECT_EQ(4, scalar("SELECT weight FROM cfg_node WHERE node_name='A'"));
    ASSERT_EQ(0, execSqliteSet(nullptr, ctx_));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM cfg_node WHERE node_name='A'"));
    EXPECT_EQ(1, statements());
}

TEST_F(SetParse, StatementThatWouldGrowTooLongRunsFirst)
{
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "node_id", u32v(1)}}));
    ctx_->curRowOp = ctx_->pendingRowOp;
    ctx_->curRowOp.columnName = const_cast<char *>("site");
    ctx_->nextSetKind = VORN_SET_KIND_INSERT;
    // Estimate: columns so far + 2 x table + 2 x key column + new column and tag + 74.
    u32 fixed = 2 * 8 + 2 * 9 + 4 + 12 + 74;
    ctx_->setColumnTextLen = VORN_SET_SQL_LIMIT - fixed - 1;
    EXPECT_FALSE(IsNextSetOper(ctx_));
    ctx_->setColumnTextLen = VORN_SET_SQL_LIMIT - fixed;
    EXPECT_TRUE(IsNextSetOper(ctx_));
    ctx_->setColumnTextLen = 0;
    ctx_->nextSetKind = VORN_SET_KIND_DELETE;
    EXPECT_TRUE(IsNextSetOper(ctx_));
}

TEST_F(SetParse, UnknownTableAndFailedStatementFail)
{
    // No copy has its description: refused alike on every copy.
    EXPECT_EQ(VORN_ERR_REQ_REFUSED, stage({{42, "no_such_table", "A", "x", u32v(1)}}));
    EXPECT_EQ(0, ctx_->setInfoSaved);
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "node_id", u32v(1)}}));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_, "DROP TABLE cfg_node;", nullptr, nullptr, nullptr));
    EXPECT_NE(0, execSqliteSet(nullptr, ctx_));
}

// Execution meets the rules admission applies, before anything is staged:
// a request that got past admission with any of these fails the same way on
// every copy, and an integer key never becomes 0 over another row.
TEST_F(SetParse, WhatDoesNotFitIsRefusedBeforeItIsStaged)
{
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_,
                                      "CREATE TABLE cfg_param(param_id INTEGER PRIMARY KEY, value TEXT DEFAULT '',"
                                      " vorn_resverved_version INTEGER DEFAULT 1);",
                                      nullptr, nullptr, nullptr));
    const std::string longSite(33, 's'), longKey(65, 'k');
    const std::vector<Op> refused[] = {
        {{42, "cfg_param", "abc", "value", str("vabc")}},
        {{42, "cfg_param", "5x", "value", str("v")}},
        {{42, "cfg_node", "A", "site", str(longSite.c_str())}},
        {{42, "cfg_node", longKey.c_str(), "node_id", u32v(1)}},
        {{42, "cfg_node", "A", "node_id", str("abc")}},
        {{42, "cfg_node", "A", "na'me", u32v(1)}},
        {{89, "x'", "", "", u32v(0)}},
    };
    for (const std::vector<Op> &ops : refused) {
        EXPECT_EQ(VORN_ERR_REQ_REFUSED, stage(ops)) << ops[0].table << " " << ops[0].key << " " << ops[0].column;
        EXPECT_EQ(0, ctx_->setInfoSaved);
    }
    ASSERT_EQ(0, stage({{42, "cfg_param", "0", "value", str("v0")}, {42, "cfg_param", "05", "value", str("v5")}}));
    ASSERT_EQ(0, execSqliteSet(nullptr, ctx_));
    EXPECT_EQ(2, scalar("SELECT count(*) FROM cfg_param"));
    EXPECT_EQ(5, scalar("SELECT max(param_id) FROM cfg_param"));
}

TEST_F(SetParse, TableCreateAndDropRunThePendingStatementFirst)
{
    ASSERT_EQ(0, stage({{42, "cfg_node", "A", "node_id", u32v(1)}, {89, "cfg_param", "", "", u32v(0)}}));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node WHERE node_name='A' AND node_id=1"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_param'"));
    EXPECT_EQ(ctx_->setKind, VORN_SET_KIND_CREATE_TABLE);
    ASSERT_EQ(0, stage({{43, "cfg_node", "A", "site", str("z")}, {90, "cfg_param", "", "", u32v(0)}}));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node WHERE site='z'"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_param'"));
    // The close that follows has nothing left to run.
    EXPECT_EQ(0, execSqliteSet(nullptr, ctx_));
}

TEST_F(SetParse, CloseWithoutPendingStatementDoesNothing)
{
    EXPECT_EQ(0, execSqliteSet(nullptr, ctx_));
    ctx_->setInfoSaved = 1;
    ctx_->setKind = VORN_SET_KIND_CREATE_TABLE;
    EXPECT_EQ(0, execSqliteSet(nullptr, ctx_));
    EXPECT_EQ(0, statements());
}

}  // namespace
