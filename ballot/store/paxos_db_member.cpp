#include "ballot/store/paxos_db_member.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/logfile/paxos_io.h"
#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_ops.h"
#include "ballot/store/paxos_db_sqlite.h"
#include "ballot/store/paxos_dbname.h"

namespace {

// The older SQLite log as the oldest name of a scan: with the newest file
// alone beside it (or nothing), only its last version is read when asked (the
// NVRAM files are compared with it). With more, it decides the set: it goes
// when its accepted batch can no longer be completed, else the log files it
// supersedes (numbered up to its first version) go.
int sqliteScanAsOldest(PAXOS_DB_INSTANCE_INFO_S *db, std::vector<std::string> *names, const std::string &dir,
                       bool readSqliteLast)
{
    std::string sqlitePath = dir + (*names)[0];
    if (names->size() <= 2) {
        if (readSqliteLast) {
            PAXOS_DB_SQLITE_INSTANCE_INFO_S *s = paxosSqliteDBInit(sqlitePath.c_str(), db->Is_sync, db->dbInstanceId);
            if (s != nullptr) {
                db->scanSqliteLastV = s->ullSqliteDBLastCommitted;
                paxosSqliteDBDestroy(s);
            }
        }
        return 0;
    }
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *s = paxosSqliteDBInit(sqlitePath.c_str(), db->Is_sync, db->dbInstanceId);
    if (s == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open sqlite %s fail.", db->dbInstanceId, sqlitePath.c_str());
        return 0;
    }
    db->scanSqliteLastV = s->ullSqliteDBLastCommitted;
    uint64_t sqliteFirst = s->ullSqliteDBFirstCommitted;
    bool unusable = paxosSqliteDBPendingUnusable(s, 0);
    paxosSqliteDBDestroy(s);
    if (unusable) {
        (void)paxosSqliteDBRemoveFiles(sqlitePath.c_str());
        names->erase(names->begin());
        return 0;
    }
    std::vector<std::string> kept{(*names)[0]};
    for (size_t i = 1; i < names->size(); i++) {
        const std::string &n = (*names)[i];
        if (n.find_last_of('-') == std::string::npos) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get strEnd pos fail, fileName=%s.", db->dbInstanceId,
                         n.c_str());
            kept.insert(kept.end(), names->begin() + static_cast<long>(i), names->end());
            break;
        }
        auto num = static_cast<uint64_t>(paxos_dbname::getWeightFromDbNameStr(n.c_str()));
        if (num <= sqliteFirst) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "instance %d rm little file=%s", db->dbInstanceId, n.c_str());
            (void)paxosRemoveFileDurable((dir + n).c_str());
        } else {
            kept.push_back(n);
        }
    }
    *names = kept;
    return static_cast<int>(kept.size());
}

// ---- The older SQLite log: one handle of the record, named by the disk prefix ----

int32_t sqliteOpen(PAXOS_DB_INSTANCE_INFO_S *db, int, bool isInit)
{
    int32_t r = 0;
    if (isInit) {
        if (db->sqliteConn == nullptr) {
            db->sqliteConn = paxosSqliteDBInit(db->inputLogPath, db->Is_sync, db->dbInstanceId);
        }
        r = db->sqliteConn == nullptr ? PAXOSDB_ERROR_INIT_FAILED : 0;
    } else if (db->sqliteConn != nullptr) {
        r = paxosSqliteDBStart(db->sqliteConn);
    } else {
        r = PAXOSDB_ERROR_INIT_FAILED;
    }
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
    ret = paxosSqliteDBGetManageInfo(db->sqliteConn);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d update sqlite first and last V fail, iRet=%d",
                     db->dbInstanceId, ret);
    }
    return ret;
}

void sqliteRelease(PAXOS_DB_INSTANCE_INFO_S *db, int, bool removeFile)
{
    paxosSqliteDBDestroy(db->sqliteConn);
    db->sqliteConn = nullptr;
    if (removeFile) {
        paxosDbRemoveSetFile(db, db->inputLogPath, true);
    }
}

bool sqliteEpoch(PAXOS_DB_INSTANCE_INFO_S *db, const char *key, uint32_t *out)
{
    PAXOS_VALUE_INFO_S v{};
    if (db->sqliteConn == nullptr || paxosSqliteDBGetKey(db->sqliteConn, "paxos", key, &v) != 0 || v.value == nullptr) {
        return false;
    }
    memcpy(out, v.value, v.len < sizeof(*out) ? v.len : sizeof(*out));
    free(v.value);
    return true;
}

// The SQLite log keeps the epochs in its own tables; the log file that takes
// over reads them from the epoch file. A snapshot file made at a start takes
// over before the instance has read its epochs, so the log's own pair counts
// too: both epochs only grow, and the larger pair is the current one.
void sqliteHandOverEpochs(PAXOS_DB_INSTANCE_INFO_S *db)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || db->epochFileConn == nullptr) {
        return;
    }
    uint32_t acc = inst->uiAcceptedEpoch;
    uint32_t last = inst->uiLastEpoch;
    uint32_t logAcc = 0;
    uint32_t logLast = 0;
    if (sqliteEpoch(db, "_acceptted_epoch", &logAcc) && sqliteEpoch(db, "_last_epoch", &logLast) &&
        pxlg::epochPairOlder(acc, last, logAcc, logLast)) {
        acc = logAcc;
        last = logLast;
    }
    (void)paxosLogEpochFileWrite(db->epochFileConn, acc, last);
}

// Read when the scan found it (the scan does not keep it open).
bool sqliteScannedLast(PAXOS_DB_INSTANCE_INFO_S *db, int, uint64_t *v)
{
    *v = db->scanSqliteLastV;
    return true;
}

// An empty newest file after the SQLite log stays while it holds an accepted
// batch alone, or while no snapshot was taken (the log then starts at 1).
bool sqliteKeepsEmptyNewer(const PAXOS_DB_INSTANCE_INFO_S *db, const PXLG_FILE_S *newest)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    return newest->onlyHasOnePendingPacket || (inst != nullptr && inst->ullLastSnapshotVersion == 0);
}

int32_t sqliteSetFirstCommitted(PAXOS_DB_INSTANCE_INFO_S *db, int, const char *prefix, const char *key,
                                const void *value, uint32_t len)
{
    return db->sqliteConn != nullptr ? paxosSqliteDBSetKey(db->sqliteConn, prefix, key, value, len) : 0;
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
    const PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
    return f != nullptr ? f->pFile : nullptr;
}

// A new handle reads nothing yet; a start reads the file back. A leader's
// snapshot file that holds committed versions is an ordinary file again.
int32_t fileOpen(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool isInit)
{
    int32_t id = db->dbInstanceId;
    PAXOS_DB_FILE_CONN_S &m = db->fileConnAll[k];
    uint64_t start = paxosDbNowUs();
    if (isInit) {
        if (m.fileConn == nullptr) {
            m.fileConn = paxosLogFileInit(paxosDbFileParam(db, db->paxosDbFile[k]), id);
        }
        if (m.fileConn == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open db fail.", id);
            return PAXOSDB_ERROR_INIT_FAILED;
        }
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
        if (m.fileType == PAXOS_CREATE_FILE_SNAPSHOT && inst != nullptr && inst->stNodemap.role == PAXOS_ROLE_LEADER &&
            f->firstCommittedVersion != 0 && f->lastCommittedVersion != 0) {
            m.fileType = PAXOS_CREATE_FILE_NORMAL;
        }
    }
    uint64_t took = paxosDbNowUs() - start;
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

// The epoch file already holds the epochs of a log file's set.
void fileHandOverEpochs(PAXOS_DB_INSTANCE_INFO_S *) {}

bool fileScannedLast(PAXOS_DB_INSTANCE_INFO_S *db, int k, uint64_t *v)
{
    return paxosDbProbeLastVersion(db, db->paxosDbFile[k], v);
}

// A log file as the oldest name leaves the names as they are.
int fileScanAsOldest(PAXOS_DB_INSTANCE_INFO_S *, std::vector<std::string> *, const std::string &, bool)
{
    return 0;
}

// An empty newest file after an older log file stays only while it holds an
// accepted batch.
bool fileKeepsEmptyNewer(const PAXOS_DB_INSTANCE_INFO_S *, const PXLG_FILE_S *newest)
{
    return newest->hasPendingPacket;
}

// A log file's set keeps its first committed version in the files themselves.
int32_t fileSetFirstCommitted(PAXOS_DB_INSTANCE_INFO_S *, int, const char *, const char *, const void *, uint32_t)
{
    return 0;
}

// The set's manager writes a log file's transaction (the history file below,
// the snapshot file and the member it splits with, or the current file).
int32_t fileCommit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    return paxosDbManage().fileCommit(db, t);
}

void fileRelease(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile)
{
    std::string name = db->paxosDbFile[k];
    paxosLogFileDestroy(db->fileConnAll[k].fileConn);
    db->fileConnAll[k].fileConn = nullptr;
    if (removeFile && !name.empty()) {
        paxosDbRemoveSetFile(db, name.c_str(), false);
    }
}

const PAXOS_DB_MEMBER_OPS_S kMembers[] = {
    {PAXOS_DB_TYPE_DISK_SQLITE, false, true, true, sqliteHandOverEpochs, sqliteScannedLast,
     sqliteScanAsOldest, sqliteKeepsEmptyNewer, sqliteSetFirstCommitted, sqliteOpen, sqlitePresent,
     sqliteHoldsCommitted, sqliteFirst, sqliteLast, sqliteLast, sqlitePendingUnusable, sqliteGetKey,
     sqliteGetKeyUncommit, sqliteGetEpoch, sqliteSetEpoch, sqliteOpType, sqliteCommit, sqliteRelease, diskPrefix, true,
     true, true, true},
    {PAXOS_DB_TYPE_DISK_FILE, true, false, false, fileHandOverEpochs, fileScannedLast, fileScanAsOldest,
     fileKeepsEmptyNewer, fileSetFirstCommitted, fileOpen, filePresent, fileHoldsCommitted, fileFirst, fileLast,
     fileLastAsNewest, filePendingUnusable, fileGetKey, fileGetKeyUncommit, fileGetEpoch, fileSetEpoch, fileOpType,
     fileCommit, fileRelease, diskPrefix, false, false, false, false},
    {PAXOS_DB_TYPE_NVRAM_FILE, true, false, false, fileHandOverEpochs, fileScannedLast, fileScanAsOldest,
     fileKeepsEmptyNewer, fileSetFirstCommitted, fileOpen, filePresent, fileHoldsCommitted, fileFirst, fileLast,
     fileLastAsNewest, filePendingUnusable, fileGetKey, fileGetKeyUncommit, fileGetEpoch, fileSetEpoch, fileOpType,
     fileCommit, fileRelease, nvramPrefix, false, false, false, false},
};

const PAXOS_DB_MEMBER_OPS_S &rowOfType(PAXOS_DB_TYPE_E type)
{
    for (const PAXOS_DB_MEMBER_OPS_S &m : kMembers) {
        if (m.type == type) {
            return m;
        }
    }
    return kMembers[1];
}

// Marks in a file name that make it a log file of the place it lies in
// ("-magic.log", and "-history.log" for a history file); a name with none is
// the older SQLite log, named by the prefix alone.
const char *const kLogFileMarks[] = {"magic", "-history.log"};

}  // namespace

const PAXOS_DB_MEMBER_OPS_S &paxosDbMember(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    return rowOfType(db->paxosDbFileType[k]);
}

const PAXOS_DB_MEMBER_OPS_S &paxosDbMemberOfName(const char *name, PAXOS_DB_TYPE_E placeFileType)
{
    for (const char *mark : kLogFileMarks) {
        if (strstr(name, mark) != nullptr) {
            return rowOfType(placeFileType);
        }
    }
    return rowOfType(PAXOS_DB_TYPE_DISK_SQLITE);
}

bool paxosDbSetHas(const PAXOS_DB_INSTANCE_INFO_S *db, bool PAXOS_DB_MEMBER_OPS_S::*rule)
{
    for (int k = 0; k < db->fileDbFileNum && k < 2; k++) {
        const PAXOS_DB_MEMBER_OPS_S &m = paxosDbMember(db, k);
        if (m.*rule && m.present(db, k)) {
            return true;
        }
    }
    return false;
}

bool paxosDbProbeLastVersion(PAXOS_DB_INSTANCE_INFO_S *db, const std::string &path, uint64_t *v)
{
    PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(paxosDbFileParam(db, path.c_str()), db->dbInstanceId);
    if (f == nullptr) {
        return false;
    }
    bool ok = paxosLogFileStart(f) == 0;
    *v = ok ? paxosLogFileLastVersion(f) : 0;
    paxosLogFileDestroy(f);
    return ok;
}

PAXOS_LOG_FILE_INIT_SET_PARAM_S paxosDbFileParam(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path)
{
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = path;
    p.sync = db->Is_sync;
    p.fileBufSize = db->fileBufSize;
    p.fileFillupSize = db->fileFillupSize;
    p.clusterId = db->paxosInstance != nullptr ? db->paxosInstance->stNodemap.clusterId : 0;
    return p;
}

void paxosDbRemoveSetFile(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path, bool sqliteLog)
{
    PAXOS_DB_LOG(DBG_LOG_WARNING, "Pid=%d db(0) is null, delFile=%s.", db->dbInstanceId, path);
    if (sqliteLog) {
        (void)paxosSqliteDBRemoveFiles(path);
    } else {
        (void)paxosRemoveFileDurable(path);
    }
}
