#include "server/replication/snapshot_check.h"

#include "server/core/serv_facts.h"
#include "server/storage/instance/db_inst.h"
#include "server/proto/vorn_log.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/repl_env.h"
#include "server/replication/snapshot_report.h"
#include "server/replication/snapshot_sync_list.h"

namespace {

constexpr const char *VORN_METADATA_DB = "vorn_metadata.db";

// Reports until every database is confirmed. The time, the number of
// reports, a missing master, a refusal, a node going down and a newer
// operation of the monitor end it. The
// metadata database's loop leaves the force-sync lists alone and logs every
// slow cycle.
s32 syncLoop(bool metaOnly)
{
    const VornReplEnv &env = vornReplEnv();
    u64 start = vornMonoNs();
    for (u32 reports = 0;; reports++) {
        if (isAllSnapshotVersionSynced()) {
            if (!metaOnly) {
                filterForceSyncList();
            }
            return 0;
        }
        u64 now = vornMonoNs();
        u16 master = replMasterId();
        if (reports >= VORN_SNAPSHOT_MAX_REPORTS || master == VORN_SNAPSHOT_NO_NODE ||
            now - start > VORN_SNAPSHOT_MAX_WAIT_NS || isDBInfoStatusContainsIllegal()) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:retry snapshot %u times, master ID %u. timecost:%lu ns", reports, master,
                          (unsigned long)(now - start));
            (void)stopVornSnapshotManager();
            return -1;
        }
        if (replNeedStopSync()) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:some node is down stop sync.");
            (void)stopVornSnapshotManager();
            return -1;
        }
        // A master cut off while this node configures leaves every report
        // unanswered until the time runs out, and the monitor's next
        // election waits behind this step all that time.
        if (vornServFacts().monitorMovedOn()) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:the cluster monitor sent a newer operation, stop sync.");
            (void)stopVornSnapshotManager();
            return -1;
        }
        u64 beforeReport = vornMonoNs();
        u64 seen = syncListProgress();
        (void)reportDbSnapshot();
        u64 afterReport = vornMonoNs();
        // The pause only spaces reports out: once the answer confirmed the
        // last database, the step ends without it (a starting master waits
        // for this step before it serves), and progress during the report
        // (a copy fetched) or during the pause (on the master, another
        // node's report) cuts it short.
        if (!isAllSnapshotVersionSynced()) {
            env.waitSyncProgressMs(seen, VORN_SNAPSHOT_REPORT_GAP_MS);
        }
        u64 end = vornMonoNs();
        if (end - now > 2000000000ULL) {
            unsigned long before = beforeReport - now, report = afterReport - beforeReport, pause = end - afterReport;
            if (metaOnly) {
                VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:cost time: %lu ns.%lu ns.%lu ns.", before, report, pause);
            } else {
                VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_SNAPSHOT_SYNC:cost time: %lu ns.%lu ns.%lu ns.", before,
                               report, pause);
            }
        }
    }
}

}  // namespace

s32 checkVornSnapVersion(u32 media)
{
    if (isSingleNodeMode(media)) {
        return 0;
    }
    return syncLoop(false);
}

s32 startVornMetadataCheck()
{
    const VornReplEnv &env = vornReplEnv();
    u32 media = bulidDbInstMediaType(VORN_CFG_DB_TYPE);
    if (env.makeMetaDbDirectory() != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:make cfg directory fail");
        return -1;
    }
    if (isSingleNodeMode(media)) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:this single node, media type(%d)", (int)media);
        return 0;
    }
    (void)stopVornSnapshotManager();
    (void)addDBInfoToSyncList(media, VORN_METADATA_DB);
    return syncLoop(true);
}

s32 startVornNonMirrSnapCheck()
{
    if (vornReplEnv().makeNonMirrorDbDirectory() != 0) {
        VORN_LOG_ERR("make db directory fail");
        return -1;
    }
    return checkVornSnapVersion(0);
}

s32 startVornSnapshotCheck() { return checkVornSnapVersion(0); }

s32 startVornMirrSnapCheck() { return checkVornSnapVersion(2); }
