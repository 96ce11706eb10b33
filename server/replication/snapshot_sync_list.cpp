/*
 * Keeps one process-wide list of the databases being synchronised, each with a local status and
 * the reports of nodes, behind a shared mutex. Queries return copies or plain values, and changes
 * find their entry by name under the exclusive lock. A change that counts as progress then bumps a
 * separate counter, which wakes the threads in waitSyncProgress. The master judges completion by
 * the reports, other roles by the local status.
 */
#include "server/replication/snapshot_sync_list.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "server/core/serv_state.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/repl_env.h"

namespace {

// Marks the list as initialised: set by init, cleared by destroy, and checked by stop before it
// empties anything.
constexpr u32 VORN_SNAPSHOT_MAGIC = 0x3c3c3c3c;

struct SyncDbNode {
    std::string name;
    u16 status;
    u32 media;
    std::vector<SyncNodeReport> reports;
};

struct SyncList {
    u32 magic = 0;
    std::list<SyncDbNode> nodes;
};

std::shared_mutex g_vornServSnapShotLock;
SyncList dbSnapshot;

// Taken after the list's lock is released, never around it. The waiters
// live for the life of the process, so these are never destroyed.
struct Progress {
    std::mutex lock;
    std::condition_variable moved;
    // Waiters compare this with the value they last read, so what matters is that it differs, not
    // by how much.
    u64 count = 0;
};

Progress &progress()
{
    static Progress *p = new Progress;
    return *p;
}

void markProgress()
{
    Progress &p = progress();
    {
        // The count changes under the waiters' lock, so a waiter cannot miss it between testing
        // the count and going to sleep.
        std::lock_guard<std::mutex> guard(p.lock);
        p.count++;
    }
    p.moved.notify_all();
}

bool isProgressStatus(u16 status) { return status == VORN_SNAPSHOT_SYNCED || status == VORN_SNAPSHOT_READY; }

// The caller must hold the list's lock, and the pointer is good only while it is held. When a name
// is listed twice, the first entry is found.
SyncDbNode *findNode(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (SyncDbNode &n : dbSnapshot.nodes) {
        if (n.name == name) {
            return &n;
        }
    }
    return nullptr;
}

// Accepts a null node, so the result of findNode can be passed straight in and one null check
// covers both lookups.
SyncNodeReport *findReport(SyncDbNode *node, u16 nodeId)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (SyncNodeReport &r : node->reports) {
        if (r.nodeId == nodeId) {
            return &r;
        }
    }
    return nullptr;
}

// The master's test for one database. With three work nodes, two synced reports are not enough;
// three pass only if each has synced equal to 1.
bool isSnapshotVersionSynced(const SyncDbNode &n)
{
    if (!isReceiveAllSnapshotVersion(n.media, static_cast<u32>(n.reports.size()))) {
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:Not receive all snapshot version info, dbName(%s).", n.name.c_str());
        return false;
    }
    return std::all_of(n.reports.begin(), n.reports.end(), [](const SyncNodeReport &r) { return r.synced == 1; });
}

}  // namespace

s32 initVornSnapshotManager()
{
    std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    dbSnapshot.nodes.clear();
    dbSnapshot.magic = VORN_SNAPSHOT_MAGIC;
    return 0;
}

s32 destoryVornSnapshotManager()
{
    {
        std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
        dbSnapshot.nodes.clear();
        dbSnapshot.magic = 0;
    }
    // Called after the list's lock is released, so the two lists are not locked together here.
    clearForceSyncList();
    return 0;
}

s32 stopVornSnapshotManager()
{
    {
        std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
        if (dbSnapshot.magic != VORN_SNAPSHOT_MAGIC) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Free invalid memory, uiMagic(%x).", dbSnapshot.magic);
            return -1;
        }
        // The magic stays, so the list can be filled and stopped again without another init.
        dbSnapshot.nodes.clear();
    }
    filterForceSyncList();
    return 0;
}

s32 stopVornMetaDataManager() { return stopVornSnapshotManager(); }

s32 addDBInfoToSyncList(u32 media, const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    dbSnapshot.nodes.push_back(SyncDbNode {std::string(name).substr(0, 31), VORN_SNAPSHOT_NOT_SYNCED, media, {}});
    VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:Vorn snapshot add(%s,%d).", name, (int)media);
    return 0;
}

// Callers can walk the copy without holding the lock; later status changes do not show in it.
std::vector<SyncDbEntry> getSyncListCopy()
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    std::vector<SyncDbEntry> out;
    for (const SyncDbNode &n : dbSnapshot.nodes) {
        out.push_back(SyncDbEntry {n.name, n.status, n.media});
    }
    return out;
}

bool isDbInSyncList(const char *name)
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    return findNode(name) != nullptr;
}

std::optional<u16> getDbSyncStatus(const char *name)
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    const SyncDbNode *n = findNode(name);
    return n != nullptr ? std::optional<u16>(n->status) : std::nullopt;
}

s32 setDbSyncStatusByName(const char *name, u16 status)
{
    bool moved = false;
    {
        std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
        SyncDbNode *n = findNode(name);
        if (n == nullptr) {
            return -1;
        }
        // Compared before the status is overwritten. Going from not synced to ready counts, and
        // from ready to synced counts again, but setting synced twice counts once.
        moved = n->status != status && isProgressStatus(status);
        n->status = status;
    }
    if (moved) {
        markProgress();
    }
    return 0;
}

bool isDBInfoStatusContainsIllegal()
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    for (const SyncDbNode &n : dbSnapshot.nodes) {
        if (n.status == VORN_SNAPSHOT_REFUSED) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:dbName(%s) status(%u), snapshot should return early.", n.name.c_str(),
                         n.status);
            return true;
        }
    }
    return false;
}

bool isAllSnapshotVersionSynced()
{
    bool master = vornServFacts().role() == VORN_MASTER_ROLE;
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    // An empty list gives true for either role, since no entry fails the test.
    return std::all_of(dbSnapshot.nodes.begin(), dbSnapshot.nodes.end(), [master](const SyncDbNode &n) {
        return master ? isSnapshotVersionSynced(n) : n.status == VORN_SNAPSHOT_SYNCED;
    });
}

bool isReceiveAllSnapshotVersion(u32 media, u32 reportCount)
{
    u32 work = vornServFacts().workNodeNum(media);
    if (reportCount < work) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "Not receive all snapshot version info, listSize(%u), workNodeNum(%u).",
                       reportCount, work);
        return false;
    }
    return true;
}

bool isSingleNodeMode(u32 media) { return vornServFacts().workNodeNum(media) < 2; }

s32 addSnapshotInfoToList(const char *name, u16 nodeId, u64 version, u8 synced)
{
    {
        std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
        SyncDbNode *n = findNode(name);
        if (n == nullptr) {
            return -1;
        }
        n->reports.push_back(SyncNodeReport {nodeId, version, synced, VORN_SNAPSHOT_NOT_SYNCED, 0});
    }
    // An added report is progress even with synced 0, because it brings the number of reports
    // closer to the number of work nodes.
    markProgress();
    return 0;
}

// Returns a copy, since the report itself may change or go away once the lock is released.
std::optional<SyncNodeReport> getSyncNodeInfoById(const char *name, u16 nodeId)
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    const SyncNodeReport *r = findReport(findNode(name), nodeId);
    return r != nullptr ? std::optional<SyncNodeReport>(*r) : std::nullopt;
}

namespace {
// Changes a node's report of a database under the exclusive lock; -1 when
// there is none.
// A report that turns synced, or whose status becomes ready or synced, is
// progress.
template <typename Change>
s32 changeReport(const char *name, u16 nodeId, Change change)
{
    bool moved = false;
    {
        std::unique_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
        SyncNodeReport *r = findReport(findNode(name), nodeId);
        if (r == nullptr) {
            return -1;
        }
        SyncNodeReport before = *r;
        // Runs with the exclusive lock held, so the change must not call a function that takes the
        // list's lock: the mutex is not recursive. The copy above lets the old and new values be
        // compared afterwards.
        change(*r);
        moved = (before.synced == 0 && r->synced != 0) ||
                (before.status != r->status && isProgressStatus(r->status));
    }
    if (moved) {
        markProgress();
    }
    return 0;
}
}  // namespace

// Leaves the report's status alone. A new version with synced staying at 1 is stored but is no
// progress; synced going from 0 to 1 is.
s32 updateSyncNodeReport(const char *name, u16 nodeId, u64 version, u8 synced)
{
    return changeReport(name, nodeId, [&](SyncNodeReport &r) {
        r.snapshotVersion = version;
        r.synced = synced;
    });
}

s32 setDbSyncStatus(const char *name, u16 nodeId, u16 status)
{
    return changeReport(name, nodeId, [&](SyncNodeReport &r) {
        r.status = status;
        // Synced status also sets the flag that the master's completion test reads. Other statuses
        // leave the flag as it was, so a report already flagged stays flagged.
        if (status == VORN_SNAPSHOT_SYNCED) {
            r.synced = 1;
        }
    });
}

s32 setLastDbSyncInfo(const char *name, u16 nodeId, u32 epoch)
{
    // Touches neither the flag nor the status, so an epoch change does not wake the waiters.
    return changeReport(name, nodeId, [&](SyncNodeReport &r) { r.dbSnapshotEpoch = epoch; });
}

u16 getSyncSourceNodeId(const char *name, u64 *version)
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    const SyncDbNode *n = findNode(name);
    u16 source = VORN_SNAPSHOT_NO_NODE;
    u64 best = 0;
    if (n != nullptr) {
        for (const SyncNodeReport &r : n->reports) {
            // The first report is taken whatever its version, so a lone report of version 0 still
            // yields a source. For versions 5, 9, 9 from nodes 1, 2, 3 the result is node 2, as an
            // equal version does not replace it.
            if (source == VORN_SNAPSHOT_NO_NODE || r.snapshotVersion > best) {
                source = r.nodeId;
                best = r.snapshotVersion;
            }
        }
    }
    // Without reports, or for an unlisted name, the caller gets version 0 along with
    // VORN_SNAPSHOT_NO_NODE.
    if (version != nullptr) {
        *version = best;
    }
    return source;
}

// A result of 0 means either an unlisted name or no reports yet; media is written only for a
// listed name.
u32 getSyncReportCount(const char *name, u32 *media)
{
    std::shared_lock<std::shared_mutex> guard(g_vornServSnapShotLock);
    const SyncDbNode *n = findNode(name);
    if (n == nullptr) {
        return 0;
    }
    if (media != nullptr) {
        *media = n->media;
    }
    return static_cast<u32>(n->reports.size());
}

// Read this before checking the list, then pass it to waitSyncProgress, so that progress made in
// between ends the wait at once.
u64 syncListProgress()
{
    Progress &p = progress();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.count;
}

bool waitSyncProgress(u64 seen, u32 limitMs)
{
    Progress &p = progress();
    std::unique_lock<std::mutex> guard(p.lock);
    // The count is tested before sleeping: with seen 7 and a count already at 8 this returns true
    // without waiting. Spurious wake-ups only test it again.
    return p.moved.wait_for(guard, std::chrono::milliseconds(limitMs), [&p, seen] { return p.count != seen; });
}
