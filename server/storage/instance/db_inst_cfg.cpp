// The metadata database's record and the mapping between database ids and
// consensus instances.
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_internal.h"
#include "server/storage/storage_log.h"

using namespace db_inst_detail;

s32 getCfgDbId() { return g_cfgDbInst.dbId; }
u32 getCfgSchemaVersion() { return g_cfgDbInst.schemaVersion; }
// A mode outside the array gives null instead of reading past its end.
CLUSTER_QUEUE_S *getCfgWriteQueue(u32 mode) { return mode < VORN_PROC_MODE_NUM ? g_cfgDbInst.writeQueue[mode] : nullptr; }
CLUSTER_QUEUE_S *getCfgReadQueue(u32 mode) { return mode < VORN_PROC_MODE_NUM ? g_cfgDbInst.readQueue[mode] : nullptr; }

s32 setCfgDbPaxosId(s32 id)
{
    g_cfgDbInst.paxosInstId = id;
    return 0;
}
s32 getCfgDbPaxosId() { return g_cfgDbInst.paxosInstId; }
s32 getCfgDbPaxosInstance() { return g_cfgDbInst.paxosInstId; }

// An unknown database and a listed one without a consensus instance both give -1 here;
// getPaxosIdByDbId tells them apart through its return value.
s32 getPaxosIdOfDbInst(s32 dbId)
{
    s32 id = -1;
    return getPaxosIdByDbId(dbId, &id) == 0 ? id : -1;
}

s32 getPaxosIdByDbId(s32 dbId, s32 *out)
{
    if (out == nullptr) {
        return -1;
    }
    // Id 0 is answered from the metadata record without the lock, but only once that record has
    // its id. Until then its dbId is -1, and 0 is searched for in the registry like any other id.
    if (dbId == 0 && g_cfgDbInst.dbId == 0) {
        *out = g_cfgDbInst.paxosInstId;
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_INFO("there is no paxos of vorn dbid(%d) in vorn server.", dbId);
        return -1;
    }
    *out = info->paxosInstId;
    return 0;
}

s32 getDbIdOfPaxosInst(s32 paxosInstId)
{
    // Records without a consensus instance hold -1, so a query for -1 must not match one of them.
    // The sign test here and in the loop sends such a query to the final -1.
    if (paxosInstId >= 0 && paxosInstId == g_cfgDbInst.paxosInstId) {
        return g_cfgDbInst.dbId;
    }
    ReadGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (paxosInstId >= 0 && e->info.paxosInstId == paxosInstId) {
            return e->info.dbId;
        }
    }
    VORN_LOG_INFO("there is no db id march with paxos instance(%d) in vorn Server.", paxosInstId);
    return -1;
}
