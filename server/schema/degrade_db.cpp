/*
 * Keeps an in-memory list of databases to be deleted and works it off by asking the master to
 * delete them. Entries are added one at a time; each pass compares them with the databases that
 * now carry their names, drops those that no longer match and sends a delete request for the rest.
 * A sent entry stays listed until the acknowledgement reports the database deleted or absent, so a
 * lost or failed request is repeated by a later pass. The list exists only between the init and
 * exit calls, and one shared mutex guards both its pointer and its contents.
 */
#include "server/schema/degrade_db.h"

#include <stdio.h>
#include <string.h>

#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "server/core/cls_info.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_send.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace {

constexpr u16 kNoMaster = 65535;

// The count is kept by hand beside the list, so every insertion and erasure must change both under
// the write lock.
struct DegradeDbList {
    std::list<DegradeDbEntry> entries;
    u32 count = 0;
};

std::shared_mutex g_degradeDblock;
std::unique_ptr<DegradeDbList> g_degradeDb;

s32 sendToServer(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *ctx)
{
    return sendServArchiveObjToServer(nodeId, archive, opcode, callback, ctx);
}

const DegradeDbLink kServerLink = {getVornClsMasterId, sendToServer};
DegradeDbLink s_link = kServerLink;

// Cuts a longer text to 31 characters plus the terminator and stores null as an empty name, so the
// result is always terminated.
void copyName(char (&out)[VORN_DEGRADE_NAME_LEN], const char *text)
{
    snprintf(out, sizeof(out), "%s", text != nullptr ? text : "");
}

bool sameName(const char *a, const char *b) { return vornStrncmp(a, b, VORN_DEGRADE_NAME_LEN) == 0; }

// Removes the entry of that id and name; the caller holds the write lock.
void removeEntry(u32 dbId, const char *name)
{
    // An acknowledgement may arrive after the list was destroyed; there is then nothing to remove.
    if (g_degradeDb == nullptr) {
        return;
    }
    for (auto it = g_degradeDb->entries.begin(); it != g_degradeDb->entries.end(); ++it) {
        // Both id and name must match: a late answer for id 7 must not drop an entry for id 9
        // under the same name.
        if (it->dbId == dbId && sameName(it->dbName, name)) {
            g_degradeDb->entries.erase(it);
            g_degradeDb->count--;
            return;
        }
    }
}

// What the database that carries the entry's name is now.
enum class Holder { SAME, GONE, OTHER };

// Looks the name up twice, first for the id and then for the type. The outputs are preset so the
// caller can log them whatever the result. With an entry of id 7, a name now held by id 12 gives
// OTHER, and so does id 7 with a different type.
Holder holderOfName(const DegradeDbEntry &entry, s32 *nowId, char (&nowType)[VORN_DEGRADE_NAME_LEN])
{
    *nowId = -1;
    nowType[0] = '\0';
    if (vornInstLookup().dbIdByName(entry.dbName, nowId) != 0) {
        return Holder::GONE;
    }
    // The database can disappear between the two lookups, so a failure here also counts as gone.
    if (vornInstLookup().dbTypeByName(entry.dbName, nowType, sizeof(nowType)) != 0) {
        return Holder::GONE;
    }
    return static_cast<u32>(*nowId) == entry.dbId && sameName(nowType, entry.dbType) ? Holder::SAME : Holder::OTHER;
}

}  // namespace

// The link is copied, so the caller's struct need not outlive the call. No lock covers it: switch
// it only while no pass is running.
void setDegradeDbLink(const DegradeDbLink *link) { s_link = link != nullptr ? *link : kServerLink; }

// A repeated call keeps the existing list and its entries.
s32 initVornDegradeHanle()
{
    std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
    if (g_degradeDb == nullptr) {
        g_degradeDb.reset(new (std::nothrow) DegradeDbList());
        if (g_degradeDb == nullptr) {
            VORN_LOG_ERR("Allocate memory for degrade DB failed.");
            return -1;
        }
    }
    return 0;
}

void exitVornDegradeHanle()
{
    std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
    g_degradeDb.reset();
}

s32 vornAddDegradeDbInfo(u32 dbId, const char *name, const char *type)
{
    if (name == nullptr || type == nullptr) {
        VORN_LOG_ERR("Allocate memory for add degrade db info failed.");
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
    if (g_degradeDb == nullptr) {
        VORN_LOG_ERR("Allocate memory for add degrade db info failed.");
        return -1;
    }
    // Only the id decides a duplicate: adding id 7 as "a" and then as "b" keeps "a" and still
    // returns 0.
    for (const DegradeDbEntry &e : g_degradeDb->entries) {
        if (e.dbId == dbId) {
            VORN_LOG_INFO("repeat add degrade db info, dbId(%d) dbName(%s) dbType(%s)", (s32)dbId, name, type);
            return 0;
        }
    }
    VORN_LOG_INFO("add degrade db info, dbId(%d) dbName(%s) dbType(%s)", (s32)dbId, name, type);
    DegradeDbEntry entry {};
    entry.dbId = dbId;
    copyName(entry.dbName, name);
    copyName(entry.dbType, type);
    g_degradeDb->entries.push_back(entry);
    g_degradeDb->count++;
    return 0;
}

void vornDeleteDegradeDbInfoByName(const char *name)
{
    if (name == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
    if (g_degradeDb == nullptr) {
        return;
    }
    // Removes the first match only; entries with different ids may share a name, and the later
    // ones stay.
    for (auto it = g_degradeDb->entries.begin(); it != g_degradeDb->entries.end(); ++it) {
        if (sameName(it->dbName, name)) {
            g_degradeDb->entries.erase(it);
            g_degradeDb->count--;
            return;
        }
    }
}

std::vector<DegradeDbEntry> dumpDegradeDbList()
{
    std::shared_lock<std::shared_mutex> guard(g_degradeDblock);
    if (g_degradeDb == nullptr) {
        return {};
    }
    return {g_degradeDb->entries.begin(), g_degradeDb->entries.end()};
}

// Returns 0 once the request is sent, not once the database is deleted; the outcome arrives in
// procVornDeleteDegradeDbAck. The context carries its own copy of the entry because the list may
// change before then.
s32 vornProcessDeleteDegradeDb(const DegradeDbEntry *entry)
{
    if (entry == nullptr) {
        return -1;
    }
    auto *ctx = static_cast<DegradeDbDelCtx *>(allocVornMem(sizeof(DegradeDbDelCtx)));
    if (ctx == nullptr) {
        VORN_LOG_ERR("Allocate memory for delete degrade db failed, dbName(%s).", entry->dbName);
        return -1;
    }
    ctx->dbId = entry->dbId;
    copyName(ctx->dbName, entry->dbName);
    copyName(ctx->dbType, entry->dbType);
    ARCHIVE_OBJ_S *archive = deleteDbDesArch(entry->dbName);
    if (archive == nullptr) {
        VORN_LOG_ERR("create vorn db des of delete degrade db fail, dbName(%s).", entry->dbName);
        freeVornMemSub(ctx);
        return -1;
    }
    u16 master = kNoMaster;
    // The lookup can succeed and still yield 65535, meaning no master is known, so both are
    // checked.
    if (s_link.masterId(&master) != 0 || master == kNoMaster) {
        VORN_LOG_ERR("Get vorn master id is invalid.");
        freeArchiveObj(archive);
        freeVornMemSub(ctx);
        return -1;
    }
    s32 ret = s_link.send(master, archive, VORN_OP_DELETE_DB, procVornDeleteDegradeDbAck, ctx);
    // The archive is released here whether or not the send succeeded. The context differs: after a
    // successful send it belongs to the acknowledgement, and only a failed send leaves it to be
    // freed here.
    freeArchiveObj(archive);
    if (ret != 0) {
        VORN_LOG_ERR("VORN send delete degrade db to master fail, dbName(%s).", entry->dbName);
        freeVornMemSub(ctx);
        return -1;
    }
    return 0;
}

s32 vornProcessDegradeDb()
{
    // Erasing needs the exclusive lock, which cannot be taken while this thread holds the shared
    // one. Copies are therefore collected during the walk and removed afterwards.
    std::vector<DegradeDbEntry> stale;
    {
        std::shared_lock<std::shared_mutex> guard(g_degradeDblock);
        if (g_degradeDb == nullptr || g_degradeDb->entries.empty()) {
            return 0;
        }
        VORN_LOG_INFO("the num of degrade db is %u.", g_degradeDb->count);
        for (const DegradeDbEntry &e : g_degradeDb->entries) {
            s32 nowId = -1;
            char nowType[VORN_DEGRADE_NAME_LEN];
            Holder holder = holderOfName(e, &nowId, nowType);
            if (holder != Holder::SAME) {
                // Deleting by name now would take whatever database carries
                // the name: only the recorded one is deleted.
                if (holder == Holder::GONE) {
                    VORN_LOG_INFO("degrade db is gone, dbId(%d) dbName(%s) dbType(%s).", (s32)e.dbId, e.dbName,
                                  e.dbType);
                } else {
                    VORN_LOG_WARN("degrade db name is now held by dbId(%d) dbType(%s), keep it; drop entry dbId(%d) "
                                  "dbName(%s) dbType(%s).",
                                  nowId, nowType, (s32)e.dbId, e.dbName, e.dbType);
                }
                stale.push_back(e);
                continue;
            }
            // The shared lock is still held here while the acknowledgement takes it exclusively,
            // so the send must not run the callback on this thread before returning. A failed send
            // is only logged; the entry stays for the next pass.
            s32 ret = vornProcessDeleteDegradeDb(&e);
            VORN_LOG_INFO("start to delete degrade db, dbId(%d) dbName(%s) dbType(%s), ret=%d.", (s32)e.dbId,
                          e.dbName, e.dbType, ret);
        }
    }
    if (!stale.empty()) {
        std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
        // The list may have changed between the two locks, so each entry is searched for again by
        // id and name.
        for (const DegradeDbEntry &e : stale) {
            removeEntry(e.dbId, e.dbName);
        }
    }
    return 0;
}

s32 procVornDeleteDegradeDbAck(s32 result, void *ackArchive, void *context)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(ackArchive);
    auto *ctx = static_cast<DegradeDbDelCtx *>(context);
    s32 outcome = 0;
    // With a non-zero result the reply is not parsed; the outcome is set to 1 and the entry is
    // kept.
    if (result != 0) {
        VORN_LOG_ERR("VORN server delete db fail(ret:%d).", result);
        outcome = 1;
    } else if (archive == nullptr) {
        VORN_LOG_ERR("archiveObj is NULL");
        outcome = -1;
    } else if (IArchiveAck(archive, &outcome) != 0) {
        VORN_LOG_ERR("VORN Server reply OK, but parse handle result from archive fail.");
        outcome = -1;
    }
    if (ctx == nullptr) {
        // Without a context the entry cannot be identified, so the list is left alone.
        VORN_LOG_ERR("db info context is null.");
    } else if (outcome == VORN_OK || outcome == VORN_ERR_DB_NOT_EXIST) {
        {
            std::unique_lock<std::shared_mutex> guard(g_degradeDblock);
            removeEntry(ctx->dbId, ctx->dbName);
        }
        VORN_LOG_INFO("delete degrade db suceess, dbId(%d) dbName(%s) dbType(%s), ret=%d.", (s32)ctx->dbId,
                      ctx->dbName, ctx->dbType, outcome);
    } else {
        VORN_LOG_WARN("delete degrade db fail, dbId(%d) dbName(%s) dbType(%s), ret=%d.", (s32)ctx->dbId, ctx->dbName,
                      ctx->dbType, outcome);
    }
    // The request ends here on every path, so its context and the reply archive are both released.
    freeVornMemSub(ctx);
    freeArchiveObj(archive);
    return 0;
}
