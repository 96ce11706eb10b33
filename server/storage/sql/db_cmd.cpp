/*
 * Runs commands for callers that need no look at the result, and picks the mode for reading from
 * an instance's store type and cache state.
 */
#include "server/storage/sql/db_cmd.h"

#include "server/storage/instance/db_inst.h"

s32 runDbCmds(s32 dbId, u16 mode, std::initializer_list<u64> cmds, void *input)
{
    return runDbCmds(dbId, mode, cmds, input, [](s32, SqlExecContext *) {});
}

u16 getReadProcessorMode(s32 dbId)
{
    // Held until return, because info may point into the locked list.
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    const DbInstInfo *info = dbId == 0 && g_cfgDbInst.dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        return PROC_MODE_DISK;
    }
    if (info->storeType != DB_STORE_DISK) {
        return PROC_MODE_MEMORY;
    }
    return info->isSupportCache == 1 && info->poolReady[PROC_MODE_CACHE] == 1 ? PROC_MODE_CACHE : PROC_MODE_DISK;
}
