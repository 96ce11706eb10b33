/*
 * Keeps subscriptions in nested lists under g_SubMgDb: databases, their tables, the tables'
 * subscribers. The find calls just look, while the get calls create a missing record, so a
 * registration gets the database, gets the table, then adds the subscriber. Removals run the other
 * way and prune a table left without subscribers, then a database left without tables. std::list
 * keeps a record's address valid while its neighbours come and go, but a table or database pointer
 * may dangle after a removal and must be looked up again. Without the root, lookups give null and
 * bulk removals do nothing.
 */
#include "server/publish/sub_registry.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/sql_name.h"
#include "platform/text_copy.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"
#include "server/publish/pub_env.h"

std::mutex g_pubMutex;
std::list<SubMgDbInfo> *g_SubMgDb = nullptr;

namespace {
bool sameAddr(const SubRegInfo &r, const char *site, u16 nodeId, u16 sid)
{
    return r.nodeId == nodeId && r.sid == sid && vornStrncmp(r.siteName, site, sizeof(r.siteName)) == 0;
}

bool matchesBulk(const SubRegInfo &r, const char *site, u16 nodeId, u16 sid)
{
    // One wildcard half is enough, and the site is then ignored: node 2 with session id 0 matches
    // the subscribers of all nodes, not just those of node 2.
    return vornIsWildcardSubAddr(nodeId, sid) || sameAddr(r, site, nodeId, sid);
}

void noteRemoved(std::vector<RemovedSub> *removed, const SubRegInfo &r, s32 dbId, const char *table)
{
    if (removed == nullptr) {
        return;
    }
    RemovedSub out {};
    memcpy(out.siteName, r.siteName, sizeof(out.siteName));
    out.nodeId = r.nodeId;
    out.sid = r.sid;
    out.dbId = dbId;
    // Copies the full 64 bytes, so `table` must be a record's tableName array and not a shorter
    // string.
    memcpy(out.tableName, table, sizeof(out.tableName));
    removed->push_back(out);
}

void copyName(char *dst, size_t size, const char *src) { vornCopyText(dst, size, src); }

// Removes the database record when it has no table left.
void pruneDb(SubMgDbInfo *db)
{
    if (g_SubMgDb == nullptr || !db->tables.empty()) {
        return;
    }
    // Compared by address, so exactly this record goes; the caller's `db` dangles afterwards.
    g_SubMgDb->remove_if([db](const SubMgDbInfo &d) { return &d == db; });
}

// Has to run before pruneDb, which judges a database by its table list: an empty table still
// listed would keep the database alive.
void pruneTab(SubMgTabInfo *tab, SubMgDbInfo *db)
{
    if (tab->subscribers.empty()) {
        db->tables.remove_if([tab](const SubMgTabInfo &t) { return &t == tab; });
    }
}
}  // namespace

bool vornIsWildcardSubAddr(u16 nodeId, u16 sid) { return nodeId == VORN_SUB_ANY_NODE || sid == VORN_SUB_ANY_SID; }

s32 vornInitSubRegister()
{
    // A repeated call keeps the existing root and the subscriptions in it.
    if (g_SubMgDb != nullptr) {
        return 0;
    }
    g_SubMgDb = new (std::nothrow) std::list<SubMgDbInfo>();
    if (g_SubMgDb == nullptr) {
        VORN_LOG_ERR("Allocate memory for tPubasyncontext failed.");
        return -1;
    }
    return 0;
}

s32 vornExitSubRegister()
{
    // The wildcard address alone selects all subscribers; the site text plays no part in the
    // match. With no root this does nothing, and the delete of a null pointer below is harmless.
    vornDelSubRegister("local stie QX-2", VORN_SUB_ANY_NODE, VORN_SUB_ANY_SID);
    delete g_SubMgDb;
    g_SubMgDb = nullptr;
    return 0;
}

SubMgDbInfo *vornFindSubMgDbInfoByDbid(s32 dbId)
{
    if (g_SubMgDb == nullptr) {
        return nullptr;
    }
    for (SubMgDbInfo &db : *g_SubMgDb) {
        if (db.dbId == dbId) {
            return &db;
        }
    }
    return nullptr;
}

// `version` seeds a new record only; an existing one keeps its lastPubVersion. A new record has no
// tables yet and stays until a removal prunes it.
SubMgDbInfo *vornGetSubMgDbInfoByDbid(s32 dbId, u64 version)
{
    if (g_SubMgDb == nullptr) {
        return nullptr;
    }
    if (SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(dbId)) {
        return db;
    }
    SubMgDbInfo &db = g_SubMgDb->emplace_back();
    db.dbId = dbId;
    db.lastPubVersion = version;
    return &db;
}

SubMgTabInfo *vornFindSubMgTabInfoByTab(SubMgDbInfo *db, const char *table)
{
    if (db == nullptr || table == nullptr) {
        return nullptr;
    }
    // A table named in another ASCII case is the same table to SQLite, so
    // its subscribers are one list.
    for (SubMgTabInfo &tab : db->tables) {
        if (isSameSqlName(tab.tableName, table, sizeof(tab.tableName))) {
            return &tab;
        }
    }
    return nullptr;
}

// The first subscriber's spelling becomes the table's name here; later ones that differ only in
// ASCII case join the same record.
SubMgTabInfo *vornGetSubMgTabInfoByTab(SubMgDbInfo *db, const char *table)
{
    if (db == nullptr || table == nullptr) {
        return nullptr;
    }
    if (SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, table)) {
        return tab;
    }
    SubMgTabInfo &tab = db->tables.emplace_back();
    copyName(tab.tableName, sizeof(tab.tableName), table);
    return &tab;
}

SubRegInfo *vornFindSubInfobySid(SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid)
{
    if (tab == nullptr) {
        return nullptr;
    }
    for (SubRegInfo &r : tab->subscribers) {
        if (sameAddr(r, site, nodeId, sid)) {
            return &r;
        }
    }
    return nullptr;
}

// Adds a subscriber or, when `first` is set, resets the one already stored under the same site,
// node and session. The request's pubVersion goes to virPubVersion and its secondVersion to
// reltPubVersion.
s32 vornAddRegSubInfo(SubMgTabInfo *tab, const SubInfo *info, u8 first)
{
    if (tab == nullptr || info == nullptr) {
        return -1;
    }
    // A wildcard address would make every later bulk removal with it wipe
    // all clients' subscriptions: such an address is never a subscriber.
    if (vornIsWildcardSubAddr(info->nodeId, info->sessionId)) {
        VORN_LOG_WARN("VORN_PUB_SERV:refuse wildcard subscriber node(%u) sid(%u).", (unsigned)info->nodeId,
                      (unsigned)info->sessionId);
        return -1;
    }
    SubRegInfo *r = vornFindSubInfobySid(tab, info->siteName, info->nodeId, info->sessionId);
    if (r != nullptr) {
        // A repeated re-subscription must not disturb a publication in progress, so versions,
        // status and epoch stay as they are.
        if (first == 0) {
            return VORN_ERR_SUB_REGISTERED;
        }
        VORN_LOG_INFO("VORN first receive reg info site(%s) node(%u) sid(%u) dbid(%u) table(%s) curbVerson(%u) "
                      "dbVerson(%u).",
                      info->siteName, (unsigned)info->nodeId, (unsigned)info->sessionId, (unsigned)info->dbId,
                      tab->tableName, (unsigned)info->secondVersion, (unsigned)info->pubVersion);
        r->reltPubVersion = info->secondVersion;
        r->virPubVersion = info->pubVersion;
        // Going back to idle needs the new epoch below: an answer to something sent before the
        // reset can then be told from one that belongs to the new registration. gapCount is left
        // alone.
        r->status = VORN_SUB_IDLE;
        createRegSubEpoch(&r->epoch);
        return 0;
    }
    SubRegInfo rec {};
    copyName(rec.siteName, sizeof(rec.siteName), info->siteName);
    rec.nodeId = info->nodeId;
    rec.sid = info->sessionId;
    rec.reltPubVersion = info->secondVersion;
    rec.virPubVersion = info->pubVersion;
    createRegSubEpoch(&rec.epoch);
    tab->subscribers.push_back(rec);
    return 0;
}

// May free both `tab` and `db` when this was the last subscriber, so the caller must not use
// either pointer after the call.
void vornDelRegSubInfo(SubMgDbInfo *db, SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid)
{
    if (db == nullptr || tab == nullptr) {
        return;
    }
    auto it = std::find_if(tab->subscribers.begin(), tab->subscribers.end(),
                           [&](const SubRegInfo &r) { return sameAddr(r, site, nodeId, sid); });
    if (it == tab->subscribers.end()) {
        return;
    }
    tab->subscribers.erase(it);
    pruneTab(tab, db);
    pruneDb(db);
}

// Removes the matching subscribers of one table and then the table itself if none is left. An
// empty database record is left for the caller to prune, since the caller may still be walking its
// tables.
void vornExitSubInfoRegister(SubMgTabInfo *tab, SubMgDbInfo *db, const char *site, u16 nodeId, u16 sid,
                             std::vector<RemovedSub> *removed)
{
    for (auto it = tab->subscribers.begin(); it != tab->subscribers.end();) {
        auto next = std::next(it);
        if (matchesBulk(*it, site, nodeId, sid)) {
            noteRemoved(removed, *it, db->dbId, tab->tableName);
            tab->subscribers.erase(it);
        }
        it = next;
    }
    pruneTab(tab, db);
}

void vornExitSubTabRegister(SubMgDbInfo *db, const char *site, u16 nodeId, u16 sid,
                            std::vector<RemovedSub> *removed)
{
    for (auto it = db->tables.begin(); it != db->tables.end();) {
        // Taken first because the call below may erase the table that `it` points to.
        auto next = std::next(it);
        vornExitSubInfoRegister(&*it, db, site, nodeId, sid, removed);
        it = next;
    }
    pruneDb(db);
}

void vornDelSubRegisterOfDb(const char *site, u16 nodeId, u16 sid, s32 dbId, std::vector<RemovedSub> *removed)
{
    if (g_SubMgDb == nullptr) {
        return;
    }
    for (auto it = g_SubMgDb->begin(); it != g_SubMgDb->end();) {
        // The database record may be pruned inside the call, so the next position is fetched while
        // `it` is still valid.
        auto next = std::next(it);
        if (it->dbId == dbId) {
            vornExitSubTabRegister(&*it, site, nodeId, sid, removed);
        }
        it = next;
    }
}

void vornDelSubRegister(const char *site, u16 nodeId, u16 sid, std::vector<RemovedSub> *removed)
{
    if (g_SubMgDb == nullptr) {
        return;
    }
    for (auto it = g_SubMgDb->begin(); it != g_SubMgDb->end();) {
        auto next = std::next(it);
        vornExitSubTabRegister(&*it, site, nodeId, sid, removed);
        it = next;
    }
}

void vornDelsubMgTabInfo(SubMgTabInfo *tab, SubMgDbInfo *db)
{
    if (tab == nullptr || db == nullptr) {
        return;
    }
    // The name is compared from a copy because `tab` is itself one of the records being removed.
    char name[64];
    memcpy(name, tab->tableName, sizeof(name));
    db->tables.remove_if([&](const SubMgTabInfo &t) { return isSameSqlName(t.tableName, name, sizeof(name)); });
    pruneDb(db);
}

bool isRegSubPublishing(const SubRegInfo *sub) { return sub != nullptr && sub->status == VORN_SUB_PUBLISHING; }

void setRegSubStatus(SubRegInfo *sub, s16 status)
{
    if (sub != nullptr) {
        sub->status = status;
    }
}

void createRegSubEpoch(u64 *epoch)
{
    // Strictly increasing even when the clock does not move between two
    // registrations, so an old registration's answers are always told apart.
    static u64 s_lastEpoch = 0;
    u64 now = vornMonoNs();
    // With a last epoch of 100, a clock reading of 150 gives 150, while 100 or 90 gives 101. The
    // static has no lock of its own and relies on g_pubMutex being held.
    s_lastEpoch = now > s_lastEpoch ? now : s_lastEpoch + 1;
    *epoch = s_lastEpoch;
}
