/*
 * Fills the function tables through which the core, storage, replication and publication reach
 * request admission and execution, and adapts start and stop functions to init-table rows. Nothing
 * is installed here: a builder either returns a new table or writes its own slots in the caller's
 * record. Most slots take a function directly; adapters stand where signatures differ or two calls
 * must go together.
 */
#include "server/request/request_compose.h"

#include <stdio.h>

#include "server/request/check_engine.h"
#include "server/request/check_hash.h"
#include "server/request/check_unit.h"
#include "server/request/req_done.h"
#include "server/request/request.h"
#include "server/storage/sql/table_desc.h"
#include "server/storage/storage_peers.h"

namespace {

// The version and serial change places on the way to insertDBReqToQueue; both are u64, so a mix-up
// would still compile. A non-null resolution must point to a PaxosResolution and makes the call
// wait in 5 ms steps while the queue is full; with null, VORN_REQ_QUEUE_FULL comes back at once.
s32 insertFromCore(s32 dbId, u64 version, u64 serial, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *second, void *msg,
                   u32 length, u32 reqType, u32, void *resolution)
{
    // Requests the core queues directly carry no created store type.
    return insertDBReqToQueue(static_cast<u32>(dbId), serial, version, archive, second, msg, static_cast<s32>(length),
                              reqType, 3, static_cast<const PaxosResolution *>(resolution));
}

s32 addFromCore(void *msg, u32 length, ServTransType type)
{
    return addRequestIntoCheckQueue(msg, static_cast<s32>(length), static_cast<u16>(type));
}

}  // namespace

VornRequestOps vornRequestTable()
{
    VornRequestOps ops = emptyVornTable<VornRequestOps>();
    ops.hangAllCheckProcessor = hangAllCheckProcessor;
    ops.wakeupAllCheckProcessor = wakeupAllCheckProcessor;
    ops.hangAllDbProcessor = hangAllDbProcessor;
    ops.wakeupAllDbProcessor = wakeupAllDbProcessor;
    ops.clearCurTotalReqNum = clearCurTotalReqNum;
    ops.getCurTotalReqNum = getCurTotalReqNum;
    ops.getOpsNumFromOpsQueue = getOpsNumFromOpsQueue;
    ops.addRequestIntoCheckQueue = addFromCore;
    ops.insertDBReqToQueue = insertFromCore;
    return ops;
}

void offerRequestToStoragePeers(VornStoragePeers &peers)
{
    peers.startOpsCheckModule = startOpsCheckModule;
    peers.stopOpsCheckModule = stopOpsCheckModule;
    peers.removeDBCheckUnitFromList = removeDBCheckUnitFromList;
    peers.loadSingleDBInfo = loadSingleDBInfo;
}

void offerRequestToWriteMode(VornWriteModeEnv &env)
{
    env.hangDbProcessor = hangDbProcessor;
    env.wakeupDbProcessor = wakeupDbProcessor;
}

void offerRequestToExecutor(VornDbReqOwner &owner)
{
    owner.done = handleDbRequestStep1Done;
    owner.diskCopyDone = handleDbRequestStep2Done;
    owner.processorModeOf = getDbProcessorMode;
    // Asks the environment at each call, so the answer follows whichever table is installed then.
    owner.serviceSchemaVersion = [] { return vornReqEnv().getServiceSchemaVersion(); };
}

void offerRequestToReplication(VornReplEnv &env)
{
    // The list removal's result is ignored, so the count is reduced even if that removal fails.
    env.releaseInFlight = [](s32 dbId, u64 serial) {
        (void)delDbSetReqToList(dbId, serial);
        reduceCurTotalReqNum(dbId, serial);
    };
}

// The slot is untyped: the pointer passed must be a DbDiskReq.
void freeQueuedDbDiskReq(void *req) { destoryDbDiskReq(static_cast<DbDiskReq *>(req)); }

void offerRequestToQueues(VornQueuedReqFree &release) { release.freeReq = freeQueuedDbDiskReq; }

s32 initCheckRow() { return initCheckHandler(); }
s32 exitCheckRow()
{
    exitCheckHandler();
    return 0;
}
s32 initDbProcessorRow() { return initDBProcessorManager(); }
s32 exitDbProcessorRow()
{
    exitDBProcessorManager();
    return 0;
}

s32 startViewDbCheckRow(u8 priority) { return startViewDbCheckModule(priority); }
s32 startDiskDbCheckRow(u8 priority) { return startDiskDbCheckModule(priority); }
s32 stopOpsCheckRow() { return stopOpsCheckModule(); }

void offerRequestToPublish(VornPubEnv &env)
{
    // False also covers a database without an index and a name that generateTableStr cannot turn
    // into a key.
    env.isTableInCheckIndex = [](s32 dbId, const char *table) {
        DBHashTable *index = getCheckHashTable(dbId);
        char key[VORN_CHECK_KEY_LEN] {};
        if (index == nullptr || generateTableStr(key, table) != 0) {
            return false;
        }
        return isElementExist(index, key) != 0;
    };
    // The registry's or the catalogue's spelling of a table named in another
    // ASCII case; a table known to neither keeps the name it was given.
    env.storedTableName = [](s32 dbId, const char *table, char *out, u32 size) -> s32 {
        VornTableDesc desc(dbId, table, storagePeers().schemaPlovObj, storagePeers().freeSchemaPlovObj);
        if (desc.get() == nullptr || out == nullptr || size == 0) {
            return -1;
        }
        // A name too long is cut and still reported as success: with size 8, "disk_item" becomes
        // "disk_it".
        snprintf(out, size, "%s", desc.get()->objName);
        return 0;
    };
}
