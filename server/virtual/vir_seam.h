// The one seam of the virtual-database layer: how it sends its own requests
// to the server on this node, sleeps between polls, learns whether this node
// is the master, reads the server state and answers its clients. Tests put answers of their own
// in; the defaults are the server's.
#ifndef VORN_SERVER_VIRTUAL_VIR_SEAM_H
#define VORN_SERVER_VIRTUAL_VIR_SEAM_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/vorn_context.h"

struct VirSeam {
    // Sends a request to this node's server: 0 when sent (the callback will
    // run once), non-zero when refused (it never runs). The archive stays the
    // caller's.
    s32 (*sendToServer)(ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *privateData,
                        u32 timeOut);
    void (*sleepTicks)(u32 ticks);
    bool (*isMaster)(u16 *localId, u16 *masterId);
    u16 (*servState)();
    // A cluster online upgrade runs and the system upgrade has not finished:
    // 1, 0, or the query's failure.
    s32 (*upgradeUnfinished)(bool *unfinished);
    // Answers to a client; each consumes the message.
    s32 (*replyError)(void *msg, s32 code);
    s32 (*replyOk)(void *msg);
    s32 (*replyResult)(s32 code, void *msg, u64 opcode);
    // Posts the archive as the answer (the archive stays the caller's).
    s32 (*postAck)(void *msg, ARCHIVE_OBJ_S *archive);
};

const VirSeam &virSeam();
// Null slots keep the server's answers; null restores them all.
void setVirSeam(const VirSeam *seam);

#endif
