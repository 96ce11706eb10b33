/*
 * Backs the log-file table of store methods with a set of at most two members, slot 0 the newest
 * and slot 1 the older. Reads pick a slot from the key, the member count and the newest file's
 * state; each slot is then reached through its own member table or, for the newest log file,
 * through db->fileConn. A commit first lets the manager rotate the set or start a history file,
 * and only then writes to slot 0. Opening, rotation and release belong to the manager, which
 * changes the slots and fileDbFileNum that the routing here depends on.
 */
#include <cstdlib>
#include <cstring>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_backend.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_ops.h"
#include "ballot/store/paxos_db_member.h"

// The set of log files as an instance's store: the newest file takes the
// writes, an older member (a log file, or an older SQLite log) still answers
// for the versions it holds, and the epochs live in the epoch file.
namespace {

// Under this prefix a key is a state name such as _last_committed; under another prefix a
// two-member set parses the key as a version number.
const char kManagePrefix[] = "paxos";

// The doubled t in _acceptted_epoch is part of the stored key, and the epoch readers use the same
// spelling, so changing it here alone would send that key down the log path.
bool isEpochName(const char *key)
{
    return key != nullptr && (strcmp(key, "_acceptted_epoch") == 0 || strcmp(key, "_last_epoch") == 0);
}

// False when slot 0 has no file object, so a newest member without one never counts as an empty
// file.
bool newestHasNoCommitted(PAXOS_DB_INSTANCE_INFO_S *db)
{
    PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[0].fileConn;
    return f != nullptr && f->pFile->lastCommittedVersion == 0;
}

// A version answers from the older member while it holds it, else from the newest.
int32_t readVersionTwoMembers(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                              PAXOS_VALUE_INFO_S *out)
{
    // With an older member whose last committed version is 500, key "500" is read from it and
    // "501" from the newest.
    uint64_t v = strtoull(key, nullptr, 10);
    const PAXOS_DB_MEMBER_OPS_S &older = paxosDbMember(db, 1);
    if (older.present(db, 1) && v <= older.lastCommitted(db, 1)) {
        return older.getKey(db, 1, prefix, key, out);
    }
    return paxosDbMember(db, 0).getKey(db, 0, prefix, key, out);
}

// Picks the member that can answer for the set's state: a newest file that has just been started
// may not know the committed range yet, and the older member then still does.
int32_t readManageTwoMembers(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                             PAXOS_VALUE_INFO_S *out)
{
    const PAXOS_DB_MEMBER_OPS_S &older = paxosDbMember(db, 1);
    // The set's first committed version is the lowest one held, so the older member answers as
    // long as it holds committed versions.
    if (strcmp(key, "_first_committed") == 0) {
        if (older.holdsCommitted(db, 1)) {
            return older.getKey(db, 1, prefix, key, out);
        }
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d the second file has no version", db->dbInstanceId);
        return paxosDbMember(db, 0).getKey(db, 0, prefix, key, out);
    }
    PXLG_FILE_INSTANCE_INFO_S *f0 = db->fileConnAll[0].fileConn;
    PAXOS_CREATE_FILE_TYPE_E type = db->fileConnAll[0].fileType;
    // Three cases go to the older member: a snapshot or a normal newest file with nothing
    // committed, for every key that gets here, and a newest file holding only a pending batch, for
    // _last_committed alone.
    bool fromOlder = (type == PAXOS_CREATE_FILE_SNAPSHOT && newestHasNoCommitted(db)) ||
                     (strcmp(key, "_last_committed") == 0 && f0 != nullptr && f0->pFile->onlyHasOnePendingPacket) ||
                     (type == PAXOS_CREATE_FILE_NORMAL && newestHasNoCommitted(db));
    if (fromOlder && older.present(db, 1)) {
        return older.getKey(db, 1, prefix, key, out);
    }
    return paxosLogFileGetKey(db->fileConn, prefix, key, out);
}

// Epoch names are tested before the member count because they live outside the log members. A set
// with no member ends in the error below.
int32_t routeRead(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    if (isEpochName(key)) {
        return paxosDbMember(db, 0).getEpoch(db, prefix, key, out);
    }
    if (db->fileDbFileNum == 1) {
        return paxosDbMember(db, 0).getKey(db, 0, prefix, key, out);
    }
    if (db->fileDbFileNum == 2) {
        bool manage = prefix != nullptr && strcmp(prefix, kManagePrefix) == 0;
        return manage ? readManageTwoMembers(db, prefix, key, out) : readVersionTwoMembers(db, prefix, key, out);
    }
    PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get key fail,prefix=%s,key=%s", db->dbInstanceId,
                 prefix != nullptr ? prefix : "", key);
    return PAXOSDB_ERROR;
}

// Any failure to open becomes PAXOSDB_ERROR_INIT_FAILED, whereas start passes the manager's code
// on unchanged.
int32_t init(PAXOS_DB_INSTANCE_INFO_S *db, const PAXOSDB_INIT_SET_PARAM_S &)
{
    int32_t ret = paxosDbManage().openMembers(db, true);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d init sqlite all db fail!,ret=%d", db->dbInstanceId, ret);
        return PAXOSDB_ERROR_INIT_FAILED;
    }
    return 0;
}

// startSet works on the members that openMembers has found, so it runs second and is not reached
// when opening fails.
int32_t start(PAXOS_DB_INSTANCE_INFO_S *db)
{
    int32_t ret = paxosDbManage().openMembers(db, false);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d InitConn fail,ret=%d", db->dbInstanceId, ret);
        return ret;
    }
    return paxosDbManage().startSet(db);
}

int32_t getKeyUncommit(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out)
{
    if (db->fileDbFileNum == 1) {
        return paxosDbMember(db, 0).getKeyUncommit(db, 0, prefix, key, out);
    }
    if (db->fileDbFileNum == 2) {
        // An empty snapshot file has no accepted batch to offer yet, so the older member is asked;
        // with two members, the other reads go to the file that takes the writes.
        if (db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT && newestHasNoCommitted(db)) {
            return paxosDbMember(db, 1).getKeyUncommit(db, 1, prefix, key, out);
        }
        return paxosLogFileGetKeyUncommit(db->fileConn, prefix, key, out);
    }
    PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d read unCommitt fail,prefix=%s,key=%s", db->dbInstanceId, prefix,
                 key);
    return PAXOSDB_ERROR;
}

// Accepts just the two epoch names and _first_committed; the other state is written through
// commit, and a different key is an error.
int32_t setKey(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *setKey, const void *value, uint32_t len)
{
    if (isEpochName(setKey)) {
        return paxosDbMember(db, 0).setEpoch(db, prefix, setKey, value, len);
    }
    if (strcmp(setKey, "_first_committed") == 0) {
        // Both members keep a first committed version, so it is set in each, newest first. A
        // failure in slot 0 returns before slot 1 is changed.
        for (int k = 0; k < db->fileDbFileNum && k < 2; k++) {
            int32_t ret = paxosDbMember(db, k).setFirstCommitted(db, k, prefix, setKey, value, len);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }
    PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d Set Key fail,prefix=%s,key=%s", db->dbInstanceId, prefix, setKey);
    return PAXOSDB_ERROR;
}

// A set whose only member is the older SQLite log has no file to move.
bool newestMoves(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return paxosDbMember(db, 0).movesBetweenPlaces;
}

PAXOS_DB_FILE_OP_E opType(PAXOS_DB_INSTANCE_INFO_S *db)
{
    return paxosDbMember(db, 0).opType(db);
}

// Rotation comes first, as it may replace both the transaction and the newest member; what follows
// must work on the set as it stands afterwards.
int32_t commit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **tp, bool *written)
{
    *written = true;
    int32_t id = db->dbInstanceId;
    if ((*tp)->bAcceptCreateNewDb) {
        int32_t ret = paxosDbManage().rotate(db, tp);
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d JudgeCreateNewDb fail,ret=%d", id, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
        // Gets *tp as rotate left it, so a pointer saved before the rotation must not be used
        // here.
        ret = paxosDbManage().startHistory(db, *tp);
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d JudgeCreateHistoryDb fail,ret=%d", id, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
    }
    // Read only after the rotation, because rotate takes tp and may have put another transaction
    // in its place.
    TRANSACTION_S *t = *tp;
    // A skipped transaction is a success with *written false, which lets the caller tell it from
    // one that reached a file.
    if (db->fileDbFileNum == 2 && paxosDbManage().skipsLearnt(db, t)) {
        *written = false;
        return 0;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d dbTransactionCommit, dbFileNum = %d transCommitType = %d", id,
                 db->fileDbFileNum, (int)t->commitType);
    // A set with no member yet has nothing to write to.
    if (db->fileDbFileNum == 0) {
        return PAXOSDB_ERROR;
    }
    return paxosDbMember(db, 0).commit(db, t);
}

void release(PAXOS_DB_INSTANCE_INFO_S *db)
{
    paxosDbManage().releaseMembers(db);
}

// The values are positional and must follow the field order of PAXOS_DB_BACKEND_OPS_S. The leading
// true is keepsLogFiles, and routeRead fills the getKey slot.
const PAXOS_DB_BACKEND_OPS_S kLogFiles = {
    true, newestMoves, init, start, paxosDbSqliteClose, routeRead, getKeyUncommit, setKey, opType, commit, release,
};

}  // namespace

const PAXOS_DB_BACKEND_OPS_S &paxosDbLogFileBackend()
{
    return kLogFiles;
}
