#include "ballot/paxos_db_member.h"

#include <string>

#include "ballot/paxos_db_adapter.h"
#include "ballot/paxos_db_log.h"
#include "ballot/paxos_io.h"

namespace {

// ---- The older SQLite log: one handle of the record, named by the disk prefix ----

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

int32_t sqliteGetKey(PAXOS_DB_INSTANCE_INFO_S *db, int, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKey(db->sqliteConn, prefix, key, out);
}

int32_t sqliteGetKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, int, const char *prefix, const char *key,
                             PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKeyUncommit(db->sqliteConn, prefix, key, out);
}

void sqliteRelease(PAXOS_DB_INSTANCE_INFO_S *db, int, bool removeFile)
{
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
    const PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
    return f != nullptr ? f->pFile : nullptr;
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

int32_t fileGetKey(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosLogFileGetKey(db->fileConnAll[k].fileConn, prefix, key, out);
}

int32_t fileGetKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key,
                           PAXOS_VALUE_INFO_S *out)
{
    return paxosLogFileGetKeyUncommit(db->fileConnAll[k].fileConn, prefix, key, out);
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
    {PAXOS_DB_TYPE_DISK_SQLITE, true, false, sqlitePresent, sqliteHoldsCommitted, sqliteFirst, sqliteLast, sqliteGetKey,
     sqliteGetKeyUncommit, sqliteRelease, diskPrefix},
    {PAXOS_DB_TYPE_DISK_FILE, false, true, filePresent, fileHoldsCommitted, fileFirst, fileLast, fileGetKey,
     fileGetKeyUncommit, fileRelease, diskPrefix},
    {PAXOS_DB_TYPE_NVRAM_FILE, false, true, filePresent, fileHoldsCommitted, fileFirst, fileLast, fileGetKey,
     fileGetKeyUncommit, fileRelease, nvramPrefix},
};

}  // namespace

const PAXOS_DB_MEMBER_OPS_S &paxosDbMember(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    for (const PAXOS_DB_MEMBER_OPS_S &m : kMembers) {
        if (m.type == db->paxosDbFileType[k]) {
            return m;
        }
    }
    return kMembers[1];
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
