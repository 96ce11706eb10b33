// The pooled connections of an instance record.
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_internal.h"
#include "server/storage/storage_log.h"

using namespace db_inst_detail;

sqlite3 *getDbConnOfDbInstance(s32 dbId, u32 mode)
{
    if (mode >= VORN_PROC_MODE_NUM) {
        return nullptr;
    }
    // The take happens under the read lock: pools are destroyed under the
    // write lock only, so the pool tested ready is the pool taken from.
    ReadGuard guard(g_businessInstList.lock);
    // The test for 0 matters because the metadata record holds id -1 until it is created: a
    // request for -1 would otherwise match it.
    DbInstInfo *info = dbId == getCfgDbId() && dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no vorn instance(dbId=%d) in vorn server, get db connect fail.", dbId);
        return nullptr;
    }
    if (info->poolReady[mode] != 1) {
        return nullptr;
    }
    return getConnFromPool(&info->connPool[mode]);
}

// Takes over the connection: each path with a non-null one either returns it to the pool or
// destroys it, so the caller must not use it afterwards.
void addDbConnToDbInst(s32 dbId, sqlite3 *conn, u32 mode)
{
    if (conn == nullptr) {
        return;
    }
    if (mode >= VORN_PROC_MODE_NUM) {
        destorySqliteConn(conn);
        return;
    }
    ReadGuard guard(g_businessInstList.lock);
    bool cfg = dbId == 0 && getCfgDbId() == 0;
    DbInstInfo *info = cfg ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no vorn instance(db id is:%d) in vorn server, destory this conn.", dbId);
        destorySqliteConn(conn);
        return;
    }
    // The pool may have been finished while this connection was out; there is then nothing to
    // return it to.
    if (info->poolReady[mode] != 1) {
        destorySqliteConn(conn);
        return;
    }
    if (addConnToPool(&info->connPool[mode], conn) != 0) {
        if (cfg) {
            VORN_LOG_WARN("add db conn to pool fail(db id is:%d), destory this conn.", dbId);
        }
        destorySqliteConn(conn);
    }
}

void finiConnOfInst(DbInstInfo *info, u32 mode)
{
    if (info == nullptr || mode >= VORN_PROC_MODE_NUM || info->poolReady[mode] != 1) {
        return;
    }
    // Clearing the flag makes a second call return at the test above, so the pool is not destroyed
    // twice. It also makes later takes give null and later returns destroy their connection.
    info->poolReady[mode] = 0;
    destoryConnPool(&info->connPool[mode]);
}
