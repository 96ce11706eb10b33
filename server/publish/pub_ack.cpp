/*
 * Walks a subscription through its database's versions one after another. vornRetryPubNotify takes
 * a due context from the retry queue, reads the log of its version and publishes it, or skips it
 * when the table is not in it. procVornPubInfoAck receives the answer, updates the registration
 * and queues the version after the one held, until the applied version is reached. Failed attempts
 * return to the queue with a delay. Both entries take g_pubMutex, and the helpers below them rely
 * on it being held. A context has one owner: the queue, a running call or a send awaiting its
 * answer.
 */
#include "server/publish/pub_ack.h"

#include <cstring>
#include <vector>

#include "server/proto/arch_ack.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/publish/pub_env.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"

namespace {
constexpr u32 VORN_SET_TABLE_NAME_BYTES = 64;

void logQueueFail(const PubContext *c)
{
    VORN_LOG_ERR("VORN_PUB_SERV:add context  nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) to retry queue failed.",
                 (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName, (unsigned long)c->version);
}
}  // namespace

// Takes over the context: on 0 the retry queue owns it, on -1 it has been freed. Either way the
// caller must not touch it afterwards.
s32 vornRequeueFailedContext(PubContext *context)
{
    vornDelayPubContext(context);
    if (addContextToRetryPubQueue(context) == 0) {
        return 0;
    }
    logQueueFail(context);
    // Has to come before the free, because the subscription is looked up by the context's own
    // keys. With nothing queued for it, the subscription must not stay marked as publishing.
    setRegSubStatusByContext(context, VORN_SUB_IDLE);
    vornFreeContextOfPubAck(context);
    return -1;
}

// Finds the registration an answer belongs to, or NULL when it is gone, has another epoch or
// already holds the version. tab and db are filled before these checks, so they can be set
// although the result is NULL.
SubRegInfo *vornFindSubRegbyPubAck(const PubContext *c, SubMgTabInfo **tab, SubMgDbInfo **db)
{
    *db = vornFindSubMgDbInfoByDbid(c->dbId);
    *tab = vornFindSubMgTabInfoByTab(*db, c->tableName);
    SubRegInfo *r = vornFindSubInfobySid(*tab, c->siteName, c->nodeId, c->sid);
    if (r == nullptr) {
        return nullptr;
    }
    // The same site, node and sid may have registered again since the send; an answer meant for
    // the earlier registration must not move the versions of the present one.
    if (r->epoch != c->epoch) {
        VORN_LOG_ERR("VORN_PUB_SERV: reg sub nodeId=%u sid=%u epoch(%lu),context epoch(%lu) not same.",
                     (unsigned)r->nodeId, (unsigned)r->sid, (unsigned long)r->epoch, (unsigned long)c->epoch);
        return nullptr;
    }
    // A registration at version 7 turns away an answer for 7 or 6, so a duplicate or late answer
    // does not count twice.
    if (r->virPubVersion >= c->version) {
        VORN_LOG_ERR("VORN_PUB_SERV:sync (nodeId=%u sid=%u reltv(%lu) virVer(%lu)),expire info(virVer(%lu)).",
                     (unsigned)r->nodeId, (unsigned)r->sid, (unsigned long)r->reltPubVersion,
                     (unsigned long)r->virPubVersion, (unsigned long)c->version);
        return nullptr;
    }
    return r;
}

s32 syncVornRegSubInfo(SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid, u64 reltVersion, u64 virVersion)
{
    SubRegInfo *r = vornFindSubInfobySid(tab, site, nodeId, sid);
    if (r == nullptr) {
        return -1;
    }
    // An equal or lower version is logged but still written below: procVornClientGapAck depends on
    // this to move a subscription back. Refusing it here would stop a subscriber from getting
    // versions again.
    if (r->virPubVersion >= virVersion) {
        VORN_LOG_WARN("VORN_PUB_SERV:sync expire(site=%s,nodeId=%u,sid=%u,reltv(%lu) virVer(%lu)),expire info(reltv(%lu) "
                      "virVer(%lu)).",
                      site, (unsigned)nodeId, (unsigned)sid, (unsigned long)r->reltPubVersion,
                      (unsigned long)r->virPubVersion, (unsigned long)reltVersion, (unsigned long)virVersion);
    }
    r->reltPubVersion = reltVersion;
    r->virPubVersion = virVersion;
    VORN_LOG_LIMIT(900, DBG_LOG_INFO, "VORN_PUB_SERV:sync site=%s nodeId=%u sid=%u reltPubVersion = (%lu) virVersion = (%lu).",
                   site, (unsigned)nodeId, (unsigned)sid, (unsigned long)reltVersion, (unsigned long)virVersion);
    return 0;
}

u64 vornNewestPublishableVersion(const SubMgDbInfo *db)
{
    // The database's record is made anew at the version a returning
    // subscriber holds, while its catch-up publishes from the log up to the
    // applied version: both count as published.
    u64 applied = 0;
    // Yields the larger of the two versions: last published 5 and applied 9 give 9, last published
    // 9 and applied 5 give 9. If the applied version cannot be read, the last published one stands
    // alone.
    if (vornPubEnv().getDbRealSnapshotVersionById(db->dbId, &applied) != 0 || applied < db->lastPubVersion) {
        return db->lastPubVersion;
    }
    return applied;
}

// Sets the registration to the version the subscriber says it holds, so that publishing goes on
// from there. If version 12 was sent and the subscriber holds 7, both versions become 7 and
// vornProcWaitQueuePubInfo then queues 8. When the answer is refused nothing moves, and the same
// version is queued again.
void procVornClientGapAck(SubMgDbInfo *db, SubMgTabInfo *tab, ARCHIVE_OBJ_S *answer, const PubContext *c)
{
    s32 result = 0;
    s64 held = 0;
    // Moving back is how a subscriber asks for publications again; a
    // negative version cannot be meant, and one above what was ever
    // published would make the subscriber skip versions it never saw.
    if (IArchiveRedoAck(answer, &result, &held) != 0 || held < 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:pub info site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) get ack info "
                     "failed.",
                     c->siteName, (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName,
                     (unsigned long)c->version);
        return;
    }
    u64 version = (u64)held;
    u64 newest = vornNewestPublishableVersion(db);
    // A claim of 15 with 10 as the newest version is cut to 10, which makes 11 the next version
    // sent.
    if (version > newest) {
        version = newest;
    }
    if (syncVornRegSubInfo(tab, c->siteName, c->nodeId, c->sid, version, version) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:pub info site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) sync failed.",
                     c->siteName, (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName,
                     (unsigned long)c->version);
    }
}

// Both versions move to the acknowledged one, because the client has confirmed this table's data
// at exactly that version. A skipped version moves virPubVersion alone, see setVornRegVirVers.
s32 vornProcInfoOfPubAck(const PubContext *c, SubMgDbInfo *, SubMgTabInfo *tab)
{
    return syncVornRegSubInfo(tab, c->siteName, c->nodeId, c->sid, c->version, c->version);
}

// Advances the registration only on a decoded result of 0. In the other cases it stays where it
// was, so the vornProcWaitQueuePubInfo call that follows in procVornRegPubInfoAck builds the same
// version again, this time with a delay.
void procVornClientNormalAck(SubMgDbInfo *db, SubMgTabInfo *tab, ARCHIVE_OBJ_S *answer, const PubContext *c)
{
    s32 result = 0;
    if (IArchiveAck(answer, &result) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu ack decode failed.",
                     c->siteName, (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName,
                     (unsigned long)c->version);
        return;
    }
    if (result != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR,
                       "VORN_PUB_SERV:pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver(%lu) return error.",
                       c->siteName, (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName,
                       (unsigned long)c->version);
        return;
    }
    if (vornProcInfoOfPubAck(c, db, tab) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:proc pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s pubver(%lu) ack failed.",
                     c->siteName, (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName,
                     (unsigned long)c->version);
    }
}

// Owns both answer and context and disposes of them on each path. The lock is held from the lookup
// to the end, so r, tab and db stay valid while the answer is applied and the next version is
// queued.
s32 procVornRegPubInfoAck(s32 result, ARCHIVE_OBJ_S *answer, PubContext *c)
{
    std::lock_guard<std::mutex> g(g_pubMutex);
    SubMgTabInfo *tab = nullptr;
    SubMgDbInfo *db = nullptr;
    SubRegInfo *r = vornFindSubRegbyPubAck(c, &tab, &db);
    if (r == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Reg site=%s,dbId=%d,nid=%u,sid=%u,Table=%s notify info reg is Deleted.",
                      c->siteName, c->dbId, (unsigned)c->nodeId, (unsigned)c->sid, c->tableName);
        vornFreeContextOfPubAck(c);
        if (answer != nullptr) {
            freeArchiveObj(answer);
        }
        return -1;
    }
    // No usable answer: the context itself goes back to the queue, so the same version is tried
    // again and the registration's versions stay untouched.
    if (result != 0 || answer == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:pub info site=%s,nid=%u,sid=%u,dbid=%d,Table=%s pubver=%lu timeout.", c->siteName,
                     (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName, (unsigned long)c->version);
        (void)vornRequeueFailedContext(c);
        if (answer != nullptr) {
            freeArchiveObj(answer);
        }
        return 0;
    }
    u64 opcode = 0;
    (void)mvArchiveObjFristOperPos(answer);
    // The opcode of the first record tells a gap report from a plain acknowledgement, and the two
    // carry different items, so it must be read before either decoder runs.
    if (IArchiveStartObjOper(answer, &opcode) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:pub info  nodeid(%u) sid(%u) dbid(%d) Table(%s)  pubver(%lu) get opcode failed.",
                     (unsigned)c->nodeId, (unsigned)c->sid, c->dbId, c->tableName, (unsigned long)c->version);
        (void)vornRequeueFailedContext(c);
        freeArchiveObj(answer);
        return -1;
    }
    if (opcode == VORN_PUB_GAP_ACK_RECORD) {
        procVornClientGapAck(db, tab, answer, c);
    } else {
        procVornClientNormalAck(db, tab, answer, c);
    }
    freeArchiveObj(answer);
    // Runs after the answer has moved r, since the next version is worked out from r. The context
    // lends its database, table, version and retry count here, so it is freed only afterwards.
    s32 ret = vornProcWaitQueuePubInfo(r, c);
    vornFreeContextOfPubAck(c);
    return ret;
}

// The completion of a publication (pub_send.h) hands its answer here.
void procVornPubInfoAck(s32 result, ARCHIVE_OBJ_S *answer, void *context)
{
    (void)procVornRegPubInfoAck(result, answer, static_cast<PubContext *>(context));
}

// Serves callers that hold a context but no registration: the lookup is repeated from the
// context's keys, and a database or table that has gone meanwhile ends it with an info line.
void setRegSubStatusByContext(const PubContext *c, s16 status)
{
    SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(c->dbId);
    if (db == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL DBid do not exist.");
        return;
    }
    SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, c->tableName);
    if (tab == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL Tableid do not exist.");
        return;
    }
    setRegSubStatus(vornFindSubInfobySid(tab, c->siteName, c->nodeId, c->sid), status);
}

// Decides what follows once a version is settled: idle when r has caught up with the applied
// version, otherwise a new context for virPubVersion + 1. With r at 7 and 9 applied it queues 8;
// with r at 9 it goes idle. k is only read and stays the caller's.
s32 vornProcWaitQueuePubInfo(SubRegInfo *r, const PubContext *k)
{
    if (r == nullptr) {
        return 0;
    }
    u64 applied = 0;
    bool appliedKnown = vornPubEnv().getDbRealSnapshotVersionById(k->dbId, &applied) == 0;
    // An unreadable applied version does not count as caught up. Going idle on it could leave
    // later versions unsent, so the next one is queued with a delay instead.
    if (appliedKnown && r->virPubVersion >= applied) {
        setRegSubStatus(r, VORN_SUB_IDLE);
        return 0;
    }
    PubContext *next = vornCreatePubContext(r, r->virPubVersion + 1, k->dbId, k->tableName);
    if (next == nullptr) {
        VORN_LOG_WARN("VORN_PUB_SERV:create VORN client handele context fail when send archive to master.");
        setRegSubStatus(r, VORN_SUB_IDLE);
        return -1;
    }
    // The same version again (an error answer, an undecodable one, or the
    // applied version unreadable for now): it waits its back-off first.
    if (!appliedKnown || next->version == k->version) {
        // A repeated version carries its retry count into the new context, so attempts add up
        // although the old context is freed; a different version starts at 0.
        next->retryCount = next->version == k->version ? k->retryCount : 0;
        vornDelayPubContext(next);
    }
    // A new version below a known applied one arrives here without a delay, so catching up does
    // not wait between versions.
    if (addContextToRetryPubQueue(next) != 0) {
        logQueueFail(next);
        setRegSubStatus(r, VORN_SUB_IDLE);
        vornFreeContextOfPubAck(next);
        return -1;
    }
    // The queue owns next by now. Reading it is sound because the caller's g_pubMutex keeps
    // vornRetryPubNotify from fetching it and a later step from freeing it.
    VORN_LOG_DBG("VORN_PUB_SERV:add context nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) to retry queue "
                 "successfully.",
                 (unsigned)next->nodeId, (unsigned)next->sid, next->dbId, next->tableName,
                 (unsigned long)next->version);
    return 0;
}

// Unlike vornFindSubRegbyPubAck this compares neither epoch nor version; it tells whether a
// registration still exists under the context's keys, and the caller compares versions itself.
SubRegInfo *vornProcessConInfoFromSubInfo(const PubContext *c)
{
    SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(c->dbId);
    if (db == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:DBID Sub Reg is Deleted in the PubQueue .");
        return nullptr;
    }
    SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, c->tableName);
    if (tab == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table Sub Reg is Deleted in the PubQueue .");
        return nullptr;
    }
    SubRegInfo *r = vornFindSubInfobySid(tab, c->siteName, c->nodeId, c->sid);
    if (r == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Sub Reg is Deleted in the PubQueue .");
    }
    return r;
}

// Leaves reltPubVersion behind on purpose of the pair: if 5 was acknowledged and 6 and 7 do not
// touch the table, virPubVersion reaches 7 while reltPubVersion stays 5. Version 8 is then
// published with 5 as the version before it.
void setVornRegVirVers(SubRegInfo *sub, u64 version) { sub->virPubVersion = version; }

// Tells whether a logged value names the table. The two negative outcomes differ: -1 means the
// value could not be read and the caller tries again, while 0 with found at 0 lets the caller skip
// the version.
s32 vornCheckPubTblInfo(const void *value, u32 length, const char *table, u8 *found)
{
    *found = 0;
    ARCHIVE_OBJ_S *a = deserArchiveObj(value, length);
    if (a == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:deserialize publish data failed.");
        return -1;
    }
    // The table names are read from the last record of the archive, so the position has to be
    // moved there first.
    if (mvArchiveObjLastOperPos(a) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:mv publish archive to last failed.");
        freeArchiveObj(a);
        return -1;
    }
    const char *names = nullptr;
    u32 n = 0;
    if (getSetTableNamesFromArch(a, &names, &n) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_PUB_SERV:get pubish table info failed.");
        freeArchiveObj(a);
        return -1;
    }
    for (u32 i = 0; i < n; i++) {
        // Names lie in fields of 64 bytes, so the third one starts at offset 128. vornStrncmp
        // wants equal lengths, so "user" does not match "users".
        if (vornStrncmp(table, names + (size_t)i * VORN_SET_TABLE_NAME_BYTES, VORN_SET_TABLE_NAME_BYTES) == 0) {
            *found = 1;
            break;
        }
    }
    freeArchiveObj(a);
    return 0;
}

ARCHIVE_OBJ_S *vornCreateRetryPubArchiveObj(const void *value, u32 length, const SubRegInfo *sub,
                                            const PubContext *c)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(value, length);
    // The logged value is reused as the message, with a publication record started from its last
    // position. The chain stops at the first failing step, and the half-built archive is then
    // freed below; on success it is the caller's to free.
    if (a != nullptr && mvArchiveObjLastOperPos(a) == 0 && OArchiveStartObjOper(a, VORN_PUB_INFO_RECORD) == 0 &&
        OArchivePubInfo(a, c->dbId, VORN_DB_DEFAULT_NAME, c->tableName, sub->reltPubVersion, c->version) == 0) {
        return a;
    }
    VORN_LOG_INFO("VORN_PUB_SERV:Pub notify info serialize is Failed.");
    if (a != nullptr) {
        freeArchiveObj(a);
    }
    return nullptr;
}

// Tells a subscriber about versions skipped without data. It relies on vornProcWaitQueuePubInfo
// having run first: while more versions are queued the subscription is still publishing and
// nothing is sent. If 6, 7 and 8 do not touch the table and 8 is the applied version, one message
// goes out, for 8.
s32 vornSendSyncDbVerMsg(SubRegInfo *r, const PubContext *k)
{
    if (isRegSubPublishing(r)) {
        return 0;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                   "VORN_PUB_SERV:send sync db version site(%s) nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu).",
                   r->siteName, (unsigned)r->nodeId, (unsigned)r->sid, k->dbId, k->tableName,
                   (unsigned long)k->version);
    ARCHIVE_OBJ_S *a = vornBuildSyncDbVersArchive(k->dbId, k->tableName, k->version);
    if (a == nullptr) {
        return -1;
    }
    // The message needs a context of its own, because the caller frees k right after this call
    // while the answer is still to come.
    PubContext *sync = vornCreatePubContext(r, k->version, k->dbId, k->tableName);
    if (sync == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:create sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info context fail.",
                     (unsigned)r->nodeId, (unsigned)r->sid, k->dbId, k->tableName, (unsigned long)k->version);
        freeArchiveObj(a);
        return -1;
    }
    s32 ret = vornsendServPubArchiveObjToNode(sync, a, VORN_PUB_SYNC_DB_VERS_OPCODE, procVornSyncDbVersAck, sync);
    // The archive is released whether or not the send worked. The context differs: after a
    // successful send it belongs to procVornSyncDbVersAck, and on failure it is freed here.
    freeArchiveObj(a);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:send sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info fail.",
                     (unsigned)r->nodeId, (unsigned)r->sid, k->dbId, k->tableName, (unsigned long)k->version);
        vornFreeContextOfPubAck(sync);
        return -1;
    }
    return 0;
}

// Settles one fetched context and takes it over on each path: it is freed, put back in the queue
// or left with the send until its answer arrives. value stays the caller's. Runs under g_pubMutex.
s32 vornRetrySendLogDataToNode(const void *value, u32 length, PubContext *k)
{
    SubRegInfo *r = vornProcessConInfoFromSubInfo(k);
    if (r == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:site=%s,nid=%u,sid=%u,dbid=%d,Table=%s pubver=%lu reginfo maybe deleted.",
                     k->siteName, (unsigned)k->nodeId, (unsigned)k->sid, k->dbId, k->tableName,
                     (unsigned long)k->version);
        vornFreeContextOfPubAck(k);
        return 0;
    }
    // The registration moved past this version while the context waited. The context is dropped
    // and the next step is taken from the registration's own version, so the chain of contexts
    // does not break.
    if (r->virPubVersion >= k->version) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table Sub Reg is new Reg in the PubQueue(relVer=%llu,virVer=%llu,needVer=%llu).",
                      (unsigned long long)r->reltPubVersion, (unsigned long long)r->virPubVersion,
                      (unsigned long long)k->version);
        (void)vornProcWaitQueuePubInfo(r, k);
        vornFreeContextOfPubAck(k);
        return 0;
    }
    u8 found = 0;
    if (vornCheckPubTblInfo(value, length, k->tableName, &found) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                       "VORN_PUB_SERV:check data need publish failed,site=%s,nid=%u,sid=%u,table=%s, needPubVers=%llu.",
                       r->siteName, (unsigned)r->nodeId, (unsigned)r->sid, k->tableName,
                       (unsigned long long)k->version);
        (void)vornRequeueFailedContext(k);
        return -1;
    }
    if (found == 0) {
        VORN_LOG_DBG("VORN_PUB_SERV:this data do not need publish,site=%s,nid=%u,sid=%u,table=%s,needPubVers=%llu,sync "
                     "virVers to %llu.",
                     r->siteName, (unsigned)r->nodeId, (unsigned)r->sid, k->tableName,
                     (unsigned long long)k->version, (unsigned long long)k->version);
        // Must precede the next call: with r at 6 and k at 7, this lets 8 be queued, whereas
        // without it 7 would be queued again and again.
        setVornRegVirVers(r, k->version);
        (void)vornProcWaitQueuePubInfo(r, k);
        (void)vornSendSyncDbVerMsg(r, k);
        vornFreeContextOfPubAck(k);
        return 0;
    }
    ARCHIVE_OBJ_S *a = vornCreateRetryPubArchiveObj(value, length, r, k);
    if (a == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Pub notify info (site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu) serialize "
                     "failed.",
                     r->siteName, (unsigned)r->nodeId, (unsigned)r->sid, k->dbId, k->tableName,
                     (unsigned long)k->version);
        (void)vornRequeueFailedContext(k);
        return -1;
    }
    s32 ret = vornPubArchiveToClient(k, a);
    freeArchiveObj(a);
    if (ret == 0) {
        // k is not freed here, since procVornPubInfoAck still needs it when the answer comes.
        return 0;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_ERROR,
                   "VORN_PUB_SERV:Pub notify info (site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu) send failed.",
                   r->siteName, (unsigned)r->nodeId, (unsigned)r->sid, k->dbId, k->tableName,
                   (unsigned long)k->version);
    return vornRequeueFailedContext(k);
}

// Works from the list of removed subscriptions, because once deleted they can no longer be looked
// up for their tables. If nothing was removed, no notice is sent.
void vornDropClientOfDbWithNotice(const char *site, u16 nodeId, u16 sid, s32 dbId)
{
    std::vector<RemovedSub> removed;
    vornDelSubRegisterOfDb(site, nodeId, sid, dbId, &removed);
    for (const RemovedSub &s : removed) {
        (void)vornSendPubInvalidNotice(s.siteName, s.nodeId, s.sid, s.dbId, s.tableName);
    }
}

// Handles at most one due context per call and returns 0 when there is none. The lock is released
// around the log read so that answers and registrations need not wait for it. The subscription may
// therefore change or vanish in between, which is why it is looked up again afterwards.
s32 vornRetryPubNotify(u8 blocking)
{
    PubContext *k = nullptr;
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        k = fetchDueRetryContext(blocking);
    }
    if (k == nullptr) {
        return 0;
    }
    void *value = nullptr;
    u32 length = 0;
    s32 ret = vornPubEnv().readPaxosLog(k->dbId, k->version, &value, &length);
    std::lock_guard<std::mutex> g(g_pubMutex);
    // A subscriber with VORN_SUB_KERNEL_SID is left out of this branch: for it a missing database
    // falls through to the next one and is tried again like any other read failure.
    if (ret == PAXOS_ERROR_READ_DB_NOT_EXIST && k->sid != VORN_SUB_KERNEL_SID) {
        VORN_LOG_ERR("VORN_PUB_SERV:nodeid(%d) sid(%d) dbid(%d) Table(%s) pubver(%lu) read paxos log failed.",
                     k->nodeId, k->sid, k->dbId, k->tableName, (unsigned long)k->version);
        // The client cannot be caught up any more: every subscription of it
        // in the database goes, and it hears of each one.
        if (vornProcessConInfoFromSubInfo(k) != nullptr) {
            // The arguments point into k, so k is freed only after the drop and its notices are
            // done.
            vornDropClientOfDbWithNotice(k->siteName, k->nodeId, k->sid, k->dbId);
        }
        vornFreeContextOfPubAck(k);
        return ret;
    }
    if (ret != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:nodeid(%u) sid(%u) dbid(%d) Table(%s)    pubver(%lu) read paxos log   failed.",
                     (unsigned)k->nodeId, (unsigned)k->sid, k->dbId, k->tableName, (unsigned long)k->version);
        // A passing failure: the same version is tried again after its
        // back-off while the subscription lasts.
        if (vornProcessConInfoFromSubInfo(k) != nullptr) {
            (void)vornRequeueFailedContext(k);
        } else {
            vornFreeContextOfPubAck(k);
        }
        return ret;
    }
    VORN_LOG_DBG("VORN_PUB_SERV:retry nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu).", (unsigned)k->nodeId,
                 (unsigned)k->sid, k->dbId, k->tableName, (unsigned long)k->version);
    ret = vornRetrySendLogDataToNode(value, length, k);
    // Released last, as both the table check and the building of the message read from value; k
    // may already be gone by now.
    vornPubEnv().freeLog(value);
    return ret;
}
