/*
 * Keeps a log instance in an SQLite database: PAXOS holds values by numeric version, MANAGE holds
 * named records such as positions, epochs and the last accepted batch. Init opens the file,
 * creates the tables and loads the positions; reads then hand out malloc'd copies, and a commit
 * applies a transaction list as one SQLite transaction. The instance mutex guards the connection
 * in reads, writes and close. Corruption is either flagged for the check at the next start or,
 * when a read steps into it, repaired once the lock is released, by exporting and re-importing the
 * database through scripts.
 */
#include "ballot/store/paxos_db_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/logfile/paxos_io.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_seam.h"
#include "platform/file_cmd.h"

namespace {

// An integer primary key is SQLite's rowid, so versions sort as numbers and a range delete can
// walk the key. IF NOT EXISTS leaves an existing table with its own column types, which is why
// removeToLastVersionLocked asks for the type of a stored key.
const char kCreatePaxos[] =
    "CREATE TABLE IF NOT EXISTS PAXOS(Key integer PRIMARY KEY, Value blob, Reserve1 nvarchar(16), Reserve2 "
    "nvarchar(16), Reserve3 nvarchar(16), UNIQUE(Key));";
const char kCreateManage[] = "CREATE TABLE IF NOT EXISTS MANAGE(Key nvarchar(32) NOT NULL, Value blob, UNIQUE(Key));";
// Keys are bound as text and cast, so "12" is stored as the integer 12. Text that does not begin
// with a number casts to 0, so a key sent to this table has to be a decimal version. REPLACE
// overwrites the row of a version already present.
const char kPutValue[] = "REPLACE INTO PAXOS(Key, Value) VALUES(CAST(? AS int64),?);";
const char kPutManage[] = "REPLACE INTO MANAGE(Key, Value) VALUES(?,?);";
const char kGetValue[] = "SELECT Value FROM PAXOS WHERE Key=CAST(? AS int64) LIMIT 1;";
const char kGetManage[] = "SELECT Value FROM MANAGE WHERE Key=? LIMIT 1;";
const char kDeleteOne[] = "DELETE FROM PAXOS WHERE Key=?;";
const char kDeleteTo[] = "DELETE FROM PAXOS WHERE Key<=CAST(? AS int64);";
// For tables whose keys are stored as text. Text order puts "10" before "9", so the stored key is
// cast as well and versions compare as numbers. The price is a scan of the whole table, since a
// cast column cannot use the index.
const char kDeleteToOld[] = "DELETE FROM PAXOS WHERE CAST(Key as int64)<= CAST(? AS int64);";
// Takes the type of one row as the type of the whole table.
const char kLayout[] = "SELECT TYPEOF(Key) FROM PAXOS LIMIT 1;";
// This prefix selects MANAGE and is also part of the stored key: prefix "paxos" with key
// "_pending_v" names the row "paxos_pending_v".
const char kManagePrefix[] = "paxos";
// The accepted batch of the last accept log, kept apart from the values: a
// learnt value replaces the row of the batch's first version in PAXOS, and the
// batch's tail must still be there to read until all of it is learnt. Its
// value is the batch's first version (8 bytes, little-endian) followed by the
// encoded batch. Files written before it have no such row; their batch is read
// from PAXOS as it always was.
const char kPendingBatchKey[] = "paxos_pending_batch";

std::string g_repairDir;
std::string g_scriptDir;

// Holds the instance mutex for a scope. The mutex has default attributes, so a thread must not
// take it twice: sqliteGetValue and paxosRepairDbFile lock for themselves and are called where no
// DbLock is alive.
class DbLock {
public:
    explicit DbLock(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db) : m_(&db->paxosDbSpinLock) { pthread_mutex_lock(m_); }
    ~DbLock() { pthread_mutex_unlock(m_); }
    DbLock(const DbLock &) = delete;
    DbLock &operator=(const DbLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Each part is cut at 1024 bytes. Neither pointer may be null, so callers check or replace them
// first.
std::string joinKey(const char *prefix, const char *key)
{
    return std::string(prefix, strnlen(prefix, 1024)) + std::string(key, strnlen(key, 1024));
}

bool isManagePrefix(const char *prefix)
{
    return prefix != nullptr && strcmp(prefix, kManagePrefix) == 0;
}

// Reads from the highest byte down, so the result does not depend on the host's byte order. The
// bytes 02 01 followed by six zeros give (1 << 8) | 2 = 258. Eight bytes must be readable, which
// the caller ensures by testing the length first.
uint64_t getU64Le(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | b[i];
    }
    return v;
}

// Lays the version out lowest byte first, so 258 becomes 02 01 and six zeros, then appends the
// body; the row is len + 8 bytes long. The prefix tells a reader where the batch starts without
// decoding the body.
std::string pendingBatchRow(uint64_t version, const void *body, uint32_t len)
{
    std::string row(8, '\0');
    for (int i = 0; i < 8; i++) {
        row[i] = static_cast<char>((version >> (8 * i)) & 0xff);
    }
    row.append(static_cast<const char *>(body), len);
    return row;
}

// The version a value key names ("" joined with the decimal version); false
// for anything else.
bool versionOfKey(const char *key, uint64_t *version)
{
    // The first character must be a digit because strtoull would skip spaces and accept a sign,
    // turning "-1" into a huge version.
    if (key == nullptr || *key < '0' || *key > '9') {
        return false;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good key. The end test refuses trailing characters: "12a" stops at the a.
    errno = 0;
    unsigned long long v = strtoull(key, &end, 10);
    if (errno != 0 || end == key || *end != '\0') {
        return false;
    }
    *version = v;
    return true;
}

// Only records that a check is wanted. Callers are in the middle of a statement and may hold the
// mutex, so the repair is left to sqliteMalformedCheck.
void noteCorrupt(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, int rc)
{
    if (rc == SQLITE_CORRUPT) {
        db->Is_malformcheck = true;
    }
}

// A failed prepare leaves *stmt null, so a later paxosDBFinalize on it does nothing. A statement
// that was prepared must be finalized, or sqlite3_close reports the connection as busy.
int32_t paxosDBPrepare(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, sqlite3_stmt **stmt, const char *sql)
{
    int rc = sqlite3_prepare_v2(db->sqliteConn, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK) {
        noteCorrupt(db, rc);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec stmt change fail:%s,sql=%s", db->dbInstanceId,
                     sqlite3_errmsg(db->sqliteConn), sql);
        *stmt = nullptr;
        return 1;
    }
    return 0;
}

// Clearing the pointer makes a second call harmless. sqlite3_finalize repeats the error of the
// statement's last step, so a failure logged here may be one that was already reported.
void paxosDBFinalize(sqlite3_stmt **stmt)
{
    if (*stmt != nullptr) {
        int rc = sqlite3_finalize(*stmt);
        if (rc != SQLITE_OK) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Exec sqlite finalize fail. sqlite ret = %d", rc);
        }
        *stmt = nullptr;
    }
}

// Readies a statement for the next entry. SQLite refuses new bindings on a stepped statement until
// it is reset, and the old ones still point into the previous entry's memory.
void paxosDBClearStmt(sqlite3_stmt *stmt)
{
    int rc = sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Exec paxosDBClearStmt bindings fail sqlite ret=%d", rc);
    }
    rc = sqlite3_reset(stmt);
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Exec paxosDBClearStmt reset fail sqlite ret=%d", rc);
    }
}

// Returns SQLite's own code, unlike the 0 or 1 of sqliteExecSql. It takes no lock. The error text
// belongs to SQLite and is released with sqlite3_free, which accepts null.
int sqliteExecSqlSimple(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db->sqliteConn, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        noteCorrupt(db, rc);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec simple fail. %s", db->dbInstanceId,
                     err != nullptr ? err : "");
    }
    sqlite3_free(err);
    return rc;
}

// Binds the key as parameter 1 and a non-null value as parameter 2; a null value marks a statement
// with one parameter. SQLITE_STATIC means nothing is copied, so both buffers must stay valid until
// the statement is reset or finalized, which is left to the caller. With flagCorrupt set, a
// corrupt result asks for a check later.
int32_t sqliteExecSql(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, sqlite3_stmt *stmt, const char *key, const void *value,
                      uint32_t valueLen, bool flagCorrupt)
{
    if (stmt == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d sqlite's stmt is null", db->dbInstanceId);
        return 1;
    }
    if (sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC) != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d bind text fail:%s", db->dbInstanceId,
                     sqlite3_errmsg(db->sqliteConn));
        return 1;
    }
    if (value != nullptr &&
        sqlite3_bind_blob(stmt, 2, value, static_cast<int>(valueLen), SQLITE_STATIC) != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d bind blob fail:%s", db->dbInstanceId,
                     sqlite3_errmsg(db->sqliteConn));
        return 1;
    }
    // One step completes a write: SQLITE_DONE is its normal end, and a returned row counts as
    // success too.
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if (flagCorrupt) {
            noteCorrupt(db, rc);
        }
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec sql fail:%s, sqlite ret=%d", db->dbInstanceId,
                     sqlite3_errmsg(db->sqliteConn), rc);
        return 1;
    }
    return 0;
}

// A setting that fails is logged and does not stop the start. The synchronous and checkpoint
// settings belong to the connection and are lost when it closes, while WAL mode is remembered in
// the file.
void applySettings(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    // In WAL mode FULL flushes the log at each commit. OFF leaves that to the operating system, so
    // a power failure can lose or damage recent commits.
    if (sqliteExecSqlSimple(db, db->Is_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF") != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d set MY_SQLITE_SYNC or ASYNC fail", db->dbInstanceId);
    }
    if (sqliteExecSqlSimple(db, "PRAGMA journal_mode=WAL") != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d Exec MY_SQLITE_WAL_ON fail", db->dbInstanceId);
    }
    // Folds the WAL back into the database once it reaches 50 pages, where SQLite's usual value is
    // 1000, so the -wal file stays short.
    if (sqliteExecSqlSimple(db, "PRAGMA wal_autocheckpoint = 50") != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d Exec MY_SQLITE_NO_CHECKPOINT fail", db->dbInstanceId);
    }
}

// Existing tables are left alone, so this can run at each start and again after a repair.
int sqliteCreateTable(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    int rc = sqliteExecSqlSimple(db, kCreatePaxos);
    if (rc == SQLITE_OK) {
        rc = sqliteExecSqlSimple(db, kCreateManage);
    }
    return rc;
}

// Takes no lock: the caller holds it or, as in freeHandle, is the last user. Calling it on a
// closed instance changes nothing.
void safeClose(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db->Is_open == 1) {
        uint64_t start = paxosDbNowUs();
        int rc = sqlite3_close(db->sqliteConn);
        // sqlite3_close refuses while a statement is not finalized. sqlite3_close_v2 accepts and
        // puts off the release until the last statement is gone, so the pointer can be dropped
        // either way.
        if (rc == SQLITE_BUSY) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d close paxos db_0,ret=%d.", db->dbInstanceId, rc);
            sqlite3_close_v2(db->sqliteConn);
        }
        uint64_t took = paxosDbNowUs() - start;
        if (took > PAXOS_DB_SLOW_US) {
            PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to close db.",
                         db->dbInstanceId, (unsigned long long)(took / 1000));
        }
    } else if (db->sqliteConn != nullptr) {
        sqlite3_close_v2(db->sqliteConn);
    }
    db->sqliteConn = nullptr;
    db->Is_open = 0;
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos db instance=%d paxos close db success", db->dbInstanceId);
}

// The instance changes only on success, so a failed open leaves it closed. Callers must open only
// a closed instance, or the old connection would be overwritten and leaked. SQLITE_OPEN_NOFOLLOW
// refuses a path that is a symbolic link.
int32_t openConnection(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    sqlite3 *conn = nullptr;
    int rc = sqlite3_open_v2(db->logPath, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand out a connection even when the open fails, to carry the error, and it
        // still has to be closed.
        if (conn != nullptr) {
            sqlite3_close_v2(conn);
        }
        return rc;
    }
    db->sqliteConn = conn;
    db->Is_open = 1;
    return SQLITE_OK;
}

// Copies the first column of one row into a malloc'd buffer that the caller must free; out is
// written only on success. A missing key has its own code, so callers can treat it as normal. When
// the step reports corruption the database is repaired, but this call still returns PAXOSDB_ERROR
// and the value has to be asked for again.
int32_t sqliteGetValue(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *sql, const char *key,
                       PAXOS_VALUE_INFO_S *out)
{
    bool repair = false;
    int32_t result;
    {
        // The lock lives in this inner block so that it is released before the repair below, which
        // takes the same mutex.
        DbLock lock(db);
        if (db->Is_open != 1) {
            return PAXOSDB_ERROR;
        }
        sqlite3_stmt *stmt = nullptr;
        if (paxosDBPrepare(db, &stmt, sql) != 0) {
            return PAXOSDB_ERROR;
        }
        if (key != nullptr && sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC) != SQLITE_OK) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d bind text fail:%s", db->dbInstanceId,
                         sqlite3_errmsg(db->sqliteConn));
            paxosDBFinalize(&stmt);
            return PAXOSDB_ERROR;
        }
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
        } else if (rc == SQLITE_ROW) {
            const void *blob = sqlite3_column_blob(stmt, 0);
            int bytes = sqlite3_column_bytes(stmt, 0);
            if (blob == nullptr || sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec sqlite fail:%s", db->dbInstanceId,
                             "null value");
                result = PAXOSDB_ERROR;
            } else {
                // SQLite's blob pointer dies with the finalize below, so the bytes are copied out
                // first.
                void *copy = malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
                if (copy == nullptr) {
                    PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d malloc returnValue fail.", db->dbInstanceId);
                    result = PAXOSDB_ERROR_MALLOC_FAILED;
                } else {
                    memcpy(copy, blob, static_cast<size_t>(bytes));
                    out->value = copy;
                    out->len = static_cast<uint32_t>(bytes);
                    result = PAXOSDB_SUCCESS;
                }
            }
        } else {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec sqlite fail:%s", db->dbInstanceId,
                         sqlite3_errmsg(db->sqliteConn));
            // Only noted here: the repair closes the connection, which has to wait until the
            // statement is finalized and the lock released.
            repair = rc == SQLITE_CORRUPT;
            result = PAXOSDB_ERROR;
        }
        paxosDBFinalize(&stmt);
    }
    if (repair) {
        (void)paxosRepairDbFile(db);
    }
    return result;
}

// The prefix picks the table. The measured time includes waiting for the mutex and a repair that
// the read set off, so a slow report does not have to mean a slow disk.
int32_t getKeyDone(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                   PAXOS_VALUE_INFO_S *out)
{
    if (db == nullptr || out == nullptr) {
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    if (key == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d key is null", db->dbInstanceId);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    if (prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d KEY is NULL.", db->dbInstanceId);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    std::string joined = joinKey(prefix, key);
    uint64_t start = paxosDbNowUs();
    int32_t ret = sqliteGetValue(db, isManagePrefix(prefix) ? kGetManage : kGetValue, joined.c_str(), out);
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(read db).",
                     db->dbInstanceId, (unsigned long long)(took / 1000));
    }
    return ret;
}

// A missing record reads as 0, so a fresh database reports an empty log rather than an error.
int32_t readManageU64(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *key, uint64_t *out)
{
    PAXOS_VALUE_INFO_S v{};
    int32_t ret = sqliteGetValue(db, kGetManage, key, &v);
    if (ret == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        *out = 0;
        return 0;
    }
    if (ret != PAXOSDB_SUCCESS) {
        return 1;
    }
    uint64_t value = 0;
    // The copy goes into a zeroed integer, so a shorter record fills just its first bytes: on a
    // little-endian host the four bytes 09 00 00 00 read as 9. Bytes past the eighth are ignored.
    memcpy(&value, v.value, v.len < sizeof(value) ? v.len : sizeof(value));
    free(v.value);
    *out = value;
    return 0;
}

// Runs "PRAGMA quick_check" when a statement reported corruption; repairs the
// database when the check does not answer "ok".
int32_t sqliteMalformedCheck(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (!db->Is_malformcheck) {
        return 0;
    }
    // Cleared before the work, so corruption met during the check or the repair can set it again
    // for a later call.
    db->Is_malformcheck = false;
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare(db->sqliteConn, "PRAGMA quick_check", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // These two codes mean a damaged file and lead straight to the repair. Other prepare
        // failures are logged and taken as no finding.
        if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
            PAXOS_DB_LOG(DBG_LOG_WARNING, "paxos db instance=%d sqlite is corrupt, recovery it!", db->dbInstanceId);
            return paxosRepairDbFile(db);
        }
        PAXOS_DB_LOG(DBG_LOG_EVENT, "SqliteMalformedCheck iRet=%d", rc);
        return 0;
    }
    // quick_check answers with the row "ok" for a sound file and with descriptions of the problems
    // otherwise. No "ok" by the end, even because a step failed, therefore leads to the repair.
    bool sound = false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d text:%s", db->dbInstanceId, text);
            if (text != nullptr && strcmp(text, "ok") == 0) {
                sound = true;
            }
        }
    }
    // Finalized before a possible repair, since an open statement would make closing the
    // connection report busy.
    rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "paxos db instance=%d sqlite3_finalize iRet=%d", db->dbInstanceId, rc);
    }
    if (!sound) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "paxos db instance=%d sqlite is corrupt, recovery it!", db->dbInstanceId);
        return paxosRepairDbFile(db);
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "SqliteMalformedCheck iRet=%d", rc);
    return 0;
}

// Also serves the error paths of paxosSqliteDBInit, where no connection may exist yet; the mutex
// must already be initialized. The instance itself goes last because the other steps read its
// fields.
void freeHandle(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Enter paxosFreeDbInstance, logPath=%s", db->logPath != nullptr ? db->logPath : "");
    safeClose(db);
    pthread_mutex_destroy(&db->paxosDbSpinLock);
    free(db->logPath);
    free(db);
}

// Returns the script's exit code, or -1 when it could not be run or did not exit normally, so
// callers just compare with 0. argv holds bare pointers into the three strings, which have to live
// until the call returns.
int runScript(const std::string &script, const std::string &a, const std::string &b)
{
    std::string prog = std::string(paxosDbSeamScriptDir()) + "/" + script;
    char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>(a.c_str()), const_cast<char *>(b.c_str()),
                    nullptr};
    int status = __zul_execv(argv, nullptr, -1);
    if (status == -1) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// rmdir takes only an empty directory, so the copy goes first. Errors are ignored because neither
// has to exist.
void removeRepairDir(const std::string &dir, const std::string &copy)
{
    unlink(copy.c_str());
    rmdir(dir.c_str());
}

// SQLite in WAL mode keeps its write-ahead log and shared memory under these names.
// paxosSqliteDBRemoveFiles has the same list, and the two must change together.
const char *const kDbFileSuffixes[] = {"", "-wal", "-shm"};

// Where the damaged database waits while the import rebuilds it: beside it
// (one file system, so a rename), under a name no directory filter takes.
std::string asideName(const std::string &logPath, const char *suffix)
{
    // For example, "/data/p.db" with "-wal" becomes "/data/.p.db-wal.repair". A path without a
    // slash stays in the current directory.
    size_t slash = logPath.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : logPath.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    return dir + "." + base + suffix + ".repair";
}

// Moves the database and its companions aside; false (with what was moved
// put back) when one cannot be moved.
bool moveDbAside(const std::string &logPath)
{
    for (size_t i = 0; i < sizeof(kDbFileSuffixes) / sizeof(kDbFileSuffixes[0]); i++) {
        std::string from = logPath + kDbFileSuffixes[i];
        // A missing file is no failure, because the -wal and -shm files do not always exist.
        if (rename(from.c_str(), asideName(logPath, kDbFileSuffixes[i]).c_str()) != 0 && errno != ENOENT) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos move %s aside failed, msg=%s", from.c_str(), strerror(errno));
            // The index stands at the suffix that failed, so counting down from it restores the
            // earlier ones: a failure at 2 puts back 1 and then 0.
            while (i-- > 0) {
                (void)rename(asideName(logPath, kDbFileSuffixes[i]).c_str(), (logPath + kDbFileSuffixes[i]).c_str());
            }
            return false;
        }
    }
    return paxosSyncParentDir(logPath.c_str()) == 0;
}

// After a failed import: whatever the import left goes, the damaged database
// comes back, so a later repair (or an operator) still has its rows.
void restoreDbFromAside(const std::string &logPath)
{
    (void)paxosSqliteDBRemoveFiles(logPath.c_str());
    // The import's files had to go first: if the old database had no -wal of its own, a leftover
    // one would end up beside it and SQLite would take it for the database's log.
    for (const char *suffix : kDbFileSuffixes) {
        std::string aside = asideName(logPath, suffix);
        if (rename(aside.c_str(), (logPath + suffix).c_str()) != 0 && errno != ENOENT) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos restore %s failed, msg=%s", aside.c_str(), strerror(errno));
        }
    }
    (void)paxosSyncParentDir(logPath.c_str());
}

// Runs after the import has succeeded. A file that cannot be removed does not fail the repair.
void removeAside(const std::string &logPath)
{
    for (const char *suffix : kDbFileSuffixes) {
        (void)paxosRemoveFileDurable(asideName(logPath, suffix).c_str());
    }
}

}  // namespace

// Copies the string, so the caller's buffer may go away. No lock guards it, so set the directory
// before other threads use the store.
extern "C" void paxosDbSeamSetRepairDir(const char *dir)
{
    g_repairDir = dir != nullptr ? dir : "";
}

extern "C" void paxosDbSeamSetScriptDir(const char *dir)
{
    g_scriptDir = dir != nullptr ? dir : "";
}

// The returned pointer may lead into the stored string and is then valid only until the directory
// is set again.
extern "C" const char *paxosDbSeamRepairDir(void)
{
    return g_repairDir.empty() ? PAXOS_REPAIR_DIR_DEFAULT : g_repairDir.c_str();
}

extern "C" const char *paxosDbSeamScriptDir(void)
{
    return g_scriptDir.empty() ? PAXOS_SCRIPT_DIR_DEFAULT : g_scriptDir.c_str();
}

// A file that does not exist counts as removed, and one failure does not stop the remaining
// removals. The parent directory is synced so that the removals survive a power failure. The
// result is 1 if an unlink or the sync failed.
extern "C" int32_t paxosSqliteDBRemoveFiles(const char *logPath)
{
    if (logPath == nullptr) {
        return 1;
    }
    int32_t ret = 0;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string p = std::string(logPath) + suffix;
        if (unlink(p.c_str()) != 0 && errno != ENOENT) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos remove %s failed, msg=%s", p.c_str(), strerror(errno));
            ret = 1;
        }
    }
    if (paxosSyncParentDir(logPath) != 0) {
        ret = 1;
    }
    return ret;
}

// Closes the database, exports its rows to a copy, sets the damaged files aside, imports the copy
// under the old name and reopens. The caller must not hold the mutex. A failure between the close
// and the reopen leaves Is_open at 0, so reads and writes are refused until a start opens the
// database again.
extern "C" int32_t paxosRepairDbFile(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return 1;
    }
    int32_t id = db->dbInstanceId;
    // Each instance repairs in a directory of its own.
    std::string dir = std::string(paxosDbSeamRepairDir()) + "/" + std::to_string(id);
    std::string copy = dir + "/" + std::to_string(id) + ".db";
    // Clears what an interrupted earlier repair may have left, so the new export does not meet an
    // old copy.
    removeRepairDir(dir, copy);
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d remove %s success!", id, dir.c_str());
    int rc = ZULT_CmdMkdir(dir.c_str());
    if (rc != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rep mkdir path %s fail,ret=%d", id, dir.c_str(), rc);
        return 1;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d mkdir %s success!", id, dir.c_str());
    {
        // The lock covers the close but not the scripts. Other threads see Is_open at 0 in the
        // meantime and get an error instead of waiting.
        DbLock lock(db);
        safeClose(db);
    }
    // The export works on the original in place. Nothing has been moved yet, so a failure here
    // just drops the copy.
    int st = runScript("vorn_export_db.sh", db->logPath, copy);
    if (st != 0) {
        removeRepairDir(dir, copy);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair exec %s failed ret=%d.", id, "vorn_export_db.sh", st);
        return 1;
    }
    // Only the database and its journal companions go; the log files sharing
    // the prefix stay. They are moved aside first and removed only once the
    // import has rebuilt the database: a failed import must not lose the log.
    if (!moveDbAside(db->logPath)) {
        removeRepairDir(dir, copy);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair exec %s failed ret=%d.", id, "move aside", 1);
        return 1;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d delete mal %s success!", id, db->logPath);
    // The original path is free now, and the import builds the new database there from the copy.
    st = runScript("vorn_import_db.sh", db->logPath, copy);
    if (st != 0) {
        restoreDbFromAside(db->logPath);
        removeRepairDir(dir, copy);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rep exec %s failed ret=%d.", id, "vorn_import_db.sh", st);
        return 1;
    }
    removeAside(db->logPath);
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d repair import %s success!", id, copy.c_str());
    removeRepairDir(dir, copy);
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d remove %s success!", id, dir.c_str());
    if (db->Is_open == 0) {
        DbLock lock(db);
        rc = openConnection(db);
        if (rc != SQLITE_OK) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair start db fail,ret=%d", id, rc);
            return 1;
        }
    }
    rc = sqliteExecSqlSimple(db, "PRAGMA quick_check");
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair exec simple fail. %s", id,
                     sqlite3_errmsg(db->sqliteConn));
        return rc;
    }
    return 0;
}

// Returns an instance that the caller releases with paxosSqliteDBDestroy, or null with everything
// already released. The steps build on each other: the settings need the connection, and the
// positions need the MANAGE table.
extern "C" PAXOS_DB_SQLITE_INSTANCE_INFO_S *paxosSqliteDBInit(const char *logPath, bool syncWrite, int32_t id)
{
    if (logPath == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d db init logPath is NULL", id);
        return nullptr;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Pid=%d logPath=%s, sqlite libversion=%s", id, logPath, sqlite3_libversion());
    auto *db = static_cast<PAXOS_DB_SQLITE_INSTANCE_INFO_S *>(calloc(1, sizeof(PAXOS_DB_SQLITE_INSTANCE_INFO_S)));
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance = %d malloc dbInstance fail.", id);
        return nullptr;
    }
    db->logPath = strdup(logPath);
    if (db->logPath == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db malloc logPath fail.");
        // A plain free, because the mutex is not initialized yet and freeHandle would destroy it.
        free(db);
        return nullptr;
    }
    db->Is_sync = syncWrite;
    pthread_mutex_init(&db->paxosDbSpinLock, nullptr);
    db->dbInstanceId = id;
    db->Is_malformcheck = false;
    uint64_t start = paxosDbNowUs();
    int rc = openConnection(db);
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d init sqlite all db fail!,ret=%d", id, rc);
        freeHandle(db);
        return nullptr;
    }
    if (paxosChmodFileAttr(logPath, true) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed iRet=%d errno=%d.", PAXOSDB_ERROR_CHMOD_FAILED, errno);
        freeHandle(db);
        return nullptr;
    }
    applySettings(db);
    // Opening does not read the file's contents, so damage first shows in the settings above,
    // which set the flag that this check looks at.
    if (sqliteMalformedCheck(db) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair db fail!,ret=%d", id, 1);
        freeHandle(db);
        return nullptr;
    }
    rc = sqliteCreateTable(db);
    // Gives table creation one more try when it failed on corruption and the repair went through.
    // Other failures, such as a full disk, do not set the flag and end the init at once.
    if (rc != SQLITE_OK && db->Is_malformcheck && sqliteMalformedCheck(db) == 0 && db->Is_open == 1) {
        rc = sqliteCreateTable(db);
    }
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create table fail!,ret=%d", id, rc);
        freeHandle(db);
        return nullptr;
    }
    if (paxosSqliteDBGetManageInfo(db) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d db init mgn fail,ret=%d", id, 1);
        freeHandle(db);
        return nullptr;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(sqliteCreateTable).",
                     id, (unsigned long long)(took / 1000));
    }
    return db;
}

// Reopens an instance after paxosSqliteDBClose and also accepts one that is still open. It does
// not reload the cached first and last committed versions.
extern "C" int32_t paxosSqliteDBStart(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos db instance=%d, sqlite libversion=%s", db->dbInstanceId, sqlite3_libversion());
    uint64_t start = paxosDbNowUs();
    if (db->Is_open == 0) {
        int rc = openConnection(db);
        if (rc != SQLITE_OK) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d sqlite3_open fail, iRet=%d", db->dbInstanceId, rc);
            return PAXOSDB_ERROR_INIT_FAILED;
        }
    }
    if (sqliteMalformedCheck(db) != 0 || db->Is_open != 1) {
        // A database that could not be repaired must not take writes.
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d repair db fail,ret=%d", db->dbInstanceId, 1);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    // Comes after the check because a repair replaces the connection, and the synchronous setting
    // does not carry over to a new one.
    applySettings(db);
    int rc = sqliteCreateTable(db);
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create table fail!,ret=%d", db->dbInstanceId, rc);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(start).",
                     db->dbInstanceId, (unsigned long long)(took / 1000));
    }
    return 0;
}

// Keeps the instance and its mutex, so paxosSqliteDBStart can open it again. Taking the lock lets
// a running read or commit finish first.
extern "C" void paxosSqliteDBClose(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return;
    }
    DbLock lock(db);
    safeClose(db);
}

// Takes no lock and destroys the mutex, so no other thread may still be using the instance. The
// pointer is invalid afterwards.
extern "C" void paxosSqliteDBDestroy(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    freeHandle(db);
}

extern "C" int32_t paxosSqliteDBGetKey(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                                       PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    return getKeyDone(db, prefix, key, valueInfoPtr);
}

// Returns an accepted batch by its first version. With a batch kept from version 5, asking for 5
// yields that batch even after row 5 in PAXOS was replaced by the learnt value, while asking for 6
// reads row 6. The caller frees the result.
extern "C" int32_t paxosSqliteDBGetKeyUncommit(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix,
                                               const char *key, PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    uint64_t version = 0;
    // Named records and keys that are not versions have no batch kept apart. Invalid arguments go
    // the same way, and getKeyDone rejects them.
    if (db == nullptr || valueInfoPtr == nullptr || prefix == nullptr || isManagePrefix(prefix) ||
        !versionOfKey(joinKey(prefix, key != nullptr ? key : "").c_str(), &version)) {
        return getKeyDone(db, prefix, key, valueInfoPtr);
    }
    // The accepted batch kept apart is the one asked for when it starts at
    // that version; otherwise (or in a file from before it was kept) the
    // value row answers.
    PAXOS_VALUE_INFO_S row{};
    int32_t ret = sqliteGetValue(db, kGetManage, kPendingBatchKey, &row);
    // The length is tested first because getU64Le reads eight bytes. A row of exactly 8 holds no
    // body and does not count.
    if (ret == PAXOSDB_SUCCESS && row.len > 8 && getU64Le(row.value) == version) {
        // The body is shifted down over the version prefix because the caller frees the pointer it
        // receives, which therefore must be the start of the block. The two ranges can overlap,
        // hence memmove.
        memmove(row.value, static_cast<uint8_t *>(row.value) + 8, row.len - 8);
        valueInfoPtr->value = row.value;
        valueInfoPtr->len = row.len - 8;
        return PAXOSDB_SUCCESS;
    }
    // Releases a row that belongs to another version; when nothing was read the pointer is still
    // null.
    free(row.value);
    // A failed read is reported rather than answered from the value row, which may hold only the
    // learnt first value of the batch. A missing row is normal and falls through.
    if (ret != PAXOSDB_SUCCESS && ret != PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        return ret;
    }
    return getKeyDone(db, prefix, key, valueInfoPtr);
}

// Writes one key outside an explicit transaction, so SQLite commits it by itself. Keys that must
// change together belong in paxosSqliteDBTransactionCommit.
extern "C" int32_t paxosSqliteDBSetKey(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                                       const void *value, uint32_t valueLen)
{
    if (db == nullptr || prefix == nullptr || key == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d pstrCat prefix key fail.", db != nullptr ? db->dbInstanceId : -1);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    std::string joined = joinKey(prefix, key);
    DbLock lock(db);
    if (db->Is_open != 1) {
        return PAXOSDB_ERROR_PUT_FAILED;
    }
    sqlite3_stmt *stmt = nullptr;
    if (paxosDBPrepare(db, &stmt, isManagePrefix(prefix) ? kPutManage : kPutValue) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d insert key fail.", db->dbInstanceId);
        return PAXOSDB_ERROR_PREPARE;
    }
    int32_t ret = PAXOSDB_SUCCESS;
    // sqliteExecSql takes a null value to mean that there is no second parameter, so a null is
    // replaced by a non-null pointer to keep the blob bound.
    if (sqliteExecSql(db, stmt, joined.c_str(), value != nullptr ? value : "", valueLen, true) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d sqliteExecSql fail, pkey=%s", db->dbInstanceId,
                     joined.c_str());
        ret = PAXOSDB_ERROR_PUT_FAILED;
    }
    paxosDBFinalize(&stmt);
    return ret;
}

// Refreshes the cached positions that paxosSqliteDBPendingUnusable compares with. First 0 and last
// 0 is an empty log and passes; first 5 with last 3 is refused. On failure the fields may already
// hold the values just read.
extern "C" int32_t paxosSqliteDBGetManageInfo(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (db == nullptr) {
        return 1;
    }
    if (readManageU64(db, "paxos_first_committed", &db->ullSqliteDBFirstCommitted) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get db first fail!", db->dbInstanceId);
        return 1;
    }
    if (readManageU64(db, "paxos_last_committed", &db->ullSqliteDBLastCommitted) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get db last fail!", db->dbInstanceId);
        return 1;
    }
    if (db->ullSqliteDBLastCommitted < db->ullSqliteDBFirstCommitted) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d firstV %llu lt lastV %llu,unreasonable.", db->dbInstanceId,
                     (unsigned long long)db->ullSqliteDBFirstCommitted,
                     (unsigned long long)db->ullSqliteDBLastCommitted);
        return 1;
    }
    return 0;
}

namespace {

// Range delete inside a commit; the caller holds the lock.
int32_t removeToLastVersionLocked(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *lastVersion)
{
    if (prefix == nullptr || lastVersion == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d KEY is NULL.", db->dbInstanceId);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    std::string joined = joinKey(prefix, lastVersion);
    // Text keys are assumed until a row proves to be an integer. The casting statement is right
    // for both layouts and merely slower, so an empty table or a failed probe does no harm.
    bool isOldDb = true;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db->sqliteConn, kLayout, -1, &stmt, nullptr) == SQLITE_OK) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const char *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            if (type != nullptr && strcmp(type, "integer") == 0) {
                isOldDb = false;
                PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos db instance=%d exec sqlite3_step iRet=(SQLITE_ROW) return iRet=(new db).",
                             db->dbInstanceId);
            }
        } else if (rc == SQLITE_DONE) {
            PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos db instance=%d exec sqlite3_step iRet=(SQLITE_DONE).", db->dbInstanceId);
        }
    }
    // The probe has to be finalized before its variable is reused for the delete.
    paxosDBFinalize(&stmt);
    if (paxosDBPrepare(db, &stmt, isOldDb ? kDeleteToOld : kDeleteTo) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rm log fail,isOldDb=%d", db->dbInstanceId, isOldDb ? 1 : 0);
        return PAXOSDB_ERROR_PREPARE;
    }
    int32_t ret = PAXOSDB_SUCCESS;
    if (sqliteExecSql(db, stmt, joined.c_str(), nullptr, 0, false) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec sql fail,pkey=%s", db->dbInstanceId, joined.c_str());
        ret = PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    paxosDBFinalize(&stmt);
    return ret;
}

// The statements shared by the entries of one commit. The commit declares this after its DbLock,
// so they are finalized before the mutex is released, on early returns too.
struct CommitStmts {
    sqlite3_stmt *put = nullptr;
    sqlite3_stmt *manage = nullptr;
    sqlite3_stmt *del = nullptr;
    ~CommitStmts()
    {
        paxosDBFinalize(&put);
        paxosDBFinalize(&manage);
        paxosDBFinalize(&del);
    }
};

// Applies one entry inside the open transaction; the caller holds the lock and rolls back on a
// nonzero result. The table follows from the operation here, not from a key prefix as in
// paxosSqliteDBSetKey.
int32_t applyEntry(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, CommitStmts &s, const PAXOS_TRANSACTION_KEY_VALUE_S *kv)
{
    const void *value = kv->value != nullptr ? kv->value : "";
    switch (kv->op) {
        case OP_PUT:
        case OP_MANAGE_PUT: {
            sqlite3_stmt *stmt = kv->op == OP_PUT ? s.put : s.manage;
            if (sqliteExecSql(db, stmt, kv->key, value, kv->valueLen, true) != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d insert fail,ret=%d,key=%s,valueLen=%u", db->dbInstanceId,
                             1, kv->key, kv->valueLen);
                return 1;
            }
            // Without the reset, binding the next entry to this shared statement would fail.
            paxosDBClearStmt(stmt);
            return 0;
        }
        case OP_DELETE_BATCH: {
            // The range includes the named version: key "7" deletes versions up to and including
            // 7.
            int32_t ret = removeToLastVersionLocked(db, "", kv->key);
            if (ret != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rm to version fail,ret=%d,key=%s.", db->dbInstanceId,
                             ret, kv->key);
                return 1;
            }
            return 0;
        }
        // An operation not named above ends up here and deletes the row of its key, so a new kind
        // of operation needs its own case.
        default:
            if (sqliteExecSql(db, s.del, kv->key, nullptr, 0, true) != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rm fail,ret=%d,key=%s.", db->dbInstanceId, 1, kv->key);
                return 1;
            }
            paxosDBClearStmt(s.del);
            return 0;
    }
}

// An accept log in this form carries its whole batch as one value under the
// batch's first version; it is also kept apart in MANAGE, so learning the
// first versions of the batch does not lose the rest of it.
int32_t keepAcceptedBatch(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, CommitStmts &s, const TRANSACTION_S *t,
                          const PAXOS_TRANSACTION_KEY_VALUE_S *kv)
{
    uint64_t version = 0;
    // Entries outside this form succeed without writing. The row has one fixed key, so a newer
    // batch replaces the older one, and it is written in the same transaction as the value it
    // duplicates.
    if (t->commitType != PACKET_TYPE_PREPARE || t->dbOrFile != PAXOS_OP_DB || kv->op != OP_PUT ||
        !versionOfKey(kv->key, &version)) {
        return 0;
    }
    std::string row = pendingBatchRow(version, kv->value != nullptr ? kv->value : "", kv->valueLen);
    // The entry borrows the buffer of row, which must live until applyEntry has stepped the
    // statement and cleared its bindings.
    PAXOS_TRANSACTION_KEY_VALUE_S keep{const_cast<char *>(kPendingBatchKey), row.data(),
                                       static_cast<uint32_t>(row.size()), OP_MANAGE_PUT};
    return applyEntry(db, s, &keep);
}

// A failure is only logged: after some errors SQLite has already rolled back by itself, and then
// there is no transaction left to end.
void rollback(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db)
{
    if (sqliteExecSqlSimple(db, "ROLLBACK TRANSACTION") != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d Exec sqlite roolback fail!", db->dbInstanceId);
    }
}

}  // namespace

// The range delete for use outside a commit: it takes the lock that removeToLastVersionLocked
// expects, and SQLite commits the delete by itself.
extern "C" int32_t paxosSqliteDBRemoveToLastVersion(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix,
                                                    const char *lastVersion)
{
    if (db == nullptr) {
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    DbLock lock(db);
    if (db->Is_open != 1) {
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    return removeToLastVersionLocked(db, prefix, lastVersion);
}

// Applies the list as a whole or not at all: once the transaction is open, a failing step rolls it
// back before returning. The lock is held from BEGIN to the end, so no other thread's statement
// can slip into the transaction on this shared connection.
extern "C" int32_t paxosSqliteDBTransactionCommit(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    if (db == nullptr) {
        return PAXOSDB_ERROR_NULL_POINTER;
    }
    if (t == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d transactionList is NULL", db->dbInstanceId);
        return PAXOSDB_ERROR_NULL_POINTER;
    }
    if (t->list == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d transactionList list is NULL", db->dbInstanceId);
        return PAXOSDB_ERROR_TSACTION_LIST_FAILED;
    }
    DbLock lock(db);
    if (db->Is_open != 1) {
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    uint64_t start = paxosDbNowUs();
    int rc = sqliteExecSqlSimple(db, "BEGIN TRANSACTION");
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec sql fail,iRet=%d", db->dbInstanceId, rc);
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    CommitStmts s;
    if (paxosDBPrepare(db, &s.put, kPutValue) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d insert fail,ret=%d", db->dbInstanceId, 1);
        rollback(db);
        return PAXOSDB_ERROR_PREPARE;
    }
    if (paxosDBPrepare(db, &s.manage, kPutManage) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d insert mgr fail,ret=%d", db->dbInstanceId, 1);
        rollback(db);
        return PAXOSDB_ERROR_PREPARE;
    }
    if (paxosDBPrepare(db, &s.del, kDeleteOne) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rm key fail,ret=%d", db->dbInstanceId, 1);
        rollback(db);
        return PAXOSDB_ERROR_PREPARE;
    }
    // Entries take effect in list order, and that order matters: a batch delete up to "7" followed
    // by a put of "7" leaves the new row 7, while the reverse order removes it.
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(t->list);
    while (paxosIteratorHasNext(it)) {
        auto *kv = static_cast<PAXOS_TRANSACTION_KEY_VALUE_S *>(paxosIteratorNext(&it));
        // A null entry aborts the commit just as a failed one does.
        if (kv == nullptr || applyEntry(db, s, kv) != 0 || keepAcceptedBatch(db, s, t, kv) != 0) {
            rollback(db);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
    }
    if (t->commitType == PACKET_TYPE_EPOCH) {
        // This back end keeps the epochs itself, in its manage table.
        uint32_t accepted = t->accepttedEpoch;
        uint32_t last = t->lastEpoch;
        // Each epoch is stored as four bytes in host order. The key's spelling is part of the
        // stored data, so changing it would hide epochs already written.
        PAXOS_TRANSACTION_KEY_VALUE_S a{const_cast<char *>("paxos_acceptted_epoch"), &accepted, 4, OP_MANAGE_PUT};
        PAXOS_TRANSACTION_KEY_VALUE_S l{const_cast<char *>("paxos_last_epoch"), &last, 4, OP_MANAGE_PUT};
        if (applyEntry(db, s, &a) != 0 || applyEntry(db, s, &l) != 0) {
            rollback(db);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
    }
    // The changes become lasting only here. A failed COMMIT can leave the transaction open, and
    // without the rollback the next BEGIN on this connection would fail.
    rc = sqliteExecSqlSimple(db, "COMMIT TRANSACTION");
    if (rc != SQLITE_OK) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d commit trans fail,ret=%d.", db->dbInstanceId, rc);
        rollback(db);
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk.",
                     db->dbInstanceId, (unsigned long long)(took / 1000));
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Pid %d cType=%d epoch=%u V (%llu,%llu) batch num=%u batch size=%u.", db->dbInstanceId,
                 (int)t->commitType, t->accepttedEpoch, (unsigned long long)t->firstCommittedVersion,
                 (unsigned long long)t->lastCommittedVerison, t->batchNum, t->batchSize);
    return PAXOSDB_SUCCESS;
}

// Matches the malloc in sqliteGetValue, so it suits values from both get functions.
extern "C" void paxosSqliteDBFreeLog(void *value)
{
    free(value);
}

// Compares the stored pending version with the cached positions, which must have been loaded
// before. A pending record that is missing or cannot be read gives false.
extern "C" bool paxosSqliteDBPendingUnusable(PAXOS_DB_SQLITE_INSTANCE_INFO_S *s, int32_t memberCount)
{
    PAXOS_VALUE_INFO_S v{};
    if (paxosSqliteDBGetKey(s, "paxos", "_pending_v", &v) != 0) {
        return false;
    }
    uint64_t pending = 0;
    memcpy(&pending, v.value, v.len < 8 ? v.len : 8);
    free(v.value);
    uint64_t first = s->ullSqliteDBFirstCommitted;
    uint64_t last = s->ullSqliteDBLastCommitted;
    // With first 5 and last 10, a pending version of 12 leaves a gap after 10 and gives true,
    // while 11 is the direct successor and goes on to the last test.
    if (first != 0 && last != 0 && pending > last + 1) {
        return true;
    }
    // In an empty log a pending version other than 0 gives true, whatever the member count.
    if (first == 0 && last == 0 && pending != 0) {
        return true;
    }
    // The direct successor of the last version counts only with exactly two members: last 10 and
    // pending 11 give true for two and false for three.
    return memberCount == 2 && pending == last + 1;
}
