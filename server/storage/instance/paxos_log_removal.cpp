#include "server/storage/instance/paxos_log_removal.h"

#include "ballot/paxos.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_log.h"

s32 removeAllDiskDbPaxosLogs()
{
    // Copies: the library's removal touches files and may take long, so no
    // lock of the registry is held meanwhile.
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        if (i.storeType != DB_STORE_DISK) {
            continue;
        }
        s32 ret = paxosBinding().paxosRemoveLogs(i.paxosInstId);
        // Nothing left to remove is as good as a removal.
        if (ret != 0 && ret != PAXOS_ERROR_NO_LOG_REMOVED) {
            VORN_LOG_INFO("remove paoxs log failed, paxos return (%d), delete log of dbName is (%.*s).", ret,
                          (int)VORN_DB_NAME_LEN, i.dbName);
        } else {
            VORN_LOG_DBG("remove paxos log success, paxos return (%d), delete log of dbName is (%.*s).", ret,
                         (int)VORN_DB_NAME_LEN, i.dbName);
        }
    }
    freeInstElementList(&list);
    return 0;
}
