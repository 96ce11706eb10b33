/*
 * Turns applied log entries into publications. An entry taken from the queue is compared with the
 * database's lastPubVersion: the next version is published from the entry's own data, and a jump
 * is filled by reading the log. For each version the subscribed tables are walked. Subscribers of
 * a changed table get the version directly if it is their next one, or start a catch-up; for an
 * unchanged table their position moves on without a publication. The registry is read and changed
 * under g_pubMutex, which vornProcPub and vornProcGapPub take for the functions below them.
 */
#include "server/publish/pub_engine.h"

#include <cstring>

#include "platform/sql_name.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/publish/pub_ack.h"
#include "server/publish/pub_env.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"

namespace {
// Width of one slot in the packed array of table names, where name i starts at byte i * 64.
constexpr u32 VORN_TABLE_NAME_BYTES = 64;
}  // namespace

bool vornFindPubNotifySubReg(const char *table, const char *names, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        // A write may name its table in another ASCII case than the
        // subscription: to SQLite both are one table.
        if (isSameSqlName(table, names + (size_t)i * VORN_TABLE_NAME_BYTES, VORN_TABLE_NAME_BYTES)) {
            return true;
        }
    }
    return false;
}

// Starts the catch-up of a subscriber that is more than one version behind. The version passed in
// serves only the log line: at virPubVersion 11 and version 15 it reports 12 as needed and 3
// versions in between. Only 12 is queued, and the answers bring the rest.
s32 procRegSubGapVersion(SubRegInfo *r, u64 version, s32 dbId, const char *table)
{
    VORN_LOG_INFO("VORN_PUB_SERV:Add diff version needpubversion(%lu) pubVersion(%lu) number(%lu), site(%s) dbid(%d), "
                  "table(%s), nid(%u), sid(%u) pub info to PubQueue.",
                  (unsigned long)(r->virPubVersion + 1), (unsigned long)version,
                  (unsigned long)(version - r->virPubVersion - 1), r->siteName, dbId, table, (unsigned)r->nodeId,
                  (unsigned)r->sid);
    return vornQueueCatchUp(r, dbId, table);
}

s32 vornQueueCatchUp(SubRegInfo *r, s32 dbId, const char *table)
{
    PubContext *c = vornCreatePubContext(r, r->virPubVersion + 1, dbId, table);
    if (c == nullptr) {
        VORN_LOG_WARN("VORN_PUB_SERV:create VORN client handele context fail when send archive to master.");
        return -1;
    }
    // A subscriber that is publishing already has a message under way whose answer continues the
    // chain. A second context would run a second chain beside it, so this one is dropped and the
    // call still succeeds.
    if (isRegSubPublishing(r)) {
        vornFreeContextOfPubAck(c);
        return 0;
    }
    // Once accepted, the context belongs to the queue. If it is refused, it is still owned here
    // and has to be freed.
    if (addContextToRetryPubQueue(c) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:The pub Queue is full, publish info failed.");
        vornFreeContextOfPubAck(c);
        return -1;
    }
    // Set only after the queue took the context. A subscriber marked as publishing with nothing
    // queued would be passed over by later publications and never move on.
    setRegSubStatus(r, VORN_SUB_PUBLISHING);
    return 0;
}

// Offers version v of a changed table to each subscriber. For one at virPubVersion 11, v 11 is
// skipped as already published, 12 is sent directly, and 15 starts a catch-up at 12. An encoding,
// allocation or send error ends the walk, and the subscribers after it are not offered v in this
// call.
s32 vornPubNotifyToSubNodes(u64 v, SubMgTabInfo *tab, ARCHIVE_OBJ_S *archive, s32 dbId)
{
    for (SubRegInfo &r : tab->subscribers) {
        if (v <= r.virPubVersion) {
            VORN_LOG_INFO("VORN_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) has been published , "
                          "cur pubver(%lu)",
                          r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v,
                          (unsigned long)r.virPubVersion);
            continue;
        }
        // The record carries the subscriber's own reltPubVersion, so it has to be written inside
        // the loop and not once for the table.
        s32 ret = OArchivePubInfo(archive, dbId, VORN_DB_DEFAULT_NAME, tab->tableName, r.reltPubVersion, v);
        if (ret != 0) {
            VORN_LOG_ERR("VORN_PUB_SERV:nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) pubinfo encode failed.",
                         (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v);
            return ret;
        }
        PubContext *c = vornCreatePubContext(&r, v, dbId, tab->tableName);
        if (c == nullptr) {
            VORN_LOG_ERR("VORN_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) pubinfo alloc failed.",
                         r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v);
            return -1;
        }
        if (v == r.virPubVersion + 1) {
            VORN_LOG_LIMIT(60, DBG_LOG_INFO,
                           "VORN_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu)begin to publish ",
                           r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v);
            if (isRegSubPublishing(&r)) {
                vornFreeContextOfPubAck(c);  // its running catch-up delivers v
                continue;
            }
            // After a successful send the context belongs to the send in flight; after a failure
            // it is still owned here.
            if (vornPubArchiveToClient(c, archive) != 0) {
                VORN_LOG_ERR("VORN_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) publish failed ",
                             r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName,
                             (unsigned long)v);
                vornFreeContextOfPubAck(c);
                return -1;
            }
            // Only the status changes now. virPubVersion stays where it is until the answer
            // arrives, so an unanswered version can be sent again.
            r.status = VORN_SUB_PUBLISHING;
            r.gapCount = 0;
            continue;
        }
        VORN_LOG_LIMIT(60, DBG_LOG_INFO,
                       "VORN_PUB_SERV:now publishing site=%s node=%u sid=%u dbid=%d table=%s pubver=%lu,pubver(%lu) add "
                       "to wait queue",
                       r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName,
                       (unsigned long)(r.virPubVersion + 1), (unsigned long)v);
        // This context names v, but the subscriber needs virPubVersion + 1 first, for which the
        // catch-up makes its own.
        vornFreeContextOfPubAck(c);
        if (!isRegSubPublishing(&r) && procRegSubGapVersion(&r, v, dbId, tab->tableName) != 0) {
            return -1;
        }
    }
    return 0;
}

// Handles a version that did not change this table. An idle subscriber for which v is the next
// version is moved on without a message, and reltPubVersion is left alone because v brought it no
// changes.
void vornSetNodeVirPubVerison(u64 v, SubMgTabInfo *tab, s32 dbId)
{
    for (SubRegInfo &r : tab->subscribers) {
        if (v == r.virPubVersion + 1) {
            // A publishing subscriber still waits for an answer about this same version, so its
            // position must not move under it.
            if (!isRegSubPublishing(&r)) {
                r.virPubVersion = v;
            }
            continue;
        }
        if (v <= r.virPubVersion) {
            continue;
        }
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) virPubVer(%lu) pubver(%lu).",
                       r.siteName, (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName,
                       (unsigned long)r.virPubVersion, (unsigned long)v);
        if (isRegSubPublishing(&r) || procRegSubGapVersion(&r, v, dbId, tab->tableName) != 0) {
            return;
        }
    }
}

// Tells subscribers now and then how far the database has moved while their table stayed
// unchanged, so that their own version does not fall far behind. The message holds only the
// database, table and version, so one archive serves the whole list.
s32 syncCliDbVersOfTbl(s32 dbId, SubMgTabInfo *tab, u64 v)
{
    ARCHIVE_OBJ_S *a = vornBuildSyncDbVersArchive(dbId, tab->tableName, v);
    if (a == nullptr) {
        return -1;
    }
    for (SubRegInfo &r : tab->subscribers) {
        r.gapCount++;
        // An ordinary subscriber waits until gapCount reaches VORN_PUB_SYNC_GAP, while the kernel
        // sid is told at each unchanged version. One that is publishing is skipped, but its count
        // has already grown.
        if ((r.gapCount < VORN_PUB_SYNC_GAP && r.sid != VORN_SUB_KERNEL_SID) || isRegSubPublishing(&r)) {
            continue;
        }
        VORN_LOG_LIMIT(300, DBG_LOG_INFO,
                       "VORN_PUB_SERV:sync db vers of table(node=%u,sid=%u,dbId=%d,tbl=%s,version=%llu,gap "
                       "version=%llu).",
                       (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long long)v,
                       (unsigned long long)r.gapCount);
        PubContext *c = vornCreatePubContext(&r, v, dbId, tab->tableName);
        if (c == nullptr) {
            VORN_LOG_ERR("VORN_PUB_SERV:create sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info context "
                         "fail.",
                         (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v);
            continue;
        }
        if (vornsendServPubArchiveObjToNode(c, a, VORN_PUB_SYNC_DB_VERS_OPCODE, procVornSyncDbVersAck, c) != 0) {
            vornFreeContextOfPubAck(c);
            VORN_LOG_ERR("VORN_PUB_SERV:send sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info fail.",
                         (unsigned)r.nodeId, (unsigned)r.sid, dbId, tab->tableName, (unsigned long)v);
            continue;
        }
        // Reset only after a successful send. After a failure the count stays high, so the next
        // unchanged version tries again.
        r.gapCount = 0;
    }
    freeArchiveObj(a);
    return 0;
}

s32 vornPubNotify(u64 v, ARCHIVE_OBJ_S *archive, SubMgDbInfo *db)
{
    if (mvArchiveObjLastOperPos(archive) != 0) {
        return -1;
    }
    // These names point into the archive and are not copied, so the archive has to outlive the
    // walk over the tables.
    const char *names = nullptr;
    u32 count = 0;
    if (getSetTableNamesFromArch(archive, &names, &count) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:deserialize paxos log data failed.");
        return -1;
    }
    VORN_LOG_LIMIT(900, DBG_LOG_INFO, "VORN_PUB_SERV:pub table name is (%s), table number is (%u).", names, count);
    s32 ret = OArchiveStartObjOper(archive, VORN_PUB_INFO_RECORD);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:Pub notify info serialize is Failed.");
        return ret;
    }
    // The names stay valid while the archive lives, but the walk below may
    // remove tables: go by a snapshot of the list order.
    for (auto it = db->tables.begin(); it != db->tables.end();) {
        auto next = std::next(it);
        SubMgTabInfo &tab = *it;
        if (vornFindPubNotifySubReg(tab.tableName, names, count)) {
            // A failure in one table is only logged, so the other tables still get the version.
            if (vornPubNotifyToSubNodes(v, &tab, archive, db->dbId) != 0) {
                VORN_LOG_WARN("VORN_PUB_SERV:set archive sub info failed.");
            }
        } else {
            VORN_LOG_DBG("VORN_PUB_SERV:Not find table with name(%s) in publish Table, the client first Table name is "
                         "(%s).",
                         tab.tableName, names);
            // Positions are moved before the sync messages go out. A subscriber that this step
            // puts into catch-up counts as publishing by then and gets no sync message for a
            // version it has not reached.
            vornSetNodeVirPubVerison(v, &tab, db->dbId);
            (void)syncCliDbVersOfTbl(db->dbId, &tab, v);
        }
        it = next;
    }
    return 0;
}

// Publishes one serialised log entry. If it cannot be decoded, lastPubVersion stays, so the next
// entry shows a gap and this version is read again from the log.
s32 vornPubInfo(SubMgDbInfo *db, const void *data, u32 length, u64 version)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(data, length);
    if (a == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:deserialize paxos log data failed.");
        return -1;
    }
    s32 ret = vornPubNotify(version, a, db);
    freeArchiveObj(a);
    // Moves on even when ret reports an error. A subscriber left behind then sees a later version
    // that is not its next one, and that starts its catch-up.
    db->lastPubVersion = version;
    return ret;
}

// Publishes the versions after last up to and including v from the log: with last 11 and v 14 it
// reads 12, 13 and 14. If a read fails, the versions already done stay counted in lastPubVersion,
// and the next entry resumes after them.
s32 vornProcGapPub(u64 last, u64 v, s32 dbId)
{
    for (u64 w = last + 1; w <= v; w++) {
        void *value = nullptr;
        u32 length = 0;
        if (vornPubEnv().readPaxosLog(dbId, w, &value, &length) != 0) {
            VORN_LOG_WARN("VORN_PUB_SERV:Read paxos log failed.");
            return -1;
        }
        // Taken for each version and only after the log read, so a slow read does not hold up
        // other users of the registry. The database may have gone in the meantime, which is why it
        // is looked up again each time.
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(dbId);
        if (db == nullptr) {
            vornPubEnv().freeLog(value);
            VORN_LOG_WARN("VORN_PUB_SERV:dbid(%d) is not exit.", dbId);
            return -1;
        }
        // Another entry of the database may have moved past w meanwhile.
        if (db->lastPubVersion < w) {
            (void)vornPubInfo(db, value, length, w);
        }
        vornPubEnv().freeLog(value);
    }
    return 0;
}

// Decides by lastPubVersion. With 11 published, entry 11 is ignored, 12 is published from the data
// passed in, and 14 goes through the log. A database without a record gives -1, although it only
// means that nobody subscribes.
s32 vornProcPub(s32 dbId, u64 v, const void *data, u32 length)
{
    u64 last = 0;
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(dbId);
        if (db == nullptr) {
            VORN_LOG_DBG("VORN_PUB_SERV:dbid(%d) is not register, no need to publish info.", dbId);
            return -1;
        }
        last = db->lastPubVersion;
        if (last >= v) {
            VORN_LOG_WARN("VORN_PUB_SERV:paxos log version has be Published.log:%llu,lastPub:%llu",
                          (unsigned long long)v, (unsigned long long)last);
            return 0;
        }
        if (v == last + 1) {
            if (vornPubInfo(db, data, length, v) != 0) {
                VORN_LOG_ERR("VORN_PUB_SERV:paxos log version  Published  Failed.log:%llu,lastPub:%llu",
                             (unsigned long long)v, (unsigned long long)last);
                return -1;
            }
            return 0;
        }
    }
    VORN_LOG_WARN("VORN_PUB_SERV:paxos log version has be out of date.log:%llu,lastPub:%llu", (unsigned long long)v,
                  (unsigned long long)last);
    // Must run after the block above has released g_pubMutex: vornProcGapPub locks it again, and a
    // std::mutex cannot be locked twice by one thread.
    if (vornProcGapPub(last, v, dbId) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:paxos log version  Published  Failed.log:%llu,lastPub:%llu",
                      (unsigned long long)v, (unsigned long long)last);
        return -1;
    }
    return 0;
}

// Handles at most one entry for each call, with blocking choosing the queue. An empty queue gives
// 0, the same as success, so the result does not tell whether there was work. The entry is owned
// here and freed whatever the outcome; a version that failed is not queued again.
s32 vornGetPubContextToPubNotify(u8 blocking)
{
    PubQueueEntry *e = blocking ? fetchPubContextFromPubQueue() : fetchPubContextFromUnBlockPubQueue();
    if (e == nullptr) {
        return 0;
    }
    s32 ret = vornProcPub((s32)e->dbId, e->logVersion, e->data, e->dataLen);
    freePubQueueEntry(e);
    return ret;
}
