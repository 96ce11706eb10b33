/*
 * Routes each operation on an instance's log set to the code for the kind of log that sits in a
 * slot. kMembers holds one row of function pointers per kind, and paxosDbMember picks the row by
 * the slot's paxosDbFileType; the disk and NVRAM rows share the same file functions. The SQLite
 * functions work on the one handle db->sqliteConn and ignore the slot index, while the file
 * functions go through fileConnAll[k], or epochFileConn for the epochs. Opening takes two calls in
 * order: one with isInit to create the handle, then one without it to start the log.
 */
#include "ballot/paxos_db_member.h"

#include <string>

#include "ballot/paxos_db_adapter.h"
#include "ballot/paxos_db_log.h"
#include "ballot/paxos_io.h"

namespace {

// ---- The older SQLite log: one handle of the record, named by the disk prefix ----

int32_t sqliteOpen(PAXOS_DB_INSTANCE_INFO_S *db, int, bool isInit)
{
    int32_t r = 0;
    if (isInit) {
        // A handle that already exists is kept, so a repeated init neither opens a second one nor
        // loses the first.
        if (db->sqliteConn == nullptr) {
            db->sqliteConn = paxosSqliteDBInit(db->inputLogPath, db->Is_sync, db->dbInstanceId);
        }
        r = db->sqliteConn == nullptr ? PAXOSDB_ERROR_INIT_FAILED : 0;
    } else if (db->sqliteConn != nullptr) {
        r = paxosSqliteDBStart(db->sqliteConn);
    } else {
        r = PAXOSDB_ERROR_INIT_FAILED;
    }
    // Whatever code the start returned goes to the log line only; the caller gets
    // PAXOSDB_ERROR_INIT_FAILED for each failure.
    if (r != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open sqlite db fail, iRetDb=%d.", db->dbInstanceId, r);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    return 0;
}

bool sqlitePresent(const PAXOS_DB_INSTANCE_INFO_S *db, int)
{
    return db->sqliteConn != nullptr;
}

bool sqliteHoldsCommitted(const PAXOS_DB_INSTANCE_INFO_S *db, int)
{
    // A first committed version of 0 means the log holds no committed version, so an open but
    // empty log answers false.
    return db->sqliteConn != nullptr && db->sqliteConn->ullSqliteDBFirstCommitted != 0;
}

uint64_t sqliteFirst(const PAXOS_DB_INSTANCE_INFO_S *db, int)
{
    return db->sqliteConn != nullptr ? db->sqliteConn->ullSqliteDBFirstCommitted : 0;
}

uint64_t sqliteLast(const PAXOS_DB_INSTANCE_INFO_S *db, int)
{
    return db->sqliteConn != nullptr ? db->sqliteConn->ullSqliteDBLastCommitted : 0;
}

bool sqlitePendingUnusable(const PAXOS_DB_INSTANCE_INFO_S *db, int, int32_t memberCount)
{
    return db->sqliteConn != nullptr && paxosSqliteDBPendingUnusable(db->sqliteConn, memberCount);
}

int32_t sqliteGetKey(PAXOS_DB_INSTANCE_INFO_S *db, int, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    // The handle is passed on as it is, null included, unlike in the range queries above, which
    // answer 0 for a log that is not open.
    return paxosSqliteDBGetKey(db->sqliteConn, prefix, key, out);
}

int32_t sqliteGetKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, int, const char *prefix, const char *key,
                             PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKeyUncommit(db->sqliteConn, prefix, key, out);
}

int32_t sqliteGetEpoch(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKey(db->sqliteConn, prefix, key, out);
}

int32_t sqliteSetEpoch(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, const void *value,
                       uint32_t len)
{
    return paxosSqliteDBSetKey(db->sqliteConn, prefix, key, value, len);
}

// An accept log goes to the SQLite log as one encoded batch, until the log
// holds enough committed versions that the next file is due.
PAXOS_DB_FILE_OP_E sqliteOpType(PAXOS_DB_INSTANCE_INFO_S *db)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    // The first comparison guards the unsigned subtraction: with a first version of 10 and a last
    // of 0 the difference would wrap to a huge number and ask for a new file. With setFileSplitNum
    // at 1000, versions 5 to 1004 differ by 999 and stay in SQLite, while 5 to 1005 reach 1000 and
    // move on to a file.
    if (inst != nullptr && inst->ullFirstCommitted < inst->ullLastCommittedInDB &&
        inst->ullLastCommittedInDB - inst->ullFirstCommitted >= db->setFileSplitNum) {
        return PAXOS_OP_FILE;
    }
    return PAXOS_OP_DB;
}

// The log's committed range is read again after each write: reads route by it.
int32_t sqliteCommit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    if (db->sqliteConn == nullptr) {
        return PAXOSDB_ERROR;
    }
    int32_t ret = paxosSqliteDBTransactionCommit(db->sqliteConn, t);
    if (ret != 0) {
        return ret;
    }
    // By this point the transaction is committed. A failure to read the range back is still
    // returned, so a nonzero result does not prove that nothing was written.
    ret = paxosSqliteDBGetManageInfo(db->sqliteConn);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d update sqlite first and last V fail, iRet=%d",
                     db->dbInstanceId, ret);
    }
    return ret;
}

void sqliteRelease(PAXOS_DB_INSTANCE_INFO_S *db, int, bool removeFile)
{
    // The handle is closed before its files are removed, and then set to null so that
    // sqlitePresent answers false and a later init creates a new one.
    paxosSqliteDBDestroy(db->sqliteConn);
    db->sqliteConn = nullptr;
    if (removeFile) {
        paxosDbRemoveSetFile(db, db->inputLogPath, true);
    }
}

const char *diskPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->inputLogPath;
}

const char *nvramPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->nvramLogPath;
}

// ---- A log file (on disk or in NVRAM): the file object of its slot ----

const PXLG_FILE_S *fileOf(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    // Two pointers can be null here, the slot's handle and the file object inside it; both come
    // out as null, which the callers below read as "holds nothing".
    const PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
    return f != nullptr ? f->pFile : nullptr;
}

// A new handle reads nothing yet; a start reads the file back. A leader's
// snapshot file that holds committed versions is an ordinary file again.
int32_t fileOpen(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool isInit)
{
    int32_t id = db->dbInstanceId;
    PAXOS_DB_FILE_CONN_S &m = db->fileConnAll[k];
    // The clock covers both the init and the start path, but a failed open returns before the
    // slow-open check.
    uint64_t start = paxosDbNowUs();
    if (isInit) {
        if (m.fileConn == nullptr) {
            m.fileConn = paxosLogFileInit(paxosDbFileParam(db, db->paxosDbFile[k]), id);
        }
        if (m.fileConn == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open db fail.", id);
            return PAXOSDB_ERROR_INIT_FAILED;
        }
        // Set on each init, also for a handle that was already there, so that the handle's type
        // follows the slot's.
        m.fileConn->dbType = db->paxosDbFileType[k];
    } else {
        int32_t r = paxosLogFileStart(m.fileConn);
        if (r != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open db fail fileindex %d filenum %d sqlitenum %d, iRetDb=%d!",
                         id, k, db->fileDbFileNum, db->sqliteConn != nullptr ? 1 : 0, r);
            return PAXOSDB_ERROR_INIT_FAILED;
        }
        const PXLG_FILE_S *f = fileOf(db, k);
        const PAXOS_INSTANCE_S *inst = db->paxosInstance;
        // Both versions must be nonzero: a snapshot file without committed versions, or one on a
        // node that is not the leader, keeps its snapshot type.
        if (m.fileType == PAXOS_CREATE_FILE_SNAPSHOT && inst != nullptr && inst->stNodemap.role == PAXOS_ROLE_LEADER &&
            f->firstCommittedVersion != 0 && f->lastCommittedVersion != 0) {
            m.fileType = PAXOS_CREATE_FILE_NORMAL;
        }
    }
    uint64_t took = paxosDbNowUs() - start;
    // Times are in microseconds and the message prints milliseconds, so 2500000 is logged as 2500
    // ms.
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(logFileInit or Start)",
                     id, (unsigned long long)(took / 1000));
    }
    return 0;
}

bool filePresent(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    return db->fileConnAll[k].fileConn != nullptr;
}

bool fileHoldsCommitted(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    const PXLG_FILE_S *f = fileOf(db, k);
    // Either end being set is enough here, whereas the SQLite variant looks at the first version
    // alone.
    return f != nullptr && (f->firstCommittedVersion != 0 || f->lastCommittedVersion != 0);
}

uint64_t fileFirst(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    const PXLG_FILE_S *f = fileOf(db, k);
    return f != nullptr ? f->firstCommittedVersion : 0;
}

uint64_t fileLast(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    const PXLG_FILE_S *f = fileOf(db, k);
    return f != nullptr ? f->lastCommittedVersion : 0;
}

uint64_t fileLastAsNewest(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    const PXLG_FILE_S *f = fileOf(db, k);
    if (f == nullptr) {
        return 0;
    }
    // A file whose only content is an accepted batch for version 8 answers 8, although fileLast
    // reports its last committed version.
    return f->onlyHasOnePendingPacket ? f->pendingVersion : f->lastCommittedVersion;
}

// A log file's accepted batch is completed or replaced by the file itself.
bool filePendingUnusable(const PAXOS_DB_INSTANCE_INFO_S *, int, int32_t)
{
    return false;
}

int32_t fileGetKey(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosLogFileGetKey(db->fileConnAll[k].fileConn, prefix, key, out);
}

int32_t fileGetKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key,
                           PAXOS_VALUE_INFO_S *out)
{
    return paxosLogFileGetKeyUncommit(db->fileConnAll[k].fileConn, prefix, key, out);
}

int32_t fileGetEpoch(PAXOS_DB_INSTANCE_INFO_S *db, const char *, const char *key, PAXOS_VALUE_INFO_S *out)
{
    // The epoch file belongs to the instance and not to a slot, so there is no index, and the
    // prefix the SQLite log needs is ignored.
    return paxosLogEpochFileGetKey(db->epochFileConn, key, out);
}

int32_t fileSetEpoch(PAXOS_DB_INSTANCE_INFO_S *db, const char *, const char *key, const void *value, uint32_t len)
{
    return paxosLogEpochFileSetKey(db->epochFileConn, key, value, len);
}

PAXOS_DB_FILE_OP_E fileOpType(PAXOS_DB_INSTANCE_INFO_S *)
{
    return PAXOS_OP_FILE;
}

void fileRelease(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile)
{
    // The name is copied before the handle goes, so the removal does not depend on what the slot
    // holds afterwards. An empty name removes nothing.
    std::string name = db->paxosDbFile[k];
    paxosLogFileDestroy(db->fileConnAll[k].fileConn);
    db->fileConnAll[k].fileConn = nullptr;
    if (removeFile && !name.empty()) {
        paxosDbRemoveSetFile(db, name.c_str(), false);
    }
}

// The rows are filled by position, so their order must follow the fields of PAXOS_DB_MEMBER_OPS_S.
// The disk file row has to stay at index 1, because paxosDbMember falls back to it. SQLite lists
// sqliteLast twice, since its answer as the newest member is the same as its last committed
// version.
const PAXOS_DB_MEMBER_OPS_S kMembers[] = {
    {PAXOS_DB_TYPE_DISK_SQLITE, true, false, sqliteOpen, sqlitePresent, sqliteHoldsCommitted, sqliteFirst, sqliteLast,
     sqliteLast, sqlitePendingUnusable, sqliteGetKey, sqliteGetKeyUncommit, sqliteGetEpoch, sqliteSetEpoch,
     sqliteOpType, sqliteCommit, sqliteRelease, diskPrefix, true, true, true, true},
    {PAXOS_DB_TYPE_DISK_FILE, false, true, fileOpen, filePresent, fileHoldsCommitted, fileFirst, fileLast,
     fileLastAsNewest, filePendingUnusable, fileGetKey, fileGetKeyUncommit, fileGetEpoch, fileSetEpoch, fileOpType,
     paxosDbFileMemberCommit, fileRelease, diskPrefix, false, false, false, false},
    {PAXOS_DB_TYPE_NVRAM_FILE, false, true, fileOpen, filePresent, fileHoldsCommitted, fileFirst, fileLast,
     fileLastAsNewest, filePendingUnusable, fileGetKey, fileGetKeyUncommit, fileGetEpoch, fileSetEpoch, fileOpType,
     paxosDbFileMemberCommit, fileRelease, nvramPrefix, false, false, false, false},
};

}  // namespace

const PAXOS_DB_MEMBER_OPS_S &paxosDbMember(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    for (const PAXOS_DB_MEMBER_OPS_S &m : kMembers) {
        if (m.type == db->paxosDbFileType[k]) {
            return m;
        }
    }
    // Reached when the slot's type matches no row. The file functions that check for a handle then
    // report an empty slot as not open.
    return kMembers[1];
}

PAXOS_LOG_FILE_INIT_SET_PARAM_S paxosDbFileParam(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path)
{
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = path;
    p.sync = db->Is_sync;
    p.fileBufSize = db->fileBufSize;
    p.fileFillupSize = db->fileFillupSize;
    // Cluster id 0 is used while no consensus instance is attached to the record.
    p.clusterId = db->paxosInstance != nullptr ? db->paxosInstance->stNodemap.clusterId : 0;
    return p;
}

// Removal is best effort: the results are dropped, so a caller does not learn whether the files
// are gone.
void paxosDbRemoveSetFile(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path, bool sqliteLog)
{
    PAXOS_DB_LOG(DBG_LOG_WARNING, "Pid=%d db(0) is null, delFile=%s.", db->dbInstanceId, path);
    if (sqliteLog) {
        (void)paxosSqliteDBRemoveFiles(path);
    } else {
        (void)paxosRemoveFileDurable(path);
    }
}
