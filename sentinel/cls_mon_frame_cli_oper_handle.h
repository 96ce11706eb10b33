// Operation queues and their workers: the blocking queue for the long
// operations and the unblock queue for check server (24) and the start and
// stop of cyclic request control (26, 27), 128 operations each.
#ifndef VORN_SENTINEL_CLS_MON_FRAME_CLI_OPER_HANDLE_H
#define VORN_SENTINEL_CLS_MON_FRAME_CLI_OPER_HANDLE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

constexpr u32 CLS_MON_OPER_QUEUE_LEN = 128;

struct CLS_MON_CLI_OPER_S {
    u16 pid;
    u16 reserve;
    u32 opcode;
    ARCHIVE_OBJ_S *archive;
    void *ctx;
    u32 len;
};

s32 initClsMonOperHandle();
// Stops both workers (waiting for the operation in hand to finish) and
// releases the queues; operations still queued are dropped with their archives.
s32 destoryClsMonOperHandle();
void clearClsMonCliOpQueue();
bool isClsMonUnblockOp(u32 opcode);
s32 addClsMonCliOpToQueue(CLS_MON_CLI_OPER_S *oper);
s32 addClsMonCliUnblockOpToQueue(CLS_MON_CLI_OPER_S *oper);
CLS_MON_CLI_OPER_S *fetchClsMonCliOpFromQueue();
CLS_MON_CLI_OPER_S *fetchClsMonCliUnblockOpFromQueue();

#endif
