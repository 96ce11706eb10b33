/*
 * Joins replication to the rest of the server in both directions. vornReplEnvOfServer builds the
 * table of calls that replication makes outward, while the two offer functions fill the tables
 * through which storage and the core call in. The outward table is filled in a chain: serverEnv
 * sets the storage slots and hands the table to bindSnapshotEnv, which hands it on to
 * bindStartWorkEnv. The functions only return or fill tables; installing them is left to the
 * caller. Where a neighbour's signature or result differs from the slot, a small lambda adapts it.
 */
#include "server/replication/replication_compose.h"

#include <stdio.h>
#include <unistd.h>

#include <string.h>

#include <bit>
#include <mutex>

#include "outside/nodefabric/node_identity.h"
#include "server/core/cls_info.h"
#include "server/core/replication_ops.h"
#include "server/core/serv_manage.h"
#include "server/core/core_node.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_context.h"
#include "server/proto/client_set_req.h"
#include "server/proto/vorn_log.h"
#include "server/replication/paxos_bind.h"
#include "server/replication/paxos_log_start.h"
#include "server/replication/repl_env.h"
#include "server/replication/resolution_apply.h"
#include "server/replication/snapshot_fetch.h"
#include "server/replication/snapshot_report.h"
#include "server/replication/snapshot_report_wait.h"
#include "server/replication/snapshot_push.h"
#include "server/replication/snapshot_report_handle.h"
#include "server/replication/snapshot_report_worker.h"
#include "server/replication/snapshot_sync_list.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/exec/db_submit.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/instance/db_admission.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/storage.h"

namespace {

// Declared ahead because each is called above its definition: serverEnv calls the first, and that
// one calls the second.
void bindSnapshotEnv(VornReplEnv &env);
void bindStartWorkEnv(VornReplEnv &env);

// Takes the payload out of the client's request and turns it into an archive. Null means that
// either the parse or the deserialising failed; the message itself stays with the caller.
ARCHIVE_OBJ_S *deserClientSetReq(void *msg, u32 length)
{
    void *payload = nullptr;
    u32 payloadLength = 0;
    if (parseClientSetReq(msg, length, &payload, &payloadLength) != 0) {
        return nullptr;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(payload, payloadLength);
    // Ends the parse even when the archive is null, and only after deserialising, which still
    // reads the payload.
    parseClientSetReqEnd(msg, payload);
    return archive;
}

VornReplEnv serverEnv()
{
    // Slots that neither this function nor the two bind functions set are left as emptyVornTable
    // made them.
    VornReplEnv env = emptyVornTable<VornReplEnv>();
    env.getDbSnapshotVersion = getDbSnapshotVersion;
    env.setDbSnapshotVersion = setDbSnapshotVersion;
    env.getDbSnapshotVersionOfDiskQueue = getDbSnapshotVersionOfDiskQueue;
    env.setDbSnapshotVersionOfDiskQueue = setDbSnapshotVersionOfDiskQueue;
    // The slot has no request type or store argument, so the lambda fixes them: whatever
    // replication submits here goes in as a write with the store left unknown.
    env.insertDBReqToQueue = [](u32 dbId, u64 serial, u64 version, ARCHIVE_OBJ_S *archive,
                                ARCHIVE_OBJ_S *proposalArchive, void *msg, s32 length,
                                const PaxosResolution *resolution) {
        return ::insertDBReqToQueue(dbId, serial, version, archive, proposalArchive, msg, length, VORN_REQ_WRITE, DB_STORE_UNKNOWN,
                                    resolution);
    };
    env.queueDiskCopyReq = insertDiskCopyReq;
    env.deserClientMsg = deserClientSetReq;
    env.leaveService = [] {
        vornServMonRestEpoch();
        setVornServState(VORN_READY_STATE);
    };
    bindSnapshotEnv(env);
    return env;
}

// The report goes to the master's server; its answer is applied on the
// manage-message thread, which then wakes this one (also when the message
// fails or times out). A master that has gone leaves the report unanswered
// until the message's time runs out, so the wait gives way to a newer
// operation of the cluster monitor: the next election waits for this node.
s32 sendReportToMaster(u16 master, ARCHIVE_OBJ_S *archive)
{
    // The wait context exists before the send, because the answer's handler receives it and may
    // run before the send returns here.
    SyncContext *sync = beginReportWait();
    if (sync == nullptr) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:vorn server create sync context fail when delete vorn sync.");
        // The slot promises to take the archive in every case, so this early exit frees it as
        // well.
        freeArchiveObj(archive);
        return -1;
    }
    s32 ret = sendServArchiveObjToServer(master, archive, VORN_OP_SYNC_SNAPSHOT, procVornSyncSnapshotAck, sync);
    // Sending does not take the archive over, so one free here serves both the sent and the failed
    // case.
    freeArchiveObj(archive);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:send snapshot sync info to master(%u) failed.", master);
        // With nothing sent, no answer will come to finish the context, so it is dropped here
        // instead of being waited on.
        dropUnsentReportWait(sync);
        return -1;
    }
    // monitorMovedOn is passed as a function, so the wait can ask it again while it lasts. Once
    // this call is made the context is not touched here, whichever way the wait ends.
    if (awaitReportAnswer(sync, vornServFacts().monitorMovedOn) != 0) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:report to master(%u) unanswered, the cluster monitor sent a newer "
                      "operation.",
                      master);
        return -1;
    }
    return 0;
}

// The push, and the start-work steps' directories and lists.
void bindStartWorkEnv(VornReplEnv &env)
{
    env.pushDbToNode = syncSnapshotToOtherNode;
    env.exportDbToDir = exportDbForTransfer;
    env.putFileToNode = [](const char *src, u16 node, const char *desDir) {
        return putSqliteFileToDir(src, node, desDir, 10);
    };
    env.makeMetaDbDirectory = [] {
        char dir[VORN_PATH_LEN] = {0};
        if (getDbDirPath(bulidDbInstMediaType(VORN_CFG_DB_TYPE), VORN_CFG_DB_NAME, dir) != 0) {
            return -1;
        }
        // Folds any failure code of vornMkdir into the -1 that the slot promises.
        return vornMkdir(dir) == 0 ? 0 : -1;
    };
    env.makeNonMirrorDbDirectory = makeNonMirrorDbDirectory;
    // Copies name and import sequence out of the storage list, so that the caller holds nothing of
    // storage's. Entries are appended: what dbs already held stays in it.
    env.listDbsByPrio = [](u8 prio, std::vector<std::pair<std::string, u64>> *dbs) {
        DbInstList list {};
        if (dumpDbInstByPrio(prio, &list) != 0) {
            return -1;
        }
        for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
            dbs->emplace_back(e->info.dbName, e->info.importSeq);
        }
        // Freed only after the loop, since the elements are read from the list up to the last one.
        freeInstElementList(&list);
        return 0;
    };
}

// A report decided on the replication's own thread; the message is taken
// in every case.
s32 takeSyncSnapshotReq(void *msg, u32 length)
{
    // A queued message belongs to the queue. When queueing is refused the message is still ours,
    // so it is freed here and the caller must not free it again in either case.
    if (queueVornSyncSnapshotReq(msg, length) != 0) {
        freeRemoteProcessMsg(msg);
        return -1;
    }
    return 0;
}

void bindSnapshotEnv(VornReplEnv &env)
{
    env.getDbSnapshotVersionByDbName = getDbSnapshotVersionByDbName;
    // The checks run in order and stop at the first failure: the path must be known before access
    // can test it, and the file must exist before it is queried. Any failure gives version 0, the
    // slot's answer for an unreadable copy.
    env.querySnapShotVersionByName = [](u32 media, const char *name) {
        char path[VORN_PATH_LEN] = {0};
        u64 version = 0;
        // A copy that is not there has version 0; opening it would make it.
        if (getDbFilePath(static_cast<DbMediaType>(media), name, path) != 0 || access(path, F_OK) != 0 ||
            querySnapshotByDBName(path, &version) != 0) {
            // Rate limited, because a node without a copy may be asked again and again.
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                           "VORN_SNAPSHOT_SYNC:get db snapshot version failed, maybe this is a new vorn node. "
                           "mediaType(%d), dbName(%s), dbFilePath(%s).",
                           (int)media, name, path);
            return (u64)0;
        }
        return version;
    };
    env.sendReportToMaster = sendReportToMaster;
    // The slot returns nothing, so whether the pause ended early or ran out is dropped.
    env.waitSyncProgressMs = [](u64 seen, u32 ms) { (void)waitSyncProgress(seen, ms); };
    env.getDbFilePath = [](u32 media, const char *name, char *path, u32 size) {
        char full[VORN_PATH_LEN] = {0};
        if (getDbFilePath(static_cast<DbMediaType>(media), name, full) != 0) {
            return -1;
        }
        // snprintf returns the full length without the terminator, so a result equal to size
        // already means a cut path. With size 16, a path of 15 characters fits and gives 0; one of
        // 16 is cut and gives -1.
        return snprintf(path, size, "%s", full) < static_cast<int>(size) ? 0 : -1;
    };
    env.getFileFromNode = [](u16 node, const char *srcPath, const char *desDir) {
        return getSqliteFileFormDir(node, srcPath, desDir, 10);
    };
    env.fetchDbFromNode = syncSnapshotFromOtherNode;
    bindStartWorkEnv(env);
}

}  // namespace

// Builds a fresh table on each call, so a caller may change slots in its own copy before
// installing it.
VornReplEnv vornReplEnvOfServer() { return serverEnv(); }

void offerReplicationToStorage(VornPaxosBinding &b)
{
    // Create, configure and initialise run in this order because the later steps need the id that
    // creation wrote. The chain stops at the first failure; the return is -1 whichever step
    // failed, and only the log tells them apart.
    b.createPaxosInstance = [](const VornPaxosCallbacks *callbacks, const PaxosInstLogParam *param,
                               const DbInstInfo *record, s32 *id) {
        if (createPaxosInstance(callbacks, id) != 0) {
            VORN_LOG_WARN("create cfg db paxos instance fail.");
        } else if (confPaxosInstance(record->mediaType, *id, record->dbId) != 0) {
            VORN_LOG_WARN("conf cfg db paxos instance fail.");
        } else if (initPaxosInstance(*id, param, record->mediaType, record) != 0) {
            VORN_LOG_WARN("init paxos instance fail.");
        } else {
            return 0;
        }
        return -1;
    };
    b.confPaxosInstance = confPaxosInstance;
    // The context selects the form of the call: with one the start is asynchronous and the context
    // is handed along, with null it is the plain call. Stop and reconfigure below follow the same
    // rule.
    b.startPaxosInstance = [](s32 id, WaitContext *context) {
        return context != nullptr ? startPaxosInstAsync(id, context) : startPaxosInstance(id);
    };
    b.stopPaxosInstance = [](s32 id, WaitContext *context) {
        // Where the log begins is read while the instance still runs: the
        // next start-work decisions of this node need it.
        notePaxosLogStart(id);
        return context != nullptr ? stopPaxosInstAsync(id, context) : stopPaxosInstance(id);
    };
    b.finiPaxosInstance = finiPaxosInstance;
    // Only the asynchronous form takes a completion callback; paxosNtfReconfRetCb is paired with
    // the caller's context there.
    b.reConfPaxosInstance = [](DbMediaType media, s32 id, s32 dbId, u32 flag, WaitContext *context) {
        return context != nullptr ? reConfPaxosInstanceAsyn(media, id, dbId, flag, paxosNtfReconfRetCb, context)
                                  : reConfPaxosInstance(media, id, dbId, flag);
    };
    b.shrinkConfPaxosInst = shrinkConfPaxosInst;
    b.paxosGetMaxVersion = getPaxosMaxVersion;
    b.paxosRemoveLogs = removePaxosLogs;
    b.addDBInfoToSyncList = addDBInfoToSyncList;
    // The write-mode switch moves consensus logs through the binding, which
    // also takes node-fault events.
    b.movePaxosInstLog = [](PaxosLogMove move, s32 dbId, s32 id, WaitContext *context) {
        // There is no default case, so a compiler that checks enum switches can point out a new
        // move. A value outside the three falls through to -1.
        switch (move) {
            case PaxosLogMove::hang:
                return hangPaxosInstAsync(dbId, id, context);
            case PaxosLogMove::toDisk:
                return writeThroughPaxosInst(dbId, id, context);
            case PaxosLogMove::toNvram:
                return writeBackPaxosInst(dbId, id, context);
        }
        return -1;
    };
    // Looks the library up at each call, so the event reaches whichever table is installed at that
    // moment. The binding carries the event as a plain u32, which is cast back to the library's
    // enum here.
    b.paxosProcClusterEvent = [](s32 id, PAXOS_NODE_INFO_S *node, u32 event, PaxosInformCb cb, void *context) -> s32 {
        return vornPaxosLib().paxosProcClusterEvent(id, node, static_cast<PAXOS_EVENT_TYPE_E>(event), cb, context);
    };
}

// Gives the core both ends of the snapshot report: the handler of the master's answer, and the
// intake of a report, which takes over the message it is given.
void offerReplicationToCore(VornReplicationOps &ops)
{
    ops.procSyncSnapshotAck = procSyncSnapshotAck;
    ops.procVornSyncSnapshotReq = takeSyncSnapshotReq;
}
