// Reads, writes and subscriptions of a created virtual database: each
// converts the client's request into the same request on the real database,
// sends it to this node's server as a client would, and answers the client
// from that request's acknowledgement, with the names turned back where the
// answer carries them.
#ifndef VORN_SERVER_VIRTUAL_VIR_DB_RW_H
#define VORN_SERVER_VIRTUAL_VIR_DB_RW_H

#include "platform/types.h"
#include "server/virtual/vir_state_machine.h"

s32 procReadVirDb(VirDbOperContext *ctx);
s32 procReadVirDbSucc(VirDbOperContext *ctx);
s32 procReadVirDbFail(VirDbOperContext *ctx);
s32 procWriteVirDb(VirDbOperContext *ctx);
s32 procWriteVirDbSucc(VirDbOperContext *ctx);
s32 procWriteVirDbFail(VirDbOperContext *ctx);
s32 procRegSubVirDb(VirDbOperContext *ctx);
s32 procRegSubVirDbSucc(VirDbOperContext *ctx);
s32 procRegSubVirDbFail(VirDbOperContext *ctx);
s32 procDelSubVirDb(VirDbOperContext *ctx);
s32 procDelSubVirDbSucc(VirDbOperContext *ctx);
s32 procDelSubVirDbFail(VirDbOperContext *ctx);
s32 procSyncSubVirDb(VirDbOperContext *ctx);
s32 procSyncSubVirDbSucc(VirDbOperContext *ctx);
s32 procSyncSubVirDbFail(VirDbOperContext *ctx);

// Acknowledgements of the requests passed on (the messaging layer's thread).
s32 procScanVirDbAck(s32 result, void *ackArchive, void *ctx);
s32 procSetVirDbAck(s32 result, void *ackArchive, void *ctx);
s32 procRegSubVirDbAck(s32 result, void *ackArchive, void *ctx);
s32 procDelSubVirDbAck(s32 result, void *ackArchive, void *ctx);
s32 procSyncSubVirDbAck(s32 result, void *ackArchive, void *ctx);

#endif
