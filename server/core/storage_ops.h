// Entry points of the storage subsystem (database instances, their consensus
// groups, the RAID and NVRAM partitions, the write mode) that the server core
// calls.
//
// How storage plugs in: server/storage builds one VornStorageOps with its own
// functions (slots it does not fill may stay null and keep their absent
// answer) and the composition root server/main/vorn_compose.cpp, calls registerVornStorageOps(table) in
// composeVornServer() before the init table runs. Its start-work rows go into
// the flow tables of that same file.
//
// The absent answers are those of a node that holds no database: nothing to
// mount, reconfigure, shrink, clean or switch, and every database lookup
// answers "no such database".
#ifndef VORN_SERVER_CORE_STORAGE_OPS_H
#define VORN_SERVER_CORE_STORAGE_OPS_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"

struct VornStorageOps {
    // Partitions and system disks.
    s32 (*stopVornDevicePartition)() = [] { return 0; };
    // 0 when the system disks match the node map (a node without a RAID has
    // nothing to kick).
    s32 (*vornTry2KickSysDisk)(u32 nodeMap) = [](u32) { return 0; };
    void (*vornSendNodeIsolateAlarm)(u32 normal) = [](u32) {};
    // 1 when the software RAID has recovered / a disk is active; absent: 0,
    // nothing to recover from, no disk to serve, so the checks fail.
    s32 (*checkSoftRaidRecover)() = [] { return 0; };
    s32 (*checkExistOneDiskActive)() = [] { return 0; };

    // Membership of the consensus groups of the databases. A node without
    // databases has no group to reconfigure or shrink: each step succeeds
    // with nothing done, so the monitor's expand and shrink complete on it as
    // on a node whose instance list is empty.
    s32 (*reconfCfgDbInst)() = [] { return 0; };
    s32 (*reconfAllDbInst)() = [] { return 0; };
    s32 (*reconfRollBackCfgDbInst)() = [] { return 0; };
    s32 (*shrinkCfgDbInst)() = [] { return 0; };
    s32 (*shrinkAllDbInst)() = [] { return 0; };
    s32 (*notifyAllPaxosNodeFault)(u16 nodeId) = [](u16) { return 0; };

    // Cycle request control: -1 when the database is not a known disk
    // database; the start of the cycle of every disk instance.
    s32 (*getCycleReqCtrlnfo)(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance) =
        [](s32, u64 *, u64 *, u16 *) { return -1; };
    s32 (*setCycleReqCtrlInfo)() = [] { return 0; };

    // Housekeeping: consensus-log removal over every disk instance and the
    // degraded databases; nothing to do without databases.
    s32 (*removeAllDiskDbPaxosLogs)() = [] { return 0; };
    s32 (*vornProcessDegradeDb)() = [] { return 0; };

    // The monitor's write-mode operations (data: the operation record, whose
    // first u64 is the operation code) and its update of the RAID. Without
    // storage there is no write cache to switch and no RAID to update: done.
    s32 (*chgServToWriteBack)(void *data, u32 dataLen) = [](void *, u32) { return 0; };
    s32 (*chgServToWriteThrough)(void *data, u32 dataLen) = [](void *, u32) { return 0; };
    s32 (*vornUpdateRaid)() = [] { return 0; };

    // Write-through reasons of the write-mode switch.
    bool (*isExistWriteThrough)(u32 reason) = [](u32) { return false; };
    void (*clearCVornWriteThroughInfo)() = [] {};
    void (*setVornWriteThroughInfo)(u32 reason) = [](u32) {};

    // Database lookups of the front end: 0 with the readable flag, -1 when the
    // database is unknown (every database is unknown without storage).
    s32 (*checkDbInstCanReadById)(s32 dbId, u8 *canRead) = [](s32, u8 *) { return -1; };
    s32 (*checkDbInstCanReadByName)(const char *dbName, u8 *canRead) = [](const char *, u8 *) { return -1; };
    // True when every database's snapshot version equals its consensus
    // version; with no database none lags.
    bool (*isSnapShotAndPaxosVersionEqual)() = [] { return true; };
    // This node's disk databases as it reports them to the master (one
    // snapshot-sync record each: node, name, applied version, readable,
    // epoch), appended to an answer: 0, or -1 when a record could not be
    // written. A node without databases has nothing to append.
    s32 (*appendDbVersionReport)(ARCHIVE_OBJ_S *archive, u16 nodeId, u32 epoch) = [](ARCHIVE_OBJ_S *, u16, u32) {
        return 0;
    };
};

using VornStorageTable = VornSubsysTable<VornStorageOps>;

inline const VornStorageOps &vornStorage() { return VornStorageTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornStorageOps(const VornStorageOps &ops) { return VornStorageTable::install(ops); }

#endif
