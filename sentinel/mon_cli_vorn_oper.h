// The database-server plug-in's handlers: each turns a monitor operation, or
// one the server queued for itself, into a call of the server's slot and,
// where the monitor waits for it, into a result message.
#ifndef VORN_SENTINEL_MON_CLI_VORN_OPER_H
#define VORN_SENTINEL_MON_CLI_VORN_OPER_H

#include "platform/types.h"
#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/sentinel.h"

extern const CLS_MON_CLI_OPER_SET_S g_monCliOps;

CLS_MON_OP_RESULT_E setMonCliHandleOpFaultResult(u64 opcode, s32 servResult);
bool isNeedGetClsInfo(u64 opcode);
bool isWriteThroughOp(u64 opcode);
bool notNeedRespond(u64 opcode);
s32 monCliHandleVornOp(void *data, u32 dataLen, u64 opcode);

s32 monCliConfVornServ(void *data, u32 dataLen);
s32 monCliStopVornServ(void *data, u32 dataLen);
s32 monCliExpandVornServ(void *data, u32 dataLen);
s32 monCliShrinkVornServ(void *data, u32 dataLen);
s32 monCliSyncVornServ(void *data, u32 dataLen);
s32 monCliRepairFs(void *data, u32 dataLen);
s32 monCliRepairDb(void *data, u32 dataLen);
s32 monCliCheckVornServ(void *data, u32 dataLen);
s32 monCliWriteBack(void *data, u32 dataLen);
s32 monCliWriteThrough(void *data, u32 dataLen);
s32 monCliStartCycleReqCtrl(void *data, u32 dataLen);
s32 monCliStopCycleReqCtrl(void *data, u32 dataLen);
s32 monCliSingleNodeWriteBack(void *data, u32 dataLen);
s32 monCliSingleNodeWriteThrough(void *data, u32 dataLen);
s32 monCliStartFeature(void *data, u32 dataLen);
s32 monCliUpdateRaid(void *data, u32 dataLen);
s32 monCliStartSeparation(void *data, u32 dataLen);
s32 monCliBackupDb(void *data, u32 dataLen);
s32 monCliCheckDiskActive(void *data, u32 dataLen);
s32 monCliSetSeparation(void *data, u32 dataLen);
s32 monCliStartDbInst(void *data, u32 dataLen);
s32 monCliLockImportProcess(void *data, u32 dataLen);
s32 monCliUnlockImportProcess(void *data, u32 dataLen);

#endif
