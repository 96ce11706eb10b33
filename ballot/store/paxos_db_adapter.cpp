/*
 * Dispatches the store's C interface to the back end chosen for each instance. The state shared by
 * all calls is a table of records indexed by instance id: init builds a record, lets its back end
 * set itself up and only then enters it in the table, and the other calls look it up there and
 * forward to db->backend. Close leaves the record in place, while destroy releases it and empties
 * the slot. Commits are also timed here, and their durations collect in the record's report until
 * the engine takes them.
 */
#include "ballot/store/paxos_db_adapter.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/lib/paxos_log_limit.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_ops.h"
#include "ballot/store/paxos_dbname.h"

namespace {

// A slot is null until init has fully succeeded and again after destroy. The table owns the
// records it points to.
PAXOS_DB_INSTANCE_INFO_S *paxosDBIdArray[PAXOS_DB_MAX_INSTANCE];

// Common check of reads and key writes; 0 with the record, else the code.
int32_t checkParam(int32_t id, const char *key, PAXOS_DB_INSTANCE_INFO_S **db)
{
    if (key == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d key is null", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    // The range has to be checked before the id is used as an index. On any failure *db is left as
    // the caller set it.
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d is out-of-bounds.", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    if (paxosDBIdArray[id] == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d cannot find dbInstance.", id);
        return PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    *db = paxosDBIdArray[id];
    return 0;
}

// Also used by init on a record built only in part. The record comes from calloc, so members not
// yet set are null and are skipped or ignored by free(). The back end is released first, while the
// record and its paths still exist.
void freeRecord(PAXOS_DB_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return;
    }
    if (db->backend != nullptr) {
        db->backend->release(db);
    }
    free(db->inputLogPath);
    free(db->nvramLogPath);
    free(db);
}

// Notes one committed write of ms milliseconds in the report the engine takes.
void noteWrite(PAXOS_DB_INSTANCE_INFO_S *db, uint64_t ms)
{
    PAXOS_DB_REPORT_S &r = db->report;
    // Only the first PAXOS_DB_REPORT_WRITES durations are kept, but the count goes on rising. A
    // reader of the report must therefore limit writes to that size before walking writeMs.
    if (r.writes < PAXOS_DB_REPORT_WRITES) {
        r.writeMs[r.writes] = ms;
    }
    r.writes++;
}

}  // namespace

// Returns null without logging both for an id out of range and for an empty slot, so callers can
// use it as a plain test.
extern "C" PAXOS_DB_INSTANCE_INFO_S *paxosDBGetInstance(int32_t id)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        return nullptr;
    }
    return paxosDBIdArray[id];
}

extern "C" int32_t paxosDBInit(PAXOSDB_INIT_SET_PARAM_S param, int32_t id)
{
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Enter");
    // The file set's manager is installed once, before the first store is
    // set up; it fills every slot of its record.
    static const uint32_t kManageAbsent = paxosDbInstallManage(paxosDbManageSteps());
    (void)kManageAbsent;
    if (param.logPath == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d db init logPath is NULL", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d is out-of-bounds.", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    // Without a path of its own the NVRAM part shares the log path, so the check below then sees
    // the same prefix twice.
    const char *nvram = param.nvramPath != nullptr ? param.nvramPath : param.logPath;
    // The prefixes name files that are created and removed: a last part that
    // is not "paxos_..." or a ".." anywhere could reach other files.
    if (!paxos_dbname::paxosCheckLogPrefix(param.logPath) || !paxos_dbname::paxosCheckLogPrefix(nvram)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d log path refused: %s %s", id, param.logPath, nvram);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    paxosDBIdArray[id] = nullptr;
    auto *db = static_cast<PAXOS_DB_INSTANCE_INFO_S *>(calloc(1, sizeof(PAXOS_DB_INSTANCE_INFO_S)));
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db malloc dbInstance fail.");
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    db->Is_sync = param.sync;
    db->fileBufSize = param.fileBufSize;
    db->fileFillupSize = param.fileFillupSize;
    db->setSafeLogRegionSize = param.setSafeLogRegionSize;
    db->setFileSplitNum = param.setFileSplitNum;
    db->setFileSplitSize = param.setFileSplitSize;
    db->setFileNotCopySize = param.setFileNotCopySize;
    db->diskSizes = PAXOS_DB_SIZES_S{param.fileBufSize,     param.fileFillupSize,   param.setSafeLogRegionSize,
                                     param.setFileSplitNum, param.setFileSplitSize, param.setFileNotCopySize};
    db->dbInstanceId = id;
    db->paxosDbFileType[0] = db->paxosDbFileType[1] = PAXOS_DB_TYPE_BUTT;
    db->paxosInstance = param.instance;
    // The engine's instance must exist and carry the same id as the slot. Nothing else hangs on
    // the record yet, so a plain free() is enough here.
    if (db->paxosInstance == nullptr || db->paxosInstance->iPaxosInstanceId != id) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d not exist.", id);
        free(db);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    // The record keeps its own copies, so it does not depend on how long the caller's strings
    // live; freeRecord() frees them.
    db->inputLogPath = strdup(param.logPath);
    if (db->inputLogPath == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d malloc logPath fail.", id);
        freeRecord(db);
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    db->nvramLogPath = strdup(nvram);
    if (db->nvramLogPath == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d malloc nvramPath fail.", id);
        freeRecord(db);
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    // Placement and back end are chosen independently of each other, and both are set before init,
    // which receives the record.
    db->placement = param.bIsNvramInst ? &paxosDbNvramPlacement() : &paxosDbDiskPlacement();
    db->backend = param.dbChoseSqlite ? &paxosDbSqliteBackend() : &paxosDbLogFileBackend();
    int32_t ret = db->backend->init(db, param);
    if (ret != 0) {
        // This calls the back end's release after its init failed, so a release has to cope with a
        // record that was set up only in part.
        freeRecord(db);
        return ret;
    }
    // Entered last: after a failed init the slot is empty, and later calls answer that the store
    // does not exist.
    paxosDBIdArray[id] = db;
    return 0;
}

extern "C" int32_t paxosDBStart(int32_t id)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBIdArray[id];
    if (db == nullptr) {
        return PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    return db->backend->start(db);
}

// Marks the record as being at the first start of a run and drops the NVRAM protection flag; an id
// without a record is ignored.
extern "C" void paxosDBNewRun(int32_t id)
{
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db != nullptr) {
        db->bFirstStartOfRun = true;
        db->bIsNvramProtectUcommitV = false;
    }
}

extern "C" void paxosDBClose(int32_t id)
{
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        return;
    }
    // Only the back end closes. The record, its paths and its slot remain until paxosDBDestroy.
    db->backend->close(db);
    db->Is_open = 0;
}

extern "C" int32_t paxosDBDestroy(int32_t id)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    if (paxosDBIdArray[id] == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "paxos db instance=%d cannot find dbInstance.", id);
        return PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    // The back end's release still finds the record in the table; the slot is cleared only
    // afterwards.
    freeRecord(paxosDBIdArray[id]);
    paxosDBIdArray[id] = nullptr;
    return 0;
}

extern "C" int32_t paxosDBGetKey(int32_t id, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    PAXOS_DB_INSTANCE_INFO_S *db = nullptr;
    // Every bad argument ends in the same error code; the more precise one from checkParam() shows
    // only in its log line. In that case the result is not touched, since its pointer may itself
    // be null.
    if (checkParam(id, key, &db) != 0 || valueInfoPtr == nullptr || prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d param check fail,prefix=%s,key=%s", id,
                     prefix != nullptr ? prefix : "", key != nullptr ? key : "");
        return PAXOSDB_ERROR_TSACTION_INIT_FAILED;
    }
    // Cleared before the back end runs, so a caller never sees leftovers of an earlier read if the
    // back end sets nothing.
    valueInfoPtr->value = nullptr;
    valueInfoPtr->len = 0;
    return db->backend->getKey(db, prefix, key, valueInfoPtr);
}

extern "C" int32_t paxosDBGetKeyUncommit(int32_t id, const char *prefix, const char *key,
                                         PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    PAXOS_DB_INSTANCE_INFO_S *db = nullptr;
    if (checkParam(id, key, &db) != 0 || valueInfoPtr == nullptr || prefix == nullptr) {
        // Null strings are replaced by empty ones because printing a null with %s is undefined.
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d param check fail,prefix=%s,key=%s", id,
                     prefix != nullptr ? prefix : "", key != nullptr ? key : "");
        return PAXOSDB_ERROR_TSACTION_INIT_FAILED;
    }
    valueInfoPtr->value = nullptr;
    valueInfoPtr->len = 0;
    return db->backend->getKeyUncommit(db, prefix, key, valueInfoPtr);
}

extern "C" void paxosDBFreeLog(void *value)
{
    // Values handed out by the back ends must therefore come from malloc or its relatives, not
    // from new.
    free(value);
}

extern "C" int32_t paxosDBSetKey(int32_t id, const char *prefix, const char *setKey, const void *value,
                                 uint32_t valueLen)
{
    PAXOS_DB_INSTANCE_INFO_S *db = nullptr;
    if (checkParam(id, setKey, &db) != 0 || prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d param check fail,prefix=%s,key=%s", id,
                     prefix != nullptr ? prefix : "", setKey != nullptr ? setKey : "");
        return PAXOSDB_ERROR_TSACTION_INIT_FAILED;
    }
    return db->backend->setKey(db, prefix, setKey, value, valueLen);
}

extern "C" PAXOS_DB_FILE_OP_E paxosDBGetOpType(int32_t id)
{
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d cannot find dbInstance.", id);
        return PAXOS_OP_NULL;
    }
    return db->backend->opType(db);
}

// Takes over the transaction: its list is destroyed on every path, whether the commit works, fails
// or is refused, so the caller must not use or destroy it afterwards.
extern "C" int32_t paxosDBTransactionCommit(int32_t id, TRANSACTION_S *t)
{
    int32_t code = 0;
    // The order matters: t is tested before its list is read, and the id's range before the table
    // is indexed. The first failing test decides the code.
    if (t == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d transactionList is NULL", id);
        code = PAXOSDB_ERROR_NULL_POINTER;
    } else if (t->list == nullptr) {
        code = PAXOSDB_ERROR_TSACTION_LIST_FAILED;
    } else if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        code = PAXOSDB_ERROR_INVALID_ARG;
    } else if (paxosDBIdArray[id] == nullptr) {
        code = PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    if (code != 0) {
        // Also reached with a null t, so the destroy function has to accept that.
        paxosDBTransactionDestroyList(t);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d paxosDBTransactionCheckParam fail", id);
        return code;
    }
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBIdArray[id];
    uint64_t start = paxosDbNowUs();
    bool written = true;
    // The back end gets the address of t and may change the pointer; the destroy calls below use
    // whatever it leaves there. Its own error code goes only to the log, and the caller sees
    // PAXOSDB_ERROR_TSACTION_CMT_FAILED.
    int32_t ret = db->backend->commit(db, &t, &written);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d commit fail, iRet=%d", id, ret);
        paxosDBTransactionDestroyList(t);
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    // The back end reports success without having written, so there is no duration to note and the
    // report stays as it is.
    if (!written) {
        paxosDBTransactionDestroyList(t);
        return 0;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(commit).",
                     id, (unsigned long long)(took / 1000));
    }
    // Times are taken in microseconds and noted in whole milliseconds, rounded down: 2500 us count
    // as 2, and 900 us as 0. The slow check above compares the exact microseconds.
    noteWrite(db, took / 1000);
    paxosDBTransactionDestroyList(t);
    return 0;
}
