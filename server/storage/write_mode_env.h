// What the write-mode switch changes outside storage: the server's run mode
// (through its start flow) and the cluster's write mode, the database
// processors, and this node's column of the dirty flags. Production uses the
// defaults, which call the server core and the request table; tests install
// their own to watch and fail each of them.
#ifndef VORN_SERVER_STORAGE_WRITE_MODE_ENV_H
#define VORN_SERVER_STORAGE_WRITE_MODE_ENV_H

#include "platform/types.h"

struct VornWriteModeEnv {
    // The run mode a start flow runs under (write-through 1, write-back 2).
    void (*setStartFlowRunMode)(u32 mode);
    // The run mode itself (a standby node moves to 4 on write-back).
    void (*setRunMode)(u32 mode);
    // The cluster write mode: 1 write-back, 2 write-through.
    void (*setClsWriteMode)(u16 mode);
    s32 (*hangAllDbProcessor)();
    s32 (*wakeupAllDbProcessor)();
    // The processors serving one database (absent: none to suspend).
    s32 (*hangDbProcessor)(s32 dbId);
    s32 (*wakeupDbProcessor)(s32 dbId);
    // This node's column: node row, NVRAM row, recoverable row (0 unchanged).
    s32 (*setLocalDirtyFlag)(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag);
};

const VornWriteModeEnv &writeModeEnv();
// Replaces the environment (copied); null restores the defaults.
void setWriteModeEnv(const VornWriteModeEnv *env);
VornWriteModeEnv defaultWriteModeEnv();

#endif
