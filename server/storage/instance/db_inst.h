// Database instances: the record of every database the server serves, the
// registry of business databases (g_businessInstList) with its lookups and
// copies, the metadata database's own record (g_cfgDbInst), pooled connections
// and the per-instance request queues.
//
// Locking: lookups and copies hold the registry's read lock; insertion,
// removal and every change of a listed record's fields hold the write lock.
// Connections are taken from and given back to a record's pool while the read
// lock is held, so a pool cannot be destroyed between its ready test and the
// take: whoever destroys a listed record's pool holds the write lock
// (finiConnOfInst).
#ifndef VORN_SERVER_STORAGE_DB_INST_H
#define VORN_SERVER_STORAGE_DB_INST_H

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "outside/nodefabric/cluster_queue.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/core/subsys_ops.h"
#include "server/storage/instance/db_inst_record.h"
#include "server/storage/sql/check_fields.h"
#include "server/storage/sql/sqlite_pool.h"

struct DbInstElement {
    DbInstElement *next;
    DbInstElement *prev;
    DbInstInfo info;
};

// A list of elements: the registry's own, or a caller's list of copies.
struct DbInstList {
    DbInstElement *first;
    DbInstElement *last;
    u32 count;
};

struct BusinessInstList {
    std::shared_mutex lock;
    s32 nextMemDbId;
    DbInstList list;
};

extern BusinessInstList g_businessInstList;
// The metadata database's live record (pools, queues, versions, state), kept
// outside the registry and its lock; its version counters are raised with
// atomic increments.
extern DbInstInfo g_cfgDbInst;

// Names: vornIsDbName (platform/db_name.h) and isSafeStoredDbName (check_fields.h), the
// rules admission applies too.
// Equal length and equal first 32 characters.
bool isSameDbName(const char *a, const char *b);

// Manager.
s32 initInstManager();
s32 finiInstManager();

// Records.
DbInstElement *createDbInst(s32 dbId, DbStoreType storeType, const char *dbType, const char *dbName, u64 importSeq);
void freeDbInstElement(DbInstElement *element);  // queues destroyed, pools untouched
s32 addInstToDbList(DbInstElement *element);
s32 delInstToDbList(DbInstElement *element);
s32 removeInstByDbName(const char *name);
s32 destoryDbInst(const char *name);
void freeDbInstance();
DbMediaType bulidDbInstMediaType(const char *dbType);

// Lookups.
s32 checkDbIsExist(const char *name);
s32 isDbInstExistByName(const char *name);
s32 getDbInstByDbName(const char *name);
s32 getDbIdByDbName(s32 *out, const char *name);
s32 getDbNameByDbInst(s32 dbId, char **out);
s32 getDbTypeByName(const char *name, char out[VORN_DB_NAME_LEN]);
s32 getDbImportSeqByName(const char *name, u64 *out);
u32 getRealDbCntByDbType(const char *dbType);
s32 checkDbIsBusy(const char *name);
s32 checkDbIsBusyById(s32 dbId);
s32 openDbInst(const char *name);
s32 closeDbInst(s32 dbId);
s32 getAllExportDBName(char **names, u32 *count);

// Copies into a caller-owned list (initialised by the callee; release with
// freeInstElementList).
s32 getAllDBInsts(DbInstList *list);
s32 getDBInstsByDBType(const char *dbType, DbInstList *list);
s32 getDiskDbInstByDbType(const char *dbType, DbInstList *list);
s32 getViewDbInstByDbType(const char *dbType, DbInstList *list);
s32 getRealDBInstsByDBType(const char *dbType, DbInstList *list);
void freeInstElementList(DbInstList *list);
s32 dumpVornInstByDbName(const char *name, DbInstInfo *out);

// Connections.
sqlite3 *getDbConnOfDbInstance(s32 dbId, u32 mode);
void addDbConnToDbInst(s32 dbId, sqlite3 *conn, u32 mode);
// Destroys the pool of a mode when it is ready and clears its flag. For a
// listed record the caller holds the registry's write lock.
void finiConnOfInst(DbInstInfo *info, u32 mode);

// Request queues.
s32 createReqQueueOfInst(DbInstInfo *info);
s32 destoryReqQueueOfInst(DbInstInfo *info);
s32 initReqQueueOfInst(DbInstInfo *info);
s32 addDbReqToInstanceQueue(s32 dbId, void *req, u32 reqType, u32 mode);
// Takes the oldest request of a queue without waiting; null when it is
// empty or the database has none.
void *fetchDbReqFromInstanceQueue(s32 dbId, u32 reqType, u32 mode);
void updateDbQueueState(s32 dbId, u32 mode, CLUSTER_QUEUE_S *queue);
// The fill state of a database's write queue of that mode, read again.
void refreshDbQueueState(s32 dbId, u32 mode);
s32 setDbQueueState(s32 dbId, u8 state);
s32 getDbQueueState(s32 dbId, u8 *out);
// Who frees a queued request left in a destroyed queue: the requests are
// request execution's, which the composition root installs. Absent, nothing
// can have been queued, so there is nothing to free.
struct VornQueuedReqFree {
    void (*freeReq)(void *req) = [](void *) {};
};
// Installed by the one rule of the records: a null slot keeps its absent
// answer, and the count of such slots is returned.
inline u32 setVornQueuedReqFree(const VornQueuedReqFree &release)
{
    return VornSubsysTable<VornQueuedReqFree>::install(release);
}
// Frees a request taken out of an instance queue with that function.
void freeDbQueuedReq(void *req);

// State.
s32 setDbInstState(s32 dbId, DbInstState state);

// Metadata database.
s32 getCfgDbId();
u32 getCfgSchemaVersion();
CLUSTER_QUEUE_S *getCfgWriteQueue(u32 mode);
CLUSTER_QUEUE_S *getCfgReadQueue(u32 mode);
s32 setCfgDbPaxosId(s32 id);
s32 getCfgDbPaxosId();
s32 getCfgDbPaxosInstance();

// Consensus ids.
s32 getPaxosIdOfDbInst(s32 dbId);
s32 getPaxosIdByDbId(s32 dbId, s32 *out);
s32 getDbIdOfPaxosInst(s32 paxosInstId);

// Walk helpers for storage's own files: run fn on each listed record under
// the read (or write) lock; fn returns non-zero to stop, which is returned.
template <typename Fn>
s32 forEachDbInstRead(Fn fn)
{
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        s32 ret = fn(e->info);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
template <typename Fn>
s32 forEachDbInstWrite(Fn fn)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        s32 ret = fn(e->info);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
// The first listed record with the id (lock held by the caller), or null.
DbInstInfo *findListedDbInstById(s32 dbId);
DbInstInfo *findListedDbInstByName(const char *name);
void appendDbInstElement(DbInstList *list, DbInstElement *element);
void unlinkDbInstElement(DbInstList *list, DbInstElement *element);

#endif
