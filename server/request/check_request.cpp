// Request checks by type, and the end of checked operations: applied after
// the write, released when the request failed alone, rolled back before it.
#include <ctype.h>
#include <string.h>

#include <new>
#include <vector>

#include "platform/clock.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/client_set_req.h"
#include "server/proto/server_tables.h"
#include "server/proto/vorn_log.h"
#include "server/core/mon_adaptor.h"
#include "server/core/req_ctrl.h"
#include "server/core/serv_console_cmd.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_send.h"
#include "server/core/request_ops.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_engine.h"
#include "server/storage/sql/check_fields.h"
#include "server/storage/instance/db_inst.h"
#include "server/request/applied_seri.h"
#include "server/request/check_unit.h"
#include "server/request/req_done.h"
#include "server/storage/exec/request_opcodes.h"
#include "server/storage/storage_peers.h"
#include "server/core/storage_ops.h"
#include "server/request/request.h"

// Checks requests before they run and settles the operations it queued once their outcome is
// known. A set request is walked record by record; its row and table operations each get a
// description object, which checkTransItem claims and appends to the database's ops queue under
// the request's serial number. Create, delete and flush queue one operation the same way, while
// open and scan only look at the database's state. The serial number later finds the operations
// again, from the head after a write, from either end in a rollback. These loops stop at another
// request's operation, so one request's operations must lie together.
SetItemDes::~SetItemDes()
{
    // Set only when the description was built from the database's catalogue. One found in the
    // registry is borrowed through desc, leaves this null and must not be freed here.
    if (builtDesc != nullptr) {
        storagePeers().freeSchemaPlovObj(builtDesc);
    }
}

// A typed delete behind a void pointer: checkTransItem stores it beside the data, so the queued
// operation can destroy what it owns and the destructor above still runs.
void freeSetItemDes(void *data) { delete static_cast<SetItemDes *>(data); }
void freeDbOpInfo(void *data) { delete static_cast<DbOpInfo *>(data); }

namespace {

// Normal service while the cluster's online upgrade is unfinished.
bool onUpgrade() { return getVornServState() == VORN_UPGRADE_STATE; }

void procSetReqCheckFail(s32 result, ServTrans *trans)
{
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                   "Check transaction item failed, rollback all operation with serverSN(%lu). ret: %d",
                   trans->serialNum, result);
    // The 0 takes the newest operations first. The request under check has just appended its own
    // at the tail, while operations of earlier requests may still wait ahead of them.
    rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
}

// The disk databases listed now, the metadata database not counted.
u32 countDiskDbs()
{
    const VornReqEnv &env = vornReqEnv();
    std::vector<ReqInstElement> all;
    if (env.getAllDBInsts(&all) != 0) {
        return 0;
    }
    u32 n = 0;
    for (const ReqInstElement &e : all) {
        // The whole && is the condition of the ?:, so a row adds 1 or 0. With ids 0, 3 and 5,
        // where 3 and 5 are disk databases, n ends at 2, whatever the store type of 0.
        n += e.dbId > 0 && env.getDbStoreTypeByDbId(e.dbId) == VORN_DB_STORE_DISK ? 1 : 0;
    }
    return n;
}

// The create record by the rule its execution applies (a name too long for
// its field included), and room for one more consensus instance when it
// makes a disk database. A create admitted beside another at the last free
// instance meets the same room check at execution, where every copy refuses
// it alike.
s32 checkCreateDbReqFields(ServTrans *trans)
{
    // With the admission check skipped, the record passes unread, and the same rule at execution
    // is what decides it.
    if (isAdmissionFieldCheckSkipped()) {
        return 0;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(trans->msg, trans->msgLength);
    u64 code = 0;
    // The || stops early, so checkCreateDbRecord only sees an archive whose first operation could
    // be opened. A null or unreadable archive ends as VORN_ERR_REQ_REFUSED.
    s32 ret = archive == nullptr || IArchiveStartObjOper(archive, &code) != 0 ? VORN_ERR_REQ_REFUSED
                                                                              : checkCreateDbRecord(archive);
    s32 storeType = -1;
    char *parent = nullptr, *tables = nullptr;
    s32 viewMode = 0;
    if (ret == 0 && IArchiveCreateViewDBDes(archive, &storeType, &parent, &viewMode, &tables) == 0 &&
        storeType == static_cast<s32>(VORN_DB_STORE_DISK)) {
        // The count leaves out the database being created: with four disk databases listed,
        // checkDiskDbRoom gets 4, not 5. Other store types skip this test.
        ret = checkDiskDbRoom(countDiskDbs());
    }
    freeArchiveObj(archive);
    return ret;
}

// Only set requests are held back by a busy queue. A state that cannot be read counts as not busy,
// and the check goes on.
s32 processCheckDbQueueIsBusy(ServTrans *trans)
{
    u8 state = 0;
    return trans->type == SERV_TRANS_SET && vornReqEnv().getDbQueueState(trans->dbId, &state) == 0 &&
           state == DB_QUEUE_BUSY;
}

// A database stopped by its instance command stays so until it is started
// again: its requests are refused at once as not serving, where a starting
// or recovering one's are checked again later.
bool isStoppedDb(s32 dbId)
{
    if (!vornReqEnv().isDbInstStopped(dbId)) {
        return false;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db(%d) is stopped, request refused.", dbId);
    return true;
}

// Binds a set request to its database. The id is stored in trans first, because the checks of
// later records, the queue they claim in and a rollback all use it. The tests then go from
// missing, through not writable and view, to busy queue, and the request is listed only when all
// of them have passed.
s32 checkDbInstStatus(ARCHIVE_OBJ_S *archive, ServTrans *trans)
{
    s32 dbId = 0;
    if (getSetDBIdFromArch(archive, &dbId) != 0) {
        VORN_LOG_WARN("Get DBID from archive failed.");
        return -1;
    }
    trans->dbId = dbId;
    u8 canWrite = 0;
    if (vornReqEnv().checkDbInstCanWriteById(dbId, &canWrite) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db(%d) not exist", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    if (canWrite != 1) {
        if (isStoppedDb(dbId)) {
            return VORN_ERR_DB_BUSY;
        }
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db(%d) is busy, waiting for next check.", dbId);
        return VORN_ERR_IN_PROCESS;
    }
    // A view is a read-only copy of its parent, rebuilt from it at every
    // flush: a write there would be answered and then silently lost.
    if (vornReqEnv().getDbStoreTypeByDbId(dbId) == VORN_DB_STORE_VIEW) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db(%d) is a view db, it is read only.", dbId);
        return VORN_ERR_NOT_DISK_DB;
    }
    if (processCheckDbQueueIsBusy(trans)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Db(dbid:%d) queue is busy.", dbId);
        return VORN_ERR_IN_PROCESS;
    }
    // Last on purpose: an early return above leaves nothing listed. The entry is taken out by
    // delDbSetReqToList when the write completes or is released.
    s32 ret = addDbSetReqToList(dbId, trans->serialNum);
    if (ret != 0) {
        VORN_LOG_WARN("add set req to list failed.");
    }
    return ret;
}

// Tells whether a request with a serial id is new, in progress or already done. trans->dbId must
// be set before, since results and applied ids are looked up per database. A request without an id
// passes with a null seriId, and the repeat tests are skipped.
s32 checkSetSeriNum(ARCHIVE_OBJ_S *archive, ServTrans *trans)
{
    bool present = false;
    if (getSetSeriIdFromArch(archive, &trans->seriIdValue, &present) != 0) {
        return -1;
    }
    // Points into trans itself, so it is valid just as long as the transaction and nothing has to
    // free it.
    trans->seriId = present ? &trans->seriIdValue : nullptr;
    if (!present) {
        return 0;
    }
    // A serial id is its issuer's: every copy keys the writes it applied by
    // the id alone, so it is taken only from the sender it names.
    ResultSender sender = resultSenderOf(trans->msg);
    // Both parts must match: a message from node 2 sid 7 that names the id of node 2 sid 9 is
    // refused. Without a message there is no sender to compare, so the test is skipped.
    if (trans->msg != nullptr && (sender.nodeId != trans->seriIdValue.nodeId || sender.sid != trans->seriIdValue.sid)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "set request of node %u sid %u names the serial id of node %u sid %u.",
                       (u32)sender.nodeId, (u32)sender.sid, (u32)trans->seriIdValue.nodeId,
                       (u32)trans->seriIdValue.sid);
        trans->seriId = nullptr;
        return VORN_ERR_REQ_REFUSED;
    }
    u8 state = VORN_RESULT_NONE;
    if (checkResultInfo(trans->dbId, trans->seriId, sender, &state) != 0) {
        return -1;
    }
    char text[64] = {};
    seriIdtoString(trans->seriId, text);
    // VORN_RESULT_NONE only says that no result is held for the id. The applied ids are asked as
    // well, so that a write already applied is not run a second time.
    if (state == VORN_RESULT_DONE || (state == VORN_RESULT_NONE && isSeriIdApplied(trans->dbId, trans->seriIdValue))) {
        VORN_LOG_DBG("Current seri id is (%s) has been done.", text);
        return VORN_ERR_ALREADY_DONE;
    }
    if (state == VORN_RESULT_IN_FLIGHT) {
        // A repeated copy of a request still being decided: it waits for
        // that outcome rather than meet its own first copy's claims.
        VORN_LOG_DBG("Current seri id is (%s) is in process.", text);
        return VORN_ERR_IN_PROCESS;
    }
    return 0;
}

// Turns one row or table record into a SetItemDes and claims it. The object belongs to this method
// until checkTransItem returns 0; from then on the queued operation owns it and frees it through
// freeSetItemDes. So every failing path here deletes it, and the success path must not.
s32 processSetCheckItem(ServTrans *trans, ARCHIVE_OBJ_S *archive, u64 opCode)
{
    auto *it = new (std::nothrow) SetItemDes{};
    if (it == nullptr) {
        VORN_LOG_WARN("Allocate memory for itemDes failed.");
        return -1;
    }
    if (tryGetSetOpFromArch(archive, &it->op, nullptr, nullptr, nullptr) != 0 || it->op.tableName == nullptr ||
        it->op.columnName == nullptr) {
        VORN_LOG_WARN("Get set op from archive failed.");
        delete it;
        return -1;
    }
    const char *key = it->op.key == nullptr ? "" : it->op.key;
    // The key must fit with its terminator, which is what keeps the strcpy below inside the
    // buffer: if keyText held 16 bytes, 15 characters would pass and 16 would be refused. A
    // missing key is handled as an empty one.
    if (strlen(key) >= sizeof(it->keyText)) {
        delete it;
        return VORN_ERR_REQ_REFUSED;
    }
    strcpy(it->keyText, key);
    // A table may be laid out like another object: tableName is what gets written, schemaTableName
    // is what the description is looked up by. When none is given, the table describes itself.
    if (it->op.schemaTableName == nullptr) {
        it->op.schemaTableName = it->op.tableName;
    }
    // A table an upgrade added is described by the database's catalogue;
    // the others by the registry.
    it->builtDesc = storagePeers().schemaPlovObj(trans->dbId, it->op.schemaTableName);
    it->desc = it->builtDesc != nullptr ? it->builtDesc : findObjectDescByObjName(it->op.schemaTableName);
    if (it->desc == nullptr) {
        VORN_LOG_WARN("Not support modify data with table name(%s).", it->op.tableName);
        delete it;
        return VORN_ERR_NOT_DISK_DB;
    }
    // Has to wait until desc is known, because the description says whether the table may be
    // modified during an upgrade. A simulated upgrade is held to the same rule as a real one.
    if ((onUpgrade() || isSimulateOnlineUpgrade()) && !isObjSupUpgradeAccessByDesc(it->desc)) {
        VORN_LOG_WARN("Not support modify data with table name(%s) when sys is in upgrade status.", it->op.tableName);
        delete it;
        return VORN_ERR_ON_UPGRADE;
    }
    // Names, key and value by the rule their execution applies; the key is
    // claimed in the form its column stores it.
    s32 fields = isAdmissionFieldCheckSkipped()
                     ? 0
                     : checkRowOpFields(it->desc, it->op, opCode, it->keyText, sizeof(it->keyText),
                                        isFromOwnServer(trans->msg));
    if (fields != 0) {
        delete it;
        return fields;
    }
    // Comes after the field check, which may have rewritten keyText, so the claim is made on the
    // final text. For a case-insensitive object "Key1" and "KEY1" both claim "key1" and meet as
    // the same row. Only the claim text is folded here; op.key is left alone.
    if (!isDbObjCaseSensitiveByDesc(it->desc)) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a byte above 127 gives where char is signed.
        for (char *p = it->keyText; *p != 0; p++) {
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        }
    }
    s32 ret = checkTransItem(trans->serialNum, it, freeSetItemDes, opCode, trans->dbId, trans->schemaVersion);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Check table(%s) ops failed ret(%d).", it->op.tableName, ret);
        delete it;
    }
    return ret;
}

// Dispatches one record by its code. The database record fills trans->dbId, which the serial id
// and the operations depend on, so it has to come before them. Only the row and table operations
// reach the ops queue; a code without a case passes with 0 and claims nothing.
s32 processSetReqCheckOpCode(ARCHIVE_OBJ_S *archive, ServTrans *trans, u64 opCode)
{
    switch (opCode) {
        case VORN_OP_SET_DB_ID: {
            s32 ret = checkDbInstStatus(archive, trans);
            if (ret != 0) {
                VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "check db instance from archive failed.");
                return ret;
            }
            VORN_LOG_DBG("VORN server check dbId=%d", trans->dbId);
            return 0;
        }
        case VORN_OP_SET_SERI_ID:
            return checkSetSeriNum(archive, trans);
        case VORN_OP_SET_VERSION: {
            // It writes one row of the table it names: never a server table.
            RowOperation op{};
            s32 ret = 0;
            // An unreadable record is refused even when the field check is skipped. Otherwise it
            // is checked with no description and no key buffer, since a version record claims no
            // key here.
            if (tryGetSetOpFromArch(archive, &op, nullptr, nullptr, nullptr) != 0) {
                ret = VORN_ERR_REQ_REFUSED;
            } else if (!isAdmissionFieldCheckSkipped()) {
                ret = checkRowOpFields(nullptr, op, VORN_OP_SET_VERSION, nullptr, 0);
            }
            return ret;
        }
        case VORN_OP_SET_TABLE_NAME: {
            const char *names = nullptr;
            u32 n = 0;
            if (getSetTableNamesFromArch(archive, &names, &n) != 0) {
                VORN_LOG_WARN("Get table info from archive failed.");
                return -1;
            }
            // names starts out null and is printed only when the count is not 0.
            VORN_LOG_DBG("SET : The client first Table name is (%s), table number is (%u).", n ? names : "", n);
            return 0;
        }
        case VORN_OP_INSERT:
        case VORN_OP_UPDATE:
        case VORN_OP_DELETE:
        case VORN_OP_CREATE_TABLE:
        case VORN_OP_DELETE_TABLE:
            return processSetCheckItem(trans, archive, opCode);
        default:
            return 0;
    }
}

}  // namespace

// Claims one operation and queues it, both or neither. On 0 the queue holds the operation, and the
// operation owns data. On any other value data still belongs to the caller, and the callers here
// rely on that: each deletes its own object when this fails.
s32 checkTransItem(u64 serialNum, void *data, void (*freeData)(void *), u64 opCode, s32 dbId, u32 schemaVersion)
{
    if (opCode != VORN_OP_CREATE_DB && vornOpsQueueAvail(dbId) == 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "The ops queue is not available.");
        return opCode == VORN_OP_DELETE_DB ? 3 : -1;
    }
    // Tested before anything is allocated or claimed, so an operation held back by flow control
    // leaves nothing of its own to undo and can be checked again later.
    if (isVornServNeedCtrlReq(dbId)) {
        return VORN_ERR_IN_PROCESS;
    }
    OpsInfo *op = createOpsInfo(opCode, serialNum, schemaVersion, dbId, data, freeData);
    if (op == nullptr) {
        VORN_LOG_WARN("Allocate memory for ops_info failed.");
        return -1;
    }
    // The claim comes before the queueing. An operation that fails its check never enters the
    // queue and has no claim to give back; one that passes but cannot be queued has its claim
    // undone below.
    s32 ret = checkOpVaild(op);
    if (ret == 0) {
        OpsQueue *queue = getCheckOpsQueue(dbId);
        ret = queue == nullptr ? -1 : addOpToOpsQueue(queue, op);
        if (queue == nullptr) {
            VORN_LOG_WARN("Get check ops queue failed from check unit.");
        }
        if (ret == 0) {
            return 0;
        }
        // The claim the check made would stay for good: undo it.
        (void)rollBackCurrentOp(op);
    }
    op->data = nullptr;  // the data stays with the caller
    freeOpsInfo(op);
    return ret;
}

// Tests the record's fields first, then reads them into info, then tests the type and the upgrade
// state. Nothing is claimed before checkTransItem, so the earlier exits have only info to delete.
s32 processCreateDBReqCheck(ServTrans *trans)
{
    auto *info = new (std::nothrow) DbOpInfo{};
    if (info == nullptr) {
        VORN_LOG_WARN("Allocate memory for dbOpInfo failed.");
        return -1;
    }
    s32 fields = checkCreateDbReqFields(trans);
    if (fields != 0) {
        delete info;
        return fields;
    }
    if (getCreateDbDesFromArchBuff(trans->msg, trans->msgLength, info->name, info->type, &info->storeType,
                                   info->parent, &info->virtualMode) != 0) {
        VORN_LOG_WARN("VORN server get db describition from archive fail.");
        delete info;
        return -1;
    }
    if (!isDBTypeExist(info->type)) {
        VORN_LOG_WARN("Create DB with an unknwon dbType(%s)", info->type);
        delete info;
        return -1;
    }
    // All three conditions must hold for a refusal: during an upgrade a memory database of
    // whatever known type still passes, and so does a disk database of the exempt type.
    if (onUpgrade() && strcmp(info->type, "VARAZ") != 0 && info->storeType != VORN_DB_STORE_MEMORY) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Not support create db(%s) when sys is on upgrade status.", info->type);
        delete info;
        return VORN_ERR_ON_UPGRADE;
    }
    // No id has been given to the new database yet. Its claim is therefore made in the queue of
    // database 0, as the call below shows.
    info->dbId = -1;
    s32 ret = checkTransItem(trans->serialNum, info, freeDbOpInfo, VORN_OP_CREATE_DB, 0, trans->schemaVersion);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Check transaction item failed, transaction serverSN(%lu).ret:%d",
                       trans->serialNum, ret);
        delete info;
        return ret;
    }
    trans->createdStoreType = static_cast<s32>(info->storeType);
    // From here on the request counts as one of database 0, where its claim was queued. Settling
    // it under another id would search the wrong queue.
    trans->dbId = 0;
    return 0;
}

// Expects trans->dbId and trans->dbName to be filled in. The claim goes to the queue of database
// 0, so info keeps the id of the database to drop, which trans loses at the end.
s32 processDeleteDBReqCheck(ServTrans *trans)
{
    if (onUpgrade()) {
        VORN_LOG_WARN("Not support delete db when sys is on upgrade status.");
        return -1;
    }
    auto *info = new (std::nothrow) DbOpInfo{};
    if (info == nullptr) {
        return -1;
    }
    info->dbId = trans->dbId;
    memcpy(info->name, trans->dbName, sizeof(info->name));
    s32 ret = checkTransItem(trans->serialNum, info, freeDbOpInfo, VORN_OP_DELETE_DB, 0, trans->schemaVersion);
    if (ret != 0) {
        VORN_LOG_WARN("Check transaction item failed, transaction serverSN(%lu).", trans->serialNum);
        delete info;
        return ret;
    }
    // The delete of an in-memory database runs on the metadata database's
    // queue without a consensus round: like its create, it must raise no
    // version there, or the next decided write would find it taken.
    if (vornReqEnv().getDbStoreTypeByDbId(trans->dbId) == VORN_DB_STORE_MEMORY) {
        trans->createdStoreType = static_cast<s32>(VORN_DB_STORE_MEMORY);
    }
    // Reset only after the store type has been looked up, since that needs the id of the database
    // being dropped. The claim is then settled under database 0, where it was queued.
    trans->dbId = 0;
    return 0;
}

// Unlike create and delete, a flush claims in the view's own queue and leaves trans->dbId as it
// is. It tests name, store type and readiness in that order, and of these only readiness gives
// VORN_ERR_IN_PROCESS, so a wrong target gets its answer at once instead of waiting for another
// check.
s32 processFlushDBReqCheck(ServTrans *trans)
{
    if (onUpgrade()) {
        VORN_LOG_ERR("Not support flush db when sys is on upgrade status.");
        return -1;
    }
    const VornReqEnv &env = vornReqEnv();
    auto *info = new (std::nothrow) DbOpInfo{};
    if (info == nullptr) {
        return -1;
    }
    info->dbId = trans->dbId;
    if (vornInstLookup().dbNameById(trans->dbId, info->name, sizeof(info->name)) != 0) {
        VORN_LOG_ERR("Cannot get DB name(Id %d) before flush DB.", trans->dbId);
        delete info;
        return VORN_ERR_DB_NOT_EXIST;
    }
    if (env.getDbStoreTypeByDbId(trans->dbId) != VORN_DB_STORE_VIEW) {
        VORN_LOG_ERR(" DB: %d is not viewdb, can not flush", trans->dbId);
        delete info;
        return VORN_ERR_NOT_VIEW_DB;
    }
    u8 canWrite = 0;
    if (env.checkDbInstCanWriteById(trans->dbId, &canWrite) != 0 || canWrite != 1) {
        VORN_LOG_ERR(" DB: %d is not ready, waiting for next check", trans->dbId);
        delete info;
        return VORN_ERR_IN_PROCESS;
    }
    s32 ret = checkTransItem(trans->serialNum, info, freeDbOpInfo, VORN_OP_FLUSH_VIEW_DB, trans->dbId,
                             trans->schemaVersion);
    if (ret != 0) {
        VORN_LOG_ERR("Check transaction item failed, transaction serverSN(%lu).", trans->serialNum);
        delete info;
    }
    return ret;
}

// Claims and queues nothing. The request names its database, so trans->dbId is set to 0, and the
// id is looked up by name only to tell a stopped database from one that is not ready yet.
s32 processOpenDBReqCheck(ServTrans *trans)
{
    trans->dbId = 0;
    void *body = nullptr;
    u32 bodyLen = 0;
    if (parseClientSetReq(trans->msg, trans->msgLength, &body, &bodyLen) != 0) {
        VORN_LOG_WARN("get open db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(body, bodyLen);
    parseClientSetReqEnd(trans->msg, body);
    if (archive == nullptr || mvArchiveObjFristOperPos(archive) != 0) {
        freeArchiveObj(archive);
        VORN_LOG_WARN("get open db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    u64 code = 0;
    char *name = nullptr;
    // Each step needs the one before it: the operation is opened, its code confirmed as an open,
    // and only then is the name read. A null name fails like an unreadable one.
    if (IArchiveStartObjOper(archive, &code) != 0 || code != VORN_OP_OPEN_DB || IArchiveOpenDBDes(archive, &name) != 0 ||
        name == nullptr) {
        freeArchiveObj(archive);
        VORN_LOG_WARN("get open db des from archive buff fail, can not get db name");
        return -1;
    }
    u8 canRead = 0;
    s32 ret = 0;
    if (vornStorage().checkDbInstCanReadByName(name, &canRead) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db(%s) is not exist.", name);
        ret = VORN_ERR_DB_NOT_EXIST;
    } else if (canRead != 1) {
        s32 dbId = 0;
        if (vornInstLookup().dbIdByName(name, &dbId) == 0 && isStoppedDb(dbId)) {
            ret = VORN_ERR_DB_BUSY;
        } else {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db[%s] is not ready, waiting for next check.", name);
            ret = VORN_ERR_IN_PROCESS;
        }
    }
    // The name was read from this archive and is not freed on its own, so the archive is kept
    // until the last use of the name.
    freeArchiveObj(archive);
    return ret;
}

// Turns the read state of trans->dbId into an answer: missing or stopped is refused, another
// unreadable state is checked again later. Being readable is enough, where a set request needs a
// writable database.
s32 processScanDBReqCheck(ServTrans *trans)
{
    u8 canRead = 0;
    s32 ret = 0;
    if (vornStorage().checkDbInstCanReadById(trans->dbId, &canRead) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db[%d] is not exist.", trans->dbId);
        ret = VORN_ERR_DB_NOT_EXIST;
    } else if (canRead != 1 && isStoppedDb(trans->dbId)) {
        ret = VORN_ERR_DB_BUSY;
    } else if (canRead != 1) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "db[%d] is not ready, waiting for next check.", trans->dbId);
        ret = VORN_ERR_IN_PROCESS;
    }
    // Released on every outcome, success included. Clearing the pointer keeps a later step from
    // reading or freeing the archive again.
    freeArchiveObj(trans->archive);
    trans->archive = nullptr;
    return ret;
}

// Walks the records in archive order and stops at the first refusal, giving back what the earlier
// ones claimed. Expects trans->archive to be deserialized already; on success the archive stays in
// trans, on failure it is gone.
s32 processSetReqCheck(ServTrans *trans)
{
    ARCHIVE_OBJ_S *archive = trans->archive;
    u32 count = 0;
    // Every failing return goes through here, so a refused request never leaves a dangling archive
    // pointer in trans.
    auto fail = [&](s32 ret) {
        freeArchiveObj(trans->archive);
        trans->archive = nullptr;
        return ret;
    };
    if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0) {
        VORN_LOG_WARN("Get ops number failed.");
        return fail(-1);
    }
    trans->deserTime = ZULT_GetNanoSecond();
    (void)mvArchiveObjFristOperPos(archive);
    // Operations run when the table-name record that follows them is
    // executed: operations left after the last one would never run, and
    // their request would never be answered.
    bool unnamed = false;
    for (u32 i = 0; i < count; i++) {
        u64 code = 0;
        if (IArchiveStartObjOper(archive, &code) != 0) {
            VORN_LOG_WARN("Get trans op failed.");
            procSetReqCheckFail(-1, trans);
            return fail(-1);
        }
        s32 ret = processSetReqCheckOpCode(archive, trans, code);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "check set op failed ret(%d).", ret);
            // A refused request leaves nothing behind: the claims of its
            // earlier operations would otherwise stay queued ahead of every
            // later write of the database, whose own claims then never end.
            // Before the database record nothing was claimed.
            if (code != VORN_OP_SET_DB_ID) {
                procSetReqCheckFail(ret, trans);
            }
            return fail(ret);
        }
        // True while operations wait for their table names. If R is a code that isSetRowOpCode
        // accepts and N a table-name record, R R N ends false and passes, while R N R goes true,
        // false, true and is refused after the loop. Other records leave the flag unchanged.
        unnamed = code == VORN_OP_SET_TABLE_NAME ? false : unnamed || isSetRowOpCode(code);
    }
    if (unnamed) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "set request(serverSN %lu) has operations after its table names.",
                       trans->serialNum);
        procSetReqCheckFail(-1, trans);
        return fail(-1);
    }
    trans->opsCheckedTime = ZULT_GetNanoSecond();
    // Entered only after every record has passed, so a refused request adds no result entry. If
    // the entry itself fails, the operations are already queued and must be rolled back like those
    // of a refused request.
    s32 ret = addInfoToResultQueue(trans->dbId, trans->serialNum, trans->seriId, resultSenderOf(trans->msg));
    if (ret != 0) {
        procSetReqCheckFail(-1, trans);
        return fail(ret);
    }
    trans->resultTime = ZULT_GetNanoSecond();
    return 0;
}

// Undoes the operations of a request one by one, until the queue is empty or another serial number
// shows at the chosen end. With serials 5, 6, 6 from head to tail, rolling back 6 with fromOldest
// 0 takes two operations and stops at 5; with fromOldest 1 it meets 5 at once and undoes nothing.
void rollbackOpsInHashTable(s32 dbId, u64 serialNum, u8 fromOldest)
{
    // Never proposed: a repeated copy is checked as new.
    (void)failResultInfo(dbId, serialNum);
    OpsQueue *queue = getCheckOpsQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_ERR("Get check ops queue is NULL.");
        return;
    }
    for (;;) {
        // Looks before it takes: fetching straight away would pull another request's operation off
        // the queue. The fetch below is tested again, as it can come back empty on its own.
        OpsInfo *op = fromOldest ? readFirstOpFromOpsQueue(queue) : readLastOpFromOpsQueue(queue);
        if (op == nullptr) {
            return;
        }
        if (op->serialNum != serialNum) {
            VORN_LOG_LIMIT(20, DBG_LOG_INFO, "Invalid rollback SN number is (%lu).", op->serialNum);
            return;
        }
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "Rollback SN number is (%lu).", op->serialNum);
        op = fromOldest ? fetchFirstOpFromOpsQueue(queue) : fetchLastOpFromOpsQueue(queue);
        if (op == nullptr) {
            return;
        }
        (void)rollBackCurrentOp(op);
        freeOpsInfo(op);
    }
}

namespace {

// Takes the operations of serialNum from the head of the database's queue
// and hands each to apply. false when the queue is missing.
template <typename Apply>
bool drainHeadOps(s32 dbId, u64 serialNum, Apply apply)
{
    OpsQueue *queue = getCheckOpsQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_ERR("Get check ops queue is NULL.dbid:%d", dbId);
        return false;
    }
    for (;;) {
        OpsInfo *op = readFirstOpFromOpsQueue(queue);
        if (op == nullptr) {
            break;
        }
        if (op->serialNum != serialNum) {
            VORN_LOG_DBG("Invalid update SN number is (%lu).", op->serialNum);
            break;
        }
        VORN_LOG_DBG("Update SN number is (%lu).", op->serialNum);
        op = fetchFirstOpFromOpsQueue(queue);
        if (op == nullptr) {
            VORN_LOG_INFO("Invalid update SN number, for fetch first operate from ops queue is NULL.");
            break;
        }
        // apply only borrows the operation, which is freed right after, so it must not keep the
        // pointer.
        apply(op);
        freeOpsInfo(op);
    }
    // An empty queue, or one headed by another request, is no failure; only a missing queue gives
    // false.
    return true;
}

}  // namespace

// Settles a request whose write has ended: first its result entry, then its operations at the head
// of the queue, and last its place in the set list and the request count. When the queue is
// missing it returns -1 before those last two steps.
s32 vornServUpdateReqCheck(s32 result, s32 dbId, u64 serialNum)
{
    (void)(result == 0 ? updateResultInfo(dbId, serialNum) : failResultInfo(dbId, serialNum));
    bool ok = drainHeadOps(dbId, serialNum, [&](OpsInfo *op) {
        // Runs once for each operation, not once for the request: a failed write of three
        // operations calls incVornDiskWriteFailCount three times, and a request with none at the
        // head touches neither the count nor the server state.
        if (result == 0) {
            vornServUpdateHashTable(op);
            resetVornDiskWriteFailCount();
            return;
        }
        u8 count = incVornDiskWriteFailCount();
        setVornServFullRunMode(1);
        setSeparateStartWork(0);
        vornServMonRestEpoch();
        VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... ,FailCount = %u , Set VORN_ABNORMAL_STATE  ", count);
        VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... ,FailCount = %u , Set VORN_READY_STATE  ", count);
        setVornServState(VORN_READY_STATE);
    });
    if (!ok) {
        return -1;
    }
    (void)delDbSetReqToList(dbId, serialNum);
    reduceCurTotalReqNum(dbId, serialNum);
    return 0;
}

// Gives the claims back without touching the server state or the fail count, unlike a failed
// result in vornServUpdateReqCheck. The later steps do not depend on the queue being found, so the
// result, the list entry and the request count are settled in either case.
void vornServReleaseReqCheck(s32 dbId, u64 serialNum)
{
    // The request's operations are the oldest of its database: it is the
    // write that completes now.
    (void)drainHeadOps(dbId, serialNum, [&](OpsInfo *op) { (void)rollBackCurrentOp(op); });
    (void)failResultInfo(dbId, serialNum);
    (void)delDbSetReqToList(dbId, serialNum);
    reduceCurTotalReqNum(dbId, serialNum);
}

s32 updateViewDbHashTable(s32 dbId, const char *dbName)
{
    if (dbName == nullptr) {
        VORN_LOG_WARN("dbName is NULL.");
        return -1;
    }
    // Database names are keyed in the table of database 0. It is fetched up front, so that without
    // it the method returns before the view's check unit has been removed.
    DBHashTable *meta = getCheckHashTable(0);
    if (meta == nullptr) {
        VORN_LOG_WARN("Get check hash table, hash table is NULL.");
        return -1;
    }
    (void)removeDBCheckUnitFromList(dbId);
    (void)loadSingleDBInfo(dbName);
    char key[VORN_CHECK_KEY_LEN] = {};
    // The key is built before the lock is taken, so the lock covers the removal alone. If no key
    // can be made, the removal is skipped and the rest goes on.
    if (generateDbNameKeyStr(key, dbName) == 0) {
        lockHash(meta);
        removeDBHashTable(meta, key);
        unlockHash(meta);
    }
    vornReqEnv().setDbInstState(dbId, 2);
    return 0;
}
