// A delete-table operation is admitted only for a table the database holds,
// laid out as the object the request names; a table that is not there (never
// made, or deleted already) or that was made from another object is answered
// as a missing key, and nothing is claimed.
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
        // "ex2" made from cfg_param: its table key and cfg_param's columns.
        DBHashTable *index = getCheckHashTable(1);
        PLOV_OBJ_DESC_S *desc = findObjectDescByObjName("cfg_param");
        ASSERT_NE(desc, nullptr);
        char key[VORN_CHECK_KEY_LEN] = {};
        CheckHashNode done{0, 1, VORN_PROC_REQ_DONE};
        ASSERT_EQ(generateTableStr(key, "ex2"), 0);
        ASSERT_EQ(insertDBHashTable(index, key, &done), 0);
        PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
        for (u32 i = 0; i < desc->attrNum && attr != nullptr; i++, attr = getNextAttrDesc(desc, attr)) {
            ASSERT_EQ(generateColumnStr(key, "ex2", attr->attrName), 0);
            ASSERT_EQ(insertDBHashTable(index, key, &done), 0);
        }
        ASSERT_EQ(generateColumnStr(key, "ex2", VORN_VERSION_COLUMN), 0);
        ASSERT_EQ(insertDBHashTable(index, key, &done), 0);
    }
    // Checks a delete of table as object under a new serial number.
    s32 deleteTable(const std::string &table, const std::string &object)
    {
        table_ = table;
        object_ = object;
        auto *it = new SetItemDes{};
        it->op.tableName = table_.data();
        it->op.schemaTableName = object_.data();
        it->op.key = empty_.data();
        it->op.columnName = empty_.data();
        it->desc = findObjectDescByObjName(object_.c_str());
        s32 ret = checkTransItem(++sn_, it, freeSetItemDes, VORN_OP_DELETE_TABLE, 1, 0);
        if (ret != 0) {
            delete it;
        }
        return ret;
    }
    u32 queued()
    {
        u32 n = 0;
        EXPECT_EQ(getOpsNumFromOpsQueue(1, &n), 0);
        return n;
    }
    std::string table_, object_, empty_;
    u64 sn_ = 0;
};

TEST_F(DeleteTableCheckTest, OnlyATableThereAsItsObjectIsAdmitted)
{
    struct Case {
        const char *what;
        const char *table;
        const char *object;
        s32 expected;
    } cases[] = {
        {"a described table", "cfg_param", "cfg_param", 0},
        {"a table made under a new name, with its object", "ex2", "cfg_param", 0},
        {"a table never made", "neverexisted", "cfg_param", VORN_ERR_KEY_NOT_EXIST},
        {"a table made from another object", "ex2", "cfg_node", VORN_ERR_KEY_NOT_EXIST},
        {"a described table as another object", "cfg_node", "cfg_param", VORN_ERR_KEY_NOT_EXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deleteTable(c.table, c.object), c.expected);
        EXPECT_EQ(queued(), c.expected == 0 ? 1u : 0u);
        rollbackOpsInHashTable(1, sn_, 0);
        EXPECT_EQ(queued(), 0u);
    }
}

// Once a delete reached disk its table is gone: a second delete is refused,
// and one that comes while the first is in flight waits for it.
TEST_F(DeleteTableCheckTest, ADeletedTableIsNotDeletedAgain)
{
    ASSERT_EQ(deleteTable("cfg_node", "cfg_node"), 0);
    u64 first = sn_;
    EXPECT_EQ(deleteTable("cfg_node", "cfg_node"), VORN_ERR_IN_PROCESS);
    ASSERT_EQ(vornServUpdateReqCheck(0, 1, first), 0);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(deleteTable("cfg_node", "cfg_node"), VORN_ERR_KEY_NOT_EXIST);
    EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace reqtest
