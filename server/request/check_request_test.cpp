// Set requests refused by a record after their operations were checked:
// nothing of theirs stays in the database's check index or ops queue, so
// the writes after them are checked and released as if they never came.
#include "server/request/check_admission.h"

#include <algorithm>

#include "server/request/ops_queue.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

constexpr u16 kSet = 2;  // admission type of a set request

class RefusedSetTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(0, "vorn_cfg", "vorn_metadata");
        store_->add(1, "d1", "disk_database");
        serveDb(1, "disk_database");
    }
    void submit(ARCHIVE_OBJ_S *archive, u32 n)
    {
        u32 len = 0;
        void *msg = makeMsg(archive, n, &len);
        freeArchiveObj(archive);
        ASSERT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), kSet), 0);
    }
    s32 answer(u32 n)
    {
        s32 code = -100;
        EXPECT_TRUE(waitUntil([&] { return Replies::get().has(n, &code); })) << "request " << n << " never answered";
        return code;
    }
    static bool opsQueueEmpty()
    {
        OpsQueue *queue = getCheckOpsQueue(1);
        return queue != nullptr && readFirstOpFromOpsQueue(queue) == nullptr;
    }
    static u32 indexNodes()
    {
        DBHashTable *index = getCheckHashTable(1);
        lockHash(index);
        u32 n = index->nodeNum;
        unlockHash(index);
        return n;
    }
};

// One operation on table `name` laid out as disk_item, then a table-name
// record whose entry holds `entry` (exactly the entry's width, so no
// terminator when it is as long).
ARCHIVE_OBJ_S *setWithNameEntry(u64 code, const std::string &name, const std::string &key, const std::string &entry)
{
    ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
    EXPECT_EQ(addSetDBIdToArch(a, 1), 0);
    RowOperation op{};
    std::string column = code == VORN_OP_INSERT ? "amount" : "";
    VornValue amount = intValue(1);
    op.tableName = const_cast<char *>(name.c_str());
    op.tableNameLen = static_cast<u16>(name.size());
    op.key = const_cast<char *>(key.c_str());
    op.keyLen = static_cast<u16>(key.size());
    op.columnName = const_cast<char *>(column.c_str());
    op.columnNameLen = static_cast<u16>(column.size());
    if (code == VORN_OP_INSERT) {
        op.value = amount;
    }
    EXPECT_EQ(addSetOpToArch(a, &op, code), 0);
    EXPECT_EQ(addSetTableSchemaToArch(a, "disk_item"), 0);
    std::string names(VORN_SET_TABLE_NAME_LEN, '\0');
    memcpy(names.data(), entry.data(), std::min<size_t>(entry.size(), VORN_SET_TABLE_NAME_LEN));
    EXPECT_EQ(addTableNameToArch(a, names.data(), 1), 0);
    return a;
}

// The table-name record comes after the operations it names: a create-table
// or a write whose record is refused there has its claims released, and the
// writes after it are not held behind them.
TEST_F(RefusedSetTest, ARequestRefusedAtItsTableNamesLeavesNothingBehind)
{
    const std::string full(VORN_SET_TABLE_NAME_LEN, 'n');
    struct Row {
        const char *what;
        u64 code;
        std::string table, key, entry;
    };
    const Row rows[] = {
        {"create-table, name filling its entry", VORN_OP_CREATE_TABLE, full, "", full},
        {"create-table, entry not terminated", VORN_OP_CREATE_TABLE, "tx", "", full},
        {"insert, entry not terminated", VORN_OP_INSERT, "disk_item", "held", full},
    };
    u32 n = 1;
    u32 before = indexNodes();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        submit(setWithNameEntry(r.code, r.table, r.key, r.entry), n);
        EXPECT_EQ(answer(n++), -1);
        EXPECT_TRUE(opsQueueEmpty());
        EXPECT_EQ(indexNodes(), before);
    }
    // A key written twice: its claim must end with its first write, which
    // it cannot while a refused request's operation heads the queue.
    submit(buildSet(1, {RowOp{VORN_OP_INSERT, "disk_item", "held", "amount", intValue(1)}}), n);
    EXPECT_EQ(answer(n++), 0);
    submit(buildSet(1, {RowOp{VORN_OP_UPDATE, "disk_item", "held", "amount", intValue(2)}}), n);
    EXPECT_EQ(answer(n++), 0);
    EXPECT_TRUE(waitUntil([] { return opsQueueEmpty(); }));
    EXPECT_EQ(consensus_->proposals.load(), 2u);
}

}  // namespace
}  // namespace reqtest
