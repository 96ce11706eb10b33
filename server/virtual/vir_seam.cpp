/*
 * Fills the virtual-database layer's seam with the running server's functions. Four slots get
 * small adapters defined here, which fit the server's calls to the slots' signatures; the other
 * four point straight at the server's reply functions.
 */
#include "server/virtual/vir_seam.h"

#include "outside/nodefabric/node_identity.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/clock.h"
#include "server/core/cls_info.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_log.h"

namespace {

s32 sendToOwnServer(ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *privateData, u32 timeOut)
{
    return sendServArchiveObjToServerWithTimeout(getLocalNodeId(), archive, opcode, callback, privateData, timeOut);
}

bool isClusterMaster(u16 *localId, u16 *masterId)
{
    u16 master = 0xffff;
    (void)getVornClsMasterId(&master);
    u16 local = getLocalNodeId();
    *localId = local;
    *masterId = master;
    return local == master;
}

u16 serverState() { return getVornServState(); }

s32 upgradeUnfinished(bool *unfinished)
{
    // Starts as true, so a query that leaves it alone leads on to the finish check and not to an
    // early "nothing unfinished". Online true with finished false sets *unfinished to true; a
    // failing finish check returns its code with *unfinished left false.
    bool online = true;
    (void)getClusterOnlineUpgradeState(&online);
    *unfinished = false;
    if (!online) {
        return 0;
    }
    bool finished = false;
    s32 ret = isSysUpgradeFinish(&finished);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_STATE_START:get sys finish fail:%d.", ret);
        return ret;
    }
    *unfinished = !finished;
    return 0;
}

}  // namespace

void offerServerToVirSeam(VirSeam &seam)
{
    seam.sendToServer = sendToOwnServer;
    seam.isMaster = isClusterMaster;
    seam.servState = serverState;
    seam.upgradeUnfinished = upgradeUnfinished;
    seam.replyError = servReplyErrorMsg;
    seam.replyOk = servReplyOkMsg;
    seam.replyResult = servReplyProcessResult;
    seam.postAck = postAckToSrcNode;
}
