// Records exchanged with the cluster-monitor client library: the cluster
// information the monitor hands to the server's operations, the heartbeat the
// server fills, and the server's operation set.
#ifndef VORN_SERVER_CORE_MON_TYPES_H
#define VORN_SERVER_CORE_MON_TYPES_H

#include "platform/types.h"

constexpr u32 VORN_MAX_NODE_NUM = 8;
constexpr u32 VORN_DIRTY_FLAG_TYPE_NUM = 3;

typedef enum {
    VORN_DIRTY_NODE_TYPE = 0,
    VORN_DIRTY_NVRAM_TYPE = 1,
    VORN_DIRTY_RECOVERABLE_TYPE = 2,
    VORN_VALID_TYPE_BUTT = 3,
} VORN_DIRTY_FLAG_TYPE_E;

// Dirty-flag byte values.
constexpr u8 VORN_DIRTY_FLAG_NOT_SET = 0;
constexpr u8 VORN_DIRTY_FLAG_VALID = 1;
constexpr u8 VORN_DIRTY_FLAG_INVALID = 2;

struct VORN_DIRTY_FLAG_VALID_S {
    u8 flagBitMap[VORN_DIRTY_FLAG_TYPE_NUM][VORN_MAX_NODE_NUM];
};
static_assert(sizeof(VORN_DIRTY_FLAG_VALID_S) == 24, "dirty-flag block is 24 bytes");

constexpr u16 VORN_INVALID_NID = 0xFFFF;

#pragma pack(push, 1)
struct MON_VORN_CLS_INFO_S {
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
};
#pragma pack(pop)

typedef enum {
    MON_VORN_STATE_EMPTY = 0,
    MON_VORN_STATE_READY = 1,
    MON_VORN_STATE_NORMAL = 2,
    MON_VORN_STATE_ABNORMAL = 3,
} MON_VORN_STATE_E;

typedef enum {
    MON_VORN_OP_RESULT_EMPTY = 0,
    MON_VORN_OP_RESULT_SUCCESS = 1,
    MON_VORN_OP_RESULT_FAILED = 2,
    MON_VORN_OP_RESULT_WAIT = 3,
    MON_VORN_OP_RESULT_RECONF_FAILED = 4,
    MON_VORN_OP_RESULT_CHECK_DISK_FAILED = 5,
} CLS_MON_OP_RESULT_E;

struct MON_VORN_HEARTBEAT_S {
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
};

typedef s32 (*MON_VORN_OPER_FUNC)(void *data, u32 length);
typedef s32 (*MON_VORN_GET_HB_FUNC)(MON_VORN_HEARTBEAT_S *heartbeat);
typedef s32 (*MON_VORN_NOTIFY_FUNC)(bool leaseLegal);
typedef s32 (*MON_VORN_GET_OPER_DETAIL_FUNC)(u64 opcode, u64 *detail);

struct MON_VORN_OPER_SET_S {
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
};

#endif
