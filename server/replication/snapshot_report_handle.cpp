#include "server/replication/snapshot_report_handle.h"

#include "outside/nodefabric/rpm.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/replication/snapshot_decide.h"
#include "server/replication/snapshot_sync_list.h"

s32 decideSnapshotReports(ARCHIVE_OBJ_S *request, u16 sender, ARCHIVE_OBJ_S *reply)
{
    u32 count = 0;
    if (getArchiveObjOperNum(request, &count) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get ops number failed.");
        return -1;
    }
    VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Receive sync info request with db num(%u).", count);
    (void)mvArchiveObjFristOperPos(request);
    u32 reports = 0;
    for (u32 i = 0; i < count; i++) {
        u64 opcode = 0;
        if (IArchiveStartObjOper(request, &opcode) != 0) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get trans op failed.");
            return -1;
        }
        // Every operation is answered in its place; one that is not a report
        // is refused.
        SnapshotSyncNodeInfo decision {SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE, const_cast<char *>("")};
        SnapshotSyncDbInfo report {};
        if (opcode == VORN_OP_SNAPSHOT_REPORT) {
            reports++;
            if (getSyncDBInfoFromArch(request, &report) != 0) {
                VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server get db info from archive failed.");
                return -1;
            }
            (void)handleSyncSnapshotReq(&report, sender, &decision);
            VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:process sync snapshot(%s) success, reply ack to node(%u).",
                         report.dbName, sender);
        }
        if (addSyncNodeInfoToArch(reply, &decision) != 0) {
            VORN_LOG_ERR("add sync node info to archvie failed.");
            return -1;
        }
    }
    // A node sends a report only when it has a database to report, so a
    // message without one was not built by a node.
    if (reports == 0) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:sync snapshot request holds no db report.");
        return -1;
    }
    return 0;
}

s32 procVornSyncSnapshotReq(void *msg, u32 length)
{
    if (msg == nullptr) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Input para are NULL.");
        return -1;
    }
    RPM_INFO_S head {};
    ARCHIVE_OBJ_S *request = nullptr;
    if (getRpmInfo(msg, &head) != 0 || (request = deserArchiveObj(msg, length)) == nullptr) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server proc sync snapshot fail, deserialize data failed.");
        (void)servReplyErrorMsg(msg, VORN_ERR);
        return -1;
    }
    ARCHIVE_OBJ_S *reply = createArchiveObj();
    s32 ret = reply != nullptr ? decideSnapshotReports(request, head.sNid, reply) : -1;
    freeArchiveObj(request);
    if (ret != 0) {
        // The sender learns at once that its message was refused instead of
        // waiting out its time-out.
        freeArchiveObj(reply);
        (void)servReplyErrorMsg(msg, VORN_ERR);
        return -1;
    }
    if (postAckToSrcNode(msg, reply) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:reply op result sync snapshot failed.");
    }
    freeArchiveObj(reply);
    return 0;
}
