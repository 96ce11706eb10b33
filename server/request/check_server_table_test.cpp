// A write of a table the server keeps for itself is refused by the rule that
// admission and execution share, whatever description it borrows; the same
// operations on a table of the client's own pass.
#include <gtest/gtest.h>

#include <string>

#include "server/proto/vorn_msg_code.h"
#include "server/storage/sql/check_fields.h"

namespace {

// Calls checkRowOpFields directly, with no request or queue around it, on lists of operations
// paired with the answer each should get. Object descriptions come from a fixture loaded before
// each test and dropped after it, so lookups by name belong between SetUp and TearDown. One test
// varies the table written and the object that describes it; the other varies whether the server
// itself is the writer.
class CheckServerTableTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise look up
    // descriptions that were not loaded.
    void SetUp() override { ASSERT_EQ(initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE), 0); }
    void TearDown() override { finiPLOVManager(); }
};

// Either name is enough for a refusal: db_info_tbl described as cfg_param is refused, and so is
// cfg_param described as db_instance_record. The last four rows pass with the same key, column and
// value, so the refusals come from the names and not from those fields.
TEST_F(CheckServerTableTest, ServerTablesAreNeverWrittenCreatedOrDropped)
{
    struct Row {
        u64 opCode;
        const char *table;
        const char *object;
        s32 want;
    };
    const Row rows[] = {
        {VORN_OP_DELETE_TABLE, "db_info_tbl", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_DELETE_TABLE, "db_snapshot_version_tbl", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_DELETE_TABLE, "SQLITE_MASTER", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_CREATE_TABLE, "vorn_field_schema_info", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_INSERT, "db_info_tbl", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_UPDATE, "view_info_record", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_INSERT, "db_instance_record", "db_instance_record", VORN_ERR_REQ_REFUSED},
        {VORN_OP_INSERT, "cfg_param", "db_instance_record", VORN_ERR_REQ_REFUSED},
        {VORN_OP_SET_VERSION, "db_product_sn", "cfg_param", VORN_ERR_REQ_REFUSED},
        {VORN_OP_DELETE_TABLE, "t2", "cfg_param", 0},
        {VORN_OP_CREATE_TABLE, "t2", "cfg_param", 0},
        {VORN_OP_INSERT, "cfg_param", "cfg_param", 0},
        {VORN_OP_SET_VERSION, "cfg_param", "cfg_param", 0},
    };
    for (const Row &r : rows) {
        // Writable copies, because RowOperation takes non-const pointers. They must outlive the
        // call, since op only points at them.
        std::string table = r.table, object = r.object, key = "1", column = "value", value = "v";
        RowOperation op{};
        op.tableName = table.data();
        op.schemaTableName = object.data();
        op.key = key.data();
        op.columnName = column.data();
        op.value.type = VORN_CELL_STRING;
        op.value.value.str = value.c_str();
        op.value.length = 1;
        char stored[352] = {};
        EXPECT_EQ(checkRowOpFields(findObjectDescByObjName(r.object), op, r.opCode, stored, sizeof(stored)), r.want)
            << r.opCode << " " << r.table << " as " << r.object;
    }
}

// The server's own write passes for the rows of its tables only: it never
// creates or drops them, and the same rows from any other writer are refused.
TEST_F(CheckServerTableTest, OnlyTheServersOwnRowWritesPass)
{
    struct Row {
        u64 opCode;
        const char *table;
        bool serverOwn;
        s32 want;
    };
    const Row rows[] = {
        {VORN_OP_INSERT, "db_instance_record", true, 0},
        {VORN_OP_UPDATE, "db_instance_record", true, 0},
        {VORN_OP_DELETE, "db_instance_record", true, 0},
        {VORN_OP_INSERT, "db_instance_record", false, VORN_ERR_REQ_REFUSED},
        {VORN_OP_UPDATE, "db_instance_record", false, VORN_ERR_REQ_REFUSED},
        {VORN_OP_DELETE, "db_instance_record", false, VORN_ERR_REQ_REFUSED},
        {VORN_OP_CREATE_TABLE, "db_instance_record", true, VORN_ERR_REQ_REFUSED},
        {VORN_OP_DELETE_TABLE, "db_instance_record", true, VORN_ERR_REQ_REFUSED},
        {VORN_OP_SET_VERSION, "db_instance_record", true, VORN_ERR_REQ_REFUSED},
    };
    // Key, column and value are the same for all rows, so only the operation and the writer can
    // change the answer.
    for (const Row &r : rows) {
        std::string table = r.table, key = "cfgdb1", column = "db_file_path", value = "/x";
        RowOperation op{};
        op.tableName = table.data();
        op.schemaTableName = table.data();
        op.key = key.data();
        op.columnName = column.data();
        op.value.type = VORN_CELL_STRING;
        op.value.value.str = value.c_str();
        op.value.length = 2;
        // The null buffer of size 0 asks for the answer alone, without the stored form of the key.
        EXPECT_EQ(checkRowOpFields(findObjectDescByObjName(r.table), op, r.opCode, nullptr, 0, r.serverOwn), r.want)
            << r.opCode << " own " << r.serverOwn;
    }
}

}  // namespace
