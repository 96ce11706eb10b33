// The one seam of the virtual-database layer: how it sends its own requests
// to the server on this node, learns whether this node is the master, reads
// the server state and answers its clients, in one record (its sleeps read
// the server's one clock). Tests install answers of their own.
#ifndef VORN_SERVER_VIRTUAL_VIR_SEAM_H
#define VORN_SERVER_VIRTUAL_VIR_SEAM_H

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/core/vorn_context.h"

// The absent answer to a client: its message released unanswered.
inline s32 virDropClientMsg(void *msg)
{
    freeRemoteProcessMsg(msg);
    return -1;
}

// A slot left absent answers as a node without a server around the layer:
// nothing sent, not the master, state 0, the upgrade query failing, and a
// client's message released without an answer. The composition root installs
// the server's answers (offerServerToVirSeam).
struct VirSeam {
    // Sends a request to this node's server: 0 when sent (the callback will
    // run once), non-zero when refused (it never runs). The archive stays the
    // caller's.
    s32 (*sendToServer)(ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *privateData,
                        u32 timeOut) = [](ARCHIVE_OBJ_S *, u64, VornAckCallback, void *, u32) { return -1; };
    bool (*isMaster)(u16 *localId, u16 *masterId) = [](u16 *localId, u16 *masterId) {
        *localId = 0xffff;
        *masterId = 0xffff;
        return false;
    };
    u16 (*servState)() = [] { return static_cast<u16>(0); };
    // A cluster online upgrade runs and the system upgrade has not finished:
    // 1, 0, or the query's failure.
    s32 (*upgradeUnfinished)(bool *unfinished) = [](bool *) { return -1; };
    // Answers to a client; each consumes the message.
    s32 (*replyError)(void *msg, s32 code) = [](void *msg, s32) { return virDropClientMsg(msg); };
    s32 (*replyOk)(void *msg) = [](void *msg) { return virDropClientMsg(msg); };
    s32 (*replyResult)(s32 code, void *msg, u64 opcode) = [](s32, void *msg, u64) { return virDropClientMsg(msg); };
    // Posts the archive as the answer (the archive stays the caller's).
    s32 (*postAck)(void *msg, ARCHIVE_OBJ_S *archive) = [](void *msg, ARCHIVE_OBJ_S *) {
        return virDropClientMsg(msg);
    };
};

// The server's answers, which the composition root installs.
void offerServerToVirSeam(VirSeam &seam);

inline const VirSeam &virSeam() { return VornSubsysTable<VirSeam>::installed(); }
// Installs the seam by the one rule of the subsystem tables: null slots keep
// their absent answer, and their count is returned.
inline u32 setVirSeam(const VirSeam &seam) { return VornSubsysTable<VirSeam>::install(seam); }

#endif
