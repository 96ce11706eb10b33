#include "server/storage/storage_compose.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "server/proto/arch_snapshot_sync.h"

#include "server/storage/instance/cfg_db.h"
#include "server/storage/instance/cycle_ctrl_numbers.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/storage/instance/db_inst_start.h"
#include "server/storage/copies/db_malformed.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/storage_peers.h"
#include "server/storage/instance/db_paxos.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/instance/paxos_log_removal.h"
#include "server/storage/instance/paxos_node_fault.h"
#include "server/storage/partition/raid_partition.h"
#include "server/storage/write_mode/write_ctrl.h"
#include "server/storage/write_mode/write_mode.h"

namespace {

// The metadata database's group exists only once its start step has created
// it; before that there is no group to change, as on a node without
// databases.
bool hasCfgGroup() { return g_cfgDbInst.dbId == 0 && g_cfgDbInst.paxosInstId >= 0; }

s32 reconfCfgGroup() { return hasCfgGroup() ? reconfCfgDbInst() : 0; }
s32 rollBackCfgGroup() { return hasCfgGroup() ? reconfRollBackCfgDbInst() : 0; }
s32 shrinkCfgGroup() { return hasCfgGroup() ? shrinkCfgDbInst() : 0; }

// The version a database has applied: its cache copy's, else its disk
// copy's. The metadata database's listed record is a stand-in whose counters
// never move; its own record keeps them, outside the registry's lock.
u64 appliedVersionOf(const DbInstInfo &i)
{
    if (i.dbId == 0 && g_cfgDbInst.dbId == 0) {
        DbInstInfo &c = g_cfgDbInst;
        return std::atomic_ref<u64>(c.isSupportCache != 0 ? c.realCacheVersion : c.realDiskVersion).load();
    }
    return i.isSupportCache != 0 ? i.realCacheVersion : i.realDiskVersion;
}

// One snapshot-sync record per disk database: the version it has applied
// and whether it can be read.
s32 appendDbVersionReport(ARCHIVE_OBJ_S *archive, u16 nodeId, u32 epoch)
{
    s32 ret = 0;
    (void)forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.storeType != DB_STORE_DISK) {
            return 0;
        }
        char name[VORN_DB_NAME_LEN + 1] = {};
        memcpy(name, i.dbName, VORN_DB_NAME_LEN);
        bool readable = i.instState == DB_INST_RECOVERING || i.instState == DB_INST_READY;
        SnapshotSyncDbInfo info {nodeId, name, appliedVersionOf(i), readable ? 1 : 0, epoch, VORN_SNAPSHOT_NO_EPOCH, 0};
        ret = addSyncDBInfoToArch(archive, &info);
        return ret != 0 ? 1 : 0;
    });
    return ret;
}

// A listed database's store type and readability.
struct InstFacts {
    s32 storeType = VORN_INST_STORE_UNKNOWN;
    s32 readable = VORN_INST_READ_UNKNOWN;
};

InstFacts instFactsOf(s32 dbId)
{
    InstFacts facts;
    (void)forEachDbInstRead([&](const DbInstInfo &info) {
        if (info.dbId != dbId) {
            return 0;
        }
        facts.storeType = (s32)info.storeType;
        bool canRead = info.instState == DB_INST_RECOVERING || info.instState == DB_INST_READY;
        facts.readable = canRead ? VORN_INST_READABLE : VORN_INST_NOT_READABLE;
        return 1;
    });
    return facts;
}

}  // namespace

VornStorageOps vornStorageTable()
{
    VornStorageOps ops = emptyVornTable<VornStorageOps>();
    ops.reconfCfgDbInst = reconfCfgGroup;
    ops.reconfAllDbInst = reconfAllDbInst;
    ops.reconfRollBackCfgDbInst = rollBackCfgGroup;
    ops.shrinkCfgDbInst = shrinkCfgGroup;
    ops.shrinkAllDbInst = shrinkAllDbInst;
    // The RAID of the system disks.
    ops.stopVornDevicePartition = stopVornDevicePartition;
    ops.vornTry2KickSysDisk = [](u32 nodeMap) { return vornTry2KickSysDisk((s32)nodeMap); };
    ops.vornSendNodeIsolateAlarm = [](u32 normal) { vornSendNodeIsolateAlarm(normal != 0); };
    ops.checkSoftRaidRecover = []() -> s32 { return checkSoftRaidRecover() ? 1 : 0; };
    ops.checkExistOneDiskActive = []() -> s32 { return checkExistOneDiskActive() ? 1 : 0; };
    ops.setCycleReqCtrlInfo = []() -> s32 {
        setCycleReqCtrlInfo();
        return 0;
    };
    ops.getCycleReqCtrlnfo = getDbCycleReqCtrlInfo;
    ops.removeAllDiskDbPaxosLogs = removeAllDiskDbPaxosLogs;
    ops.notifyAllPaxosNodeFault = [](u16 nodeId) {
        notifyAllPaxosNodeFault(nodeId);
        return 0;
    };
    // The write-mode switch and the RAID update, as the monitor orders them.
    ops.chgServToWriteBack = chgServToWriteBack;
    ops.chgServToWriteThrough = chgServToWriteThrough;
    ops.vornUpdateRaid = vornUpdateRaid;
    ops.isExistWriteThrough = [](u32 reason) { return isExistWriteThrough((u16)reason) == 1; };
    ops.clearCVornWriteThroughInfo = clearCVornWriteThroughInfo;
    ops.setVornWriteThroughInfo = [](u32 reason) { setVornWriteThroughInfo((u16)reason); };
    // The admission tests of the client front end.
    ops.checkDbInstCanReadById = checkDbInstCanReadById;
    ops.checkDbInstCanReadByName = checkDbInstCanReadByName;
    ops.appendDbVersionReport = appendDbVersionReport;
    // A backup before an upgrade, and the log-status query, ask whether every
    // disk database has applied all its log.
    ops.isSnapShotAndPaxosVersionEqual = [] { return isSnapShotAndPaxosVersionEqual() == 1; };
    return ops;
}

void offerStorageLookups(VornInstLookup &lookup)
{
    lookup.dbNameById = [](s32 dbId, char *name, u32 size) {
        char *found = nullptr;
        if (getDbNameByDbInst(dbId, &found) != 0 || found == nullptr) {
            return -1;
        }
        snprintf(name, size, "%s", found);
        return 0;
    };
    lookup.dbTypeByName = [](const char *name, char *type, u32 size) {
        char out[VORN_DB_NAME_LEN] {};
        if (getDbTypeByName(name, out) != 0) {
            return -1;
        }
        snprintf(type, size, "%.*s", (int)VORN_DB_NAME_LEN, out);
        return 0;
    };
    // The form whose miss is logged at a limited rate: a create asks for a
    // name that is not there yet.
    lookup.dbIdByName = [](const char *name, s32 *dbId) {
        s32 found = getDbInstByDbName(name);
        if (found == -1 || dbId == nullptr) {
            return -1;
        }
        *dbId = found;
        return 0;
    };
    lookup.storeTypeById = [](s32 dbId) { return instFactsOf(dbId).storeType; };
    lookup.readableById = [](s32 dbId) { return instFactsOf(dbId).readable; };
    lookup.dbIdOfPaxosInst = getDbIdOfPaxosInst;
    lookup.paxosIdByDbId = getPaxosIdByDbId;
    lookup.mediaByName = [](const char *name, u32 *media) {
        DbInstInfo info {};
        if (dumpVornInstByDbName(name, &info) != 0) {
            return -1;
        }
        *media = info.mediaType;
        return 0;
    };
    lookup.writeCacheByName = [](const char *name) { return isDbSupportWriteCacheByName(name) != 0; };
    lookup.paxosLogOnNvramByName = isPaxosLogSupportWriteCacheByName;
}

