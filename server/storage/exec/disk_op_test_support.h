// Test support of the disk-operation table: a running metadata database with
// the table registered and storage bound as request execution's neighbour,
// operations run on real files the way the request processors run them, and
// the rows of a scan reply as text.
#ifndef VORN_SERVER_STORAGE_DISK_OP_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_DISK_OP_TEST_SUPPORT_H

#include <initializer_list>
#include <string>
#include <vector>

#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/sql/result_rows_test_support.h"
#include "server/proto/vorn_mem.h"
#include "server/request/request.h"
#include "server/request/request_compose.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/sql/column_lookup.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/paxos_fake_test_support.h"
#include "server/storage/sql/sqlite_cli_test_support.h"
#include "server/storage/storage_compose.h"
#include "server/storage/storage_test_support.h"

namespace storage_test {

class DiskOpTest : public FakePaxosTest {
protected:
    void SetUp() override
    {
        FakePaxosTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, regSqliteToDbDiskOps());
        (void)setVornColumnLookup(storageColumnLookup());
        VornQueuedReqFree release;
        release.freeReq = freeQueuedDbDiskReq;
        (void)setVornQueuedReqFree(release);
        VornReqEnv env = vornReqEnv();
        offerStorageToRequest(env);
        (void)installVornReqEnv(env);
        setVornServState(VORN_NORMAL_STATE);
        ASSERT_EQ(0, startServCfgDb());
    }
    void TearDown() override
    {
        (void)stopServCfgDb();
        installVornReqEnv(VornReqEnv{});
        setVornServState(VORN_INIT_STATE);
        FakePaxosTest::TearDown();
    }

    // Runs every object of the archive on the context, in order, as the
    // request processors do; the first failure is returned.
    static s32 runObjects(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
    {
        u32 count = 0;
        if (getArchiveObjOperNum(archive, &count) != 0 || mvArchiveObjFristOperPos(archive) != 0) {
            return -1;
        }
        for (u32 i = 0; i < count; ++i) {
            u64 code = 0;
            if (IArchiveStartObjOper(archive, &code) != 0) {
                return -1;
            }
            s32 ret = execDbDiskOp(code, archive, context);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }

    // One write request in its own transaction on a database (the metadata
    // database for creates and deletes); the archive is freed.
    static s32 write(s32 dbId, ARCHIVE_OBJ_S *archive, u16 mode = PROC_MODE_DISK)
    {
        DbProcReqContext *context = createDbProcReqContext((u32)dbId, mode);
        EXPECT_NE(nullptr, context);
        if (context == nullptr) {
            freeArchiveObj(archive);
            return -1;
        }
        s32 ret = execDbDiskOp(VORN_OP_TRANS_BEGIN, nullptr, context);
        if (ret == 0) {
            ret = runObjects(archive, context);
        }
        if (ret == 0 && dbId != 0 && mode == PROC_MODE_DISK) {
            ret = execDbDiskOp(VORN_OP_WRITE_SNAPSHOT_VERSION, nullptr, context);
        }
        (void)execDbDiskOp(ret == 0 ? VORN_OP_TRANS_COMMIT : VORN_OP_TRANS_ROLLBACK, nullptr, context);
        destoryDbProcReqContext(context);
        freeArchiveObj(archive);
        return ret;
    }

    // One read request; the reply archive (or NULL) is the caller's.
    static s32 read(s32 dbId, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S **reply, u16 mode = PROC_MODE_DISK)
    {
        DbProcReqContext *context = createDbProcReqContext((u32)dbId, mode);
        EXPECT_NE(nullptr, context);
        if (context == nullptr) {
            freeArchiveObj(archive);
            return -1;
        }
        s32 ret = runObjects(archive, context);
        *reply = context->resultArchive;
        context->resultArchive = nullptr;
        destoryDbProcReqContext(context);
        freeArchiveObj(archive);
        return ret;
    }

    std::string storeFile(const char *name, u64 seq = 0) const
    {
        return root() + "/ORX/vorn/store/" + name + "_" + std::to_string(seq) + "/" + name;
    }
    std::string cacheFile(const char *name) const { return root() + "/ORX/vorn/cache/" + name + "/" + name; }
    std::string cfgFile() const { return storeFile(VORN_CFG_DB_NAME); }
};

}  // namespace storage_test

#endif
