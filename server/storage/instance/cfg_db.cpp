/*
 * Starts, stops and loads from the metadata database, which has id 0 and whose rows list the other
 * databases. A start fills the record g_cfgDbInst, opens connection pools, prepares the file,
 * reads the stored versions, creates the consensus instance, and marks the database ready only
 * after recovery. The disk and mirror starts share these steps; they differ in the first pool
 * opened and in whether consensus starts before or after the list element is added. The load
 * functions then read the other databases from its rows. The consensus id in g_cfgDbInst is shared
 * state, so teardown must destroy that instance before it resets the record.
 */
#include "server/storage/instance/cfg_db.h"

#include <stdlib.h>
#include <string.h>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/instance/db_dir_sweep.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/db_malformed.h"
#include "server/storage/instance/db_paxos.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/copies/db_view_conn.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;

constexpr u8 kCfgPriority = 0;

s32 openCfgPool(u32 mode)
{
    // The same exclusive lock is held by destoryCfgDbInst while it closes the pools, so opening
    // and closing cannot overlap.
    WriteGuard guard(g_businessInstList.lock);
    return initConnOfInst(&g_cfgDbInst, VORN_DB_POOL_CONNS, mode);
}

// Runs commands on a connection of its own to a file.
template <typename Inspect>
s32 runOnFile(const char *path, std::initializer_list<u64> cmds, Inspect inspect)
{
    // Returns -2 when no context could be made, in which case inspect is not called, -1 when the
    // file could not be opened, and otherwise the result of the first command that failed, or 0.
    SqlExecContext *context = createSqlExecContext(-1, 0);
    if (context == nullptr) {
        return -2;
    }
    context->conn = createSqliteConn(path);
    s32 ret = context->conn != nullptr ? 0 : -1;
    // After a failure the remaining commands are skipped, so a later command can count on the
    // earlier ones having worked.
    for (u64 cmd : cmds) {
        if (ret == 0) {
            ret = execSqliteCmd(cmd, nullptr, context);
        }
    }
    // Runs after a failure as well, and before the teardown, so that inspect can still take the
    // result out of the context.
    inspect(ret, context);
    destorySqliteConn(context->conn);
    // The connection was closed just above, so the context must not carry the stale pointer into
    // its own teardown.
    context->conn = nullptr;
    destorySqlExecContext(context);
    return ret;
}

// Stopping comes before destroying because destoryServCfgPaxosInst clears the id that the stop
// call needs. The -1 says nothing about the outcome, and the callers here ignore it.
s32 stopAndDestroyCfgPaxos(bool started)
{
    if (started) {
        stopServCfgPaxosInst();
    }
    destoryServCfgPaxosInst();
    return -1;
}

// Steps 3 to 6 of a start: tables, version row, id row, stored versions.
const char *prepareCfgFile(bool withTables)
{
    // Success is a null pointer and failure is the message for the caller to log. Without tables,
    // as in a mirror start that does not write the disk copy, only the stored versions are read.
    if (withTables) {
        if (createCfgDbTable(PROC_MODE_DISK) != 0) {
            return "VORN server create cfg db instance fail,init cfg db fail.";
        }
        if (initSnapshotVersionOfInst(0, PROC_MODE_DISK) != 0) {
            return "VORN server start cfg DB fail, init cfg db snapshot version fail.";
        }
        if (initDbIdInfoOfInst(0, PROC_MODE_DISK) != 0) {
            return "VORN server start cfg DB fail, init cfg db info fail.";
        }
    }
    // Read after the steps above, so that a newly made file already has its version row.
    u64 a = 0, b = 0, c = 0;
    u32 schema = 0;
    if (queryVornCfgVsersion(&a, &b, &c, &schema) != 0) {
        return "VORN server start cfg DB fail, query cfg db version fail.";
    }
    setCfgDbVersion(a, b, c, schema);
    return nullptr;
}

// Tells a mirror start whether it must also open the disk pool and create the tables in the file.
bool writesThroughHere() { return vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH && vornServFacts().role() != VORN_STANDBY_ROLE; }

}  // namespace

s32 createCfgDbInst()
{
    // Old pools and the old queue are released first, since the assignment below overwrites the
    // whole record and would lose their handles.
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        finiConnOfInst(&g_cfgDbInst, mode);
    }
    destoryReqQueueOfInst(&g_cfgDbInst);
    DbInstInfo &c = g_cfgDbInst;
    c = DbInstInfo{};
    snprintf(c.dbName, sizeof(c.dbName), "%s", VORN_CFG_DB_NAME);
    c.dbId = 0;
    // A negative id means no consensus instance exists yet; the start and destroy functions test
    // for it.
    c.paxosInstId = -1;
    c.storeType = DB_STORE_DISK;
    bool nvram = vornServFacts().featureNvram();
    c.isSupportWriteCache = nvram && isDbObjSupportWriteCache(VORN_CFG_DB_TYPE) ? 1 : 0;
    // A write cache implies a cache: with NVRAM and write-cache support this becomes 1 even if the
    // type has no read cache.
    c.isSupportCache = isDbObjSupportReadCache(VORN_CFG_DB_TYPE) || c.isSupportWriteCache ? 1 : 0;
    c.mediaType = bulidDbInstMediaType(VORN_CFG_DB_TYPE);
    c.startPriority = kCfgPriority;
    c.viewMode = 1;
    if (createReqQueueOfInst(&c) != 0) {
        VORN_LOG_WARN("create db req queue for cfg db failed.");
        return -1;
    }
    return 0;
}

// Resets the consensus id without ending the instance, so a caller that has created one must call
// destoryServCfgPaxosInst first.
s32 destoryCfgDbInst()
{
    DbInstInfo &c = g_cfgDbInst;
    c.paxosInstId = -1;
    c.snapshotVersion = c.diskQueueVersion = c.realCacheVersion = c.realDiskVersion = 0;
    c.instState = DB_INST_NOT_READY;
    {
        WriteGuard guard(g_businessInstList.lock);
        for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
            finiConnOfInst(&c, mode);
        }
    }
    destoryReqQueueOfInst(&c);
    // The file is removed only after the pools are closed and the queue is gone, so this record's
    // own connections no longer hold it open.
    if (isNeedRemoveMalformedDbFile(&c) == 1) {
        removeMalformedDbFile(&c);
        if (vornServFacts().featureNvram() && c.isSupportWriteCache == 1 && vornServFacts().clsWriteMode() == VORN_CLS_WRITE_BACK) {
            VORN_LOG_WARN("set  node dirty invalid.");
            setDirtyNodeInvalid();
        }
    }
    // The id is dropped last because the calls above still receive this record.
    c.dbId = -1;
    return 0;
}

// The instance list gets an element of its own beside g_cfgDbInst, carrying the same consensus id.
// If adding it fails, the element still belongs to this function and is freed here.
s32 addCfgDBToInstance(s32 paxosInstId)
{
    DbInstElement *e = createDbInst(0, DB_STORE_DISK, VORN_CFG_DB_TYPE, VORN_CFG_DB_NAME, 0);
    if (e == nullptr) {
        return -1;
    }
    e->info.paxosInstId = paxosInstId;
    if (addInstToDbList(e) != 0) {
        freeDbInstElement(e);
        return -1;
    }
    return 0;
}

s32 createCfgDbPaxos(s32 *paxosInstId)
{
    // A zeroed temporary record is enough for the call: only the id, name and media type are
    // filled in. The new consensus id goes out through the pointer and is not stored in
    // g_cfgDbInst here.
    auto *scratch = static_cast<DbInstInfo *>(calloc(1, sizeof(DbInstInfo)));
    if (scratch == nullptr) {
        VORN_LOG_WARN("alloc vorn memory failed.");
        return -1;
    }
    scratch->dbId = 0;
    snprintf(scratch->dbName, sizeof(scratch->dbName), "%s", VORN_CFG_DB_NAME);
    scratch->mediaType = bulidDbInstMediaType(VORN_CFG_DB_TYPE);
    s32 ret = createDbPaxosInst(scratch, getConsistentType(), 0, paxosInstId);
    free(scratch);
    if (ret != 0) {
        VORN_LOG_WARN("VORN server create cfg db instance fail, create paxos instance fail.");
        return -1;
    }
    return 0;
}

s32 startServCfgPaxosInst()
{
    // createCfgDbInst leaves the id at -1, so a start attempted before an id has been set is
    // refused here.
    if (g_cfgDbInst.paxosInstId < 0) {
        VORN_LOG_WARN("start cfg db paxos instance fail, get cfg db paxos id fail.");
        return -1;
    }
    if (paxosBinding().startPaxosInstance(g_cfgDbInst.paxosInstId, nullptr) != 0) {
        VORN_LOG_WARN("start cfg db paxos instance fail.");
        return -1;
    }
    return 0;
}

s32 stopServCfgPaxosInst()
{
    if (paxosBinding().stopPaxosInstance(g_cfgDbInst.paxosInstId, nullptr) != 0) {
        VORN_LOG_WARN("stop vorn cfg instance fail.");
        return -1;
    }
    return 0;
}

s32 destoryServCfgPaxosInst()
{
    s32 id = g_cfgDbInst.paxosInstId;
    // Having no instance counts as success, so a second call does no harm.
    if (id < 0) {
        return 0;
    }
    s32 ret = paxosBinding().finiPaxosInstance(id);
    // Destroyed or not, the id is no longer this database's to use.
    g_cfgDbInst.paxosInstId = -1;
    if (ret != 0) {
        VORN_LOG_WARN("fini vorn cfg instance fail.");
        return -1;
    }
    return 0;
}

s32 createCfgDbTable(u32 mode)
{
    s32 ret = runDbCmds(0, (u16)mode, {SQL_CREATE_CFG_DB});
    // The two failures differ only in the log text; the caller gets -1 for both.
    if (ret == -2) {
        VORN_LOG_WARN("init cfg db fail, create cfg db req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("init cfg db fail, create cfg db table fail.");
        return -1;
    }
    return 0;
}

s32 queryVornCfgVsersion(u64 *a, u64 *b, u64 *c, u32 *schema)
{
    if (queryCfgVersion(0, a, b, c, schema) != 0) {
        VORN_LOG_WARN("VORN server get snapshot version fail.");
        return -1;
    }
    return 0;
}

// Each version is stored atomically on its own, but the four are not updated as one unit. The disk
// value fills two fields: 10, 9 and 7 give snapshot 10, real cache 9, and 7 for both the disk
// queue and the real disk, so those two start equal.
s32 setCfgDbVersion(u64 snapshot, u64 realCache, u64 disk, u32 schema)
{
    std::atomic_ref<u64>(g_cfgDbInst.snapshotVersion).store(snapshot);
    std::atomic_ref<u64>(g_cfgDbInst.realCacheVersion).store(realCache);
    std::atomic_ref<u64>(g_cfgDbInst.diskQueueVersion).store(disk);
    std::atomic_ref<u64>(g_cfgDbInst.realDiskVersion).store(disk);
    g_cfgDbInst.schemaVersion = schema;
    return 0;
}

namespace {

// The start of both kinds up to a created consensus instance: the record,
// the first pool (left with the record on failure), then the disk pool, the
// file's tables and stored versions when the disk copy is written here, and
// the consensus instance (a failure from the disk pool on destroys the record).
s32 prepareCfgDbInst(u32 firstMode, const char *firstFail, bool diskToo, s32 *id)
{
    if (createCfgDbInst() != 0) {
        VORN_LOG_WARN("create cfg db instance failed.");
        return -1;
    }
    if (openCfgPool(firstMode) != 0) {
        VORN_LOG_WARN("%s", firstFail);
        return -1;
    }
    // From here on a non-null message means failure: it skips the remaining steps and leads to the
    // shared cleanup.
    const char *fail = nullptr;
    // A disk start has already opened this pool as its first one, so only a mirror start that
    // writes through opens it here.
    if (diskToo && firstMode != PROC_MODE_DISK && openCfgPool(PROC_MODE_DISK) != 0) {
        fail = "create disk cfg db failed.";
    }
    if (fail == nullptr) {
        fail = prepareCfgFile(diskToo);
    }
    if (fail == nullptr && createCfgDbPaxos(id) != 0) {
        fail = "VORN server start cfg DB fail, create cfg db paxos fail.";
    }
    if (fail != nullptr) {
        VORN_LOG_WARN("%s", fail);
        destoryCfgDbInst();
        return -1;
    }
    // The id must be in the record before finishCfgDbInst runs, because startServCfgPaxosInst
    // reads it from there and takes no argument.
    setCfgDbPaxosId(*id);
    return 0;
}

// The tail of both kinds: the consensus instance started and the list
// element added, in the order of the kind; each failure undoes what exists.
s32 finishCfgDbInst(s32 id, bool startFirst)
{
    const char *fail = "VORN server start cfg DB fail, start cfg paxos instance fail.";
    bool started = false;
    if (startFirst) {
        if (startServCfgPaxosInst() != 0) {
            VORN_LOG_WARN("%s", fail);
            // The start itself failed, so there is nothing to stop. Consensus goes before the
            // record, whose teardown would wipe the id.
            stopAndDestroyCfgPaxos(false);
            destoryCfgDbInst();
            return -1;
        }
        started = true;
    }
    if (addCfgDBToInstance(id) != 0) {
        VORN_LOG_WARN("%s", fail);
        // Here started is true for a disk start and false for a mirror start, whose consensus has
        // not been started yet.
        stopAndDestroyCfgPaxos(started);
        destoryCfgDbInst();
        return -1;
    }
    if (!startFirst && startServCfgPaxosInst() != 0) {
        VORN_LOG_WARN("%s", fail);
        // The list element already exists at this point, so the full stop is used, which removes
        // it as well.
        stopServCfgDb();
        return -1;
    }
    return 0;
}

}  // namespace

// Consensus starts before the database appears in the instance list.
s32 startServCfgDbInst()
{
    s32 id = -1;
    if (prepareCfgDbInst(PROC_MODE_DISK, "create disk cfg db failed.", true, &id) != 0) {
        return -1;
    }
    return finishCfgDbInst(id, true);
}

// Opens the cache pool first and the disk pool only when writes go through here; the list element
// is added before consensus starts.
s32 startServMirrorCfgDbInst()
{
    s32 id = -1;
    if (prepareCfgDbInst(PROC_MODE_CACHE, "create write cache cfg db failed.", writesThroughHere(), &id) != 0) {
        return -1;
    }
    return finishCfgDbInst(id, false);
}

namespace {

// Only the master and the slave hold copies of disk databases (every node in
// separated deployment, or for a database on NVRAM): on a standby the
// metadata database has no consensus group to join, so it has no copy there.
bool holdsCfgDbCopy()
{
    return vornServFacts().role() != VORN_STANDBY_ROLE || vornServFacts().featureSepDeploy() ||
           bulidDbInstMediaType(VORN_CFG_DB_TYPE) == DB_MEDIA_NVRAM;
}

s32 startCfgDbWith(s32 (*starter)())
{
    // Holding no copy is a success, not an error. The load steps make the same test and skip their
    // work too.
    if (!holdsCfgDbCopy()) {
        VORN_LOG_WARN("VORN server is standby, no copy of the metadata database here.");
        return 0;
    }
    if (starter() != 0) {
        VORN_LOG_WARN("start db instance fail, start cfg db instance fail.");
        return -1;
    }
    u64 begin = vornMonoNs();
    const char *fail = nullptr;
    // Recovery has to finish before the upgrade and check modules are started on this database.
    if (waitCfgDbRecovery(g_cfgDbInst.paxosInstId) != 0) {
        fail = "VORN server wait metadb recover fail.";
    } else {
        // Nanoseconds to microseconds: a wait of 2,500,000 ns is logged as 2500 us.
        STORAGE_LOG_PRINT("VORN server cfg recovery cost time: %lu us.", (unsigned long)((vornMonoNs() - begin) / 1000));
        if (storagePeers().startCheckSchemaUpgrade(kCfgPriority) != 0) {
            fail = "load upgrade of metadb fail";
        } else if (storagePeers().startOpsCheckModule(kCfgPriority) != 0) {
            fail = "load check of metadb fail";
        }
    }
    if (fail != nullptr) {
        // The starter succeeded, so consensus, list element and pools all exist and need the full
        // stop.
        stopServCfgDb();
        VORN_LOG_WARN("%s", fail);
        return -1;
    }
    // Set last, so the database is not shown as ready while it recovers or if one of the modules
    // failed to start.
    setDbInstState(0, DB_INST_READY);
    return 0;
}

}  // namespace

s32 startServCfgDb() { return startCfgDbWith(startServCfgDbInst); }
s32 startServMirrorCfgDb() { return startCfgDbWith(startServMirrorCfgDbInst); }

// The check module and the list element go first, then consensus, then the record with its pools.
// Results of the single steps are ignored, and a negative consensus id skips that stop, so a
// partly finished start can be cleaned up this way.
s32 stopServCfgDb()
{
    storagePeers().stopOpsCheckModule();
    removeInstByDbName(VORN_CFG_DB_NAME);
    stopAndDestroyCfgPaxos(g_cfgDbInst.paxosInstId >= 0);
    destoryCfgDbInst();
    STORAGE_LOG_PRINT("VORN server stop cfg db instance finish.");
    return 0;
}

s32 getAllInstFromCfgDb(u32 filter)
{
    SqlExecContext *context = createSqlExecContext(0, getReadProcessorMode(0));
    if (context == nullptr) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    // The filter reaches the query through the context's opCode, so it has to be set before the
    // command runs.
    context->opCode = filter;
    s32 ret = execSqliteCmd(SQL_QUERY_DB_INST, nullptr, context);
    destorySqlExecContext(context);
    if (ret != 0) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    return 0;
}

namespace {

// One load step: the rows of a filter, the views when asked, the directories.
s32 loadStep(u32 filter, bool views, s32 (*makeDirs)())
{
    if (!holdsCfgDbCopy()) {
        // No metadata database here, so no database of its rows either.
        return 0;
    }
    // Views are read only if asked for, and only after the database rows were loaded without
    // error.
    if (getAllInstFromCfgDb(filter) != 0 || (views && getAllViewInfoFromCfgDb() != 0)) {
        VORN_LOG_WARN("start db instance fail, get db instance info from cfg db fail.");
        return -1;
    }
    // Directories come after the rows; a null function means this step makes none.
    if (makeDirs != nullptr && makeDirs() != 0) {
        VORN_LOG_WARN("make db directory fail");
        return -1;
    }
    return 0;
}

s32 makeMirrorDirs() { return makeDbDirectoryByPrio(1, DB_MEDIA_NVRAM); }

}  // namespace

// The sweep tests for a copy again because loadStep also returns 0 when it skipped the metadata:
// with no rows read, directories still in use could look unlisted. Its result is dropped, so a
// failed cleanup does not fail the load.
s32 startLoadAllDbInst()
{
    s32 ret = loadStep(VORN_LOAD_ALL, true, makeAllDbDirectory);
    // Every database the metadata lists is known now: a directory of one it
    // no longer lists was left by a deletion this node missed.
    if (ret == 0 && holdsCfgDbCopy()) {
        (void)removeDirsOfUnlistedDbs();
    }
    return ret;
}
s32 startLoadMirrorInst() { return loadStep(VORN_LOAD_MIRROR, false, makeMirrorDirs); }
// Reads the views, which the mirror load leaves out, and makes no directories.
s32 startLoadNonMirrorInst() { return loadStep(VORN_LOAD_NON_MIRROR, true, nullptr); }

// Makes the same call as stopLoadMirrorInst, with no filter for what was loaded.
s32 stopLoadAllDbInst()
{
    freeDbInstance();
    return 0;
}

s32 stopLoadMirrorInst()
{
    freeDbInstance();
    return 0;
}

s32 shrinkCfgDbInst()
{
    s32 ret = shrinkDbInst(bulidDbInstMediaType(VORN_CFG_DB_TYPE), g_cfgDbInst.paxosInstId, 0);
    return STORAGE_LOG_OUTCOME(ret, "vorn server shrink cfg db instance success.",
                               "vorn server shrink cfg db instance fail.");
}

s32 reconfCfgDbInst()
{
    s32 ret = paxosBinding().reConfPaxosInstance(bulidDbInstMediaType(VORN_CFG_DB_TYPE), g_cfgDbInst.paxosInstId, 0, 0,
                                                   nullptr);
    return STORAGE_LOG_OUTCOME(ret, "vorn server reconf cfg db instance success.",
                               "vorn server reconf cfg db instance fail.");
}

s32 reconfRollBackCfgDbInst()
{
    // Shrinks the consensus configuration again after a reconfiguration. The outcome is only
    // logged; the caller gets 0 either way.
    s32 ret = paxosBinding().shrinkConfPaxosInst(bulidDbInstMediaType(VORN_CFG_DB_TYPE), g_cfgDbInst.paxosInstId, 0, 1);
    VORN_LOG_INFO("vorn server shrink roll back cfg db instance %d.", ret);
    return 0;
}

s32 vornPLOVExit()
{
    finiPLOVManager();
    return 0;
}

s32 createCfgProSNTable(const char *path)
{
    // The table must exist before the default row can go in; if creating it fails, the second
    // command is skipped. Neither leaves a result to collect, so the inspect step is empty.
    s32 ret = runOnFile(path, {SQL_CREATE_PRO_SN_TBL, SQL_SET_DEFAULT_PRO_SN}, [](s32, SqlExecContext *) {});
    if (ret == -2) {
        VORN_LOG_WARN("init cfg db fail, create cfg db req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("init cfg db fail, create cfg product SN table fail.");
        return -1;
    }
    return 0;
}

// The buffer must hold 32 bytes, and its content counts only when 0 is returned.
s32 queryCfgProSN(const char *path, char out[32])
{
    bool found = false;
    s32 ret = runOnFile(path, {SQL_QUERY_PRO_SN}, [&](s32, SqlExecContext *context) {
        if (context->result != nullptr) {
            // A longer value is cut to 31 characters plus the terminating zero.
            snprintf(out, 32, "%s", static_cast<char *>(context->result));
            found = true;
            // The result is freed here and the pointer cleared, so the context's teardown does not
            // meet it again.
            free(context->result);
            context->result = nullptr;
        }
    });
    if (ret == -2) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("get product sn info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    // The query can succeed without giving a value; the buffer is then untouched, and that is
    // reported as a failure.
    if (!found) {
        VORN_LOG_WARN("get product sn info from cfg, the result is empty.");
        return -1;
    }
    return 0;
}
