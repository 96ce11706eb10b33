/*
 * Brings single databases up and down on this node and keeps their records in g_businessInstList
 * in step with their pools, directories and consensus instances. A disk start prepares the disk
 * file, opens the cache pools, loads the versions into the record and, on a serving node, starts
 * consensus. The stops close the pools under the registry's write lock and take a copy of the
 * record, from which the directories can still be found once the record is gone. An import first
 * runs getSingleDbinstFromCfgDb to list the record, then startSingleInstanceByName.
 */
#include "server/storage/instance/db_inst_start.h"

#include <stdlib.h>

#include <vector>

#include "server/core/serv_facts.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/arch_db_desc.h"
#include "server/storage/copies/cache_file.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_paxos.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"
#include "server/storage/copies/view_db.h"
#include "server/storage/copies/write_cache.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;
using ReadGuard = std::shared_lock<std::shared_mutex>;

// The value of clsWriteMode() at which startDiskDbInst closes the disk pool again once the file is
// prepared.
constexpr u16 kWriteBack = 1;

// An upgrading node counts as serving, so a database started during an upgrade gets its consensus
// instance at once. In other states startDiskDbInst leaves that step out.
bool isServing()
{
    u16 state = getVornServState();
    return state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE;
}

// Opens one pool of a listed element under the registry's write lock.
s32 openPool(DbInstElement *element, u32 mode)
{
    WriteGuard guard(g_businessInstList.lock);
    return initConnOfInst(&element->info, VORN_DB_POOL_CONNS, mode);
}

// Goes over the three modes without asking which of them are open. The caller holds the registry's
// write lock.
void closePools(DbInstInfo *info)
{
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        finiConnOfInst(info, mode);
    }
}

// Closes the three pools of a listed database; its copy, or false when the
// name is not listed.
bool closePoolsByName(const char *dbName, DbInstInfo *copy)
{
    // One lock covers lookup, closing and copying, so the record cannot leave the list in between.
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstByName(dbName);
    if (info == nullptr) {
        return false;
    }
    // Closed before copying, so the copy shows the pools as closed. The copy also carries the
    // record's queue pointers, so use it for names, ids and flags only: the record may be
    // destroyed while the copy lives on.
    closePools(info);
    *copy = *info;
    return true;
}

// Removal is best effort: with no path nothing is removed, and a failed removal does not hold up
// the stop that asked for it. It needs just a copy of the record, listed or not.
void removeDbDir(DbMediaType media, const DbInstInfo &info)
{
    char dir[VORN_PATH_LEN];
    if (getDbDirPathOfInst(media, &info, dir) != 0) {
        return;
    }
    VORN_LOG_WARN("VORN server delete db dir name=%s.", dir);
    (void)vornRemoveTree(dir);
}

// The disk file: pool, version table, tables of the type, owner id.
s32 initDiskDbFile(DbInstElement *element)
{
    const DbInstInfo &i = element->info;
    // The pool comes first, because the steps below are given only an id and a mode, neither a
    // path nor a connection.
    if (openPool(element, PROC_MODE_DISK) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, init db instance fail.");
        return -1;
    }
    if (initSnapshotVersionOfInst(i.dbId, PROC_MODE_DISK) != 0) {
        return -1;
    }
    if (initDbTable(i.dbId, i.dbType, PROC_MODE_DISK) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, init table on disk fail.");
        return -1;
    }
    // This is the id that checkDbFileExpired compares with the record's to tell a leftover file
    // from the database's own.
    if (initDbIdInfoOfInst(i.dbId, PROC_MODE_DISK) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, init dbid info fail.");
        return -1;
    }
    return 0;
}

s32 updateDbSnapshotVersion(DbInstElement *element)
{
    // The query writes into a private copy and the versions are published in one call at the end,
    // so a failed query leaves the listed record as it was.
    DbInstElement copy{};
    copy.info = element->info;
    DbInstInfo &i = copy.info;
    s32 ret = querySnapshotVersion(i.dbId, &i.snapshotVersion, &i.diskQueueVersion, &i.realCacheVersion,
                                   &i.realDiskVersion, &i.schemaVersion);
    if (ret != 0) {
        VORN_LOG_WARN("query db(%s) snapshot version failed %d.", i.dbName, ret);
        return -1;
    }
    setSnapshotVersionByInst(&copy);
    return 0;
}

// The consensus instance of a database started while the server serves. The
// record knows its instance before the start, since the library asks for the
// database's versions while it starts.
s32 startPaxosOfNewInst(DbInstElement *element)
{
    DbInstElement copy{};
    {
        // The lock is held for the copy alone. Init and start below run without it, since lookups
        // made while the library starts need the same lock.
        ReadGuard guard(g_businessInstList.lock);
        copy.info = element->info;
    }
    if (initPaxosOfInst(&copy) != 0) {
        VORN_LOG_WARN("init db instance fail, init paxos instance fail.");
        return -1;
    }
    // The record is looked up again by id at each write, because it may have left the list while
    // no lock was held; then nothing is written.
    auto setId = [&](s32 id) {
        WriteGuard guard(g_businessInstList.lock);
        if (DbInstInfo *live = findListedDbInstById(copy.info.dbId)) {
            live->paxosInstId = id;
        }
    };
    setId(copy.info.paxosInstId);
    if (startPaxosOfInst(copy.info.paxosInstId) != 0) {
        // A failed start stopped and destroyed the instance.
        setId(-1);
        VORN_LOG_WARN("init db instance fail, start paxos instance fail.");
        return -1;
    }
    return 0;
}

}  // namespace

// Returns at the first step that fails and leaves the pools opened so far as they are, for the
// caller's destroy to close.
s32 startDiskDbInst(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    u16 writeMode = vornServFacts().clsWriteMode();
    bool standby = vornServFacts().role() == VORN_STANDBY_ROLE;
    // Three cases. A node that is not standby prepares the disk file, and with write mode 1 and
    // write-cache support closes the disk pool again. A standby with write-cache support skips the
    // disk file and goes straight to the cache pools. A standby without that support drops the
    // database.
    if (!standby) {
        if (initDiskDbFile(element) != 0) {
            return -1;
        }
        if (writeMode == kWriteBack && element->info.isSupportWriteCache == 1) {
            // In write-back the disk copy is not written.
            WriteGuard guard(g_businessInstList.lock);
            finiConnOfInst(&element->info, PROC_MODE_DISK);
        }
    } else if (element->info.isSupportWriteCache != 1) {
        VORN_LOG_WARN("VORN server standby node only create write cache instance.");
        (void)destoryDbInst(element->info.dbName);
        // The 0 does not mean that the database runs: its record has been destroyed. A caller must
        // not touch the element again before looking the name up, as startSingleInstanceByName
        // does.
        return 0;
    }
    {
        WriteGuard guard(g_businessInstList.lock);
        if (initConnCacheOfInst(element, VORN_DB_POOL_CONNS) != 0) {
            VORN_LOG_WARN("VORN server update DB instance fail, init cache conn fail.");
            return -1;
        }
    }
    if (vornServFacts().featureNvram() && initConnWriteCacheOfInst(&element->info, VORN_DB_POOL_CONNS) != 0) {
        return -1;
    }
    // The versions must be in the record before consensus starts, because the library asks for
    // them during its start.
    if (updateDbSnapshotVersion(element) != 0) {
        VORN_LOG_WARN("VORN server update DB instance snapshotversion failed.");
        return -1;
    }
    if (isServing() && startPaxosOfNewInst(element) != 0) {
        return -1;
    }
    return 0;
}

s32 startViewDbInst(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    // Another store type is answered with 0, so a caller may pass an element without checking its
    // type first.
    if (element->info.storeType != DB_STORE_VIEW) {
        VORN_LOG_DBG("db(%d) is not view db, return ok.", element->info.dbId);
        return 0;
    }
    (void)prepareViewFileOfInst(element);
    // On failure the parent's count is lowered before the record is removed: that call gets only
    // the view's name, and the parent's name is kept in the record.
    if (openPool(element, PROC_MODE_MEMORY) != 0) {
        // The view was counted on its parent when its information was saved.
        (void)delParentDbInstdbRefCount(element->info.dbName);
        (void)removeInstByDbName(element->info.dbName);
        VORN_LOG_WARN("VORN server update DB instance fail, init db conn view fail.");
        return -1;
    }
    return 0;
}

s32 startDdDbInst(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    // Only the master opens in-memory databases. On another role the call succeeds and the record
    // stays listed without a pool.
    if (vornServFacts().role() != VORN_MASTER_ROLE) {
        VORN_LOG_DBG("VORN serv master role is not master, return VORN_OK.");
        return 0;
    }
    if (element->info.storeType != DB_STORE_MEMORY) {
        VORN_LOG_DBG("db(%s) is not dd, return ok.", element->info.dbName);
        return 0;
    }
    // The first step that fails sets the message and the else-if chain skips the rest, so one
    // block below cleans up for all three. The directory is made before the pool is opened, and
    // the tables need the pool.
    const char *fail = nullptr;
    char dir[VORN_PATH_LEN];
    if (getDbDirPathOfInst(DB_MEDIA_CACHE, &element->info, dir) != 0 || vornMkdir(dir) != 0) {
        VORN_LOG_WARN("mkdir (%s) failed.", dir);
        fail = "VORN server start dd DB instance fail, make db mem dir fail.";
    } else if (openPool(element, PROC_MODE_MEMORY) != 0) {
        fail = "VORN server start dd DB instance fail, init db conn mem fail.";
    } else if (initDbTable(element->info.dbId, element->info.dbType, PROC_MODE_MEMORY) != 0) {
        fail = "VORN server start dd DB instance fail, init table on mem fail.";
    }
    if (fail != nullptr) {
        VORN_LOG_WARN("%s", fail);
        // The copy is not read here; the helper is called to close the pools before the record is
        // removed.
        DbInstInfo copy{};
        (void)closePoolsByName(element->info.dbName, &copy);
        (void)removeInstByDbName(element->info.dbName);
        return -1;
    }
    return 0;
}

s32 stopDiskDbInst(const char *dbName)
{
    DbInstInfo info{};
    if (!closePoolsByName(dbName, &info)) {
        // Unknown here: its files may still lie on this node.
        snprintf(info.dbName, sizeof(info.dbName), "%s", dbName);
        // The zeroed record would otherwise carry id 0, which belongs to the metadata database.
        info.dbId = -1;
        (void)getDbImportSeqByName(dbName, &info.importSeq);
    }
    // For an unlisted name the flag in the zeroed record is 0, so the lookup by name decides
    // whether there is a write-cache directory to remove.
    if (info.isSupportWriteCache == 1 || isPaxosLogSupportWriteCacheByName(dbName)) {
        removeDbDir(DB_MEDIA_NVRAM, info);
    }
    // A standby removes at most its write-cache directory and leaves the store and cache
    // directories alone, just as its start does not prepare the disk file.
    if (vornServFacts().role() != VORN_STANDBY_ROLE) {
        removeDbDir(DB_MEDIA_STORE, info);
        removeDbDir(DB_MEDIA_CACHE, info);
    }
    // The record goes last. A failure here is logged and the stop still returns 0.
    if (destoryDbInst(dbName) != 0) {
        VORN_LOG_WARN("VORN server delete DB instance fail, destory db instance fail.");
    }
    return 0;
}

s32 stopViewDbInst(const char *dbName)
{
    (void)delParentDbInstdbRefCount(dbName);
    DbInstInfo info{};
    // Unlike the disk stop, a view that is not listed has no directory removed, because the path
    // is built from the copy.
    if (closePoolsByName(dbName, &info)) {
        removeDbDir(DB_MEDIA_CACHE, info);
    }
    (void)destoryDbInst(dbName);
    return 0;
}

s32 stopDdDbInst(const char *dbName)
{
    DbInstInfo info{};
    bool listed = closePoolsByName(dbName, &info);
    (void)destoryDbInst(dbName);
    // The record is already destroyed here; the copy taken while closing the pools still gives the
    // path.
    if (listed) {
        removeDbDir(DB_MEDIA_CACHE, info);
    }
    return 0;
}

s32 getSingleDbinstFromCfgDb(const char *dbName)
{
    if (dbName == nullptr) {
        return -1;
    }
    // Database 0 is the metadata database, so the request reads through its connections.
    DbProcReqContext *context = createDbProcReqContext(0, getReadProcessorMode(0));
    if (context == nullptr) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    ARCHIVE_OBJ_S *archive = createArchiveObj();
    u64 opcode = 0;
    s32 ret = -1;
    // The archive must exist, carry the name, stand on its first operation and have that operation
    // opened. If one of these fails, ret stays -1 and no statement runs.
    if (archive != nullptr && OArchiveOpenDBDes(archive, dbName) == 0 && mvArchiveObjFristOperPos(archive) == 0 &&
        IArchiveStartObjOper(archive, &opcode) == 0) {
        // The opcode taken from the archive is not used; the operation run is fixed here.
        ret = execDbDiskOp(VORN_OP_READ_VIR_INST, archive, context);
    }
    // The connection is reached through the context, so its statement state is dropped before the
    // context is destroyed.
    dropDiskOpSqlContext(context->conn);
    (void)destoryDbProcReqContext(context);
    freeArchiveObj(archive);
    if (ret != 0) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    return 0;
}

namespace {

// The caller holds the registry's lock. The result is the live element, not a copy, and is valid
// only as long as it stays listed.
DbInstElement *findListedElementByName(const char *dbName)
{
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (isSameDbName(e->info.dbName, dbName)) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace

s32 startSingleInstanceByName(const char *dbName)
{
    DbInstElement *element = nullptr;
    {
        // The start opens pools and takes the write lock itself.
        ReadGuard guard(g_businessInstList.lock);
        element = findListedElementByName(dbName);
    }
    if (element == nullptr) {
        VORN_LOG_WARN("not find db(%s) info in mem.", dbName != nullptr ? dbName : "");
        return -1;
    }
    if (startDiskDbInst(element) != 0) {
        VORN_LOG_WARN("start db(%s) inst failed.", dbName);
        return -1;
    }
    // A standby keeps no database without write-cache support: its start
    // destroyed the record, and there is nothing more to do here.
    DbInstElement started{};
    // From here on the copy is used instead of the element, which the start may have destroyed. A
    // name no longer listed is a normal outcome and gives 0.
    if (dumpVornInstByDbName(dbName, &started.info) != 0) {
        VORN_LOG_INFO("db(%s) is not kept on this node.", dbName);
        return 0;
    }
    if (storagePeers().upgradeDbFile(dbName) != 0) {
        VORN_LOG_WARN("upgrade db(%s) failed.", dbName);
        return -1;
    }
    // The check data below is built from the catalogue: reload it first.
    if (storagePeers().reloadSchemaOfDb(started.info.dbId) != 0) {
        VORN_LOG_WARN("reload schema of db(%s) failed.", dbName);
        return -1;
    }
    if (storagePeers().loadSingleDBInfo(dbName) != 0) {
        VORN_LOG_WARN("load db(%s) info failed.", dbName);
        return -1;
    }
    (void)setDbInstState(started.info.dbId, DB_INST_READY);
    // Reached only when each step above succeeded, so a failed import leaves the directories of
    // earlier imports in place.
    cleanLastImportDbFile(&started);
    return 0;
}

s32 queryDbInfo(const char *path, const char *key, char out[256])
{
    if (path == nullptr || key == nullptr || out == nullptr) {
        return -1;
    }
    // Set first, so that a caller ignoring the result finds an empty string after a failed open or
    // read.
    out[0] = '\0';
    // A check never makes a file: a missing one is no database to read.
    sqlite3 *conn = nullptr;
    if (sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails, and it must be closed;
        // closing a null handle does nothing.
        sqlite3_close_v2(conn);
        return -1;
    }
    void *value = nullptr;
    s32 ret = execDiskOpOnConn(VORN_OP_READ_DB_INFO_TABLE, nullptr, conn, &value);
    sqlite3_close_v2(conn);
    const char *text = static_cast<const char *>(value);
    // An empty value counts as a failure, so a result of 0 means that out holds at least one
    // character.
    if (ret == 0 && (text == nullptr || text[0] == '\0')) {
        VORN_LOG_WARN("get dbid info from db(%s), the result is empty.", path);
        ret = -1;
    }
    if (ret == 0) {
        // Longer values are cut to 255 characters and a terminator. The text points into value, so
        // it is copied before the free below.
        snprintf(out, 256, "%s", text);
    }
    free(value);
    return ret == 0 ? 0 : -1;
}

namespace {

// Whether the files found under the instance's name are an older database's.
bool checkDbFileExpired(const DbInstInfo &info)
{
    if (info.storeType != DB_STORE_DISK) {
        return false;
    }
    DbMediaType media = DB_MEDIA_STORE;
    if (vornServFacts().featureNvram()) {
        u8 valid = 0;
        if (checkVornLocalNvramValid(&valid) != 0) {
            VORN_LOG_WARN("check nvram valid fail.");
            return true;
        }
        // Chooses the file whose id counts. For a record on NVRAM media, a standby reads the NVRAM
        // file even with valid at 0, while another role does so only with valid at 1 and otherwise
        // reads the store file.
        if (info.mediaType == DB_MEDIA_NVRAM && (vornServFacts().role() == VORN_STANDBY_ROLE || valid == 1)) {
            media = DB_MEDIA_NVRAM;
        }
    }
    char path[VORN_PATH_LEN];
    char value[256];
    // A file that cannot be read proves nothing about its owner, so it is not treated as expired
    // and stays.
    if (getDbFilePathOfInst(media, &info, path) != 0 || queryDbInfo(path, "dbId", value) != 0) {
        VORN_LOG_DBG("get db info from db fail, exec read cfg cmd fail, maybe this is old version db.");
        return false;
    }
    // With "12" in the file and 15 in the record the file is an older database's. Text without a
    // leading number is read as 0 and so differs from an id other than 0.
    s32 fileId = static_cast<s32>(strtol(value, nullptr, 10));
    if (fileId != info.dbId) {
        VORN_LOG_INFO("dbid(%d) is not eq dbid(%d) is old db .", fileId, info.dbId);
        return true;
    }
    return false;
}

}  // namespace

s32 cleanExpiredDbFile(const char *dbName)
{
    DbInstInfo info{};
    // Without a record there is no id to compare the file with, so the files are left alone.
    if (dumpVornInstByDbName(dbName, &info) != 0) {
        return 0;
    }
    if (checkDbFileExpired(info)) {
        cleanDbFile(dbName);
    }
    return 0;
}

s32 destoryNonMirrorInst()
{
    std::vector<DbInstElement *> gone;
    {
        WriteGuard guard(g_businessInstList.lock);
        DbInstElement *e = g_businessInstList.list.first;
        while (e != nullptr) {
            // Taken before the element may be unlinked, since unlinking can change its links.
            DbInstElement *next = e->next;
            // Id 0 is the metadata database, which stays listed whatever its flags say.
            if (e->info.isSupportWriteCache == 1 && e->info.dbId != 0) {
                unlinkDbInstElement(&g_businessInstList.list, e);
                closePools(&e->info);
                // Once unlinked, the element can no longer be found through the list; this vector
                // is then its owner until the loop below frees it.
                gone.push_back(e);
            }
            e = next;
        }
    }
    // Consensus instances are stopped outside the registry's lock.
    for (DbInstElement *e : gone) {
        // A record with -1 has no consensus instance. For the others stop comes before fini, and
        // the element is freed last because its id and name are read until then.
        if (e->info.paxosInstId != -1) {
            paxosBinding().stopPaxosInstance(e->info.paxosInstId, nullptr);
            paxosBinding().finiPaxosInstance(e->info.paxosInstId);
        }
        VORN_LOG_INFO("vorn server destory db inst success(name:%s).", e->info.dbName);
        freeDbInstElement(e);
    }
    return 0;
}
