#include "server/replication/snapshot_report_handle.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/side_by_side.h"
#include "server/replication/snapshot_decide.h"
#include "server/replication/snapshot_sync_list.h"

namespace {

// Reports of different databases are decided side by side: deciding one may
// push a whole copy to the reporting node (an export and a transfer), and a
// standby taken in while many databases are served would otherwise wait for
// the sum of every push, past its report's time-out. Reports naming the same
// database are decided one after the other, in their order.
constexpr u32 VORN_SNAPSHOT_PARALLEL_DECISIONS = 8;

const SnapshotSyncNodeInfo kRefused {SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE, const_cast<char *>("")};

s32 decideSideBySide(std::vector<SnapshotSyncDbInfo> &reports, u16 sender, std::vector<SnapshotSyncNodeInfo> &decisions)
{
    std::map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < reports.size(); i++) {
        if (reports[i].dbName != nullptr) {
            byName[reports[i].dbName].push_back(i);
        }
    }
    std::vector<std::function<s32()>> jobs;
    for (const auto &entry : byName) {
        jobs.push_back([&reports, &decisions, &indexes = entry.second, sender] {
            for (size_t i : indexes) {
                (void)handleSyncSnapshotReq(&reports[i], sender, &decisions[i]);
                VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:process sync snapshot(%s) success, reply ack to node(%u).",
                             reports[i].dbName, sender);
            }
            return 0;
        });
    }
    return runSideBySide(jobs, VORN_SNAPSHOT_PARALLEL_DECISIONS);
}

}  // namespace

s32 decideSnapshotReports(ARCHIVE_OBJ_S *request, u16 sender, ARCHIVE_OBJ_S *reply)
{
    u32 count = 0;
    if (getArchiveObjOperNum(request, &count) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get ops number failed.");
        return -1;
    }
    VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Receive sync info request with db num(%u).", count);
    (void)mvArchiveObjFristOperPos(request);
    // Every operation is answered in its place; one that is not a report is
    // refused. The names point into the request, which outlives the reply.
    std::vector<SnapshotSyncDbInfo> reports;
    std::vector<SnapshotSyncNodeInfo> decisions;
    std::vector<size_t> reportOf;
    for (u32 i = 0; i < count; i++) {
        u64 opcode = 0;
        if (IArchiveStartObjOper(request, &opcode) != 0) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get trans op failed.");
            return -1;
        }
        decisions.push_back(kRefused);
        if (opcode != VORN_OP_SNAPSHOT_REPORT) {
            continue;
        }
        SnapshotSyncDbInfo report {};
        if (getSyncDBInfoFromArch(request, &report) != 0) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server get db info from archive failed.");
            return -1;
        }
        reportOf.push_back(i);
        reports.push_back(report);
    }
    // A node sends a report only when it has a database to report, so a
    // message without one was not built by a node.
    if (reports.empty()) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:sync snapshot request holds no db report.");
        return -1;
    }
    std::vector<SnapshotSyncNodeInfo> decided(reports.size(), kRefused);
    (void)decideSideBySide(reports, sender, decided);
    for (size_t r = 0; r < reports.size(); r++) {
        decisions[reportOf[r]] = decided[r];
    }
    for (const SnapshotSyncNodeInfo &decision : decisions) {
        if (addSyncNodeInfoToArch(reply, &decision) != 0) {
            VORN_LOG_ERR("add sync node info to archvie failed.");
            return -1;
        }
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
    // A node's copies are reported by its server alone; another process of
    // the node (a client, say) has none, and its report could only make the
    // master push whole databases for nothing.
    if (head.sSid != VORN_SERVER_SID || head.sPid != VORN_SERVER_PID) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:report from node(%u) sid(%u) module(%u) is not a server's, refused.",
                     (u32)head.sNid, (u32)head.sSid, (u32)head.sPid);
        freeArchiveObj(request);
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
