// The acknowledgements of messages the server sent: every send of the server
// names handleServRpmAck, which finds the row of the send's operation code
// and runs its handler; most hand the answer to the send's own callback.
#ifndef VORN_SERVER_CORE_SERV_ACK_H
#define VORN_SERVER_CORE_SERV_ACK_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/vorn_context.h"

// A handler of a message or an acknowledgement that runs longer is logged.
constexpr u64 VORN_SLOW_HANDLE_NS = 1000000000ULL;

using ServRpmAckFunc = s32 (*)(s32 result, ARCHIVE_OBJ_S *archive, AsynContext *context);

struct ServRpmAckEntry {
    u64 opcode;
    ServRpmAckFunc handler;
    char name[32];
};

constexpr u32 VORN_RPM_ACK_TABLE_ROWS = 20;
extern const ServRpmAckEntry g_serverRpmReqAckTable[VORN_RPM_ACK_TABLE_ROWS];

// The acknowledgement function of every send of the server; context is the
// send's AsynContext.
void handleServRpmAck(s32 result, void *ackMsg, void *context);

s32 procVornSendMsgAck(s32 result, ARCHIVE_OBJ_S *archive, AsynContext *context);
s32 procVornPubInvalidNotifyAck(s32 result, ARCHIVE_OBJ_S *archive, AsynContext *context);

#endif
