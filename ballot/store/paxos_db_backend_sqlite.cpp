/*
 * Backs the store's table of methods with a single SQLite handle, db->sqliteConn. init creates the
 * handle, start and close reopen and close the database behind it, and release destroys it. The
 * other methods pass their arguments straight to the SQLite layer, so no key is routed and no
 * member slot is consulted.
 */
#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_backend.h"
#include "ballot/store/paxos_db_log.h"

// The older SQLite log as an instance's whole store: every key and every
// transaction goes to its one database.
namespace {

// The handle is the only result the SQLite layer gives, so a null one is reported as
// PAXOSDB_ERROR_MALLOC_FAILED whatever the cause.
int32_t init(PAXOS_DB_INSTANCE_INFO_S *db, const PAXOSDB_INIT_SET_PARAM_S &param)
{
    db->sqliteConn = paxosSqliteDBInit(param.logPath, param.sync, db->dbInstanceId);
    if (db->sqliteConn == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d init sqlite db fail.", db->dbInstanceId);
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    return 0;
}

// Needs the handle from init, which a close leaves in place. The layer's own code goes to the log,
// and the caller gets PAXOSDB_ERROR_INIT_FAILED.
int32_t start(PAXOS_DB_INSTANCE_INFO_S *db)
{
    int32_t ret = paxosSqliteDBStart(db->sqliteConn);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec db start fail,ret=%d", db->dbInstanceId, ret);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    return 0;
}

int32_t getKey(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKey(db->sqliteConn, prefix, key, out);
}

int32_t getKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    return paxosSqliteDBGetKeyUncommit(db->sqliteConn, prefix, key, out);
}

int32_t setKey(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, const void *value, uint32_t len)
{
    return paxosSqliteDBSetKey(db->sqliteConn, prefix, key, value, len);
}

bool newestMoves(const PAXOS_DB_INSTANCE_INFO_S *)
{
    return false;
}

PAXOS_DB_FILE_OP_E opType(PAXOS_DB_INSTANCE_INFO_S *)
{
    return PAXOS_OP_DB;
}

// Leaves *t as it is, since this back end writes the caller's form directly. *written is true even
// when an error is returned, so the return code has to be checked first.
int32_t commit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **t, bool *written)
{
    *written = true;
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d dbTransactionCommit,dbOrFile = %d dbFileNum = %d transCommitType = %d",
                 db->dbInstanceId, 1, db->fileDbFileNum, (int)(*t)->commitType);
    return db->sqliteConn != nullptr ? paxosSqliteDBTransactionCommit(db->sqliteConn, *t) : PAXOSDB_ERROR;
}

void release(PAXOS_DB_INSTANCE_INFO_S *db)
{
    paxosSqliteDBDestroy(db->sqliteConn);
    // Cleared so that a later commit finds no handle and returns PAXOSDB_ERROR instead of using a
    // destroyed one.
    db->sqliteConn = nullptr;
}

// Positional like the log-file table: the leading false is keepsLogFiles, and the order must match
// the struct's fields.
const PAXOS_DB_BACKEND_OPS_S kSqlite = {
    false,  newestMoves, init,   start, paxosDbSqliteClose, getKey, getKeyUncommit, setKey,
    opType, commit,      release,
};

}  // namespace

// Keeps db->sqliteConn set, because start hands the same handle to paxosSqliteDBStart.
void paxosDbSqliteClose(PAXOS_DB_INSTANCE_INFO_S *db)
{
    paxosSqliteDBClose(db->sqliteConn);
}

const PAXOS_DB_BACKEND_OPS_S &paxosDbSqliteBackend()
{
    return kSqlite;
}
