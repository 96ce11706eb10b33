/*
 * Decides, for one database in a node's snapshot report, whether that node needs a snapshot copy
 * and from which node. handleSyncSnapshotReq checks the sender, this node's role and the epoch,
 * then picks a path by server state. In normal or upgrade state the report is measured against
 * this master's own copy, which is pushed if needed; in other states reports are gathered and
 * measured against the newest one. Both paths share isNeedSyncSnapshot as the copy rule and the
 * snapshot sync list as memory between reports, so an answer can depend on earlier reports.
 */
#include "server/replication/snapshot_decide.h"

#include <string.h>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_state.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/paxos_log_start.h"
#include "server/replication/repl_env.h"
#include "server/replication/snapshot_sync_list.h"
#include "server/storage/instance/db_inst.h"

namespace {

// A database this master lists but never started, its type being unknown to
// the object descriptions here: nothing serves it, and the master deletes it
// on every node (the degraded databases). A joining node's copy needs nothing.
bool isUnservedOfUnknownType(const char *name)
{
    char type[VORN_DB_NAME_LEN];
    // The lookup must succeed first: a database with no type on record here does not count as
    // unserved, and the joining node is then refused.
    return vornInstLookup().dbTypeByName(name, type, sizeof(type)) == 0 && !isDBTypeExist(type);
}

// Replaces result and source together, so no source from an earlier decision stays beside a new
// result. The database name is filled in by handleSyncSnapshotReq beforehand.
void decide(SnapshotSyncNodeInfo *d, u16 result, u16 node)
{
    d->decision = result;
    d->srcNode = node;
}

// A repeated report of the same start of work is answered from the entry; a
// new DB snapshot epoch (or none) makes the master decide afresh.
bool isRepeatedSnapShotVersionReq(const SnapshotSyncDbInfo *report, const SyncNodeReport &entry)
{
    const char *name = report->dbName;
    // With 77 in the entry, a report with epoch 77 is a repeat, while 78 or 0 resets the listed
    // status. The caller's entry is a copy and still reads SYNCED after the reset, so its READY
    // shortcut does not apply and the versions are compared again.
    if ((report->snapshotEpoch == 0 || report->snapshotEpoch != entry.dbSnapshotEpoch) &&
        entry.status == VORN_SNAPSHOT_SYNCED) {
        (void)setDbSyncStatus(name, report->nodeId, VORN_SNAPSHOT_NOT_SYNCED);
        return false;
    }
    if (entry.status == VORN_SNAPSHOT_SYNCED) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "Repeat Snopshot:db:%s snapshot ver:%llu,epoch:%u,node id:%u", name,
                       (unsigned long long)report->snapshotVersion, report->snapshotEpoch, report->nodeId);
        return true;
    }
    return false;
}

// Start-work path: the master's own copy has no special standing here, as the source is chosen
// among the reported versions. A failure is delivered through the decision, with a return value of
// 0.
s32 processNodeStartWork(const SnapshotSyncDbInfo *report, SnapshotSyncNodeInfo *d)
{
    const char *name = report->dbName;
    // Unlike the join path, this one does not add a missing name: the database must be in the sync
    // list before its first report.
    if (!isDbInSyncList(name)) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:Get db(%s) info from sync list failed.", name);
        decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    u8 synced = report->synced != 0 ? 1 : 0;
    // The node's entry is updated if possible and added otherwise. A synced report ends here only
    // when the update succeeded; a node whose first report already says synced is added and still
    // goes through the comparison below.
    if (updateSyncNodeReport(name, report->nodeId, report->snapshotVersion, synced) == 0) {
        if (synced == 1) {
            decide(d, VORN_SNAPSHOT_SYNCED, VORN_SNAPSHOT_NO_NODE);
            // The name is only noted as completed here; stopVornSnapshotManager later takes
            // completed names off the need list.
            if (isInForceSyncList(name)) {
                s32 ret = addCompleteForceSyncList(name);
                VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:force sync db:%s,is completed.insert ret:%d", name, ret);
            }
            return 0;
        }
    } else if (addSnapshotInfoToList(name, report->nodeId, report->snapshotVersion, synced) != 0) {
        decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    u32 media = 0;
    u32 count = getSyncReportCount(name, &media);
    // Choosing a source too early could miss a newer copy. With two working nodes, node 0
    // reporting 5000 first is left undecided; node 1 reporting 3900 then completes the set and is
    // told to copy from node 0. Node 0 gets its own result by reporting again.
    if (!isReceiveAllSnapshotVersion(media, count)) {
        decide(d, VORN_SNAPSHOT_NOT_DECIDED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    u64 reference = 0;
    // Also sets reference to the version of the chosen source. Among equally new copies the
    // earliest wins: with node 1 at 50 and nodes 0 and 2 at 70, node 0 is taken.
    u16 source = getSyncSourceNodeId(name, &reference);
    if (source == VORN_SNAPSHOT_NO_NODE) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Get info of source node failed, dbname(%s) sourcenode(%u).", name, source);
        decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    // The source's own report is not behind the reference, so it is in sync unless the database is
    // listed for forced sync; then even the source is told to copy, with itself as the source
    // node.
    if (isNeedSyncSnapshot(reference, report)) {
        VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:VORN notify node(%u) sync file from node(%u), sync db(%s). "
                      "SourceNodeVersion:(%llu), report snapshotVersion:(%llu)",
                      report->nodeId, source, name, (unsigned long long)reference,
                      (unsigned long long)report->snapshotVersion);
        decide(d, SNAPSHOT_SYNC_COPY, source);
    } else {
        (void)setDbSyncStatus(name, report->nodeId, VORN_SNAPSHOT_SYNCED);
        decide(d, SNAPSHOT_SYNC_IN_SYNC, source);
    }
    return 0;
}

// Join path: the reference is this master's own version, not the newest reported one. The node's
// entry is consulted before any version is read, so a repeated report can be answered without a
// second push.
s32 processNewNodeJoin(const SnapshotSyncDbInfo *report, SnapshotSyncNodeInfo *d)
{
    const VornReplEnv &env = vornReplEnv();
    const char *name = report->dbName;
    u16 self = vornServFacts().localNodeId();
    if (!isDbInSyncList(name)) {
        u32 media = 0;
        // A database created after work started may not be listed yet, so it is added with the
        // medium its instance has. If the instance lookup does not know it either, the report is
        // refused.
        if (vornInstLookup().mediaByName(name, &media) != 0) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:get db(%s) snapshot version failed, after startwork db maybe created , "
                          "when new node join db maybe deleted.",
                          name);
            decide(d, SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE);
            return 0;
        }
        (void)addDBInfoToSyncList(media == DB_MEDIA_NVRAM ? DB_MEDIA_NVRAM : DB_MEDIA_STORE, name);
        // The list itself is checked again, so the steps below run only with the name present.
        if (!isDbInSyncList(name)) {
            decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
            return 0;
        }
    }
    u8 synced = report->synced != 0 ? 1 : 0;
    std::optional<SyncNodeReport> entry = getSyncNodeInfoById(name, report->nodeId);
    if (entry.has_value()) {
        if (isRepeatedSnapShotVersionReq(report, *entry)) {
            decide(d, SNAPSHOT_SYNC_IN_SYNC, self);
            return 0;
        }
        // READY means a copy was already pushed to this node. A node that reports 3000 twice
        // without being synced gets one push and the same result both times. Once it reports
        // synced, it passes on to the version comparison instead.
        if (entry->status == VORN_SNAPSHOT_READY && synced == 0) {
            decide(d, SNAPSHOT_SYNC_DONE, VORN_SNAPSHOT_NO_NODE);
            return 0;
        }
    } else if (addSnapshotInfoToList(name, report->nodeId, report->snapshotVersion, synced) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:add nodeId %d, dbname %s, snapshotVersion %llu, isynced %d to list failed.",
                     report->nodeId, name, (unsigned long long)report->snapshotVersion, synced);
        decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    u64 reference = 0;
    if (env.getDbSnapshotVersionByDbName(name, &reference) != 0) {
        if (isUnservedOfUnknownType(name)) {
            // Refusing it failed the node's start until the deletion.
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:db(%s) of a type unknown here is not served and waits for its "
                          "deletion, node(%u) needs no copy.",
                          name, report->nodeId);
            (void)setDbSyncStatus(name, report->nodeId, VORN_SNAPSHOT_SYNCED);
            (void)setLastDbSyncInfo(name, report->nodeId, report->snapshotEpoch);
            decide(d, SNAPSHOT_SYNC_IN_SYNC, VORN_SNAPSHOT_NO_NODE);
            return 0;
        }
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:get db(%s) snapshot version failed.", name);
        decide(d, SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    // Pushing here would replace a newer copy with an older one: a master at 100 refuses a node at
    // 3000. Equal versions pass.
    if (reference < report->snapshotVersion) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:(%s)master version(%llu) is smaller than new node(%llu), not accepted.", name,
                     (unsigned long long)reference, (unsigned long long)report->snapshotVersion);
        decide(d, SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    if (!isNeedSyncSnapshot(reference, report)) {
        (void)setDbSyncStatus(name, report->nodeId, VORN_SNAPSHOT_SYNCED);
        (void)setLastDbSyncInfo(name, report->nodeId, report->snapshotEpoch);
        decide(d, SNAPSHOT_SYNC_IN_SYNC, VORN_SNAPSHOT_NO_NODE);
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:sync node(%u) db(%s) snapshot version result(%u).", report->nodeId, name,
                     d->decision);
        return 0;
    }
    VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:Export master db with name(%s), node(%u) snapshot(%lu)will copy this "
                  "snapshot(%lu).",
                  name, report->nodeId, (unsigned long)report->snapshotVersion, (unsigned long)reference);
    // Called for the medium, which the push needs; the count is not used.
    u32 media = 0;
    (void)getSyncReportCount(name, &media);
    // READY is recorded only after the push returned 0, because later unsynced reports are
    // answered from that status without pushing. The name also leaves the forced list then; while
    // listed, it would ask for a copy even at equal versions.
    if (env.pushDbToNode(media, name, report->nodeId) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:sync db(%s) to other node(%u) failed.", name, report->nodeId);
        decide(d, VORN_SNAPSHOT_FAILED, VORN_SNAPSHOT_NO_NODE);
        return 0;
    }
    (void)delForceSyncDBName(name);
    (void)setDbSyncStatus(name, report->nodeId, VORN_SNAPSHOT_READY);
    decide(d, SNAPSHOT_SYNC_DONE, self);
    VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:sync node(%u) db(%s) snapshot version result(%u).", report->nodeId, name,
                  d->decision);
    return 0;
}

// The report must come from the node it names, and that node must be a
// member of the cluster (in the master's map, or online for the cluster
// manager while it rejoins).
bool isTrustedReporter(const SnapshotSyncDbInfo *report, u16 sender)
{
    // The range check has to precede the shift by sender below, since shifting a 64-bit value by
    // 64 or more is undefined.
    if (report->nodeId != sender || sender >= VORN_MAX_NODE_NUM) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:report of node(%u) sent by node(%u), refused.", report->nodeId, sender);
        return false;
    }
    // A node the monitor is bringing back is configured before the master's
    // map grows again: the cluster manager's online nodes count as well.
    VornClsNodes cls {};
    u64 online = 0;
    // A map that cannot be read counts as empty, so if both fail the sender is refused. With 0x1
    // from the master and 0x3 online, the union is 0x3: node 1 is accepted and node 2 is not.
    u64 members = (vornServFacts().clsNodes(&cls) == 0 ? cls.nodeMap : 0) | (vornServFacts().onlineNodeMap(&online) == 0 ? online : 0);
    if ((members & (1ULL << sender)) == 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:node(%u) is not a member of the cluster, report refused.", sender);
        return false;
    }
    return true;
}

}  // namespace

bool isNeedSyncSnapshot(u64 reference, const SnapshotSyncDbInfo *report)
{
    const char *name = report->dbName != nullptr ? report->dbName : "";
    u64 v = report->snapshotVersion;
    // The tighter limit of 400 applies when either the write cache or the consensus log on NVRAM
    // is in use. A copy at 4500 against 5000 lags by 500, so it is copied under that limit but not
    // under 1000.
    u64 limit = vornInstLookup().writeCacheByName(name) || vornInstLookup().paxosLogOnNvramByName(name) ? VORN_SNAPSHOT_CACHE_LAG_LIMIT
                                                                                     : VORN_SNAPSHOT_LAG_LIMIT;
    // Written so that a version near the top of the range cannot wrap.
    bool behind = v < reference;
    // The lag must exceed the limit: against 5000 with limit 1000, version 4000 stays and 3900 is
    // copied. The metadata database, a version of 0 and a forced report need a copy at any lag,
    // while a name on the forced list needs one even at equal versions.
    if ((behind && reference - v > limit) || (strcmp(name, VORN_CFG_DB_NAME) == 0 && behind) ||
        isInForceSyncList(name) || (v == 0 && behind) || (report->force == 1 && behind)) {
        return true;
    }
    // This node's log serves a catch-up only from where it begins: a copy
    // that ends further down, however close, waits for a copy anyway, and
    // finding it only when the consensus instance starts fails that start.
    u64 logStart = behind ? paxosLogStartOf(name) : 0;
    // The first entry the copy lacks is v + 1. With a log beginning at 4900, version 4899 can
    // continue from it, but 4898 lacks entry 4899 and is copied. A start of 0 means no known
    // limit, and v + 1 cannot overflow because v is below the reference here.
    if (logStart != 0 && v + 1 < logStart) {
        VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:node(%u) db(%s) version(%llu) is below the log here, which begins at "
                      "%llu.",
                      report->nodeId, name, (unsigned long long)v, (unsigned long long)logStart);
        return true;
    }
    return false;
}

// The return value is 0 on every path, refusals and failed pushes included, so a caller has to
// read the outcome from decision.
s32 handleSyncSnapshotReq(const SnapshotSyncDbInfo *report, u16 sender, SnapshotSyncNodeInfo *decision)
{
    decision->dbName = report->dbName;
    // Refused is the starting answer, so each early return below leaves a complete decision
    // without setting it again.
    decide(decision, SNAPSHOT_SYNC_REFUSED, VORN_SNAPSHOT_NO_NODE);
    if (report->dbName == nullptr || !isTrustedReporter(report, sender)) {
        return 0;
    }
    if (vornServFacts().role() != VORN_MASTER_ROLE) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC: not master receive illegal snapshot message.");
        return 0;
    }
    u32 epoch = vornServFacts().clsEpoch();
    // A report carrying VORN_SNAPSHOT_NO_EPOCH matches any epoch; otherwise it must equal the
    // master's current one, so with epoch 9 here a report with 8 stays refused.
    bool epochOk = report->servEpoch == VORN_SNAPSHOT_NO_EPOCH || report->servEpoch == epoch;
    u16 state = vornServFacts().servState();
    if (!epochOk) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                       "VORN_SNAPSHOT_SYNC:VORN server epoch(%u) is not equal with sync req epoch(%u), ignore this "
                       "sync request.",
                       epoch, report->servEpoch);
        return 0;
    }
    if (state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_SNAPSHOT_SYNC:New node join the VORN cluster, sync snapshot.");
        return processNewNodeJoin(report, decision);
    }
    VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Node start work in VORN cluster, sync snapshot.");
    return processNodeStartWork(report, decision);
}
