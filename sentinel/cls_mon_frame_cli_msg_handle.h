// Receiving side of the client frame: monitor requests for a registered module
// id are checked, acknowledged at once and queued; acknowledgements of the
// messages the library sends are routed through a table.
#ifndef VORN_SENTINEL_CLS_MON_FRAME_CLI_MSG_HANDLE_H
#define VORN_SENTINEL_CLS_MON_FRAME_CLI_MSG_HANDLE_H

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/types.h"
#include "sentinel/cls_mon_msg.h"

typedef s32 (*CLS_MON_RPM_PROC_FUNC)(void *msg, ARCHIVE_OBJ_S *archive);
typedef void (*CLS_MON_RPM_ACK_FUNC)(s32 result, ARCHIVE_OBJ_S *archive, void *asynContext);

struct MONITOR_CLIENT_RPM_ENTRY_S {
    u64 opcode;
    CLS_MON_RPM_PROC_FUNC procFunc;
    char opDesc[32];
};

struct MONITOR_CLIENT_RPM_ACK_ENTRY_S {
    u64 opcode;
    CLS_MON_RPM_ACK_FUNC procAckFunc;
    char opDesc[32];
};

// The handler of every registered module id; owns msg.
void procClsMonCliRpm(void *msg);
// The acknowledgement handler of every message the library sends; owns ackMsg.
void procClsMonCliRpmAck(s32 result, void *ackMsg, void *asynContext);
// Sends an archive as a message of `opcode`; its acknowledgement comes back to
// procClsMonCliRpmAck with asynContext. The archive stays the caller's.
s32 sendClsMonArchToServ(CLS_MON_MSG_INFO_S msgInfo, ARCHIVE_OBJ_S *archive, u64 opcode, void *asynContext);

// True when a request may change this node's state: it comes from the cluster
// monitor (module 1072, space 1) on the cluster's master node, or from the
// monitor client (module 1073) of a node of the cluster.
bool isClsMonRequestSenderTrusted(const RPM_INFO_S *info);

#endif
