// Calls the server core makes into subsystems and libraries that are linked in
// later (request admission, storage, replication, schema, the monitor client
// library) or that are reached through the outside libraries. Each slot is
// filled by the module that provides the call, at start-up before the init
// table runs; a slot left empty is handled by its caller as documented there
// (for most: the call fails). The outside libraries linked into every build
// fill their slots by default; unit tests put their own doubles in.
#ifndef VORN_SERVER_CORE_SERV_EXT_OPS_H
#define VORN_SERVER_CORE_SERV_EXT_OPS_H

#include "platform/types.h"
#include "server/core/mon_types.h"

using VornExtVoidFn = s32 (*)();

struct VornServExtOps {
    // Request admission and execution.
    VornExtVoidFn hangAllCheckProcessor;
    VornExtVoidFn wakeupAllCheckProcessor;
    VornExtVoidFn hangAllDbProcessor;
    VornExtVoidFn wakeupAllDbProcessor;
    void (*clearCurTotalReqNum)();
    u16 (*getCurTotalReqNum)();
    s32 (*getOpsNumFromOpsQueue)(s32 dbId, u32 *count);
    // Storage: the RAID partition, instances and consensus groups.
    VornExtVoidFn stopVornDevicePartition;
    s32 (*vornTry2KickSysDisk)(u32 nodeMap);
    void (*vornSendNodeIsolateAlarm)(u32 normal);
    s32 (*checkSoftRaidRecover)();
    s32 (*checkExistOneDiskActive)();
    VornExtVoidFn reconfCfgDbInst;
    VornExtVoidFn reconfAllDbInst;
    VornExtVoidFn reconfRollBackCfgDbInst;
    VornExtVoidFn shrinkCfgDbInst;
    VornExtVoidFn shrinkAllDbInst;
    s32 (*notifyAllPaxosNodeFault)(u16 nodeId);
    // Cycle request control: the instance numbers of a database and the start
    // of the cycle of every disk instance.
    s32 (*getCycleReqCtrlnfo)(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance);
    VornExtVoidFn setCycleReqCtrlInfo;
    // Housekeeping: consensus-log removal over every disk instance, degraded
    // databases, the fill-ratio reason of the write mode.
    VornExtVoidFn removeAllDiskDbPaxosLogs;
    VornExtVoidFn vornProcessDegradeDb;
    bool (*isExistWriteThrough)(u32 reason);
    void (*clearCVornWriteThroughInfo)();
    void (*setVornWriteThroughInfo)(u32 reason);
    // Schema version and sessions.
    void (*setServiceSchemaVersion)(u32 schema);
    void (*renewAllSessionEpoch)();
    // Monitor client library.
    VornExtVoidFn initClsMonCli;
    VornExtVoidFn initVornMon;
    s32 (*regVornMonOperSet)(u16 moduleId, const MON_VORN_OPER_SET_S *set);
    s32 (*regGetVornOperDetailFunc)(MON_VORN_GET_OPER_DETAIL_FUNC fn);
    VornExtVoidFn unregVornMonOperSet;
    s32 (*addClsMonOpToQueue)(u16 moduleId, ARCHIVE_OBJ_S *archive, u32 opcode, void *data, u32 length);
    s32 (*sendVornOperResultToVorn)(CLS_MON_OP_RESULT_E result, u64 opcode);
    s32 (*sendVornOperToVorn)(u16 nodeId, MON_VORN_CLS_INFO_S *info, u64 opcode);
    // Cluster and product facts.
    s32 (*getClusterOnlineUpgradeState)(bool *upgrading);
    s32 (*isSysUpgradeFinish)(bool *finished);
    s32 (*getClusterOnlineAndOfflineUpgradeState)(bool *upgrading);
    s32 (*getClusterUpgradeSrcVersion)(char *buffer, u32 size);
    s32 (*getClusterEngineId)(u16 *engineId);
    s32 (*getNvramState)(u32 *state);
    // Event proxy.
    s32 (*regEventProxyNotify)(u32 eventId, void (*handler)(u32 eventId, void *data, u32 length));
    s32 (*unRegEventProxyNotify)(u32 eventId, void (*handler)(u32 eventId, void *data, u32 length));
    s32 (*sendVornClusterSysEvent)(u32 eventId);
    s32 (*sendVornErrorCodeEvent)(u32 errorCode, const void *data, u32 length);
    // Cluster-wide store of the dirty flags.
    s32 (*setVornDirtyFlagSync)(const VORN_DIRTY_FLAG_VALID_S *block);
};

extern VornServExtOps g_vornServExtOps;

#endif
