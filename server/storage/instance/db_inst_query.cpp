/*
 * Answers questions about registered databases in two ways. The list queries copy the whole
 * registry through getAllDBInsts and then drop the copies that do not match, so the filtering
 * works on private data and the caller must free what is left. The single-value queries walk the
 * live records with a callback that returns 0 to go on and 1 to stop, and carry the answer out in
 * a captured variable. The last two functions serve the consensus side: one compares node maps,
 * the other passes a log file fault to the storage environment.
 */
#include "server/storage/instance/db_inst_query.h"

#include <stdlib.h>

#include "outside/nodefabric/node_identity.h"
#include "server/core/mon_adaptor.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

constexpr u32 kPaxosLogFileException = 7;
constexpr u32 kRealDbOption = 2;
constexpr u32 kNodeMapBytes = 64;

// Copies of every record, then only those the pick keeps.
template <typename Pick>
s32 copyChosen(DbInstList *list, Pick pick)
{
    if (list == nullptr || getAllDBInsts(list) != 0) {
        return -1;
    }
    DbInstElement *e = list->first;
    while (e != nullptr) {
        // The successor is read first because the element may be unlinked and freed before the
        // loop moves on.
        DbInstElement *next = e->next;
        if (!pick(e->info)) {
            unlinkDbInstElement(list, e);
            free(e);
        }
        e = next;
    }
    return 0;
}

// Eight nodes share a byte, lowest bit first: node 10 is bit 2 of byte 1.
bool bitOf(const u8 *map, u32 node) { return (map[node / 8] & (1u << (node % 8))) != 0; }

}  // namespace

s32 dumpDbInstById(s32 dbId, DbInstList *list)
{
    if (copyChosen(list, [dbId](const DbInstInfo &i) { return i.dbId == dbId; }) != 0) {
        return -1;
    }
    // No match is a failure here, unlike in dumpDbInstByPrio and getRealDBInsts, which return 0
    // with an empty list. Nothing is left to free in this case.
    if (list->count == 0) {
        VORN_LOG_WARN("not find db %d info", dbId);
        return -1;
    }
    return 0;
}

s32 dumpDbInstByPrio(u8 priority, DbInstList *list)
{
    return copyChosen(list, [priority](const DbInstInfo &i) { return i.startPriority == priority; });
}

s32 getRealDBInsts(DbInstList *list)
{
    return copyChosen(list, [](const DbInstInfo &i) { return i.virOption == kRealDbOption; });
}

s32 getDbInstanceByName(const char *name, DbInstList *list)
{
    // A null name is refused before the list is touched, so the list then keeps whatever it held.
    if (name == nullptr ||
        copyChosen(list, [name](const DbInstInfo &i) { return isSameDbName(i.dbName, name); }) != 0) {
        return -1;
    }
    if (list->count == 0) {
        VORN_LOG_WARN("fine db(%s) instance failed.", name);
        return -1;
    }
    return 0;
}

// Searches the caller's copies and not the registry, so the version is the one at the time of
// copying and a later updateDbInstSchemaById does not show.
s32 getDbSchemaByDbId(const DbInstList *list, s32 dbId, u32 *schemaVersion)
{
    if (list == nullptr || schemaVersion == nullptr) {
        return -1;
    }
    for (const DbInstElement *e = list->first; e != nullptr; e = e->next) {
        if (e->info.dbId == dbId) {
            *schemaVersion = e->info.schemaVersion;
            return 0;
        }
    }
    VORN_LOG_WARN("VORN_VIR: there is no db(%d) inst.", dbId);
    return -1;
}

s32 updateDbInstSchemaById(s32 dbId, u32 schemaVersion)
{
    // The result of the walk is discarded, so this flag is what tells an updated record from an
    // unknown id.
    bool found = false;
    (void)forEachDbInstWrite([&](DbInstInfo &i) {
        if (i.dbId != dbId) {
            return 0;
        }
        i.schemaVersion = schemaVersion;
        found = true;
        return 1;
    });
    if (!found) {
        VORN_LOG_WARN("update db %d schema failed.", dbId);
        return -1;
    }
    return 0;
}

// The store type alone decides. A null or unknown name matches no record and gives 0, the same as
// a database that is not on disk.
s32 checkDbSupportExport(const char *name)
{
    s32 answer = 0;
    (void)forEachDbInstRead([&](const DbInstInfo &i) {
        if (name == nullptr || !isSameDbName(i.dbName, name)) {
            return 0;
        }
        answer = i.storeType == DB_STORE_DISK ? 1 : 0;
        if (answer == 0) {
            VORN_LOG_INFO("VORN_IMPORT_EXPORT: db(%s) is not support export.", name);
        }
        return 1;
    });
    return answer;
}

s32 checkDbisRealdbByDbId(s32 dbId)
{
    s32 answer = 0;
    (void)forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.dbId != dbId) {
            return 0;
        }
        answer = i.virOption == kRealDbOption ? 1 : 0;
        return 1;
    });
    // An unknown id also ends here, so 0 does not prove that the database exists.
    if (answer == 0) {
        VORN_LOG_DBG("VORN_VIR: db(%d) is not realdb.", dbId);
    }
    return answer;
}

s32 isDbInstIsStart(const DbInstElement *element) { return element != nullptr && element->info.isStarting == 1; }

s32 isSnapShotAndPaxosVersionEqual()
{
    // Starting from 1 means that a registry without disk databases counts as equal; the first
    // mismatch settles the answer and stops the walk.
    s32 equal = 1;
    (void)forEachDbInstRead([&](const DbInstInfo &i) {
        // Only disk databases have a consensus group whose log the copy
        // follows; view and in-memory databases have nothing to compare.
        if (i.dbId == 0 || i.storeType != DB_STORE_DISK) {
            return 0;
        }
        u64 version = 0;
        // A version that cannot be read counts as not equal, since a match could not be shown.
        if (paxosBinding().paxosGetMaxVersion(i.paxosInstId, &version) != 0) {
            VORN_LOG_WARN("get db paxos(paxos_id: %d) last committed version fail.", i.paxosInstId);
            equal = 0;
            return 1;
        }
        bool same = version == i.realDiskVersion;
        VORN_LOG_INFO("check paxos id %d, db id = %d name = %s, paxosVersion = %lu, realDiskSnapshotversion = %lu %s",
                      i.paxosInstId, i.dbId, i.dbName, (unsigned long)version, (unsigned long)i.realDiskVersion,
                      same ? "equal." : "not equal.");
        if (!same) {
            equal = 0;
            return 1;
        }
        return 0;
    });
    return equal;
}

s32 isNeedStopPaxosRetry(s32 paxosInstId)
{
    u8 work[VORN_NODE_BITMAP_BYTES] = {};
    u8 online[kNodeMapBytes] = {};
    (void)getVornClsWorkMap(work);
    // Without the online map no node can be called down, so the answer is 0 and retrying goes on.
    if (getOnlineManagerNodeMap(online) != 0) {
        return 0;
    }
    unsigned long long workBits = work[0];
    unsigned long long onlineBits = online[0];
    VORN_LOG_DBG("Vorn work map %llu online map %llu.", workBits, onlineBits);
    // Looks for a node that is in the work map but not online. With work 7 and online 5, node 1 is
    // the first such node and the result is 1. The instance id is used only in the log.
    for (u32 node = 0; node < 8; ++node) {
        if (bitOf(work, node) && !bitOf(online, node)) {
            VORN_LOG_WARN("Vorn nid(%d) is down, paxosId=%d, work map %llu online map %llu", (int)node, paxosInstId,
                          workBits, onlineBits);
            return 1;
        }
    }
    return 0;
}

void paxosHandleLogFileException(s32 paxosInstId)
{
    // The handler is given the address of a local, which is valid only until this function
    // returns.
    s32 id = paxosInstId;
    (void)storageEnv().processException(kPaxosLogFileException, &id);
}
