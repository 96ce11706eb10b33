// The client frame: registrations of client operation sets by module id, and
// the execution of a registered callback by opcode.
#ifndef VORN_SENTINEL_CLS_MON_FRAME_CLI_INIT_H
#define VORN_SENTINEL_CLS_MON_FRAME_CLI_INIT_H

#include "platform/types.h"

typedef u16 cls_pid_t;

typedef s32 (*CLS_MON_CLI_OPER_FUNC)(void *data, u32 dataLen);

// The callbacks a client registers, in this order; a slot may be NULL.
struct CLS_MON_CLI_OPER_SET_S {
    CLS_MON_CLI_OPER_FUNC confServ;
    CLS_MON_CLI_OPER_FUNC stopServ;
    CLS_MON_CLI_OPER_FUNC expandServ;
    CLS_MON_CLI_OPER_FUNC shrinkServ;
    CLS_MON_CLI_OPER_FUNC syncServ;
    CLS_MON_CLI_OPER_FUNC heartBeatAck;
    CLS_MON_CLI_OPER_FUNC fsRepairFunc;
    CLS_MON_CLI_OPER_FUNC dbRepairFunc;
    CLS_MON_CLI_OPER_FUNC checkServ;
    CLS_MON_CLI_OPER_FUNC writeBackFunc;
    CLS_MON_CLI_OPER_FUNC writeThroughFunc;
    CLS_MON_CLI_OPER_FUNC startCycleReqCtrlFunc;
    CLS_MON_CLI_OPER_FUNC stopCycleReqCtrlFunc;
    CLS_MON_CLI_OPER_FUNC singleNodeWriteBackFunc;
    CLS_MON_CLI_OPER_FUNC singleNodeWriteThroughFunc;
    CLS_MON_CLI_OPER_FUNC startFeature;
    CLS_MON_CLI_OPER_FUNC updateRaid;
    CLS_MON_CLI_OPER_FUNC startSeparation;
    CLS_MON_CLI_OPER_FUNC backupDb;
    CLS_MON_CLI_OPER_FUNC checkDiskActive;
    CLS_MON_CLI_OPER_FUNC setSeparation;
    CLS_MON_CLI_OPER_FUNC restartDbInst;
    CLS_MON_CLI_OPER_FUNC lockImportProcess;
    CLS_MON_CLI_OPER_FUNC unlockImportProcess;
};

struct CLS_MON_FRAME_OP_INFO_S {
    u16 pid;
    bool isUsed;
    const CLS_MON_CLI_OPER_SET_S *ops;
};

struct MON_CLI_OPS_S {
    u32 opcode;
    CLS_MON_CLI_OPER_FUNC handleFunc;
};

constexpr u32 CLS_MON_FRAME_OP_NUM = 4;
extern CLS_MON_FRAME_OP_INFO_S g_clsMonCliOps[CLS_MON_FRAME_OP_NUM];

// initClsMonCli / exitClsMonCli are exported through sentinel.h.
s32 regClsMonCliOperSet(cls_pid_t pid, const CLS_MON_CLI_OPER_SET_S *set);
s32 unregClsMonCliOperSet(cls_pid_t pid);
s32 execClsMonCliOper(cls_pid_t pid, u32 opcode, void *data, u32 dataLen);
s32 execRegisterOpFunc(u32 opcode, const CLS_MON_CLI_OPER_SET_S *set, void *data, u32 dataLen);
s32 initClsMonCliMsgHandle(u16 pid);
s32 finiClsMonCliMsgHandle(u16 pid);

#endif
