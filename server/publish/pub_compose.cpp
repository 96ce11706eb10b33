/*
 * Connects publication to the rest of the server in both directions. One function fills the slots
 * through which the core calls publication, and the other builds the table through which
 * publication reaches the database instances, the consensus log, sessions and messaging. Most
 * entries are thin adapters that convert types or turn a database id into a paxos id first. An
 * answer makes a round trip: the send adapter picks a core callback, and the core later calls the
 * matching slot with the same context.
 */
#include "server/publish/pub_compose.h"

#include <cstring>

#include "ballot/paxos.h"
#include "outside/nodefabric/rpm.h"
#include "server/core/serv_manage.h"
#include "server/core/serv_send.h"
#include "server/core/serv_session.h"
#include "server/proto/server_tables.h"
#include "server/publish/pub_ack.h"
#include "server/publish/pub_env.h"
#include "server/publish/pub_send.h"
#include "server/publish/sub_request.h"
#include "server/publish/pub_queue.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/instance/db_inst.h"

namespace {
s32 paxosIdOf(s32 dbId, s32 *paxosId)
{
    *paxosId = getPaxosIdOfDbInst(dbId);
    // A negative id means the database has no usable paxos id; the callers then return -1 without
    // touching the log.
    return *paxosId < 0 ? -1 : 0;
}

}  // namespace

void fillVornPublishOps(VornReplicationOps &ops)
{
    ops.vornProcessRegSubInfo = vornProcessRegSubInfo;
    ops.vornProcessAddAllRegSubInfo = vornProcessAddAllRegSubInfo;
    ops.vornProcessDelSubInfo = vornProcessDelSubInfo;
    // Answers reach these on the manage-acknowledgement thread, which the
    // core's completions of the sends below queue them to.
    ops.procVornRegPubInfoAck = [](s32 result, ARCHIVE_OBJ_S *archive, void *context) {
        return procVornRegPubInfoAck(result, archive, static_cast<PubContext *>(context));
    };
    ops.procSyncDbVersAck = [](s32 result, ARCHIVE_OBJ_S *archive, void *context) {
        procVornSyncDbVersAck(result, archive, context);
        return 0;
    };
    ops.vornSyncProcessDelSubInfo = vornSyncProcessDelSubInfo;
}

VornPubEnv vornPubEnvOfServer()
{
    VornPubEnv env = emptyVornTable<VornPubEnv>();
    env.getDbRealSnapshotVersionById = getDbRealSnapshotVersionById;
    env.getPaxosMaxVersion = [](s32 dbId, u64 *version) {
        s32 paxosId = -1;
        if (paxosIdOf(dbId, &paxosId) != 0) {
            return -1;
        }
        // The version is read into a local of the log's own type, so the caller's variable is
        // written only on success.
        version_t v = 0;
        if (paxosGetMaxVersion(paxosId, &v) != 0) {
            return -1;
        }
        *version = (u64)v;
        return 0;
    };
    env.readPaxosLog = [](s32 dbId, u64 version, void **value, u32 *length) {
        s32 paxosId = -1;
        if (paxosIdOf(dbId, &paxosId) != 0) {
            return -1;
        }
        // The log's result code is passed on unchanged, so callers can tell a version that no
        // longer exists from other failures. A value that was read must be given back through
        // freeLog.
        return (s32)paxosReadLog(paxosId, (version_t)version, value, length);
    };
    env.freeLog = [](void *value) { paxosFreeLogUsedMemory(value); };
    env.checkSessionEpoch = [](const char *site, u16 nodeId, u16 sid, u64 epoch) {
        return checkSessionEpoch(site, nodeId, sid, epoch);
    };
    env.send = [](const char *site, u16 nodeId, u16 sid, ARCHIVE_OBJ_S *archive, u64 opcode, VornPubAckFunc done,
                  void *context) {
        // The core's completions hand each answer to the manage-acknowledgement
        // thread, never waiting for g_pubMutex on the messaging thread.
        VornAckCallback callback = nullptr;
        // Both names are overloaded: the cast selects publication's own overload for the
        // comparison, and the :: form with the other cast selects the core's callback. Any other
        // completion leaves callback null, so a new one needs its own branch here.
        if (done == static_cast<VornPubAckFunc>(procVornPubInfoAck)) {
            callback = static_cast<VornAckCallback>(::procVornPubInfoAck);
        } else if (done == static_cast<VornPubAckFunc>(procVornSyncDbVersAck)) {
            callback = static_cast<VornAckCallback>(::procVornSyncDbVersAck);
        }
        return sendServArchiveObjToNode(site, nodeId, sid, archive, opcode, callback, context);
    };
    env.postAck = [](void *msg, ARCHIVE_OBJ_S *archive) { return postAckToSrcNode(msg, archive); };
    env.getMsgSender = [](void *msg, u16 *nodeId, u16 *sid, char site[32]) {
        RPM_INFO_S info {};
        SITE_NAME_S from {};
        if (getRpmInfo(msg, &info) != 0 || getRPMSiteInfoFromRpmMsg(msg, &from) != 0) {
            return -1;
        }
        *nodeId = info.sNid;
        *sid = info.sSid;
        memcpy(site, from.arraySn, sizeof(from.arraySn));
        // The last byte is forced to zero, so the site name is a terminated string of at most 31
        // characters.
        site[31] = '\0';
        return 0;
    };
    env.isFromOwnServer = isFromOwnServer;
    return env;
}
