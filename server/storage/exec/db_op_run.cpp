// The table of database operations and its runner.
#include "server/proto/vorn_log.h"
#include "server/storage/exec/db_req.h"

namespace {

struct DbDiskOps {
    u32 count;
    const DbDiskOp *rows;
};
DbDiskOps g_dbDiskOps{0, nullptr};

}  // namespace

// Keeps the pointer, not a copy, so the rows must outlive every later operation. A second call
// replaces the whole table, and no lock guards the swap.
s32 regDbDiskOps(const DbDiskOp *rows, u32 count)
{
    if (rows == nullptr) {
        return -1;
    }
    g_dbDiskOps = DbDiskOps{count, rows};
    return 0;
}

// Linear search in which the first row with the code wins. A miss returns the row count: with 3
// rows, hits give 0 to 2 and an unknown code gives 3.
u32 findOpIndex(u64 code)
{
    for (u32 i = 0; i < g_dbDiskOps.count; i++) {
        if (g_dbDiskOps.rows[i].opCode == code) {
            return i;
        }
    }
    return g_dbDiskOps.count;
}

s32 execDbDiskOp(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    u32 index = findOpIndex(code);
    // Before registration the count is 0, so the search returns 0 and this test refuses the code.
    if (g_dbDiskOps.rows == nullptr || index == g_dbDiskOps.count) {
        VORN_LOG_ERR("Unknown command (%llu).", (unsigned long long)code);
        return -1;
    }
    const DbDiskOp &row = g_dbDiskOps.rows[index];
    // A null step is skipped and counts as success.
    if (row.pre != nullptr) {
        s32 ret = row.pre(archive, context);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server pre exec fail, ret = %d", ret);
            return ret;
        }
    }
    if (row.exec != nullptr) {
        s32 ret = row.exec(archive, context);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server exec fail, ret = %d", ret);
            return ret;
        }
    }
    if (row.post != nullptr) {
        s32 ret = row.post(archive, context);
        if (ret != 0) {
            VORN_LOG_WARN("VORN server post exec fail, ret = %d", ret);
            return ret;
        }
    }
    return 0;
}

// Frees the archive whether the operation succeeds or fails, so the caller must not use it
// afterwards.
s32 createAndExecDbOper(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    s32 ret = execDbDiskOp(code, archive, context);
    freeArchiveObj(archive);
    if (ret != 0) {
        VORN_LOG_ERR("VORN server exec disk req fail.");
    }
    return ret;
}
