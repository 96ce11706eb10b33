// Test seam of the node message transport: the node message library's calls,
// replaced by a test's own loopback. Not part of the library's interface; null
// restores the real library.
#ifndef VORN_BALLOT_PAXOS_MSG_ADAPTER_SEAM_H
#define VORN_BALLOT_PAXOS_MSG_ADAPTER_SEAM_H

#include "outside/keltmsg/keltmsg.h"

typedef struct PAXOS_MSG_OPS_S {
    s32 (*registerPid)(u16 pid, KELT_RECV_FUNC func);
    s32 (*unRegisterPid)(u16 pid);
    KELT_MESSAGE *(*messageAlloc)(u32 length);
    s32 (*messageSend)(KELT_MESSAGE *msg);
    s32 (*messageFree)(KELT_MESSAGE *msg);
    s32 (*setMessagePriority)(KELT_MESSAGE *msg, u32 priority);
    u32 (*getMessageLength)(KELT_MESSAGE *msg);
} PAXOS_MSG_OPS_S;

extern "C" void paxosMsgSeamSetOps(const PAXOS_MSG_OPS_S *ops);

#endif
