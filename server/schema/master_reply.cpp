// The answer this node gives a coordination message of the master.
#include "server/schema/master_reply.h"

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "server/core/serv_send.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_log.h"

// Takes the message over whatever the outcome, so a caller must not release it after -1. It is
// released here when the archive cannot be created or filled; otherwise it goes to
// postAckToSrcNode and is not touched again. The opcode is written first, then this node and the
// result, the order in which a reader takes them out.
s32 replyImportRetToMaster(s32 result, void *msg, u64 opcode)
{
    u16 node = 0;
    (void)getCurrentNodeId(&node);
    ARCHIVE_OBJ_S *archive = createArchiveObjWithItemNum(5);
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN server reply import result failed, create archive fail.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    s32 ret = -1;
    if (OArchiveStartObjOper(archive, opcode) != 0) {
        VORN_LOG_ERR("VORN server reply import result failed, start archive failed.");
        freeRemoteProcessMsg(msg);
    } else if (OArchiveImportAck(archive, static_cast<s16>(node), result) != 0) {
        VORN_LOG_ERR("VORN server reply import result failed, OArchive ack failed.");
        freeRemoteProcessMsg(msg);
    } else if (postAckToSrcNode(msg, archive) != 0) {
        VORN_LOG_ERR("VORN server reply import result failed, post ack failed.");
    } else {
        ret = 0;
    }
    // Reached by each path that created the archive, a successful post included.
    freeArchiveObj(archive);
    return ret;
}
