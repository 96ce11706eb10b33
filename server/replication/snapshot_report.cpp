#include "server/replication/snapshot_report.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "server/core/vorn_context.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/repl_env.h"
#include "server/storage/side_by_side.h"
#include "server/replication/snapshot_push.h"
#include "server/replication/snapshot_report_wait.h"
#include "server/replication/snapshot_sync_list.h"

namespace {


// The master the outstanding report went to: its decisions are applied only
// while it still is the master (the transport already makes sure the answer
// comes from the node the report was sent to).
std::atomic<u16> s_reportMaster {VORN_SNAPSHOT_NO_NODE};

u32 mediaOf(const char *name)
{
    for (const SyncDbEntry &e : getSyncListCopy()) {
        if (e.name == name) {
            return e.media;
        }
    }
    return 0;
}

// Copies to fetch from another node, run side by side: each lands in its
// database's own directory, so a start that must fetch many copies (a
// standby taken in as slave holds none) waits for the slowest of a few at a
// time instead of the sum of all.
constexpr u32 VORN_SNAPSHOT_PARALLEL_FETCHES = 4;

struct FetchBatch {
    std::vector<std::string> names;
    std::vector<SnapshotSyncNodeInfo> decisions;

    void add(const SnapshotSyncNodeInfo &d)
    {
        names.emplace_back(d.dbName != nullptr ? d.dbName : "");
        decisions.push_back(d);
    }
    s32 run()
    {
        std::vector<std::function<s32()>> jobs;
        for (size_t i = 0; i < decisions.size(); i++) {
            jobs.push_back([this, i] {
                decisions[i].dbName = names[i].data();
                return processSingleDbSyncAck(&decisions[i]);
            });
        }
        return runSideBySide(jobs, VORN_SNAPSHOT_PARALLEL_FETCHES);
    }
};

// Each reported version is read from its database's file (an open, a
// query and a close of its own); they are read side by side, so a report
// of many databases, sent every cycle while a node starts, waits for the
// slowest read of a few at a time instead of the sum of all.
constexpr u32 VORN_SNAPSHOT_PARALLEL_VERSION_READS = 8;

std::vector<u64> versionsOf(const std::vector<SyncDbEntry> &list)
{
    const VornReplEnv &env = vornReplEnv();
    std::vector<u64> versions(list.size(), 0);
    std::vector<std::function<s32()>> reads;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].status != VORN_SNAPSHOT_SYNC_DOING) {
            reads.push_back([&env, &list, &versions, i] {
                versions[i] = env.querySnapShotVersionByName(list[i].media, list[i].name.c_str());
                return 0;
            });
        }
    }
    (void)runSideBySide(reads, VORN_SNAPSHOT_PARALLEL_VERSION_READS);
    return versions;
}

}  // namespace

s32 reportDbSnapshot()
{
    const VornReplEnv &env = vornReplEnv();
    std::vector<SyncDbEntry> list = getSyncListCopy();
    if (list.empty()) {
        VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:DB snapshot size is zero, no need to report snapshot.");
        return 0;
    }
    u16 master = replMasterId();
    if (master == VORN_SNAPSHOT_NO_NODE) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get vorn master id is invalid.");
        return -1;
    }
    ARCHIVE_OBJ_S *archive = createArchiveObj();
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:create snapshot sync des failed.");
        return -1;
    }
    u32 epoch = vornServFacts().clsEpoch();
    u32 included = 0;
    std::vector<u64> versions = versionsOf(list);
    for (size_t i = 0; i < list.size(); i++) {
        SyncDbEntry &e = list[i];
        if (e.status == VORN_SNAPSHOT_SYNC_DOING) {
            continue;
        }
        SnapshotSyncDbInfo info {vornServFacts().localNodeId(),
                                 e.name.data(),
                                 versions[i],
                                 e.status == VORN_SNAPSHOT_SYNCED || e.status == VORN_SNAPSHOT_READY ? 1 : 0,
                                 epoch,
                                 vornServFacts().dbSnapShotEpoch(),
                                 static_cast<u8>(isInForceSyncList(e.name.c_str()) ? 1 : 0)};
        if (addSyncDBInfoToArch(archive, &info) != 0) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:add sync info to arch failed.");
            freeArchiveObj(archive);
            return -1;
        }
        included++;
    }
    if (included == 0) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:All db in sync list is VORN_SNAPSHOT_SYNC_DOING, do not report snapshot "
                      "info.");
        freeArchiveObj(archive);
        return 0;
    }
    s_reportMaster.store(master);
    if (env.sendReportToMaster(master, archive) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:report db snapshot version to master failed.");
        return -1;
    }
    return 0;
}

s32 processSingleDbSyncAck(const SnapshotSyncNodeInfo *d)
{
    const VornReplEnv &env = vornReplEnv();
    const char *name = d->dbName;
    std::optional<u16> status = getDbSyncStatus(name);
    if (!status.has_value()) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:Get db info from sync list failed.");
        return -1;
    }
    if (*status == VORN_SNAPSHOT_SYNCED) {
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:The local db(%s) has been synced, ignore this sync ack.", name);
        return 0;
    }
    u16 self = vornServFacts().localNodeId();
    switch (d->decision) {
    case SNAPSHOT_SYNC_IN_SYNC:
        (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_SYNCED);
        if (vornServFacts().startWorkCanPrint()) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server's db(%s) is synced.", name);
        }
        return 0;
    case SNAPSHOT_SYNC_COPY: {
        if (d->srcNode == self) {
            (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_READY);
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:Node(%u) with db(%s) has been ready, just wait for others sync.", self,
                          name);
            return 0;
        }
        if (*status == VORN_SNAPSHOT_READY) {
            return 0;
        }
        (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_SYNC_DOING);
        if (env.fetchDbFromNode(mediaOf(name), name, d->srcNode) != 0) {
            (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_NOT_SYNCED);
            return -1;
        }
        (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_READY);
        return 0;
    }
    case SNAPSHOT_SYNC_DONE:
        // Even when ready: a master whose start still writes pushes a newer
        // copy to a node it finds behind again. A repeated answer finds no
        // pushed file and leaves the copy in place alone.
        if (installPushedDbFile(mediaOf(name), name) != 0) {
            (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_NOT_SYNCED);
            return -1;
        }
        (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_READY);
        (void)delForceSyncDBName(name);
        return 0;
    case SNAPSHOT_SYNC_REFUSED:
        (void)setDbSyncStatusByName(name, VORN_SNAPSHOT_REFUSED);
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Node(%d) receive sync ack result(%d) of db(%s) from master,db maybe deleted "
                     "or you message send not master.",
                     self, d->decision, name);
        return 0;
    default:
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Node(%u) receive sync ack result(%u) of db(%s) from master.", self,
                     d->decision, name);
        return 0;
    }
}

s32 procSyncSnapshotAck(s32 result, ARCHIVE_OBJ_S *archive, void *context)
{
    s32 ret = 0;
    u32 count = 0;
    u16 sentTo = s_reportMaster.load();
    u16 master = replMasterId();
    if (!takeReportAnswer(static_cast<SyncContext *>(context))) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:answer of node(%u) came after its report gave way, ignored.", sentTo);
        ret = -1;
    } else if (result != 0) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN sync result %d is not OK.", result);
        ret = -1;
    } else if (sentTo == VORN_SNAPSHOT_NO_NODE || sentTo != master) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:decisions of node(%u) ignored, the master is node(%u).", sentTo, master);
        ret = -1;
    } else if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get ops number failed.");
        ret = -1;
    } else {
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Receive sync info ack request with db num(%u).", count);
        (void)mvArchiveObjFristOperPos(archive);
        FetchBatch fetches;
        for (u32 i = 0; i < count && ret == 0; i++) {
            u64 opcode = 0;
            SnapshotSyncNodeInfo d {};
            if ((ret = IArchiveStartObjOper(archive, &opcode)) != 0) {
                VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get trans op failed ret %d.", ret);
            } else if (opcode != VORN_OP_SNAPSHOT_DECISION || (ret = getSyncNodeInfoFromArch(archive, &d)) != 0) {
                VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get sync node info from arch failed ret %d.", ret);
                ret = -1;
            } else if (d.decision == SNAPSHOT_SYNC_COPY) {
                fetches.add(d);
            } else if ((ret = processSingleDbSyncAck(&d)) != 0) {
                VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server process single db sync failed ret %d.", ret);
            }
        }
        // The copies decided before the walk ended are fetched all the same.
        if (fetches.run() != 0) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server fetch of a decided copy failed.");
            ret = -1;
        }
        ret = ret == 0 ? 0 : -1;
    }
    freeArchiveObj(archive);
    if (context == nullptr) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server notice sync context fail, may context is NULL.");
        return ret;
    }
    auto *sync = static_cast<SyncContext *>(context);
    sync->result = ret;
    if (notifySyncContext(sync) != 0) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:VORN server notice sync context fail, may context is NULL.");
    }
    return ret;
}
