// The upgrade-table check: every table of the request is compared with what
// the database has (its stored schema, else the registered description);
// changes that are not allowed are refused, the tables and columns that
// change are claimed in the check index, and the request is rewritten to
// carry only the changing tables, each marked with how it exists today.
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/clock.h"
#include "platform/sql_name.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/client_set_req.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/core/serv_console_cmd.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/request/request.h"
#include "server/storage/storage_peers.h"

namespace {

// These marks go into the rewritten message for each table and field it carries. The mark that
// arrives with the request is read but overwritten for a table that changes.
constexpr u16 EXIST_NEW = 1;
constexpr u16 EXIST_IN_DESC = 2;
constexpr u16 EXIST_IN_DB = 3;

// Rows are compared as prefixes of the source version, so M300E006P1 also covers M300E006P10,
// while M300E006P20 does not cover M300E006P2.
const char *const upgradeTableSrcVersionBlackList[] = {
    "M300E001",   "M300E002",   "M300E003",    "M300E005",    "M300E006P0",
    "M300E006P1", "M300E006P20", "M500E007P00", "M500E007P10",
};

struct Field {
    std::string name;
    u16 type = 0;
    u32 size = 0;
    u64 attrs = 0;
    u16 exist = 0;
};

// Serves both for a table as requested and for one as stored, which lets compareWithDb match them
// field by field. The strings are copies, so a Table does not depend on the archive it was read
// from.
struct Table {
    std::string name, key;
    u64 attrs = 0;
    u16 exist = 0;
    std::vector<Field> fields;
};

// Bit 0 of attrs permits creating tables that do not exist yet. The list must not grow once
// checking has begun, because the caller keeps pointers to its elements.
struct Request {
    s32 dbId = -1;
    u64 attrs = 0;
    std::vector<Table> tables;
};

// Table and column names match as SQLite matches them: without regard to
// ASCII case.
bool sameName(const std::string &a, const std::string &b) { return isSameSqlName(a.c_str(), b.c_str()); }

// The pointer leads into the table's field vector and holds only until that vector changes.
const Field *findField(const Table &t, const std::string &name)
{
    for (const Field &f : t.fields) {
        if (sameName(f.name, name)) {
            return &f;
        }
    }
    return nullptr;
}

s32 readFields(const u8 *blob, u32 len, Table *t)
{
    // An empty blob is a table that names no fields, not an error.
    if (len == 0) {
        return 0;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(blob, len);
    u32 count = 0;
    if (a == nullptr || getArchiveObjOperNum(a, &count) != 0) {
        freeArchiveObj(a);
        return -1;
    }
    (void)mvArchiveObjFristOperPos(a);
    s32 ret = 0;
    // Stops at the first bad record. Fields read before it stay in t, but the caller drops the
    // whole table on -1.
    for (u32 i = 0; i < count && ret == 0; i++) {
        u64 code = 0;
        char *name = nullptr;
        Field f;
        if (IArchiveStartObjOper(a, &code) != 0 || code != VORN_OP_UPGRADE_FIELD_INFO ||
            IArchiveUpgradeFieldInfo(a, &name, &f.type, &f.size, &f.attrs, &f.exist) != 0 || name == nullptr) {
            ret = -1;
        } else {
            f.name = name;
            t->fields.push_back(f);
        }
    }
    freeArchiveObj(a);
    return ret;
}

// Only reads: trans->msg is left as it came, since the rewrite later copies its head. On -1 the
// request may be partly filled and must not be used.
s32 readRequest(ServTrans *trans, Request *req)
{
    void *body = nullptr;
    u32 bodyLen = 0;
    if (parseClientSetReq(trans->msg, trans->msgLength, &body, &bodyLen) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:get db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(body, bodyLen);
    parseClientSetReqEnd(trans->msg, body);
    u32 count = 0;
    u64 code = 0;
    // The common record is read with its own start.
    if (a == nullptr || getArchiveObjOperNum(a, &count) != 0 || mvArchiveObjFristOperPos(a) != 0 ||
        IArchiveUpgradeTableCommonInfo(a, &req->dbId, &req->attrs) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Get common info fail:%d.", -1);
        freeArchiveObj(a);
        return -1;
    }
    s32 ret = 0;
    // Record 0 was the common record, so tables start at 1: a count of 3 means two tables.
    for (u32 i = 1; i < count && ret == 0; i++) {
        char *name = nullptr, *key = nullptr;
        u8 *blob = nullptr;
        u32 len = 0;
        Table t;
        if (IArchiveStartObjOper(a, &code) != 0 || code != VORN_OP_UPGRADE_TABLE_INFO) {
            VORN_LOG_WARN("VORN_SCHEMA:Invalid opcode :%llu", (unsigned long long)code);
            ret = -1;
        } else if (IArchiveUpgradeTableInfo(a, &name, &key, &t.attrs, &blob, &len, &t.exist) != 0 || name == nullptr ||
                   key == nullptr || readFields(blob, len, &t) != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:Deser upgrade table info fail,ret:%d", -1);
            ret = -1;
        } else {
            t.name = name;
            t.key = key;
            req->tables.push_back(std::move(t));
        }
    }
    freeArchiveObj(a);
    return ret;
}

// Separates a database that is not there from one that exists but cannot be written now; the
// second gets the in-process code, so that it can be tried again.
s32 checkDbIDOfUpgradeTableInfo(s32 dbId)
{
    u8 canWrite = 0;
    if (dbId == 0 || vornReqEnv().checkDbInstCanWriteById(dbId, &canWrite) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:db(%d) not exist", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    if (canWrite != 1) {
        VORN_LOG_WARN("VORN_SCHEMA:db(%d) is busy, waiting for next check.", dbId);
        return VORN_ERR_IN_PROCESS;
    }
    return 0;
}

// Outside an upgrade, real or simulated, nothing is restricted. During one, the version being
// upgraded from decides, and a version that cannot be read gives the in-process code instead of
// permission.
s32 checkUpgradeTblAllowInUpgradeState()
{
    if (getVornServState() != VORN_UPGRADE_STATE && !isSimulateOnlineUpgrade()) {
        return 0;
    }
    // Zeroed, and the real lookup is told of one byte less than there is, so the last byte stays 0
    // and strncmp meets a terminated string.
    char src[129] = {};
    s32 ret = isSimulateOnlineUpgrade() ? setSimulateOnlineUpgradeSrcVer(src, sizeof(src))
                                        : getClusterUpgradeSrcVersion(src, sizeof(src) - 1);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Get src upgrade version fail,ret:%d.", ret);
        return VORN_ERR_IN_PROCESS;
    }
    for (const char *row : upgradeTableSrcVersionBlackList) {
        if (strncmp(src, row, strlen(row)) == 0) {
            VORN_LOG_WARN("VORN_SCHEMA:src version:%s can not allow upgrade table", src);
            return VORN_ERR_UPGRADE_SRC_VERSION;
        }
    }
    return 0;
}

// Records a claim made in the check index under the request's serial number, together with the
// state to go back to. An empty field name stands for the table itself.
s32 queueSchemaOp(ServTrans *trans, s32 dbId, u64 opcode, const std::string &table, const std::string &field,
                  u32 restore)
{
    OpsQueue *queue = getCheckOpsQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get check ops queue failed from check unit.dbid:%d", dbId);
        return -1;
    }
    auto *info = new (std::nothrow) SchemaOpsInfo{};
    if (info == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Allocate memory for scheme ops info failed.");
        return -1;
    }
    // snprintf cuts a name that is too long and still terminates it.
    snprintf(info->table, sizeof(info->table), "%s", table.c_str());
    snprintf(info->field, sizeof(info->field), "%s", field.c_str());
    info->restoreState = restore;
    // Until this succeeds info belongs to this function and is deleted by hand; afterwards the
    // operation carries the deleter, so the failure path below frees only op.
    OpsInfo *op = createOpsInfo(opcode, trans->serialNum, trans->schemaVersion, dbId, info,
                                [](void *d) { delete static_cast<SchemaOpsInfo *>(d); });
    if (op == nullptr) {
        delete info;
        VORN_LOG_WARN("VORN_SCHEMA:Allocate memory for ops_info failed.");
        return -1;
    }
    s32 ret = addOpToOpsQueue(queue, op);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Add ops to queue of dbid:%d, ret:%d", dbId, ret);
        freeOpsInfo(op);
    }
    return ret;
}

// Claims one column key: a new one in processing (restore: remove), an
// existing one set to processing (restore: its state).
s32 claimColumn(ServTrans *trans, DBHashTable *index, s32 dbId, const std::string &table, const std::string &field)
{
    char key[VORN_CHECK_KEY_LEN] = {};
    if (generateColumnStr(key, table.c_str(), field.c_str()) != 0) {
        return -1;
    }
    // Lookup and change happen under one lock, so the state saved in restore is the one that is
    // overwritten. RESTORE_REMOVE shares this variable with the process states and has to differ
    // from each of them, or an existing key would be removed on undo.
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, key);
    u32 restore = RESTORE_REMOVE;
    s32 ret = 0;
    if (node != nullptr) {
        restore = node->procState;
        node->procState = VORN_PROC_REQ_DOING;
    } else {
        CheckHashNode value{0, 1, VORN_PROC_REQ_DOING};
        ret = insertDBHashTable(index, key, &value);
    }
    unlockHash(index);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Insert column:%s to hash table fail,ret:%d", key, ret);
        return -1;
    }
    ret = queueSchemaOp(trans, dbId, VORN_OP_UPGRADE_FIELD_INFO, table, field, restore);
    // A claim without a queued operation would be unknown to a later rollback, so it is undone
    // here. A column that was done goes doing and back to done; a new one is removed.
    if (ret != 0) {
        lockHash(index);
        if (restore == RESTORE_REMOVE) {
            removeDBHashTable(index, key);
        } else if (CheckHashNode *n = lookupHashTable(index, key)) {
            n->procState = restore;
        }
        unlockHash(index);
        VORN_LOG_WARN("VORN_SCHEMA:Insert column:%s to ops,ret:%d", key, ret);
        return -1;
    }
    return 0;
}

// Compares a requested table with the stored one. Unchanged when it names
// fewer fields than stored, all of them stored, or when every requested field
// equals its stored field; a changed type or key is refused.
s32 compareWithDb(const Table &stored, Table *req, bool *changed)
{
    if (!sameName(stored.key, req->key)) {
        VORN_LOG_WARN("VORN_SCHEMA:Table:%s key:%s len:%u can't change to key:%s len%u", req->name.c_str(),
                      stored.key.c_str(), (u32)stored.key.size(), req->key.c_str(), (u32)req->key.size());
        return -1;
    }
    // Fewer fields than stored, each of them stored: the request asks for
    // no field and removes none (fields are never removed), whatever it
    // says of the fields it names.
    bool subset = req->fields.size() < stored.fields.size();
    for (const Field &f : req->fields) {
        subset = subset && findField(stored, f.name) != nullptr;
    }
    if (subset) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_SCHEMA:Table:%s is subset of the schema of db, not need upgrade,return ok.",
                       req->name.c_str());
        return 0;
    }
    // The request goes on in the names the database already holds, so its
    // schema rows stay one per table and column.
    req->name = stored.name;
    req->key = stored.key;
    req->exist = EXIST_IN_DB;
    if (stored.attrs != req->attrs) {
        VORN_LOG_INFO("VORN_SCHEMA:Table:%s attr:%llu change to attr:%llu", req->name.c_str(),
                      (unsigned long long)stored.attrs, (unsigned long long)req->attrs);
        *changed = true;
    }
    for (Field &f : req->fields) {
        const Field *s = findField(stored, f.name);
        if (s == nullptr) {
            f.exist = EXIST_NEW;
            *changed = true;
            VORN_LOG_INFO("VORN_SCHEMA:New field:%s type:%u attr:%llu", f.name.c_str(), f.type,
                          (unsigned long long)f.attrs);
            continue;
        }
        // The type is fixed once stored, while size and attributes may change. Fields already
        // rewritten before a refusal do not matter, as the whole request is dropped.
        if (s->type != f.type) {
            VORN_LOG_WARN("VORN_SCHEMA:Field:%s type:%u can't change to type:%u", f.name.c_str(), s->type, f.type);
            return -1;
        }
        f.name = s->name;
        f.exist = EXIST_IN_DB;
        if (s->size != f.size || s->attrs != f.attrs) {
            VORN_LOG_INFO("VORN_SCHEMA:Field:%s attr:%llu change to attr:%llu", f.name.c_str(),
                          (unsigned long long)s->attrs, (unsigned long long)f.attrs);
            *changed = true;
        }
    }
    return 0;
}

s32 compareWithDesc(PLOV_OBJ_DESC_S *desc, Table *req)
{
    if (req->key != desc->keyName) {
        VORN_LOG_WARN("VORN_SCHEMA:Table:%s key:%s len:%u can't change to key:%s len%u", req->name.c_str(),
                      desc->keyName, (u32)strlen(desc->keyName), req->key.c_str(), (u32)req->key.size());
        return -1;
    }
    // The request may add fields to the described ones but not come with fewer: against a
    // description of 5, a request with 4 is refused.
    if (getNoStructFieldNum(desc) > req->fields.size()) {
        VORN_LOG_WARN("VORN_SCHEMA:Table:%s plov fields num:%u is more then user's fields num:%u", req->name.c_str(),
                      getNoStructFieldNum(desc), (u32)req->fields.size());
        return -1;
    }
    req->exist = EXIST_IN_DESC;
    // Fields unknown to the description are new; known ones must keep their type. Size and
    // attributes are not compared, since the caller treats the table as changed in any case.
    for (Field &f : req->fields) {
        PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(desc, f.name.c_str());
        if (attr == nullptr) {
            f.exist = EXIST_NEW;
        } else if (attr->type != f.type) {
            VORN_LOG_WARN("VORN_SCHEMA:not allow to change table:%s field:%s change type:%u to type:%u",
                          req->name.c_str(), f.name.c_str(), attr->type, f.type);
            return -1;
        } else {
            f.exist = EXIST_IN_DESC;
        }
    }
    return 0;
}

// The table's key in the check index decides the path. No key means a new table, which is claimed
// at once; a key that is not done means work in progress, so try later; a done key means an
// existing table to compare. A failure can leave claims already queued, and the caller rolls those
// back by serial number.
s32 checkOneTable(ServTrans *trans, const Request &req, Table *t, bool *changed)
{
    DBHashTable *index = getCheckHashTable(req.dbId);
    if (index == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:VORN server check create operation failed, hash table is NULL.dbid:%d", req.dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    char tableKey[VORN_CHECK_KEY_LEN] = {}, versionKey[VORN_CHECK_KEY_LEN] = {};
    if (generateTableStr(tableKey, t->name.c_str()) != 0 ||
        generateColumnStr(versionKey, t->name.c_str(), VORN_VERSION_COLUMN) != 0) {
        return -1;
    }
    // The test for the key and its insertion share one lock, so two requests for the same new
    // table cannot both find it absent.
    lockHash(index);
    CheckHashNode *node = lookupHashTable(index, tableKey);
    bool isNew = node == nullptr;
    if (node != nullptr && node->procState != VORN_PROC_REQ_DONE) {
        unlockHash(index);
        VORN_LOG_DBG("VORN_SCHEMA:Creating key=%s is in processing,hash state(%d). try later", tableKey, node->procState);
        return VORN_ERR_IN_PROCESS;
    }
    s32 ret = 0;
    if (isNew) {
        CheckHashNode value{0, 1, VORN_PROC_REQ_DOING};
        ret = insertDBHashTable(index, tableKey, &value);
        // The version column is claimed along with a new table, unless its key is already there.
        if (ret == 0 && lookupHashTable(index, versionKey) == nullptr) {
            ret = insertDBHashTable(index, versionKey, &value);
        }
    } else {
        // A requested column in processing belongs to another upgrade.
        for (const Field &f : t->fields) {
            char column[VORN_CHECK_KEY_LEN] = {};
            CheckHashNode *c = generateColumnStr(column, t->name.c_str(), f.name.c_str()) == 0
                                   ? lookupHashTable(index, column)
                                   : nullptr;
            // Only the requested columns are looked at, so an upgrade of other columns of the same
            // table does not block this one.
            if (c != nullptr && c->procState == VORN_PROC_REQ_DOING) {
                unlockHash(index);
                VORN_LOG_DBG("VORN_SCHEMA:VORN server check column:%s is doing", column);
                return VORN_ERR_IN_PROCESS;
            }
        }
    }
    unlockHash(index);
    if (ret != 0) {
        return -1;
    }
    if (isNew) {
        // The table's operation is queued ahead of those of its columns. If queueing fails there
        // is nothing for a rollback to find, so the key is removed right here.
        ret = queueSchemaOp(trans, req.dbId, VORN_OP_UPGRADE_TABLE_INFO, t->name, "", RESTORE_REMOVE);
        if (ret != 0) {
            lockHash(index);
            removeDBHashTable(index, tableKey);
            unlockHash(index);
            return -1;
        }
        // Creation needs bit 0: attrs of 1 or 3 pass, 0 or 2 are refused. The claim is queued by
        // now, so undoing it is left to the caller's rollback.
        if ((req.attrs & 1) == 0) {
            VORN_LOG_WARN("VORN_SCHEMA:table:%s is not exist,op attr:%llu", t->name.c_str(),
                          (unsigned long long)req.attrs);
            return VORN_ERR_TABLE_SCHEMA_VERSION;
        }
        VORN_LOG_INFO("VORN_SCHEMA:new table table:%s", t->name.c_str());
        t->exist = EXIST_NEW;
        for (Field &f : t->fields) {
            f.exist = EXIST_NEW;
            if (claimColumn(trans, index, req.dbId, t->name, f.name) != 0) {
                return -1;
            }
        }
        *changed = true;
        return 0;
    }
    Table stored;
    // The lambda captures nothing, so the table to fill travels as the last argument and comes
    // back as out.
    ret = vornReqEnv().loadSchemaTable(req.dbId, t->name.c_str(), &stored.name, &stored.key, &stored.attrs,
                                       [](void *out, const char *name, u16 type, u32 size, u64 attrs) {
                                           static_cast<Table *>(out)->fields.push_back(
                                               Field{name, type, size, attrs, EXIST_IN_DB});
                                       },
                                       &stored);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Get table:%s from db fail, ret:%d", t->name.c_str(), ret);
        return -1;
    }
    bool tableChanged = false;
    // A load that succeeds with an empty name means that the database holds no schema for this
    // table, and the registered description takes its place.
    if (!stored.name.empty()) {
        ret = compareWithDb(stored, t, &tableChanged);
    } else {
        PLOV_OBJ_DESC_S *desc = findObjectDescByObjName(t->name.c_str());
        if (desc == nullptr) {
            VORN_LOG_WARN("VORN_SCHEMA:Unexpected condition table:%s not exist in plov and db", t->name.c_str());
            return -1;
        }
        // Counts as changed even when each field matches, because the database has no stored
        // schema for the table yet.
        tableChanged = true;
        ret = compareWithDesc(desc, t);
    }
    if (ret != 0) {
        return ret;
    }
    // An unchanged table claims nothing. In a changed one all requested columns are claimed, not
    // just those that differ, and under the stored spelling that compareWithDb has put into the
    // request.
    if (tableChanged) {
        for (const Field &f : t->fields) {
            if (claimColumn(trans, index, req.dbId, t->name, f.name) != 0) {
                return -1;
            }
        }
        *changed = true;
    }
    return 0;
}

// The new message: record 96 and one record 97 per changing table.
s32 transMsgForUpgradeVornTable(ServTrans *trans, const Request &req, const std::vector<const Table *> &changed)
{
    ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
    s32 ret = a == nullptr || OArchiveUpgradeTableCommonInfo(a, req.dbId, req.attrs) != 0 ? -1 : 0;
    for (const Table *t : changed) {
        // Each table's fields go into an archive of their own, which is embedded as a blob in the
        // table's record. Once ret is -1, the remaining rounds create no archive and keep it at
        // -1.
        ARCHIVE_OBJ_S *fields = ret == 0 ? createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM) : nullptr;
        ret = fields == nullptr ? -1 : 0;
        for (const Field &f : t->fields) {
            if (ret == 0 && OArchiveUpgradeFieldInfo(fields, f.name.c_str(), f.type, f.size, f.attrs, f.exist) != 0) {
                ret = -1;
            }
        }
        u8 *blob = nullptr;
        s32 len = 0;
        if (ret == 0 && (generateFieldsBlobFromArchive(fields, &blob, &len) != 0 ||
                         OArchiveUpgradeTableInfo(a, t->name.c_str(), t->key.c_str(), t->attrs, blob, (u32)len,
                                                  t->exist) != 0)) {
            VORN_LOG_WARN("VORN_SCHEMA:start upgrade table:%s fail, ret:%d.", t->name.c_str(), -1);
            ret = -1;
        }
        freeVornMemSub(blob);
        freeArchiveObj(fields);
    }
    u32 len = 0;
    void *msg = nullptr;
    // The order matters: the length sizes the allocation, and the head is copied from the old
    // message while that still exists.
    if (ret == 0 && (getArchiveObjLen(a, &len) != 0 || (msg = allocRemoteProcessMsg(len)) == nullptr ||
                     copyRpmHead(msg, trans->msg, len) != 0 || serArchiveObj(a, msg, len) != 0)) {
        VORN_LOG_WARN("VORN_SCHEMA:ser archive obj failed.");
        ret = -1;
    }
    freeArchiveObj(a);
    if (ret != 0) {
        freeRemoteProcessMsg(msg);
        return -1;
    }
    // The old message is freed only now that the new one is complete; pointer and length have to
    // change together.
    freeRemoteProcessMsg(trans->msg);
    trans->msg = msg;
    trans->msgLength = len;
    return 0;
}

}  // namespace

// On 0 the request has been rewritten and its claims stand in the index and the ops queue. The
// returns before the table loop need no rollback, because nothing has been claimed by then.
s32 processUpgradeTblReqCheck(ServTrans *trans)
{
    if (!isSchemaUpgradeServed()) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SCHEMA:no schema catalogue serves table upgrades, refused.");
        return VORN_ERR_UNKNOWN_OPCODE;
    }
    s32 ret = checkUpgradeTblAllowInUpgradeState();
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:not allow in upgrade id:%d info fail:%d.", trans->dbId, ret);
        return ret;
    }
    Request req;
    if (readRequest(trans, &req) != 0) {
        return -1;
    }
    trans->deserTime = ZULT_GetNanoSecond();
    trans->dbId = req.dbId;
    ret = checkDbIDOfUpgradeTableInfo(req.dbId);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Check db id:%d info fail:%d.", req.dbId, ret);
        return ret;
    }
    // Points into req.tables, so the exist marks and stored names written during the check reach
    // the rewrite.
    std::vector<const Table *> changed;
    for (Table &t : req.tables) {
        bool tableChanged = false;
        ret = checkOneTable(trans, req, &t, &tableChanged);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:Check db id:%d info fail:%d.", req.dbId, ret);
            // Leaves the loop instead of returning, so that claims of earlier tables reach the
            // rollback below. If the first table was claimed and the second is busy, both are
            // given up: a request goes through whole or not at all.
            break;
        }
        if (tableChanged) {
            VORN_LOG_INFO("VORN_SCHEMA:dbid:%d, table:%s schema will be upgraded", req.dbId, t.name.c_str());
            changed.push_back(&t);
        }
    }
    // No rollback is needed here, since a table that did not change has claimed nothing.
    if (ret == 0 && changed.empty()) {
        VORN_LOG_DBG("VORN_SCHEMA:Check db id:%d schema info is not change.", req.dbId);
        return VORN_ERR_ALREADY_DONE;
    }
    // A rewrite that fails is refused: the request as received would propose
    // tables unmarked.
    if (ret == 0 && transMsgForUpgradeVornTable(trans, req, changed) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:trans upgrade table fail ,dbid:%d, ret:%d", req.dbId, -1);
        ret = -1;
    }
    if (ret != 0) {
        // Reached by a failed check and by a failed rewrite alike; the serial number picks out
        // this request's own operations.
        rollbackOpsInHashTable(req.dbId, trans->serialNum, 0);
        return ret;
    }
    trans->opsCheckedTime = trans->resultTime = ZULT_GetNanoSecond();
    return 0;
}
