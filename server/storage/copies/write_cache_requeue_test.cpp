// A write-cache database in write-through: each write is applied to the NVRAM
// copy and then, because the store copy must follow, the same request is
// applied again to the store copy; both copies then dump the same. In
// write-back the store copy is left alone.
#include <gtest/gtest.h>

#include <string.h>

#include "server/proto/arch_set_op.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_test_support.h"
#include "server/storage/copies/write_cache.h"

namespace {

using storage_test::FakeEnv;

struct Write {
    u32 code;
    const char *key;
    const char *value;
};

// One set request of a single row operation on wc_item.
ARCHIVE_OBJ_S *setRequest(s32 dbId, const Write &w)
{
    VornValue v{};
    v.type = VORN_CELL_STRING;
    v.value.str = w.value;
    v.length = (u32)strlen(w.value);
    SetOpDes *des = createSetOpDes();
    EXPECT_EQ(0, addSetDBIdToArch(des->archive, dbId));
    EXPECT_EQ(0, createVornSetOp(des, "wc_item", w.key, "wc_value", &v, w.code));
    EXPECT_EQ(0, addSetTableNameToArch(des->archive, des));
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archive;
}

class WriteCacheRequeue : public storage_test::DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        FakeEnv::nvram = true;
        FakeEnv::runMode = 1;
        FakeEnv::writeMode = 2;
        DbInstElement *e = listDb(1, "wc_database", "wc_a");
        ASSERT_EQ(1, e->info.isSupportWriteCache);
        ASSERT_EQ(0, initConnWriteCacheOfInst(&e->info, 4));
        ASSERT_EQ(0, initConnDiskOfInstByDbId(1, 4));
        ASSERT_EQ(0, initDbTablesOfInst(1, PROC_MODE_DISK, "wc_database"));
        ASSERT_EQ(0, initSnapshotVersionOfInst(1, PROC_MODE_DISK));
        ASSERT_EQ(0, initDbIdInfoOfInst(1, PROC_MODE_DISK));
    }

    // A write request as a processor of the mode runs it: one transaction
    // with the request's operations and the copy's version.
    static s32 apply(u16 mode, ARCHIVE_OBJ_S *archive)
    {
        DbProcReqContext *context = createDbProcReqContext(1, mode);
        if (context == nullptr) {
            return -1;
        }
        s32 ret = execDbDiskOp(VORN_OP_TRANS_BEGIN, nullptr, context);
        if (ret == 0) {
            ret = runObjects(archive, context);
        }
        if (ret == 0) {
            ret = execDbDiskOp(VORN_OP_WRITE_SNAPSHOT_VERSION, nullptr, context);
        }
        (void)execDbDiskOp(ret == 0 ? VORN_OP_TRANS_COMMIT : VORN_OP_TRANS_ROLLBACK, nullptr, context);
        destoryDbProcReqContext(context);
        return ret;
    }

    std::string nvramFile() const { return root() + "/ORX/vorn/nvram/wc_a_0/wc_a"; }
};

TEST_F(WriteCacheRequeue, WritesHandedOnToTheStoreCopyLeaveBothCopiesTheSame)
{
    const Write writes[] = {
        {VORN_OP_INSERT, "1", "one"},
        {VORN_OP_INSERT, "2", "two"},
        {VORN_OP_UPDATE, "1", "uno"},
        {VORN_OP_DELETE, "2", "two"},
        {VORN_OP_INSERT, "3", "it's three"},
    };
    for (const Write &w : writes) {
        ARCHIVE_OBJ_S *request = setRequest(1, w);
        ASSERT_EQ(0, apply(PROC_MODE_CACHE, request)) << w.key;
        // The processor of the NVRAM copy hands the same request on.
        ASSERT_EQ(1, isNeedWriteDisk(1, PROC_MODE_CACHE)) << w.key;
        ASSERT_EQ(0, apply(PROC_MODE_DISK, request)) << w.key;
        freeArchiveObj(request);
    }
    std::string nvram = sqlite_cli::dump(nvramFile());
    EXPECT_NE(std::string::npos, nvram.find("uno")) << nvram;
    EXPECT_NE(std::string::npos, nvram.find("it''s three")) << nvram;
    EXPECT_EQ(std::string::npos, nvram.find("'two'")) << nvram;
    EXPECT_EQ(nvram, sqlite_cli::dump(storeFile("wc_a")));
}

TEST_F(WriteCacheRequeue, InWriteBackTheStoreCopyIsNotWritten)
{
    FakeEnv::writeMode = 1;
    EXPECT_EQ(0, isNeedWriteDisk(1, PROC_MODE_CACHE));
    // A standby node and a disk-mode write never hand on either.
    FakeEnv::writeMode = 2;
    EXPECT_EQ(0, isNeedWriteDisk(1, PROC_MODE_DISK));
    FakeEnv::role = 3;
    EXPECT_EQ(0, isNeedWriteDisk(1, PROC_MODE_CACHE));
}

}  // namespace
