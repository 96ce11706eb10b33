// libsentinel: the cluster-monitor client library.
//
// The database server starts the library, registers its operation set, and
// from then on the cluster monitor's operations (configure, stop, expand,
// shrink, synchronise, write-mode switches, ...) arrive on module id 1073, are
// acknowledged at once and run on the library's two worker threads, which call
// the server's slots. A heartbeat thread reports the server's state to the
// monitor about every 60 ms.
//
// Start-up order: initClsMonCli, initVornMon, regVornMonOperSet (1073, set),
// regGetVornOperDetailFunc.
//
// Every exported function has C linkage, so a caller may declare it with its
// own layout-identical copies of the records below.
#ifndef VORN_SENTINEL_SENTINEL_H
#define VORN_SENTINEL_SENTINEL_H

#include <stdbool.h>

#include "outside/dirtyflags/dirtyflags.h"
#include "outside/nodefabric/archive.h"
#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Module ids and space ids of the monitor protocol.
#define CLS_MON_SERVER_PID 1072   // the cluster monitor
#define CLS_MON_CLIENT_PID 1073   // this library, in every database server
#define SPACE_ID_KERNEL 1         // where the cluster monitor runs
#define SPACE_ID_VORN_SERV 2      // the database server process
#define CLS_MON_INVALID_NID 0xFFFF

typedef enum {
    CLS_MON_OPER_INVALID = 0,
    CLS_MON_OPER_CONF_SERVER = 1,
    CLS_MON_OPER_STOP_SERVER = 2,
    CLS_MON_OPER_EXPAND_SERVER = 3,
    CLS_MON_OPER_SHRINK_SERVER = 4,
    CLS_MON_OPER_SYNC = 5,
    CLS_MON_OPER_RET_CONF_SERVER = 6,
    CLS_MON_OPER_RET_STOP_SERVER = 7,
    CLS_MON_OPER_RET_EXPAND_SERVER = 8,
    CLS_MON_OPER_RET_SHRINK_SERVER = 9,
    CLS_MON_OPER_RET_SYNC = 10,
    CLS_MON_OPER_HEART_BEAT = 11,
    CLS_MON_SERV_INFO = 12,
    CLS_MON_RET_ACK = 13,
    CLS_MON_OPER_HEART_BEAT_ACK = 14,
    CLS_MON_CLIENT_RET = 15,
    CLS_MON_OPER_INFORM_MASTER_NID = 16,
    CLS_MON_OPER_FS_REPAIR = 17,
    CLS_MON_OPER_DB_REPAIR = 18,
    CLS_MON_OPER_SITE_VERSION = 19,
    CLS_MON_OPER_WRITE_BACK = 20,
    CLS_MON_OPER_RET_WRITE_BACK = 21,
    CLS_MON_OPER_WRITE_THROUGH = 22,
    CLS_MON_OPER_RET_WRITE_THROUGH = 23,
    CLS_MON_OPER_CHECK_SERVER = 24,
    CLS_MON_OPER_RET_CHECK_SERVER = 25,
    CLS_MON_OPER_START_CYCLE_REQ_CTRL = 26,
    CLS_MON_OPER_STOP_CYCLE_REQ_CTRL = 27,
    CLS_MON_OPER_SINGLE_WRITE_BACK = 28,
    CLS_MON_OPER_SINGLE_WRITE_THROUGH = 29,
    CLS_MON_OPER_START_FEATURE = 30,
    CLS_MON_OPER_UPDATE_RAID = 31,
    CLS_MON_OPER_RET_UPDAET_RAID = 32,
    CLS_MON_OPER_START_SEPARATION = 33,
    CLS_MON_OPER_RET_START_SEPARATION = 34,
    CLS_MON_OPER_BACKUP_DB = 35,
    CLS_MON_OPER_RET_BACKUP_DB = 36,
    CLS_MON_OPER_CHECK_DISK_ACTIVE = 37,
    CLS_MON_OPER_RET_CHECK_DISK_ACTIVE = 38,
    CLS_MON_OPER_SET_SEPARATION = 39,
    CLS_MON_OPER_RET_SET_SEPARATION = 40,
    CLS_MON_OPER_RESTART_DB_INSTANCE = 41,
    CLS_MON_OPER_LOCK_IMPORT_PROCESS = 42,
    CLS_MON_OPER_UNLOCK_IMPORT_PROCESS = 43,
    CLS_MON_OPER_LOCK_PROCESS = 44,
    CLS_MON_OPER_LOCK_PROCESS_ACK = 45,
    CLS_MON_OPER_UNLOCK_PROCESS = 46,
    CLS_MON_OPER_UNLOCK_PROCESS_ACK = 47,
    CLS_MON_OPER_BUTT = 48,
} CLS_MON_OP_CODE_E;

typedef enum {
    CLS_MON_INVALID_TLV_ITEM = 0,
    CLS_MON_MASTER_ID_ITEM = 1,
    CLS_MON_ONLINE_NODE_ITEM = 2,
    CLS_MON_RESULT_ITEM = 3,
    CLS_MON_HEART_BEAT_NODE_ID_ITEM = 4,
    CLS_MON_HEART_BEAT_EPOCH_ITEM = 5,
    CLS_MON_HEART_BEAT_ROLE_ITEM = 6,
    CLS_MON_HEART_BEAT_STATUS_ITEM = 7,
    CLS_MON_HEART_BEAT_SCHEMA_VERSION_ITEM = 8,
    CLS_MON_HEART_BEAT_VERSION_ITEM = 9,
    CLS_MON_HEART_BEAT_ENGINEID_ITEM = 10,
    CLS_MON_RETURN_RESULT_NODE_ID_ITEM = 11,
    CLS_MON_RETURN_RESULT_ITEM = 12,
    CLS_MON_HEART_BEAT_ACK_ITEM = 13,
    CLS_MON_VORN_SERV_MASTER_ITEM = 14,
    CLS_MON_EPOCH_ITEM = 15,
    CLS_MON_SCHEMA_ITEM = 16,
    CLS_MON_SLAVE_ID_ITEM = 17,
    CLS_MON_HEART_BEAT_RESERVE0_ITEM = 18,
    CLS_MON_HEART_BEAT_RESERVE1_ITEM = 19,
    CLS_MON_HEART_BEAT_RESERVE2_ITEM = 20,
    CLS_MON_HEART_BEAT_RESERVE3_ITEM = 21,
    CLS_MON_HEART_BEAT_STARTTIME_ITEM = 22,
    CLS_MON_HEART_BEAT_SID_ITEM = 23,
    CLS_MON_RESERVE1_ITEM = 24,
    CLS_MON_RESERVE2_ITEM = 25,
    CLS_MON_RESERVE3_ITEM = 26,
    CLS_MON_RESERVE4_ITEM = 27,
    CLS_MON_SITE_NAME_ITEM = 28,
    CLS_MON_SITE_VERSION_ITEM = 29,
    CLS_MON_SITE_MIN_VERSION_ITEM = 30,
    CLS_MON_DIRTY_FLAG_ITEM = 31,
    CLS_MON_VORN_FEATURE_ITEM = 32,
    CLS_MON_VORN_SUPPORT_FEATURE_ITEM = 33,
    CLS_MON_VORN_CUR_WORK_FEATURE_ITEM = 34,
    CLS_MON_RAID_FLAG_ITEM = 35,
    CLS_MON_UPGRADE_STATUS_ITEM = 36,
    CLS_MON_RETURN_DETAIL_RESULT_ITEM = 37,
    CLS_MON_TLV_ITEM_VALUE_INFO_BUTT = 38,
} CLS_MON_TLV_ITEM_INDEX_E;

typedef enum {
    MON_VORN_OP_RESULT_EMPTY = 0,
    MON_VORN_OP_RESULT_SUCCESS = 1,
    MON_VORN_OP_RESULT_FAILED = 2,
    MON_VORN_OP_RESULT_WAIT = 3,
    MON_VORN_OP_RESULT_RECONF_FAILED = 4,
    MON_VORN_OP_RESULT_CHECK_DISK_ACTIVE_FAILED = 5,
    MON_VORN_OP_RESULT_BUTT = 6,
} CLS_MON_OP_RESULT_E;

typedef enum {
    MON_VORN_STATE_EMPTY = 0,
    MON_VORN_STATE_READY = 1,
    MON_VORN_STATE_NORMAL = 2,
    MON_VORN_STATE_ABNORMAL = 3,
    MON_VORN_STATE_UPGRADE = 4,
    MON_VORN_STATE_BUTT = 5,
} MON_VORN_STATE_E;

typedef enum {
    INVALID_VORN_FEATURE_MODE = 0,
    VORN_NO_FEATURE_MODE = 1,
    VORN_FEATURE_SHARE_STOR_MODE = 2,
    VORN_FEATURE_NVRAM_MODE = 4,
    VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE = 8,
    VORN_FEATURE_SQLITE_CRC_CHECK_MODE = 16,
    VORN_FEATURE_FORCE_REPAIR_NVRAM_MODE = 32,
    VORN_FEATURE_FORCE_REPAIR_MD200_MODE = 64,
    VORN_FEATURE_MODE_BUTT = 65,
} CLS_VORN_FEATURE_MODE_E;

typedef enum {
    VORN_CONF_PROCESS_ID = 0,
    VORN_IMPORT_PROCESS_ID = 1,
    VORN_PROCESS_BUTT = 2,
} VORN_PROCESS_ID_E;

typedef enum {
    VORN_PROCESS_MUTEX_ID_ITEM = 0,
    VORN_PROCESS_MUTEX_TIME_ITEM = 1,
    VORN_PROCESS_MUTEX_BUTT = 2,
} VORN_PROCESS_MUTEX_TLV_ITEM_INDEX_E;

// Cluster information handed by the monitor (packed: shared with the server).
#pragma pack(push, 1)
typedef struct {
    u16 masterNid;
    u16 slaveNid;
    u32 nodeMap;
    u32 epoch;
    u32 schema;
    u16 writeMode;
    u16 initFlag;
    u32 reserve3;
    u64 startTime;
    VORN_DIRTY_FLAG_VALID_S vornDirtyFalg;
    u64 startWorkFeature;
    u32 raidFlag;
    u16 upgradeStatus;
} MON_VORN_CLS_INFO_S;
#pragma pack(pop)

typedef struct {
    u16 nid;
    u16 version;
    u32 epoch;
    u32 status;
    u32 role;
    u32 schemaVersion;
    u64 snapshotVer;
    u16 engineId;
    u16 sid;
    u16 reserve0;
    u16 reserve1;
    u32 reserve2;
    u32 reserve3;
    u64 startTime;
    u64 supportFeature;
    u64 curWorkFeature;
} MON_VORN_HEARTBEAT_S;

typedef struct {
    u16 version;
    u16 minVersion;
    u16 reserve1;
    u16 reserve2;
} MON_VORN_SITE_VERSION_S;

typedef struct {
    u16 masterServNid;
    u16 slaveNid;
} HEART_BEAT_ACK_S;

typedef struct {
    u16 nid;
    CLS_MON_OP_RESULT_E opResult;
    u64 opResultDetailMap;
} MON_VORN_OP_RESULT_S;

// The server's operations. 0 is success.
typedef s32 (*MON_VORN_OPER_FUNC)(void *data, u32 dataLen);
typedef s32 (*MON_VORN_GET_HB_FUNC)(MON_VORN_HEARTBEAT_S *heartbeat);
typedef s32 (*MON_VORN_NOTIFY_FUNC)(bool leaseLegal);
typedef s32 (*MON_VORN_GET_OPER_DETAIL_FUNC)(u64 opcode, u64 *opResultDetailMap);

// The server's 21 slots, in this order. confServ, stopServ, heartBeat,
// expandServ, shrinkServ, informLease and checkServ are mandatory.
typedef struct {
    MON_VORN_OPER_FUNC confServ;
    MON_VORN_OPER_FUNC stopServ;
    MON_VORN_OPER_FUNC shrinkServ;
    MON_VORN_OPER_FUNC expandServ;
    MON_VORN_OPER_FUNC syncServ;
    MON_VORN_GET_HB_FUNC heartBeat;
    MON_VORN_NOTIFY_FUNC informLease;
    MON_VORN_OPER_FUNC repairDbFile;
    MON_VORN_OPER_FUNC repairFs;
    MON_VORN_OPER_FUNC checkServ;
    MON_VORN_OPER_FUNC writeBack;
    MON_VORN_OPER_FUNC writeThrough;
    MON_VORN_OPER_FUNC startCycleReqCtrl;
    MON_VORN_OPER_FUNC stopCycleReqCtrl;
    MON_VORN_OPER_FUNC startFeature;
    MON_VORN_OPER_FUNC updateRaid;
    MON_VORN_OPER_FUNC startSeparation;
    MON_VORN_OPER_FUNC backupDb;
    MON_VORN_OPER_FUNC checkDiskActive;
    MON_VORN_OPER_FUNC setSeparation;
    MON_VORN_OPER_FUNC restartDbInst;
} MON_VORN_OPER_SET_S;

// Context of a request whose answer arrives later (import lock and unlock).
typedef void (*CLS_ASYNC_CALLBACK_FUNC)(s32 result, void *context, u64 opcode);
typedef struct {
    u64 opcode;
    CLS_ASYNC_CALLBACK_FUNC asynCallback;
    void *asynContext;
} CLS_ASYNC_CONTEXT_S;

// Operation handling: two queues and their workers. Once, before initVornMon.
s32 initClsMonCli(void);
s32 exitClsMonCli(void);

// The database-server plug-in.
s32 initVornMon(void);
s32 exitVornMon(void);
s32 regVornMonOperSet(u16 servPid, const MON_VORN_OPER_SET_S *set);
s32 unregVornMonOperSet(void);
s32 regGetVornOperDetailFunc(MON_VORN_GET_OPER_DETAIL_FUNC getDetailFunc);

// Queues an operation of the server's own (stop 2, repair 17, single-node
// write back / through 28 / 29, start feature 30, restart 41 with a received
// message, import lock / unlock 42 / 43 with a CLS_ASYNC_CONTEXT_S). On
// success the queued operation owns the archive.
s32 addClsMonOpToQueue(u16 pid, ARCHIVE_OBJ_S *archive, u32 opcode, void *ctx, u32 len);

CLS_ASYNC_CONTEXT_S *createClsAsynContext(u64 opcode, CLS_ASYNC_CALLBACK_FUNC asynCallback, void *asynContext);
void destoryClsAsynContext(CLS_ASYNC_CONTEXT_S *ctx);

// Reports an operation result (detail map 0) to the monitor master.
s32 sendVornOperResultToVorn(CLS_MON_OP_RESULT_E result, u64 opcode);
// Sends cluster information to the monitor client of node dNid as an
// operation of the given opcode.
s32 sendVornOperToVorn(u16 dNid, MON_VORN_CLS_INFO_S *clsInfo, u64 opcode);

// The result opcode that answers a monitor operation; 0 for an operation that
// has none. Both ends of the protocol take it from here.
u64 getMonCliRetOpcode(u64 opcode);

#ifdef __cplusplus
}

// The protocol's records and messaging, also used by the other side of the
// protocol (the cluster monitor).
#include "sentinel/cls_mon_msg.h"
#include "sentinel/cls_mon_serialize.h"

// Heartbeats sent since the monitor last acknowledged one or sent an
// operation: the server renews its master lease from it.
u32 getLeaseIllegalCnt();

// A membership operation (configure, stop, expand, shrink, sync) waits in the
// blocking queue behind the operation in hand: the monitor has moved on, so a
// step of the operation in hand that waits on the old cluster should give up.
bool clsMonMembershipOperWaiting();

// A server's heartbeat carries in its reserve2 word the epoch whose start of
// work has ended on it (0 while none has in its current epoch): the heartbeat
// status reads "normal" from the configure on, so the status cannot say it.
// A monitor that does not read the word loses nothing.
inline u32 hbStartEndedEpoch(const MON_VORN_HEARTBEAT_S &hb) { return hb.reserve2; }
inline void setHbStartEndedEpoch(MON_VORN_HEARTBEAT_S *hb, u32 epoch) { hb->reserve2 = epoch; }
#endif

#endif
