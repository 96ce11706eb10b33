// Messaging of the monitor protocol: sending an archive to a node as a remote
// process message, and answering a received message with an archive.
#ifndef VORN_SENTINEL_CLS_MON_MSG_H
#define VORN_SENTINEL_CLS_MON_MSG_H

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/types.h"

struct CLS_MON_MSG_INFO_S {
    u16 localNid;
    u16 localSid;
    u16 localPid;
    u16 desNid;
    u16 desSid;
    u16 desPid;
};

constexpr u32 CLS_MON_MSG_TIMEOUT = 2;
constexpr u32 RPM_PRIORITY_LOW = 0;
constexpr u32 RPM_PRIORITY_HIGH = 2;

// Serialises the archive into a new message and sends it. The archive stays
// the caller's.
s32 sendClsMonArchToNode(CLS_MON_MSG_INFO_S msgInfo, ARCHIVE_OBJ_S *archive, u32 opcode,
                         ASYNC_RPM_CONTEXT_S *rpmContext);
// Sends a message; it belongs to the messaging library after the call.
s32 sendClsMonRpmToNode(CLS_MON_MSG_INFO_S msgInfo, void *msgData, u32 msgDataLen, u64 rpmOpcode,
                        ASYNC_RPM_CONTEXT_S *rpmContext);
// Answers srcMsg with a record of `opcode` whose item 3 holds result, under
// the message opcode `opcode`. Always consumes srcMsg.
s32 replyClsMonProcResult(s32 result, void *srcMsg, u32 opcode);
// Sends archive as the answer to srcMsg. Always consumes srcMsg.
s32 postMonAckToSrcNode(void *srcMsg, ARCHIVE_OBJ_S *archive);

#endif
