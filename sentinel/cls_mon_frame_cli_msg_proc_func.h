// Request and acknowledgement handlers of the client frame's tables.
#ifndef VORN_SENTINEL_CLS_MON_FRAME_CLI_MSG_PROC_FUNC_H
#define VORN_SENTINEL_CLS_MON_FRAME_CLI_MSG_PROC_FUNC_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

s32 procServConfCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServStopReqCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServExpandCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServShrinkCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServSyncCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServCheckCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServWriteBackCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServWriteThroughCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procStartCycleReqCtrlCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procStopCycleReqCtrlCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procUpdateRaidReqCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procStartSeparationCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procBackupDbReqCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procCheckDiskActiveReqCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procSetSeparationCb(void *msg, ARCHIVE_OBJ_S *archive);
s32 procServOperReqCb(void *msg, ARCHIVE_OBJ_S *archive, u32 opcode);
s32 procServHbAckCb(void *msg, ARCHIVE_OBJ_S *archive);

// The acknowledgement of a result, heartbeat or forwarded report. Time-outs
// are logged once per run of them (the first after an answer), and the
// answer that ends a run once, with the run's length.
void clsMonOperAck(s32 result, ARCHIVE_OBJ_S *archive, void *asynContext);
// Finishes a lock or unlock request: the server's callback always gets the
// answer (-1 on failure or time-out) and the context is released.
void clsMonLockOrUnlockProcessAck(s32 result, ARCHIVE_OBJ_S *archive, void *asynContext);

#endif
