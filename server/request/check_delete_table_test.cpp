// A delete-table operation is admitted only for a table the database's file
// holds, laid out as the object the request names; a table that is not there
// (never made, or deleted already) or that was made from another object is
// answered as a missing key, and nothing is claimed. The check index is built
// from the descriptions at start, so the file decides: a table made under a
// new name before the index was built is found there, for a delete and for a
// write alike, and a described table deleted before it is not.
#include <string>

#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

class DeleteTableCheckTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(1, "c1", "cfg_database");
        ASSERT_EQ(addDBCheckUnitToList(1), 0);
        ASSERT_EQ(loadDBInfo("cfg_database", 1), 0);
        // "ex2" made from cfg_param since the index was built: its table
        // key and cfg_param's column keys, and its table in the file.
        DBHashTable *index = getCheckHashTable(1);
        lockHash(index);
        ASSERT_EQ(loadTableKeysLocked(findObjectDescByObjName("cfg_param"), "ex2", index), 0);
        unlockHash(index);
        sql("CREATE TABLE ex2 AS SELECT * FROM cfg_param WHERE 0;");
    }
    void sql(const std::string &text)
    {
        sqlite3 *c = store_->open(store_->db(1));
        EXPECT_EQ(sqlite3_exec(c, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
        sqlite3_close_v2(c);
    }
    // Checks an operation on table as object under a new serial number.
    s32 check(u64 code, const std::string &table, const std::string &object, const std::string &column = "")
    {
        table_ = table;
        object_ = object;
        column_ = column;
        auto *it = new SetItemDes{};
        it->op.tableName = table_.data();
        it->op.schemaTableName = object_.data();
        it->op.key = key_.data();
        it->op.columnName = column_.data();
        snprintf(it->keyText, sizeof(it->keyText), "%s", key_.c_str());
        it->desc = findObjectDescByObjName(object_.c_str());
        s32 ret = checkTransItem(++sn_, it, freeSetItemDes, code, 1, vornReqEnv().getServiceSchemaVersion());
        if (ret != 0) {
            delete it;
        }
        return ret;
    }
    s32 deleteTable(const std::string &table, const std::string &object)
    {
        return check(VORN_OP_DELETE_TABLE, table, object);
    }
    u32 queued()
    {
        u32 n = 0;
        EXPECT_EQ(getOpsNumFromOpsQueue(1, &n), 0);
        return n;
    }
    std::string table_, object_, column_, key_ = "1";
    u64 sn_ = 0;
};

TEST_F(DeleteTableCheckTest, OnlyATableThereAsItsObjectIsAdmitted)
{
    // Made before the index was built: in the file, not in the index.
    sql("CREATE TABLE ex3 AS SELECT * FROM cfg_param WHERE 0;");
    // Deleted before the index was built: in the index, not in the file.
    sql("DROP TABLE cfg_node;");
    struct Case {
        const char *what;
        const char *table;
        const char *object;
        s32 expected;
    } cases[] = {
        {"a described table", "cfg_param", "cfg_param", 0},
        {"a table made under a new name, with its object", "ex2", "cfg_param", 0},
        {"a table the index learns from the file", "ex3", "cfg_param", 0},
        {"a table never made", "neverexisted", "cfg_param", VORN_ERR_KEY_NOT_EXIST},
        {"a table made from another object", "ex2", "cfg_node", VORN_ERR_KEY_NOT_EXIST},
        {"a described table as another object", "cfg_param", "cfg_node", VORN_ERR_KEY_NOT_EXIST},
        {"a described table the file no longer holds", "cfg_node", "cfg_node", VORN_ERR_KEY_NOT_EXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deleteTable(c.table, c.object), c.expected);
        EXPECT_EQ(queued(), c.expected == 0 ? 1u : 0u);
        rollbackOpsInHashTable(1, sn_, 0);
        EXPECT_EQ(queued(), 0u);
    }
    // A write to the table the index learnt is checked as any other.
    EXPECT_EQ(check(VORN_OP_INSERT, "ex3", "cfg_param", "value"), 0);
    rollbackOpsInHashTable(1, sn_, 0);
}

// Once a delete reached disk its table is gone: a second delete is refused,
// and one that comes while the first is in flight waits for it.
TEST_F(DeleteTableCheckTest, ADeletedTableIsNotDeletedAgain)
{
    ASSERT_EQ(deleteTable("cfg_node", "cfg_node"), 0);
    u64 first = sn_;
    EXPECT_EQ(deleteTable("cfg_node", "cfg_node"), VORN_ERR_IN_PROCESS);
    sql("DROP TABLE cfg_node;");
    ASSERT_EQ(vornServUpdateReqCheck(0, 1, first), 0);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(deleteTable("cfg_node", "cfg_node"), VORN_ERR_KEY_NOT_EXIST);
    EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace reqtest
