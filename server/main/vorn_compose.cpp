// The composition of vorn_server. A row whose function belongs to a
// subsystem not linked in yet keeps its name and no function: the runner
// passes over it with a log line.
#include "server/main/vorn_compose.h"

#include "server/storage/partition/disk_event.h"
#include "server/storage/partition/nvram_partition.h"
#include "server/storage/partition/raid_partition.h"

#include <iterator>

#include "outside/nodefabric/state_machine.h"
#include "server/core/dirty_flag.h"
#include "server/core/log_manager.h"
#include "server/core/mon_adaptor.h"
#include "server/core/req_ctrl.h"
#include "server/core/serv_console_cmd.h"
#include "server/core/serv_exception.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_init.h"
#include "server/core/serv_manage.h"
#include "server/core/serv_msg_handle.h"
#include "server/core/serv_session.h"
#include "server/core/serv_state.h"
#include "server/core/serv_watchdog.h"
#include "server/core/vorn_file_util.h"
#include "outside/objdesc/objdesc.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/cache_file.h"
#include "server/storage/instance/db_inst_state.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/copies/db_view_conn.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/publish/pub_compose.h"
#include "server/request/request_compose.h"
#include "server/replication/replication_compose.h"
#include "server/replication/paxos_bind.h"
#include "server/request/request.h"
#include "server/virtual/vir_compose.h"
#include "server/schema/backup_service.h"
#include "server/schema/manage_service.h"
#include "server/schema/schema_compose.h"
#include "server/schema/upgrade_compose.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/write_mode/write_mode.h"
#include "server/replication/snapshot_check.h"
#include "server/replication/snapshot_copy.h"
#include "server/replication/snapshot_sync_list.h"

// Process-wide set-up, one row per step: the start function, its counterpart for shutdown, and the
// step's name. Logging stands first, ahead of the steps that may log. Four rows (stateMachine,
// serv msg, sqlite, serv manager msg) have no counterpart, so nothing is undone for them. The
// bound is written out: one row too many fails to compile, but one too few leaves a zeroed last
// row whose name is null as well, so change VORN_INIT_FLOW_STEP_NUM together with the rows. The
// extern declaration in the header gives this const table external linkage.
const ServFlowStep g_vornServInitFiniFlowable[VORN_INIT_FLOW_STEP_NUM] = {
    {initVornLog, finiVornLog, "init vorn log"},
    {initExceptModule, exitExceptModule, "init serv exception handle"},
    {initServThreadCheck, exitServThreadCheck, "init serv thread check"},
    {vornDbgInit, vornDbgExit, "init debugFrame"},
    {StateMachineInit, nullptr, "init stateMachine"},
    {initVornServerFeature, destoryServerFeature, "init server feature"},
    {initServStateModule, destoryServStateModule, "init serv state"},
    {initCheckRow, exitCheckRow, "init check"},
    {initServerMsgModule, nullptr, "init serv msg"},
    {initPaxosModule, finiPaxosModule, "init paxos"},
    {initResolutionHandler, exitResolutionHandler, "init resoult handle"},
    {initDbProcessorRow, exitDbProcessorRow, "init db processor"},
    {initInstManager, finiInstManager, "init inst manager"},
    {initSqlite, nullptr, "init sqlite"},
    {initPLOVManager, vornPLOVExit, "init plov"},
    {vornServerSessionInit, vornServerSessionExit, "init session"},
    {vornInitPubMg, vornFinsPubMg, "init publish"},
    {initVornUpgradeHandle, exitVornUpgradeHandle, "init upgrade"},
    {initVornServMonAdaptor, finiVornServMonAdaptor, "init monitor adaptor"},
    {initServManageMsg, nullptr, "init serv manager msg"},
    {initLogManager, exitLogManager, "init log manager"},
    {initVornServDBManager, finiVornServDbManager, "init db manager"},
    {initVornSnapshotManager, destoryVornSnapshotManager, "init snap manager"},
    {initVornDevicePartition, desotryVornDevicePartition, "init device partition"},
    {initVornServDir, exitVornServDir, "init vorn dir"},
    {initDbBackup, finiDbBackup, "init vorn backup"},
    {initVirManagerModule, exitVirManagerModule, "init virManager"},
    {initVornStartWorkPrint, finiVornStartWorkPrint, "init start work print"},
    {initVornServSysEventHandle, finiVornServSysEventHandle, "init reg sys event"},
    {initVornReqCtrlMode, finiVornReqCtrlMode, "init req ctrl"},
    {regVornServTp, unRegVornServTp, "init trace point"},
    {initVornSchemaManager, finiVornSchemaManager, "init schema manager"},
};

// Run mode 0. No row here mounts the NVRAM partition, separates mirror from non-mirror databases
// or touches the dirty flags. The order carries the dependencies: the partition is mounted before
// the metadata check, the work meta db is started before the instances are loaded, and the
// snapshot check stands between loading and service. setVornStateNormal comes before
// startVornDbServ here, whereas the flows for modes 1 to 5 place it after their database service
// rows.
const ServFlowStep s_vornDiskModeFlow[11] = {
    {startVornDevicePartition, stopVornDevicePartition, "mount md200"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {startServCfgDb, stopServCfgDb, "proc work meta db"},
    {startLoadAllDbInst, stopLoadAllDbInst, "load db instance"},
    {startVornSnapshotCheck, stopVornSnapshotManager, "sync db snapshot"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startVornDbServ, stopVornDbServ, "prc db service"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
};

// Run mode 1. Both partitions are mounted before any snapshot is synced, because the meta db and
// then the mirror db go to NVRAM, are checked, and are loaded from NVRAM back to disk before their
// services start. The dirty flag rows bracket the flow: faulted nodes are made invalid first and
// online nodes valid last, so a new step belongs between them. stopVornDbServ and
// stopVornSnapshotManager stand on the mirror rows only; the non-mirror rows share those stops and
// therefore carry none.
const ServFlowStep s_vornWtModeFlow[22] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {startVornNvramPartition, stopVornNvramPartition, "mount nvram dev"},
    {startVornDevicePartition, stopVornDevicePartition, "mount md200"},
    {startVornSyncMetaDbSnap, nullptr, "sync meta db to nvram"},
    {setVornDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {loadMetaDbFromNvramToDisk, nullptr, "sync meta db to disk"},
    {startServMirrorCfgDb, stopServCfgDb, "proc work meta db"},
    {nullptr, nullptr, "load mirror db instance"},
    {startVornSyncMirrDbSnap, nullptr, "sync mirror db snap"},
    {startVornMirrSnapCheck, stopVornSnapshotManager, "start mirror db snap"},
    {loadMirrDbFromNvramToDisk, nullptr, "sync mirror db to disk"},
    {startServMirrorDb, stopVornDbServ, "proc mirror db"},
    {nullptr, nullptr, "load non mirror instance"},
    {startVornNonMirrSnapCheck, nullptr, "sync db snapshot"},
    {startServNonMirrorDb, nullptr, "prc db service"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Run mode 2. The mirror databases come up from NVRAM alone: the device partition is mounted only
// in the ninth row, after startServMirrorDb, and the config write-through and the non-mirror
// databases follow it because they need the disk. Moving that mount later would start them without
// their partition. Several stops stand on more than one row (stopVornDbServ on three,
// stopServCfgDb and stopVornSnapshotManager on two each), so a change to one of them touches
// several steps. The "load non mirror instance" row has a stop but no start.
const ServFlowStep s_vornWbModeFlow[19] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {startVornNvramPartition, stopVornNvramPartition, "mount nvram dev"},
    {setVornDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {startServMirrorCfgDb, stopServCfgDb, "proc work meta db"},
    {nullptr, nullptr, "load mirror db instance"},
    {startVornMirrSnapCheck, stopVornSnapshotManager, "sync mirror db snap"},
    {startServMirrorDb, stopVornDbServ, "proc mirror db"},
    {startVornDevicePartition, stopVornDevicePartition, "mount md200"},
    {nullptr, stopVornDbServ, "load non mirror instance"},
    {processCfgWriteThrough, stopServCfgDb, "cfg write through"},
    {startVornNonMirrSnapCheck, stopVornSnapshotManager, "sync db snapshot"},
    {startServNonMirrorDb, stopVornDbServ, "prc db service"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Run mode 3. The start functions are those of s_vornWtModeFlow with two changes: the two loads
// from NVRAM to disk are gone, and processCfgWriteThrough is added right after
// startServMirrorCfgDb, which gives 22 - 2 + 1 = 21 rows. Unlike s_vornWbModeFlow, it mounts the
// device partition before the metadata steps, since the meta and mirror snapshots are synced to
// NVRAM before they are checked.
const ServFlowStep s_vornWbRenewModeFlow[21] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {startVornNvramPartition, stopVornNvramPartition, "mount nvram dev"},
    {startVornDevicePartition, stopVornDevicePartition, "mount md200"},
    {startVornSyncMetaDbSnap, nullptr, "sync meta db to nvram"},
    {setVornDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {startServMirrorCfgDb, stopServCfgDb, "proc work meta db"},
    {processCfgWriteThrough, nullptr, "cfg write through"},
    {nullptr, nullptr, "load mirror db instance"},
    {startVornSyncMirrDbSnap, nullptr, "sync mirror db snap"},
    {startVornMirrSnapCheck, stopVornSnapshotManager, "start mirror db snap"},
    {startServMirrorDb, stopVornDbServ, "proc mirror db"},
    {nullptr, nullptr, "load non mirror instance"},
    {startVornNonMirrSnapCheck, stopVornSnapshotManager, "sync db snapshot"},
    {startServNonMirrorDb, nullptr, "prc db service"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Run mode 4, the mirror part alone. Its first seven rows equal those of s_vornWbModeFlow; after
// them no row mounts the device partition, starts a non-mirror database, or brings up virManager
// or backup. The mirror service is therefore stopped by stopVornDbMirrorServ, which no other flow
// here uses, instead of stopVornDbServ. A change to the shared opening rows usually has to be made
// in both tables.
const ServFlowStep s_vornMirrWbModeFlow[11] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {startVornNvramPartition, stopVornNvramPartition, "mount nvram dev"},
    {setVornDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {startServMirrorCfgDb, stopServCfgDb, "proc work meta db"},
    {nullptr, nullptr, "load mirror db instance"},
    {startVornMirrSnapCheck, stopVornSnapshotManager, "sync mirror db snap"},
    {startServMirrorDb, stopVornDbMirrorServ, "proc mirror db"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Run mode 5. No row mounts a partition, so whatever storage the metadata check and the config db
// need must be in place before this flow starts. From the metadata check to the database service
// it uses the same functions as s_vornDiskModeFlow, in the same order. It differs by setting the
// snapshot epoch first, by the dirty flag rows at both ends, and by setting the normal state only
// after virManager recovery.
const ServFlowStep s_vornSeparateStartWorkModeFlow[13] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {setVornDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"},
    {startVornMetadataCheck, stopVornMetaDataManager, "sync meta db snapshot"},
    {startServCfgDb, stopServCfgDb, "proc work meta db"},
    {startLoadAllDbInst, stopLoadAllDbInst, "load db instance"},
    {startVornSnapshotCheck, stopVornSnapshotManager, "sync db snapshot"},
    {startVornDbServ, stopVornDbServ, "prc db service"},
    {startHandleLogDelete, stopHandleLogDelete, "proc delete log"},
    {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Run mode 6, a change of a serving node rather than a full start: no row starts the meta db, sets
// the normal state or touches the dirty flags. The superblock is cleared before the mount, and the
// mount precedes both write-through rows, which put the config and then the mirror data on that
// partition. Three stops are reversals instead of shutdowns: back to the standby role, and back to
// write-back for config and for mirror data. The last two rows have nothing to reverse.
const ServFlowStep s_vornConvertShareToSeparateFlow[8] = {
    {clearRaidSuperblock, nullptr, "clear raid superblock"},
    {startVornDevicePartition, stopVornDevicePartition, "mount md200"},
    {setVornServSlaveRole, setVornServStandbyRole, "set serv role"},
    {processCfgWriteThrough, processCfgWriteBackInStartSep, "cfg write through"},
    {processVornWriteThrough, processVornWriteBack, "Mirror write through"},
    {nullptr, nullptr, "load non mirror instance"},
    {startVornNonMirrSnapCheck, nullptr, "sync db snapshot"},
    {startServNonMirrorDb, nullptr, "prc db service"},
};

// Not a start type: it has no row in s_vornStartTypeTbl and reaches the core through the recover
// member in registerVornServTables(). It mounts nothing and starts no config db. The normal state
// is set before recoverSeparateVornServ here, the reverse of s_vornSeparateStartWorkModeFlow,
// where the databases come first.
const ServFlowStep s_vornSeparateRecoverModeFlow[7] = {
    {setVornNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"},
    {setVornStateNormal, nullptr, "set vorn state ok"},
    {recoverSeparateVornServ, stopSeparateVornServ, "recover db instance"},
    {startVirManagerSeparateRecover, stopVirManagerRecover, "start virManager ok"},
    {startVirManagerModule, stopVirManagerModule, "start virManager ok"},
    {startDbBackup, stopDbBackup, "proc vorn backup"},
    {setVornOnlineNodeDirtyFlagValid, nullptr, "set vorn dirty"},
};

// Takes the step count from the array itself, so adding a row to a flow cannot leave a stale count
// here. The argument must be the array: std::size does not compile for a pointer.
#define VORN_FLOW_ROW(mode, flow) {mode, flow, (u32)std::size(flow)}
// The first value of a row is its run mode, and the position in the table is not: mode 2 sits at
// index 1 and mode 1 at index 3. A reader must therefore match runMode and never index by it. Each
// mode may appear once only, since a lookup by mode can give just one flow; the composition test
// checks this.
const VornStartTypeRow s_vornStartTypeTbl[VORN_START_TYPE_NUM] = {
    VORN_FLOW_ROW(0, s_vornDiskModeFlow),
    VORN_FLOW_ROW(2, s_vornWbModeFlow),
    VORN_FLOW_ROW(3, s_vornWbRenewModeFlow),
    VORN_FLOW_ROW(1, s_vornWtModeFlow),
    VORN_FLOW_ROW(4, s_vornMirrWbModeFlow),
    VORN_FLOW_ROW(5, s_vornSeparateStartWorkModeFlow),
    VORN_FLOW_ROW(6, s_vornConvertShareToSeparateFlow),
};
#undef VORN_FLOW_ROW

// The full bring-up of the databases. Schema is loaded after the upgrade check, Paxos instances
// start before the wait for recovery, and the instances are marked ready only in the last row,
// once the view and disk hash tables have been checked. setAllDbInstNotReady is the stop of both
// the recover row and the ready row, so undoing either one ends in the same not-ready state.
// stopOpsCheckRow likewise serves both check rows.
const ServPriFlowStep g_vornDbServCtrlFlowTbl[11] = {
    {startDbInstance, stopDbInstance, "proc db instance"},
    {startCheckSchemaUpgrade, nullptr, "check schema upgrade"},
    {startDbCacheConnect, stopDbCacheConnect, "proc cache"},
    {loadSchemaOfDb, destorySchemaOfDb, "load schema data from db"},
    {startPaxosInstanceOfDb, stopPaxosInstanceOfDb, "proc paxos instance of db"},
    {waitDbRecovery, nullptr, "wait db recovery"},
    {setAllDbInstRecover, setAllDbInstNotReady, "set db inst recover"},
    {startDbViewConnect, stopDbViewConnect, "proc view"},
    {startViewDbCheckRow, stopOpsCheckRow, "proc view hash table"},
    {startDiskDbCheckRow, stopOpsCheckRow, "proc disk hash table"},
    {setAllDbInstReady, setAllDbInstNotReady, "set db inst ready"},
};

// The rows of g_vornDbServCtrlFlowTbl without the cache and view connections, 11 - 2 = 9. Only
// four have functions: the schema upgrade check, the schema load and the two hash table checks.
// The other five keep their names and places, so a function added later belongs in its existing
// row, where the order is already right.
const ServPriFlowStep g_vornDbServMirrorCtrlFlowTbl[9] = {
    {nullptr, nullptr, "proc Mirror db instance"},
    {startCheckSchemaUpgrade, nullptr, "check schema upgrade"},
    {loadSchemaOfDb, destorySchemaOfDb, "load schema data from db"},
    {nullptr, nullptr, "proc paxos instance of db"},
    {nullptr, nullptr, "wait db recovery"},
    {nullptr, nullptr, "set db inst recover"},
    {startViewDbCheckRow, stopOpsCheckRow, "proc view hash table"},
    {startDiskDbCheckRow, stopOpsCheckRow, "proc disk hash table"},
    {nullptr, nullptr, "set db inst ready"},
};

// Starts at the Paxos step, so it assumes that instances and schema are already loaded and repeats
// neither. Only the two hash table checks have functions; the three rows before them and the ready
// row after them hold names alone.
const ServPriFlowStep g_vornSeparateRecoverCtrlFlowTbl[6] = {
    {nullptr, nullptr, "restart paoxs instance"},
    {nullptr, nullptr, "wait db recovery"},
    {nullptr, nullptr, "set db inst recover"},
    {startViewDbCheckRow, stopOpsCheckRow, "proc view hash table"},
    {startDiskDbCheckRow, stopOpsCheckRow, "proc disk hash table"},
    {nullptr, nullptr, "set db inst ready"},
};

// Hands the tables of this file to the core and runs none of them. composeVornServer() calls it
// last, after the records are installed.
void registerVornServTables()
{
    registerVornServInitTable(g_vornServInitFiniFlowable, VORN_INIT_FLOW_STEP_NUM);
    // Value-initialised, so a control flow index that is not assigned below holds a null flow with
    // zero steps instead of stray values.
    VornServFlowTables flows {};
    // Passed without a count: this table's length is fixed by VORN_START_TYPE_NUM, unlike the
    // flows, which each travel with their own step count.
    flows.startTypes = s_vornStartTypeTbl;
    flows.recover = {s_vornSeparateRecoverModeFlow, (u32)std::size(s_vornSeparateRecoverModeFlow)};
    // The control flows are placed by enum index, so the order of these assignments is free, but
    // each index must keep its own table. The mirror and full tables have the same row type, and a
    // swap would compile.
    flows.ctrl[VORN_DB_SERV_CTRL_FLOW] = {g_vornDbServCtrlFlowTbl, (u32)std::size(g_vornDbServCtrlFlowTbl)};
    flows.ctrl[VORN_DB_SERV_MIRROR_CTRL_FLOW] = {g_vornDbServMirrorCtrlFlowTbl,
                                                 (u32)std::size(g_vornDbServMirrorCtrlFlowTbl)};
    flows.ctrl[VORN_SEPARATE_RECOVER_CTRL_FLOW] = {g_vornSeparateRecoverCtrlFlowTbl,
                                                   (u32)std::size(g_vornSeparateRecoverCtrlFlowTbl)};
    // flows is a local, but the arrays it points to have static storage, so those pointers stay
    // valid after this function returns.
    registerVornServFlowTables(flows);
}
