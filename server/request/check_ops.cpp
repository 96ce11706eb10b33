// Operation checks against the check index, after-disk updates and
// rollbacks, one row per operation code.
#include <string.h>

#include <span>

#include "platform/sql_name.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_flow.h"
#include "server/core/virtual_ops.h"
#include "server/proto/vorn_msg_code.h"
#include "server/publish/sub_request.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/request/request.h"
#include "server/storage/instance/db_inst.h"

namespace {

using CheckFn = s32 (*)(DBHashTable *index, OpsInfo *op, u64 serialNum);
using PreCheckFn = s32 (*)(OpsInfo *op);
using SchemaCheckFn = s32 (*)(void *data, u32 schemaVersion);
using AfterFn = s32 (*)(DBHashTable *index, OpsInfo *op);

// The zero fill matters: schemaOpsAfterDisked takes an empty text to mean that no second key was
// made.
struct Key {
    char text[VORN_CHECK_KEY_LEN] = {};
};

// An unchecked cast: op->data holds a SetItemDes for row and table operations and a DbOpInfo for
// database operations. The op code tables below pair the codes with the functions, so a row with
// the wrong function would read one struct as the other.
SetItemDes *item(OpsInfo *op) { return static_cast<SetItemDes *>(op->data); }
DbOpInfo *dbOp(OpsInfo *op) { return static_cast<DbOpInfo *>(op->data); }

// Looks the key up under the index's mutex; fills *value when present.
bool lookupLocked(DBHashTable *index, const char *key, CheckHashNode *value)
{
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, key);
    // The node is copied while the mutex is held, since another processor may change or remove it
    // right after the unlock. When the key is missing, *value stays as the caller set it.
    if (node != nullptr && value != nullptr) {
        *value = *node;
    }
    unlockHash(index);
    // After the unlock the pointer is compared with null and not followed.
    return node != nullptr;
}

// Takes the mutex itself; code that already holds it calls removeDBHashTable directly.
void removeLocked(DBHashTable *index, const char *key)
{
    lockHash(index);
    removeDBHashTable(index, key);
    unlockHash(index);
}

// Looks the record key up, loading it from SQLite when it is missing.
// 0 with *present; or the load's failure.
s32 lookupOrLoad(DBHashTable *index, OpsInfo *op, const char *table, const char *objName, const char *keyText,
                 const char *key, bool *present)
{
    *present = lookupLocked(index, key, nullptr);
    if (*present) {
        return 0;
    }
    // SQLite is read with the mutex released, so the index may change meanwhile. Callers that go
    // on to change the node look it up again under the lock.
    s32 ret = loadKeyAndVersionInfo(index, op->dbId, table, objName, keyText);
    if (ret != 0) {
        VORN_LOG_WARN("VORN server check load keyStr=%s failed.", key);
        return ret;
    }
    *present = lookupLocked(index, key, nullptr);
    // A load that works does not mean that the record exists: a missing record inserts nothing and
    // still returns 0. The second lookup is what tells the two apart.
    return 0;
}

// Turns row operations away while their database is being deleted. checkDeleteDbOps sets the
// unit's status to 1 and rollbackDbNameKey sets it back to 0, so between the two a row operation
// gets 87 and can be tried again.
s32 preCheckSetOps(OpsInfo *op)
{
    u32 status = 0;
    s32 ret = getCheckUnitStatus(op->dbId, &status);
    if (ret != 0) {
        VORN_LOG_WARN("VORN server pre check update db:%d operation failed, ret:%d.", op->dbId, ret);
        return ret;
    }
    if (status == 1) {
        VORN_LOG_WARN("VORN server pre check update db:%d operation is deleting.", op->dbId);
        return VORN_ERR_IN_PROCESS;
    }
    return 0;
}

// Looks the table key of a row operation up; a table the index lacks may be
// one made under a new name before the index was built (at start, from the
// descriptions): when the file holds it laid out as the operation's object,
// its keys are taken in first.
bool lookupTableKey(DBHashTable *index, OpsInfo *op, const char *key, CheckHashNode *value)
{
    SetItemDes *it = item(op);
    if (lookupLocked(index, key, value)) {
        return true;
    }
    // Both 0 (not laid out so) and a negative result (the file could not be read) count as a
    // missing table here, which the callers answer with 12. checkDeleteTableOps does tell the two
    // apart.
    if (isTableLaidOutInFile(op->dbId, it->op.tableName, it->desc) != 1) {
        return false;
    }
    // loadTableKeysLocked is called with the index's mutex already held, here and in
    // checkDeleteTableOps. Its result can be dropped because the lookup that follows shows whether
    // the table key arrived.
    lockHash(index);
    (void)loadTableKeysLocked(it->desc, it->op.tableName, index);
    unlockHash(index);
    return lookupLocked(index, key, value);
}

// Table and column keys of a row operation: 0, 12 when the database holds
// no such table (or not laid out with that column: a table made from
// another object), 87 while the table is in processing.
s32 checkTableAndColumn(DBHashTable *index, OpsInfo *op, const char *what)
{
    SetItemDes *it = item(op);
    Key table, column;
    // For column amount of table disk_item the two keys are "VORN_TABLE|disk_item" and
    // "VORN_COLUMN|disk_item|amount".
    if (generateTableStr(table.text, it->op.tableName) != 0 ||
        generateColumnStr(column.text, it->op.tableName, it->op.columnName) != 0) {
        return -1;
    }
    CheckHashNode tableNode{};
    bool hasTable = lookupTableKey(index, op, table.text, &tableNode);
    // The order counts: lookupTableKey may take the table's keys in from its description, column
    // keys included, so the column can be looked up only after it.
    if (!hasTable || !lookupLocked(index, column.text, nullptr)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server check %s ops info not exist.(table=%s,columnStr=%s)", what,
                       it->op.tableName, column.text);
        return VORN_ERR_NOT_DISK_DB;
    }
    // The table key alone carries the claim of a table create or delete. Row operations therefore
    // wait on it, whatever the state of the column key, until the after-disk update or the
    // rollback settles it.
    if (tableNode.procState == VORN_PROC_REQ_DOING) {
        VORN_LOG_DBG("tableStr=%s is in processing. try later.", table.text);
        return VORN_ERR_IN_PROCESS;
    }
    return 0;
}

// The record key of a row operation whose table and column exist: 0, 12
// when either is missing, 87 while the table is in processing.
s32 recordKeyOfRowOp(DBHashTable *index, OpsInfo *op, const char *what, Key *key)
{
    SetItemDes *it = item(op);
    s32 ret = checkTableAndColumn(index, op, what);
    if (ret != 0) {
        return ret;
    }
    // The record key is built from the table's own name, not from the name of the object it was
    // made from, so two tables of one object keep separate records in the index.
    return generateKeyStr(key->text, it->op.tableName, it->keyText) == 0 ? 0 : -1;
}

// What an update and a delete say when they cannot claim a record.
struct ClaimTexts {
    const char *missing;  // takes the key
    const char *busy;     // takes the key
};

// Claims the record key of an update or a delete for this request: the key
// is loaded from SQLite when the index does not hold it, then, under the
// index's mutex, 6 when there is no such record, 87 while another request
// holds it, else what `claim` decides for the node (which it may change).
template <typename Claim>
s32 claimRecordKey(DBHashTable *index, OpsInfo *op, u64 serialNum, const char *key, const ClaimTexts &texts,
                   Claim claim)
{
    SetItemDes *it = item(op);
    bool present = false;
    // Done before the mutex is taken, so that a slow SQLite read does not hold up the other users
    // of this index. A failed load is passed on as it is, so a busy database still reads as 87.
    s32 ret = lookupOrLoad(index, op, it->op.tableName, it->op.schemaTableName, it->keyText, key, &present);
    if (ret != 0) {
        return ret;
    }
    lockHash(index);
    // The node is looked up afresh because it may have been removed between the load and this
    // lock, for example by the after-disk update of another request. That case is answered like a
    // record that does not exist.
    CheckHashNode *node = present ? lookupHashTable(index, key) : nullptr;
    if (node == nullptr) {
        unlockHash(index);
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, texts.missing, key);
        return VORN_ERR_KEY_NOT_EXIST;
    }
    // A claim with the same serial number passes. An update brings one operation per column, so
    // with serial number 7 the first column claims the record and the second finds its own claim
    // and goes on; serial number 8 gets 87.
    if (node->procState == VORN_PROC_REQ_DOING && node->serialNum != serialNum) {
        unlockHash(index);
        VORN_LOG_DBG(texts.busy, key);
        return VORN_ERR_IN_PROCESS;
    }
    // `claim` runs with the mutex held, so it must use the calls that do not lock. It may also
    // remove the node, as the update's does after a version mismatch, so the node is not touched
    // after this call.
    ret = claim(node);
    unlockHash(index);
    return ret;
}

// Admits an insert when the record is neither in the index nor in SQLite, and claims its key for
// the request. The operation names one column, so a row of several columns passes through here
// several times: the first claims the key, the later ones find that claim.
s32 checkCreateOps(DBHashTable *index, OpsInfo *op, u64 serialNum)
{
    // checkOpVaild passes on whatever getCheckHashTable returned, so a database without a check
    // unit arrives here as null.
    if (index == nullptr) {
        VORN_LOG_WARN("VORN server check create operation failed, hash table is NULL.");
        return VORN_ERR_DB_NOT_EXIST;
    }
    SetItemDes *it = item(op);
    Key key;
    s32 ret = recordKeyOfRowOp(index, op, "create", &key);
    if (ret != 0) {
        return ret;
    }
    CheckHashNode node{};
    if (!lookupLocked(index, key.text, &node)) {
        // The key is not in the index, so SQLite has to say whether the record exists. If it does,
        // the load puts its key into the index, and the lookup below finds it.
        ret = loadKeyAndVersionInfo(index, op->dbId, it->op.tableName, it->op.schemaTableName, it->keyText);
        if (ret != 0) {
            VORN_LOG_WARN("VORN server check load keyStr=%s failed.", key.text);
            return ret;
        }
        lockHash(index);
        CheckHashNode *loaded = lookupHashTable(index, key.text);
        // The record is already stored. Its key was loaded only to learn this and goes again: left
        // in the index, it would send the next insert of this record to the -1 at the end instead
        // of to VORN_ERR_KEY_EXIST.
        if (loaded != nullptr) {
            removeDBHashTable(index, key.text);
            unlockHash(index);
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server check create ops failed, key=%s exist.", key.text);
            return VORN_ERR_KEY_EXIST;
        }
        // A new record starts at version 1, so a version update to 2 later in the same request
        // passes checkUpdateOps, which wants the held version plus one.
        CheckHashNode claim{serialNum, 1, VORN_PROC_REQ_DOING};
        ret = insertDBHashTable(index, key.text, &claim);
        unlockHash(index);
        return ret == 0 ? 0 : -1;
    }
    // A further column of the row this request is already inserting.
    if (node.serialNum == serialNum && node.procState == VORN_PROC_REQ_DOING) {
        return 0;
    }
    if (node.procState == VORN_PROC_REQ_DOING) {
        VORN_LOG_DBG("Creating key=%s is in processing,hash state(%d). try later", key.text, node.procState);
        return VORN_ERR_IN_PROCESS;
    }
    VORN_LOG_WARN("VORN server check create ops failed key=%s ,state = %d .", key.text, node.procState);
    return -1;
}

// Claims an existing record for an update. An ordinary column needs just the claim; an operation
// on the version column also compares versions, which is how a writer working from an old copy of
// the record is turned away.
s32 checkUpdateOps(DBHashTable *index, OpsInfo *op, u64 serialNum)
{
    if (index == nullptr) {
        VORN_LOG_WARN("VORN server check update operation failed, hash table is NULL.");
        return VORN_ERR_DB_NOT_EXIST;
    }
    SetItemDes *it = item(op);
    Key key;
    s32 ret = recordKeyOfRowOp(index, op, "update", &key);
    if (ret != 0) {
        return ret;
    }
    const ClaimTexts texts{"VORN server check info not exist.(keyStr=%s)", "update is doing. try later. keyStr=%s."};
    // claimRecordKey has already refused other requests' claims, so the node seen here is either
    // unclaimed or this request's own.
    return claimRecordKey(index, op, serialNum, key.text, texts, [&](CheckHashNode *node) -> s32 {
        // Columns other than the version column claim the record without looking at its version.
        if (!isSameSqlName(it->op.columnName, VORN_VERSION_COLUMN)) {
            node->serialNum = serialNum;
            node->procState = VORN_PROC_REQ_DOING;
            return 0;
        }
        u64 newVersion = it->op.value.value.u;
        // A version of 0 skips the comparison and leaves the node as it is: this operation neither
        // raises the version nor claims the record.
        if (newVersion == 0) {
            return 0;
        }
        // The new version must follow the held one directly: with 7 in the index, 8 is accepted,
        // while 7 and 9 are refused.
        if (newVersion == node->version + 1) {
            VORN_LOG_DBG("Check ops version OK, current version:(%lu), update Version:(%lu)", node->version, newVersion);
            // The held version is raised at once, before anything is on disk. The claim keeps
            // other requests away from this value, and a rollback drops the whole key, so the next
            // check reads the stored version again.
            node->version = newVersion;
            node->serialNum = serialNum;
            node->procState = VORN_PROC_REQ_DOING;
            return 0;
        }
        VORN_LOG_WARN("Check ops version failed,table:%s current version:(%lu), update Version:(%lu)", it->op.tableName,
                      node->version, newVersion);
        // A key this transaction already claimed stays claimed: its own
        // earlier operation is still on its way.
        if (node->procState != VORN_PROC_REQ_DOING) {
            // An unclaimed key goes, so that the next attempt loads the version from SQLite
            // instead of comparing with this one again.
            removeDBHashTable(index, key.text);
        }
        return VORN_ERR_VERSION_MISMATCH;
    });
}

// Claims an existing record for a delete. A delete concerns the whole row, so the table key is
// checked here without a column key, and recordKeyOfRowOp, which wants both, is not used.
s32 checkDeleteOps(DBHashTable *index, OpsInfo *op, u64 serialNum)
{
    if (index == nullptr) {
        VORN_LOG_WARN("VORN server check delete ops failed, hashtable is NULL.");
        return VORN_ERR_DB_NOT_EXIST;
    }
    SetItemDes *it = item(op);
    Key table, key;
    if (generateTableStr(table.text, it->op.tableName) != 0 || generateKeyStr(key.text, it->op.tableName, it->keyText) != 0) {
        return -1;
    }
    CheckHashNode tableNode{};
    if (!lookupTableKey(index, op, table.text, &tableNode)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server check delete ops info not exist.(table=%s)", it->op.tableName);
        return VORN_ERR_NOT_DISK_DB;
    }
    // As for the other row operations, a table that is being created or deleted makes the delete
    // wait.
    if (tableNode.procState == VORN_PROC_REQ_DOING) {
        VORN_LOG_DBG("tableStr=%s is in processing. try later.", table.text);
        return VORN_ERR_IN_PROCESS;
    }
    const ClaimTexts texts{"VORN server check delete ops info not exist(key=%s).",
                           "Deleting key=%s is in processing. try later."};
    return claimRecordKey(index, op, serialNum, key.text, texts, [&](CheckHashNode *node) {
        // This can only be the request's own claim: claimRecordKey has answered 87 to the others.
        if (node->procState == VORN_PROC_REQ_DOING) {
            // Its own insert or update earlier in the same request: the
            // delete follows it inside the one transaction.
            return 0;
        }
        if (node->procState != VORN_PROC_REQ_DONE) {
            VORN_LOG_WARN("VORN server check create ops failed key=%s ,state = %d .", key.text, node->procState);
            return -1;
        }
        // The claim lasts until removeRecordKey drops the key, after the write or on a rollback.
        node->procState = VORN_PROC_REQ_DOING;
        node->serialNum = serialNum;
        return 0;
    });
}

// Finds out whether a database of this name exists, looking in the index, then in the metadata
// database, then in the instance list. `key` must be the text the load inserts for `name`, or the
// lookup after the load misses it.
s32 loadDbNameKey(DBHashTable *index, const char *name, const char *key, bool *present)
{
    *present = lookupLocked(index, key, nullptr);
    if (*present) {
        return 0;
    }
    s32 ret = loadKeyAndVersionInfo(index, 0, VORN_DB_INSTANCE_TABLE, VORN_DB_INSTANCE_TABLE, name);
    if (ret != 0) {
        VORN_LOG_WARN("VORN server check load keyStr=%s failed.", key);
        return ret;
    }
    *present = lookupLocked(index, key, nullptr);
    // In-memory databases have no row in the metadata database: the
    // instance list is their record, or they could never be deleted and
    // could be created twice.
    if (!*present && vornReqEnv().getDbStoreTypeByName(name) == VORN_DB_STORE_MEMORY) {
        // Entered as done, the state claimDbNameKey needs before it can claim the key and the one
        // checkCreateDbOps takes for an existing database.
        CheckHashNode value{0, 0, VORN_PROC_REQ_DONE};
        lockHash(index);
        // Looked up again under the mutex: another check may have entered the name since, perhaps
        // with a claim on it, and that node must stay as it is.
        if (lookupHashTable(index, key) == nullptr && insertDBHashTable(index, key, &value) != 0) {
            unlockHash(index);
            return -1;
        }
        unlockHash(index);
        *present = true;
    }
    return 0;
}

// Admits the creation of a database and claims its name. Conditions on the request come first,
// then the name is looked for among existing databases, then claimed, then compared with the
// virtual databases. The claim stays until createDbOpsAfterDisked or a rollback removes it.
s32 checkCreateDbOps(DBHashTable *index, OpsInfo *op, u64)
{
    if (index == nullptr) {
        VORN_LOG_ERR("meta DB hash table is NULL.");
        return -1;
    }
    DbOpInfo *info = dbOp(op);
    const VornReqEnv &env = vornReqEnv();
    // Until the start work is done, creates are put off with 87, except those with virtualMode 2
    // and that of vorn_vir_metadb.
    if (!getServStartState() && info->virtualMode != 2 && strcmp(info->name, "vorn_vir_metadb") != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN server start work is not OK, can not create db (%s), try later.",
                       info->name);
        return VORN_ERR_IN_PROCESS;
    }
    // A view needs a parent that exists and is itself a disk database. An in-memory parent fails
    // on both counts: its id is negative and its store type is another.
    if (info->storeType == VORN_DB_STORE_VIEW &&
        (lookupDbIdByName(info->parent) < 0 || env.getDbStoreTypeByName(info->parent) != VORN_DB_STORE_DISK)) {
        VORN_LOG_ERR("parent DB ndme:%s of view db name:%s is not exist.", info->parent, info->name);
        return VORN_ERR_PARENT_DB_NOT_EXIST;
    }
    // The view's tables are tables of its type (its create record's check):
    // its parent's file holds them only when the parent is of that type.
    char parentType[VORN_NAME_LEN] = {};
    // A parent whose type cannot be read is refused like one of the wrong type.
    if (info->storeType == VORN_DB_STORE_VIEW &&
        (vornInstLookup().dbTypeByName(info->parent, parentType, sizeof(parentType)) != 0 ||
         strcmp(parentType, info->type) != 0)) {
        VORN_LOG_ERR("parent DB name:%s of view db name:%s is no %s database.", info->parent, info->name, info->type);
        return VORN_ERR_REQ_REFUSED;
    }
    Key key;
    if (generateDbNameKeyStr(key.text, info->name) != 0) {
        return -1;
    }
    CheckHashNode node{};
    // Creates, deletes and flushes of a database share this one name key, so a claim found here
    // may belong to any of the three. The create waits for it to end.
    if (lookupLocked(index, key.text, &node)) {
        if (node.procState == VORN_PROC_REQ_DOING) {
            VORN_LOG_DBG("VORN server is creating db (%s). try later. ", info->name);
            return VORN_ERR_IN_PROCESS;
        }
        VORN_LOG_INFO("Create an VORN DB: %s failed, state %d.", info->name, node.procState);
        return -1;
    }
    bool present = false;
    s32 ret = loadDbNameKey(index, info->name, key.text, &present);
    if (ret != 0) {
        return ret;
    }
    // The name was not in the index a moment ago but is on record, so the database exists.
    if (present) {
        VORN_LOG_INFO("Create an existed VORN DB: %s", info->name);
        // Only the key this check loaded goes: a delete or flush of that
        // database, checked on another processor, may have claimed it since.
        lockHash(index);
        CheckHashNode *loaded = lookupHashTable(index, key.text);
        if (loaded != nullptr && loaded->procState == VORN_PROC_REQ_DONE) {
            removeDBHashTable(index, key.text);
        }
        unlockHash(index);
        return VORN_ERR_DB_EXIST;
    }
    VORN_LOG_INFO("First create VORN DB: %s", info->name);
    // Claims on names carry serial number 0: the state alone decides. A second operation on the
    // same name therefore waits even when it comes from the same request.
    CheckHashNode claim{0, 0, VORN_PROC_REQ_DOING};
    lockHash(index);
    ret = insertDBHashTable(index, key.text, &claim);
    unlockHash(index);
    if (ret != 0) {
        VORN_LOG_ERR("create db fail. Insert DB %s to meta DB fail.", info->name);
        return -1;
    }
    // One name names one database, of either kind: a virtual database's name
    // is looked for once the claim is made (a virtual create lists its name
    // before it looks for this claim, so one of the two sees the other).
    ret = vornVirtual().virDbNameTaken(info->name);
    if (ret != 0) {
        VORN_LOG_INFO("Create VORN DB: %s, a virtual db has the name (%d).", info->name, ret);
        // checkOpVaild does not roll back after a failed check, so a claim made in this function
        // has to be dropped here. Left behind, it would answer 87 to later operations on this
        // name.
        removeLocked(index, key.text);
        return ret;
    }
    return 0;
}

// Claims the name key of an existing database (loaded from the metadata
// database when missing): 0 claimed, 3 no such database, 87 in processing,
// or the load's failure.
s32 claimDbNameKey(DBHashTable *index, const char *name, const char *missingText, const char *busyText)
{
    Key key;
    if (generateDbNameKeyStr(key.text, name) != 0) {
        return -1;
    }
    // `present` comes from a lookup whose lock has been released since, so the claim below checks
    // the node again.
    bool present = false;
    s32 ret = loadDbNameKey(index, name, key.text, &present);
    if (ret != 0) {
        return ret;
    }
    if (!present) {
        VORN_LOG_WARN(missingText, name);
        return VORN_ERR_DB_NOT_EXIST;
    }
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, key.text);
    // A node that vanished since the load counts as busy too, for example when a create removed
    // the key it had loaded. The caller tries again, and the next attempt loads the key anew.
    bool claimed = node != nullptr && node->procState == VORN_PROC_REQ_DONE;
    if (claimed) {
        node->procState = VORN_PROC_REQ_DOING;
    }
    unlockHash(index);
    if (!claimed) {
        VORN_LOG_DBG(busyText, name);
        return VORN_ERR_IN_PROCESS;
    }
    return 0;
}

// Admits the deletion of a database in steps that leave nothing behind when refused: first its use
// and its queued operations are checked, then its name is claimed, and last its unit is marked as
// being deleted.
s32 checkDeleteDbOps(DBHashTable *index, OpsInfo *op, u64)
{
    if (index == nullptr) {
        VORN_LOG_ERR("meta DB hash table is NULL.");
        return -1;
    }
    DbOpInfo *info = dbOp(op);
    if (checkDbIsBusy(info->name) != 0) {
        return VORN_ERR_DB_BUSY;
    }
    u32 waiting = 0;
    // When the number cannot be read, the delete goes on as if nothing were queued.
    if (getOpsNumFromOpsQueue(info->dbId, &waiting) != 0) {
        VORN_LOG_WARN("get op num of dbid:%d fail", info->dbId);
        waiting = 0;
    }
    // Operations already queued for the database go first; the delete is answered 87 until the
    // queue holds none.
    if (waiting != 0) {
        VORN_LOG_INFO("the op num of dbid:%d is %u,try again", info->dbId, waiting);
        return VORN_ERR_IN_PROCESS;
    }
    s32 ret = claimDbNameKey(index, info->name, "Delete vorn fail. db (%s) is not exist.",
                             "VORN server is deleting db (%s). try later. ");
    if (ret != 0) {
        return ret;
    }
    // From here on preCheckSetOps refuses row operations on this database. This comes after the
    // claim, so a refused delete does not block the database's writers. A failure is just logged:
    // the name stays claimed and the delete goes on.
    ret = setCheckUnitStatus(info->dbId, 1);
    if (ret != 0) {
        VORN_LOG_WARN("set dbid:%d status faild,ret %d", info->dbId, ret);
    }
    return 0;
}

// The index passed in is ignored: it belongs to op->dbId, whereas names are claimed in the index
// of the metadata database, number 0. rollbackDbNameKey looks there as well.
s32 checkFlushDbOps(DBHashTable *, OpsInfo *op, u64)
{
    DBHashTable *index = getCheckHashTable(0);
    if (index == nullptr) {
        VORN_LOG_ERR("meta DB hash table is NULL.");
        return -1;
    }
    DbOpInfo *info = dbOp(op);
    if (checkDbIsBusyById(info->dbId) != 0) {
        VORN_LOG_ERR("Cannot flush DB when db is busy.");
        return VORN_ERR_DB_BUSY;
    }
    s32 ret = claimDbNameKey(index, info->name, "flush vorn fail. db (%s) is not exist.",
                             "VORN server db (%s) is busy. try later. ");
    if (ret != 0) {
        return ret;
    }
    // Set only once the name is claimed, so a refused flush leaves the instance's state alone.
    // rollbackDbNameKey sets it back to 2.
    vornReqEnv().setDbInstState(info->dbId, 3);
    return 0;
}

// Applies fn to the column key of every attribute and of the version
// column of the description's table.
template <typename Fn>
s32 forEachColumnKey(PLOV_OBJ_DESC_S *desc, const char *table, Fn fn)
{
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    // Attributes come first and the version column last, so a table sch_t with f1 and f2 gives
    // "VORN_COLUMN|sch_t|f1", then the key of f2, then that of vorn_resverved_version. The first
    // key that cannot be built, or for which fn returns non-zero, ends the walk.
    for (u32 i = 0; i < desc->attrNum && attr != nullptr; i++, attr = getNextAttrDesc(desc, attr)) {
        Key column;
        if (generateColumnStr(column.text, table, attr->attrName) != 0 || fn(column.text) != 0) {
            return -1;
        }
    }
    Key version;
    if (generateColumnStr(version.text, table, VORN_VERSION_COLUMN) != 0) {
        return -1;
    }
    return fn(version.text);
}

// Claims the key of a new table and enters its column keys with the same claim. The table key
// decides the outcome: missing means the table can be made, done means it exists, and in
// processing means wait, unless the claim is this request's own.
s32 checkCreateTableOps(DBHashTable *index, OpsInfo *op, u64 serialNum)
{
    if (index == nullptr) {
        VORN_LOG_WARN("VORN server check create operation failed, hash table is NULL.");
        return VORN_ERR_DB_NOT_EXIST;
    }
    SetItemDes *it = item(op);
    Key table;
    if (generateTableStr(table.text, it->op.tableName) != 0) {
        return -1;
    }
    // The item's description, taken when it was read: the catalogue's
    // first, so a table an upgrade added can be created too.
    PLOV_OBJ_DESC_S *desc = it->desc;
    // Held from the lookup to the last insert, so that no other check can claim the same table in
    // between or see its key without its column keys.
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, table.text);
    s32 ret = 0;
    if (node != nullptr) {
        // The same request has claimed this table already, so repeating the operation changes
        // nothing.
        if (node->serialNum == serialNum && node->procState == VORN_PROC_REQ_DOING) {
            ret = 0;
        } else if (node->procState == VORN_PROC_REQ_DONE) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server check create ops failed, key=%s exist.", table.text);
            ret = VORN_ERR_KEY_EXIST;
        } else {
            VORN_LOG_DBG("Creating key=%s is in processing,hash state(%d). try later", table.text, node->procState);
            ret = VORN_ERR_IN_PROCESS;
        }
        unlockHash(index);
        return ret;
    }
    // The description is needed only now, to list the columns; a table already in the index is
    // answered without it.
    if (desc == nullptr) {
        unlockHash(index);
        VORN_LOG_WARN("vorn do not find obj type(%s) in plov.", it->op.schemaTableName);
        return -1;
    }
    CheckHashNode claim{serialNum, 1, VORN_PROC_REQ_DOING};
    ret = insertDBHashTable(index, table.text, &claim);
    if (ret == 0) {
        ret = forEachColumnKey(desc, it->op.tableName, [&](const char *k) {
            // A column key that is already there is kept. This also covers a description that
            // lists the version column among its attributes, which forEachColumnKey would visit
            // twice.
            return lookupHashTable(index, k) != nullptr ? 0 : insertDBHashTable(index, k, &claim);
        });
        if (ret != 0) {
            VORN_LOG_WARN("insert columnStr into hash table fail.");
            // Without the table key the table is not left looking as if its creation were still on
            // its way.
            removeDBHashTable(index, table.text);
        }
    }
    unlockHash(index);
    return ret == 0 ? 0 : -1;
}

// Claims a table for deletion. Unlike the row checks it does not rely on the index alone: the file
// says whether the table is there with the expected columns, and a table the index lacks has its
// keys taken in first so that there is a node to claim.
s32 checkDeleteTableOps(DBHashTable *index, OpsInfo *op, u64)
{
    if (index == nullptr) {
        VORN_LOG_WARN("VORN_VIR: VORN server check delete ops failed, hashtable is NULL.");
        return VORN_ERR_DB_NOT_EXIST;
    }
    SetItemDes *it = item(op);
    Key table;
    if (generateTableStr(table.text, it->op.tableName) != 0) {
        return -1;
    }
    // The table must be there, laid out as the object the request names (a
    // table created under a new name has the columns of the object it was
    // created from); answered as a missing key, as a create of a table that
    // is there is answered as a key that exists. The file says so: the index
    // is built from the descriptions at start. Where the file cannot be read,
    // the index's keys say it. Read before the index is locked: only this
    // database's check processor adds or removes its table keys.
    s32 inFile = isTableLaidOutInFile(op->dbId, it->op.tableName, it->desc);
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, table.text);
    bool laidOut = inFile >= 0 ? inFile == 1
                               : node != nullptr && it->desc != nullptr &&
                                     forEachColumnKey(it->desc, it->op.tableName, [&](const char *k) {
                                         // Used when the file gave no answer: one missing column
                                         // key ends the walk with -1, and the table counts as not
                                         // laid out.
                                         return lookupHashTable(index, k) != nullptr ? 0 : -1;
                                     }) == 0;
    s32 ret = 0;
    // Tested before the layout. A table whose creation is still on its way is not in the file yet,
    // but its key is claimed, so the delete gets 87 and can be tried again instead of hearing that
    // there is no such table.
    if (node != nullptr && node->procState == VORN_PROC_REQ_DOING) {
        VORN_LOG_DBG("Deleting key=%s is in processing. try later.", table.text);
        ret = VORN_ERR_IN_PROCESS;
    } else if (!laidOut) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server check delete ops info not exist(table=%s, object=%s).",
                       it->op.tableName, it->op.schemaTableName);
        ret = VORN_ERR_KEY_NOT_EXIST;
    } else if (node == nullptr && (loadTableKeysLocked(it->desc, it->op.tableName, index) != 0 ||
                                   (node = lookupHashTable(index, table.text)) == nullptr)) {
        // The file holds the table but its keys could not be brought into the index, so there is
        // nothing to claim.
        ret = -1;
    } else {
        // The node is either the one found at first or the one just loaded. Only the table key is
        // claimed, which is enough: row operations stop at it, and rollbackDeleteTableOps has just
        // this one key to set back.
        node->procState = VORN_PROC_REQ_DOING;
    }
    unlockHash(index);
    return ret;
}

// Schema-version checks.

// The table part shared by the row checks: -1 without a description, 18
// when the table is newer than the transaction's schema version, else 0.
s32 checkTableSchemaVersion(const SetItemDes *it, u32 v, const char *refusal)
{
    if (it == nullptr || it->desc == nullptr) {
        VORN_LOG_WARN("Null ptr.");
        return -1;
    }
    // A table of version 5 is refused to a transaction of schema version 4 and open to versions 5
    // and 6.
    if (it->desc->version > v) {
        VORN_LOG_INFO(refusal, it->op.tableName, it->desc->version, v);
        return VORN_ERR_TABLE_SCHEMA_VERSION;
    }
    return 0;
}

// The insert's rule: the table and the column written must both be known at the transaction's
// schema version. A column the description lacks gets the same answer as one that is too new.
s32 checkCreateOpsSchemaVersion(void *data, u32 v)
{
    auto *it = static_cast<SetItemDes *>(data);
    s32 ret = checkTableSchemaVersion(it, v, "Check service table:%s version(%d) failed, current service version(%d)");
    if (ret != 0) {
        return ret;
    }
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(it->desc, it->op.columnName);
    if (attr == nullptr) {
        VORN_LOG_WARN("find attr:%s desc failed.", it->op.columnName);
        return VORN_ERR_FIELD_SCHEMA_VERSION;
    }
    if (attr->version > v) {
        VORN_LOG_INFO("Check service column version(%d) failed, current service version(%d).", attr->version, v);
        return VORN_ERR_FIELD_SCHEMA_VERSION;
    }
    return 0;
}

s32 checkUpdateOpsSchemaVersion(void *data, u32 v)
{
    auto *it = static_cast<SetItemDes *>(data);
    s32 ret = checkTableSchemaVersion(it, v, "Check service table:%s version(%d) failed, current service version(%d).");
    // The version column is not looked up among the attributes. For it the table's result stands:
    // 0, or the refusal just found.
    if (ret != 0 || isSameSqlName(it->op.columnName, VORN_VERSION_COLUMN)) {
        return ret;
    }
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(it->desc, it->op.columnName);
    if (attr == nullptr) {
        VORN_LOG_INFO("Check attrDes failed, attrDes is NULL.");
        return VORN_ERR_FIELD_SCHEMA_VERSION;
    }
    if (attr->version > v) {
        VORN_LOG_INFO("Check service column version(%d) failed, current service version(%d).table:%s,cellName:%s",
                      attr->version, v, it->op.tableName, it->op.columnName);
        return VORN_ERR_FIELD_SCHEMA_VERSION;
    }
    return 0;
}

// A delete names no column to check, so the table's version settles it.
s32 checkDeleteOpsSchemaVersion(void *data, u32 v)
{
    return checkTableSchemaVersion(static_cast<SetItemDes *>(data), v,
                                   "Check service table:%s version(%d) failed, current service version(%d).");
}

// A database can be created as soon as one table of its type is known at the transaction's schema
// version. With tables of versions 3, 5 and 9 the smallest is 3: schema version 3 or 4 passes, 2
// is refused.
s32 checkCreateDbOpsSchemaVersion(void *data, u32 v)
{
    auto *info = static_cast<DbOpInfo *>(data);
    if (info == nullptr) {
        VORN_LOG_WARN("Null ptr.");
        return -1;
    }
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(info->type, &descs, &count) != 0) {
        VORN_LOG_ERR("find objDes failed.");
        return -1;
    }
    // The largest u32, so that the first description replaces it or equals it. For a type with no
    // descriptions it stays, and each smaller schema version is refused.
    u32 smallest = 4294967295u;
    for (u32 i = 0; i < count; i++) {
        smallest = descs[i]->version < smallest ? descs[i]->version : smallest;
    }
    // Freed before the comparison, so both ways out are covered; what is needed from the list is
    // already in `smallest`.
    freeObjectDescList(descs);
    if (smallest > v) {
        VORN_LOG_INFO("Check create db:%s version(%d) failed, current service version(%d).", info->name, smallest, v);
        return VORN_ERR_TABLE_SCHEMA_VERSION;
    }
    return 0;
}

// For operations without a version rule. checkOpVaild calls schemaCheck without testing it for
// null, so such rows still need a function.
s32 checkOpsSchemaVersion(void *, u32) { return 0; }

// One operation code's checks, run by checkOpVaild in the order of the fields: pre, check,
// schemaCheck. The first that fails ends the run.
struct CheckRow {
    u64 opCode;
    const char *desc;
    // May be null, unlike the two after it.
    PreCheckFn pre;
    // Makes the claims in the index, and must cope with a null index.
    CheckFn check;
    // Runs once the claims are made, so a refusal here leads to a rollback.
    SchemaCheckFn schemaCheck;
};

// A code without a row here passes checkOpVaild with 0. The two schema upgrade codes are such:
// they appear in the after-disk and rollback tables below, but not in this one.
const CheckRow checkTable[] = {
    {VORN_OP_UPDATE, "check update operation", preCheckSetOps, checkUpdateOps, checkUpdateOpsSchemaVersion},
    {VORN_OP_INSERT, "check create operation", preCheckSetOps, checkCreateOps, checkCreateOpsSchemaVersion},
    {VORN_OP_DELETE, "check delete operation", preCheckSetOps, checkDeleteOps, checkDeleteOpsSchemaVersion},
    {VORN_OP_CREATE_DB, "check create db operation", nullptr, checkCreateDbOps, checkCreateDbOpsSchemaVersion},
    {VORN_OP_DELETE_DB, "check delete db operation", nullptr, checkDeleteDbOps, checkOpsSchemaVersion},
    {VORN_OP_FLUSH_VIEW_DB, "check flush db operation", nullptr, checkFlushDbOps, checkOpsSchemaVersion},
    {VORN_OP_CREATE_TABLE, "check create table operation", nullptr, checkCreateTableOps, checkOpsSchemaVersion},
    {VORN_OP_DELETE_TABLE, "check delete table operation", nullptr, checkDeleteTableOps, checkOpsSchemaVersion},
};

// After-disk updates.
s32 removeRecordKey(DBHashTable *index, OpsInfo *op)
{
    SetItemDes *it = item(op);
    Key key;
    if (generateKeyStr(key.text, it->op.tableName, it->keyText) != 0) {
        return -1;
    }
    // The key is dropped, not marked as done. The next check then loads the record from SQLite,
    // which gives the right answer whether the row was written, deleted or rolled back, and brings
    // the stored version with it.
    removeLocked(index, key.text);
    return 0;
}

// Makes a newly written database known to the checks: its id is looked up by name, a unit is added
// under that id, and the keys of its type are loaded into the unit. `index` is where the name was
// claimed, not the new database's own index.
s32 createDbOpsAfterDisked(DBHashTable *index, OpsInfo *op)
{
    DbOpInfo *info = dbOp(op);
    const VornReqEnv &env = vornReqEnv();
    Key key;
    (void)generateDbNameKeyStr(key.text, info->name);
    info->dbId = lookupDbIdByName(info->name);
    s32 ret = 0;
    if (info->dbId == -1) {  // in-memory databases have ids below -1
        VORN_LOG_ERR("Cannot get DB ID after disked: %s", info->name);
        ret = -1;
    } else if (addDBCheckUnitToList(info->dbId) != 0) {
        VORN_LOG_ERR("Cannot add check unit to hash table for DB: %s", info->name);
        ret = -1;
    } else if (loadDBInfo(info->type, info->dbId) != 0) {
        (void)removeDBCheckUnitFromList(info->dbId);
        // The unit added a step earlier has just been removed, so a failed load does not leave a
        // unit with part of its keys.
        VORN_LOG_ERR("Cannot add check info to hash node for DB: %s", info->name);
        ret = -1;
    }
    // The name key goes in every case: a later create or delete of the name
    // must not wait for ever on a claim whose write is done.
    removeLocked(index, key.text);
    if (ret == 0) {
        VORN_LOG_DBG("set done:%d %s %s %d", info->dbId, info->name, info->type, info->storeType);
        // Set last, and only when the unit and its keys are in place.
        env.setDbInstState(info->dbId, 2);
    }
    return ret;
}

// `index` must be the one holding the name, not that of the deleted database, whose unit goes
// first. The name key goes last: until then a create of the same name gets 87, so it cannot
// overlap with this tidying up.
s32 deleteDbOpsAfterDisked(DBHashTable *index, OpsInfo *op)
{
    DbOpInfo *info = dbOp(op);
    Key key;
    (void)generateDbNameKeyStr(key.text, info->name);
    (void)removeDBCheckUnitFromList(info->dbId);
    // A database created later under this id must not inherit its tables.
    (void)vornReqEnv().delSchemaDbFromList(info->dbId);
    removeLocked(index, key.text);
    return 0;
}

// The description of a table operation's table, or null (logged): the one
// the item took when it was read, by the catalogue-first rule.
PLOV_OBJ_DESC_S *tableDescOf(SetItemDes *it)
{
    PLOV_OBJ_DESC_S *desc = it->desc;
    // Null is left to the caller: the after-disk updates give up, while rollbackCreateTableOps
    // still removes the table key.
    if (desc == nullptr) {
        VORN_LOG_WARN("vorn do not find obj type(%s) in plov.", it->op.schemaTableName);
    }
    return desc;
}

// Applies fn under the index's mutex to the table key of a table operation
// and, when its description is known, to each of its column keys.
template <typename Fn>
void forTableKeysLocked(DBHashTable *index, SetItemDes *it, PLOV_OBJ_DESC_S *desc, Fn fn)
{
    Key table;
    (void)generateTableStr(table.text, it->op.tableName);
    lockHash(index);
    // fn runs with the mutex held, so it has to use the index calls that do not lock. The table
    // key comes first and is handled even without a description.
    fn(table.text);
    if (desc != nullptr) {
        (void)forEachColumnKey(desc, it->op.tableName, [&](const char *k) {
            fn(k);
            // Returning 0 keeps forEachColumnKey going whatever fn did, so the remaining columns
            // are still reached.
            return 0;
        });
    }
    unlockHash(index);
}

s32 createTableOpsAfterDisked(DBHashTable *index, OpsInfo *op)
{
    SetItemDes *it = item(op);
    PLOV_OBJ_DESC_S *desc = tableDescOf(it);
    if (desc == nullptr) {
        return -1;
    }
    // Table and column keys stay in the index as done, unlike record keys, which are dropped after
    // the write. From here on checkTableAndColumn no longer answers 87 for this table.
    forTableKeysLocked(index, it, desc, [&](const char *k) { setHashNodeProcState(index, k, VORN_PROC_REQ_DONE); });
    return 0;
}

s32 deleteTableOpsAfterDisked(DBHashTable *index, OpsInfo *op)
{
    SetItemDes *it = item(op);
    PLOV_OBJ_DESC_S *desc = tableDescOf(it);
    if (desc == nullptr) {
        return -1;
    }
    // With the table key gone, later row operations look for the table in the file before they
    // answer that it does not exist.
    forTableKeysLocked(index, it, desc, [&](const char *k) { removeDBHashTable(index, k); });
    (void)vornDelSubInfoByTable(op->dbId, it->op.tableName);
    return 0;
}

// Marks the keys of a schema upgrade as done. A table upgrade has two, the table's and its version
// column's; a field upgrade has just the column's and leaves `version` empty.
s32 schemaOpsAfterDisked(DBHashTable *index, OpsInfo *op)
{
    auto *info = static_cast<SchemaOpsInfo *>(op->data);
    Key key, version;
    if (op->opCode == VORN_OP_UPGRADE_TABLE_INFO) {
        (void)generateTableStr(key.text, info->table);
        (void)generateColumnStr(version.text, info->table, VORN_VERSION_COLUMN);
    } else {
        (void)generateColumnStr(key.text, info->table, info->field);
    }
    lockHash(index);
    // Both keys are looked up before either is changed, so a missing one leaves the other in the
    // state it had.
    bool ok = lookupHashTable(index, key.text) != nullptr &&
              (version.text[0] == 0 || lookupHashTable(index, version.text) != nullptr);
    if (ok) {
        setHashNodeProcState(index, key.text, VORN_PROC_REQ_DONE);
        if (version.text[0] != 0) {
            setHashNodeProcState(index, version.text, VORN_PROC_REQ_DONE);
        }
    }
    unlockHash(index);
    if (!ok) {
        VORN_LOG_WARN("VORN_SCHEMA:After disk create ops fail,not find column:%s.", key.text);
        return -1;
    }
    return 0;
}

struct AfterRow {
    u64 opCode;
    AfterFn fn;
};
// Row operations share one function because dropping the record key is right for all three. A code
// without a row changes nothing in the index.
const AfterRow afterDiskTable[] = {
    {VORN_OP_CREATE_DB, createDbOpsAfterDisked},      {VORN_OP_DELETE_DB, deleteDbOpsAfterDisked},
    {VORN_OP_INSERT, removeRecordKey},                {VORN_OP_UPDATE, removeRecordKey},
    {VORN_OP_DELETE, removeRecordKey},                {VORN_OP_CREATE_TABLE, createTableOpsAfterDisked},
    {VORN_OP_DELETE_TABLE, deleteTableOpsAfterDisked}, {VORN_OP_UPGRADE_TABLE_INFO, schemaOpsAfterDisked},
    {VORN_OP_UPGRADE_FIELD_INFO, schemaOpsAfterDisked},
};

// Rollbacks.
s32 rollbackDbNameKey(DBHashTable *, OpsInfo *op)
{
    DbOpInfo *info = dbOp(op);
    // Names are claimed in the index of database 0, whichever database the operation is on, so the
    // index passed in is not used.
    DBHashTable *meta = getCheckHashTable(0);
    Key key;
    (void)generateDbNameKeyStr(key.text, info->name);
    if (meta != nullptr) {
        // Removing the key serves all three operations, since the next check loads the name anew:
        // an existing database is found again, and one whose creation was rolled back is not.
        removeLocked(meta, key.text);
    }
    switch (op->opCode) {
        case VORN_OP_CREATE_DB:
            VORN_LOG_INFO("Rollback creating DB operation. DB name:%s", info->name);
            break;
        // Undoes the second half of checkDeleteDbOps: with the status back at 0, preCheckSetOps
        // admits row operations again.
        case VORN_OP_DELETE_DB:
            (void)setCheckUnitStatus(info->dbId, 0);
            VORN_LOG_INFO("Rollback deleting DB operation. DB name:%s", info->name);
            break;
        // In rollBackTable only the flush is left for this branch; a further code given this
        // function would get the flush's state change too.
        default:
            VORN_LOG_INFO("Rollback flushing DB operation. DB name:%s", info->name);
            vornReqEnv().setDbInstState(info->dbId, 2);
            break;
    }
    return 0;
}

s32 rollbackRecordKey(DBHashTable *index, OpsInfo *op)
{
    // rollBackCurrentOp passes the index on without testing it, so the rollbacks that use it check
    // for null themselves. vornServUpdateHashTable does that test for the after-disk functions.
    if (index == nullptr) {
        VORN_LOG_WARN("rollback create ops fail, hash table is NULL.");
        return -1;
    }
    return removeRecordKey(index, op);
}

s32 rollbackCreateTableOps(DBHashTable *index, OpsInfo *op)
{
    if (index == nullptr) {
        VORN_LOG_WARN("rollback create ops fail, hash table is NULL.");
        return -1;
    }
    SetItemDes *it = item(op);
    // The table key goes even when the description is gone.
    PLOV_OBJ_DESC_S *desc = tableDescOf(it);
    // Removes the keys checkCreateTableOps entered. Without a description the column keys cannot
    // be listed, so only the table key goes and the result is -1.
    forTableKeysLocked(index, it, desc, [&](const char *k) { removeDBHashTable(index, k); });
    return desc == nullptr ? -1 : 0;
}

s32 rollbackDeleteTableOps(DBHashTable *index, OpsInfo *op)
{
    if (index == nullptr) {
        return -1;
    }
    // checkDeleteTableOps claimed the table key alone, so putting that one back to done opens the
    // table to row operations again.
    Key table;
    (void)generateTableStr(table.text, item(op)->op.tableName);
    lockHash(index);
    // Read under the same lock as the change, so the answer describes the node that was set back.
    bool present = lookupHashTable(index, table.text) != nullptr;
    setHashNodeProcState(index, table.text, VORN_PROC_REQ_DONE);
    unlockHash(index);
    if (!present) {
        VORN_LOG_INFO("The tableStr(%s) is not exist.", table.text);
        return -1;
    }
    return 0;
}

// Puts the key of a schema upgrade back as info->restoreState says: RESTORE_REMOVE takes it out of
// the index, and other values are the state it gets again.
s32 rollbackSchemaOps(DBHashTable *index, OpsInfo *op)
{
    if (index == nullptr) {
        VORN_LOG_WARN("rollback create ops fail, hash table is NULL.");
        return -1;
    }
    auto *info = static_cast<SchemaOpsInfo *>(op->data);
    Key key;
    if (op->opCode == VORN_OP_UPGRADE_TABLE_INFO) {
        (void)generateTableStr(key.text, info->table);
    } else {
        (void)generateColumnStr(key.text, info->table, info->field);
    }
    lockHash(index);
    bool present = lookupHashTable(index, key.text) != nullptr;
    if (present && info->restoreState == RESTORE_REMOVE) {
        removeDBHashTable(index, key.text);
    } else if (present) {
        // The mutex is still held since the lookup above, so this second one finds the same node
        // and needs no null test.
        lookupHashTable(index, key.text)->procState = info->restoreState;
    }
    unlockHash(index);
    if (!present) {
        VORN_LOG_WARN("rollback create ops fail,not find column:%s.", key.text);
        return -1;
    }
    return 0;
}

struct RollbackRow {
    u64 opCode;
    const char *desc;
    AfterFn fn;
};
// The three database operations share rollbackDbNameKey, which tells them apart by the operation
// code. A code without a row has nothing to roll back.
const RollbackRow rollBackTable[] = {
    {VORN_OP_INSERT, "rollback create operation", rollbackRecordKey},
    {VORN_OP_DELETE, "rollback delete operation", rollbackRecordKey},
    {VORN_OP_UPDATE, "rollback update operation", rollbackRecordKey},
    {VORN_OP_CREATE_DB, "rollback create db operation", rollbackDbNameKey},
    {VORN_OP_DELETE_DB, "rollback delete db operation", rollbackDbNameKey},
    {VORN_OP_FLUSH_VIEW_DB, "rollback flush db operation", rollbackDbNameKey},
    {VORN_OP_CREATE_TABLE, "rollback create table operation", rollbackCreateTableOps},
    {VORN_OP_DELETE_TABLE, "rollback delete table operation", rollbackDeleteTableOps},
    {VORN_OP_UPGRADE_TABLE_INFO, "rollback create schema table operation", rollbackSchemaOps},
    {VORN_OP_UPGRADE_FIELD_INFO, "rollback create schema field operation", rollbackSchemaOps},
};

// Callers have to name the row type, as in findRow<CheckRow>: an array does not convert to
// std::span while a template argument is being deduced. The first row with the code wins, so a
// second row for the same code would go unused.
template <typename Row>
const Row *findRow(std::span<const Row> rows, u64 code)
{
    for (const Row &row : rows) {
        if (row.opCode == code) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Entry point of the checks. On 0 the operation's claims stand in the index until
// vornServUpdateHashTable or rollBackCurrentOp settles them; other results tell the caller why the
// operation was not admitted.
s32 checkOpVaild(OpsInfo *op)
{
    const CheckRow *row = findRow<CheckRow>(checkTable, op->opCode);
    if (row == nullptr) {
        return 0;
    }
    if (row->pre != nullptr) {
        s32 ret = row->pre(op);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "pre check ops failed with type %llu : %s. dbId:%d; iRet:%d; SN: %lu",
                           (unsigned long long)op->opCode, row->desc, op->dbId, ret, op->serialNum);
            return ret;
        }
    }
    s32 ret = row->check(getCheckHashTable(op->dbId), op, op->serialNum);
    // No rollback here: a check often fails because another request holds the key, and a rollback
    // would remove that request's claim.
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Check ops failed with type %llu : %s. dbId:%d; iRet:%d; SN: %lu",
                       (unsigned long long)op->opCode, row->desc, op->dbId, ret, op->serialNum);
        return ret;
    }
    ret = row->schemaCheck(op->data, op->schemaVersion);
    // By now the check has made its claims, so they have to be undone. An insert into a column of
    // version 5 with schema version 4 first claims its record key, is then refused, and loses the
    // key again here.
    if (ret != 0) {
        (void)rollBackCurrentOp(op);
        VORN_LOG_WARN("Check ops schema version failed with type %llu : %s, current service schema version (%u)",
                      (unsigned long long)op->opCode, row->desc, op->schemaVersion);
    }
    return ret;
}

// Undoes what an admitted operation left in the index, and is also used by checkOpVaild when the
// schema version is refused. An operation without a row counts as rolled back.
s32 rollBackCurrentOp(OpsInfo *op)
{
    const RollbackRow *row = findRow<RollbackRow>(rollBackTable, op->opCode);
    if (row == nullptr) {
        return 0;
    }
    if (row->fn(getCheckHashTable(op->dbId), op) != 0) {
        VORN_LOG_INFO("Rollback ops failed with type %llu : %s.", (unsigned long long)op->opCode, row->desc);
        return -1;
    }
    return 0;
}

// Settles the claims of an operation whose write is done: record and name keys are dropped, while
// the keys of a created table are marked as done.
void vornServUpdateHashTable(OpsInfo *op)
{
    DBHashTable *index = getCheckHashTable(op->dbId);
    // Tested once here because the after-disk functions use the index without checking it.
    if (index == nullptr) {
        VORN_LOG_ERR("Cannot get hash table for dbId: %d", op->dbId);
        return;
    }
    const AfterRow *row = findRow<AfterRow>(afterDiskTable, op->opCode);
    // The row's result is not passed on, as the write has already been made; the functions log the
    // failures they meet.
    if (row != nullptr) {
        (void)row->fn(index, op);
    }
}
