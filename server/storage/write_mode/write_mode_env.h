// What the write-mode switch changes outside storage: the server's run mode
// (through its start flow) and the cluster's write mode, a single database's
// processors, and this node's column of the dirty flags. The defaults call
// the server core (always there); a single database's processors are absent
// until request execution is installed. All processors are hung and woken
// through the core's request table (server/core/request_ops.h).
// The composition root installs the record; tests install their own to watch
// and fail each of them.
#ifndef VORN_SERVER_STORAGE_WRITE_MODE_ENV_H
#define VORN_SERVER_STORAGE_WRITE_MODE_ENV_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"

// The server core's answers.
void coreSetStartFlowRunMode(u32 mode);
void coreSetRunMode(u32 mode);
void coreSetClsWriteMode(u16 mode);
s32 coreSetLocalDirtyFlag(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag);

struct VornWriteModeEnv {
    // The run mode a start flow runs under (write-through 1, write-back 2).
    void (*setStartFlowRunMode)(u32 mode) = coreSetStartFlowRunMode;
    // The run mode itself (a standby node moves to 4 on write-back).
    void (*setRunMode)(u32 mode) = coreSetRunMode;
    // The cluster write mode: 1 write-back, 2 write-through.
    void (*setClsWriteMode)(u16 mode) = coreSetClsWriteMode;
    // The processors serving one database (absent: none to suspend).
    s32 (*hangDbProcessor)(s32 dbId) = [](s32) { return 0; };
    s32 (*wakeupDbProcessor)(s32 dbId) = [](s32) { return 0; };
    // This node's column: node row, NVRAM row, recoverable row (0 unchanged).
    s32 (*setLocalDirtyFlag)(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag) = coreSetLocalDirtyFlag;
};

const VornWriteModeEnv &writeModeEnv();
// Installs the environment by the one rule of the subsystem tables (null
// slots keep their default; their count is returned); null restores the
// defaults.
u32 setWriteModeEnv(const VornWriteModeEnv *env);
VornWriteModeEnv defaultWriteModeEnv();

#endif
