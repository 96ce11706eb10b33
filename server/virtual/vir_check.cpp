#include "server/virtual/vir_check.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>

#include <atomic>
#include <new>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "outside/objdesc/objdesc.h"
#include "platform/clock.h"
#include "platform/db_name.h"
#include "platform/text_copy.h"
#include "platform/thread.h"
#include "server/core/serv_state.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/client_set_req.h"
#include "server/proto/server_tables.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_hash.h"
#include "server/request/check_unit.h"
#include "server/storage/instance/db_inst.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_own_db.h"
#include "server/virtual/vir_seam.h"
#include "server/virtual/vir_state_machine.h"

namespace {

constexpr u32 kVirModuleId = 1035;
// Internal: a filter's answer that the request is not virtual.
constexpr s32 kNotVirtual = 1;

CLUSTER_QUEUE_S *g_pVirDbCheckQueue = nullptr;
CLUSTER_QUEUE_S *g_virDbConflictQueue = nullptr;
sem_t g_virDbCheckSem;
bool g_semReady = false;
std::atomic<bool> g_virDbCheckThreadExitFlag {false};
std::atomic<bool> g_virDbCheckConflictThreadExitFlag {false};
std::atomic<s32> g_checkThreadsRunning {0};

void copyField(char out[32], const char *in) { vornCopyText(out, 32, in); }

// The request's archive, read from the message; NULL when it does not read.
ARCHIVE_OBJ_S *readMessage(void *msg, u32 msgLen)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(msg, msgLen);
    if (a == nullptr) {
        VORN_LOG_ERR("VORN_VIR: deserialize msg fail, can not check it.");
    }
    return a;
}

// Reads the first record with the opcode: true and its id when found.
bool firstRecordDbId(ARCHIVE_OBJ_S *a, u64 wanted, s32 *dbId)
{
    u32 n = 0;
    if (getArchiveObjOperNum(a, &n) != 0) {
        return false;
    }
    mvArchiveObjFristOperPos(a);
    for (u32 i = 0; i < n; i++) {
        u64 op = 0;
        if (IArchiveStartObjOper(a, &op) != 0) {
            return false;
        }
        if (op == wanted) {
            return IArchiveDBIdDes(a, dbId) == 0;
        }
    }
    return false;
}

// The server's own requests, by the rule that also lets its writes of the
// server's tables through (this node, the server's sid and module).
bool isFromThisServer(void *msg) { return isFromOwnServer(msg); }

// The databases the server keeps are changed, read and subscribed to only
// by this server's own requests (the virtual layer's, passed on in the real
// names); a client reaches a virtual database by its own name alone.
s32 guardOwnDb(void *msg, s32 dbId)
{
    if (isFromThisServer(msg) || !isServerOwnDbId(dbId)) {
        return 0;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_VIR: a client request on db(%d) the server keeps is refused.", dbId);
    return VORN_ERR_REQ_REFUSED;
}

// A client's create of a database of a type only the server makes, or of a
// name the server keeps that no database has yet (a taken name is answered
// "exists" by the create's own path).
s32 guardOwnCreate(void *msg, const VirDbCheckReq &r, bool virtualCreate)
{
    if (isFromThisServer(msg)) {
        return 0;
    }
    if (isServerOwnDbType(r.dbType, virtualCreate) ||
        (isServerOwnDbName(r.dbName) && getDbInstByDbName(r.dbName) == -1)) {
        VORN_LOG_WARN("VORN_VIR: a client create of db(%s) type(%s) the server keeps is refused.", r.dbName,
                      r.dbType);
        return VORN_ERR_REQ_REFUSED;
    }
    return 0;
}

s32 queueCheck(void *msg, u32 msgLen, u16 opcode, const VirDbCheckReq &fields, bool *taken)
{
    auto *req = new (std::nothrow) VirDbCheckReq(fields);
    if (req == nullptr) {
        VORN_LOG_ERR("VORN_VIR: malloc mem failed.");
        return -1;
    }
    req->opcode = opcode;
    req->clientMsg = msg;
    req->msgLen = msgLen;
    s32 ret = CLUSTER_QUEUE_Add(g_pVirDbCheckQueue, req);
    if (ret != 0) {
        VORN_LOG_ERR("Add operation to Vorn Check queue failed.ret:%d", ret);
        delete req;
        return -1;
    }
    sem_post(&g_virDbCheckSem);
    *taken = true;
    return 0;
}

s32 isCreateVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    char parent[32] = {};
    u32 store = 0, mode = 0;
    // A create this check cannot read (a name too long for it, a type it does
    // not know) goes on to admission, whose own rules answer it by name.
    if (getCreateDbDesFromArchBuff(msg, msgLen, r->dbName, r->dbType, &store, parent, &mode) != 0) {
        VORN_LOG_WARN("VORN_VIR: get create db des from archive buff fail, can not get storage type and db name");
        return kNotVirtual;
    }
    bool support = false;
    s32 ret = isDbTypeSupportVirDb(r->dbType, &support);
    if (ret != 0) {
        return kNotVirtual;
    }
    bool virtualCreate = mode == 1 && support && store == 0;
    s32 guard = guardOwnCreate(msg, *r, virtualCreate);
    if (guard != 0) {
        return guard;
    }
    return virtualCreate ? 0 : kNotVirtual;
}

s32 isDeleteVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    if (getDelDbDesFromArchBuff(msg, msgLen, r->dbName) != 0) {
        VORN_LOG_ERR("VORN_VIR: get delete db des from archive buff fail.");
        return -1;
    }
    s32 dbId = getDbInstByDbName(r->dbName);
    if (dbId != -1) {
        s32 guard = guardOwnDb(msg, dbId);
        return guard != 0 ? guard : kNotVirtual;
    }
    return 0;
}

s32 isOpenVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    ARCHIVE_OBJ_S *a = readMessage(msg, msgLen);
    if (a == nullptr) {
        return -1;
    }
    char *name = nullptr;
    u64 op = 0;
    s32 ret = (IArchiveStartObjOper(a, &op) == 0 && IArchiveOpenDBDes(a, &name) == 0 &&
               copyVornName(r->dbName, sizeof(r->dbName), name) == 0)
                  ? 0
                  : -1;
    freeArchiveObj(a);
    if (ret != 0) {
        // An open this check cannot read (a name too long for a database's)
        // goes on to admission, whose own rules answer it by name.
        VORN_LOG_ERR("VORN_VIR: get open db des from archive buff fail.");
        return kNotVirtual;
    }
    return getDbInstByDbName(r->dbName) == -1 ? 0 : kNotVirtual;
}

s32 isCloseVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    if (getCloseDbDesFromArchBuff(msg, msgLen, &r->dbId) != 0) {
        VORN_LOG_ERR("VORN_VIR: get close db des from archive buff fail.");
        return -1;
    }
    return isOperVirDbById(r->dbId) ? 0 : kNotVirtual;
}

// A set or scan names its database in its first database-id record: one
// below -99 is a virtual database's; those the server keeps are guarded.
s32 virtualOrGuarded(void *msg, bool found, s32 dbId, VirDbCheckReq *r)
{
    if (found && isOperVirDbById(dbId)) {
        r->dbId = dbId;
        return 0;
    }
    s32 guard = found ? guardOwnDb(msg, dbId) : 0;
    return guard != 0 ? guard : kNotVirtual;
}

s32 isSetVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    void *body = nullptr;
    u32 bodyLen = 0;
    s32 ret = parseClientSetReq(msg, msgLen, &body, &bodyLen);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: vorn server parse clientSetReq fail, can not deserialize buff.");
        return ret;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(body, bodyLen);
    parseClientSetReqEnd(msg, body);
    if (a == nullptr) {
        return -1;
    }
    s32 dbId = 0;
    bool found = firstRecordDbId(a, VORN_OP_SET_DB_ID, &dbId);
    freeArchiveObj(a);
    return virtualOrGuarded(msg, found, dbId, r);
}

s32 isScanVirDb(void *msg, u32 msgLen, VirDbCheckReq *r)
{
    ARCHIVE_OBJ_S *a = readMessage(msg, msgLen);
    if (a == nullptr) {
        return -1;
    }
    s32 dbId = 0;
    bool found = firstRecordDbId(a, VORN_OP_SCAN_DB_ID, &dbId);
    freeArchiveObj(a);
    return virtualOrGuarded(msg, found, dbId, r);
}

// The subscription record at the archive's next position: 0 with the id and
// the publication name, or the archive's code.
s32 readSubRecord(ARCHIVE_OBJ_S *a, s32 *dbId, char name[32])
{
    u64 op = 0;
    SubInfo info {};
    s32 ret = IArchiveStartObjOper(a, &op);
    if (ret == 0) {
        ret = IArchiveSubinfo(a, &info);
    }
    if (ret != 0) {
        return ret;
    }
    char *pubName = nullptr;
    if (IArchivePubNameInfo(a, &pubName) != 0 || pubName == nullptr) {
        a->ops->clearLastError(a);
        pubName = const_cast<char *>(VORN_DB_DEFAULT_NAME);
    }
    *dbId = info.dbId;
    copyField(name, pubName);
    return 0;
}

// A subscription names a virtual database by an id below -99, or by its
// name (id 888888, or any publication name but the default one, as the
// server's own reader of a registration takes it) when no database instance
// has that name.
bool isVirtualSub(s32 dbId, const char *name)
{
    return isVirSubByName(dbId, name) ? getDbInstByDbName(name) == -1 : isOperVirDbById(dbId);
}

// A subscription record naming a database the server keeps.
bool isOwnSub(s32 dbId, const char *name)
{
    return isVirSubByName(dbId, name) ? getDbInstByDbName(name) != -1 && isServerOwnDbName(name)
                                      : isServerOwnDbId(dbId);
}

// Registration, deletion and re-subscription: the first record that names
// a virtual database decides (a registration or deletion has one record).
// A client's registration naming a database the server keeps is refused.
s32 subVirDb(void *msg, u32 msgLen, VirDbCheckReq *r, bool guarded)
{
    ARCHIVE_OBJ_S *a = readMessage(msg, msgLen);
    if (a == nullptr) {
        return -1;
    }
    u32 n = 0;
    s32 ret = getArchiveObjOperNum(a, &n);
    (void)mvArchiveObjFristOperPos(a);
    s32 verdict = kNotVirtual;
    bool own = false;
    for (u32 i = 0; ret == 0 && i < n && verdict == kNotVirtual; i++) {
        s32 dbId = 0;
        char name[32] = {};
        ret = readSubRecord(a, &dbId, name);
        if (ret == 0 && isVirtualSub(dbId, name)) {
            r->dbId = dbId;
            memcpy(r->dbName, name, sizeof(r->dbName));
            verdict = 0;
        } else if (ret == 0 && guarded && isOwnSub(dbId, name)) {
            own = true;
        }
    }
    freeArchiveObj(a);
    if (ret != 0) {
        return ret;
    }
    if (own && !isFromThisServer(msg)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_VIR: a client subscription to a db the server keeps is refused.");
        return VORN_ERR_REQ_REFUSED;
    }
    return verdict;
}

s32 isSubVirDb(void *msg, u32 msgLen, VirDbCheckReq *r) { return subVirDb(msg, msgLen, r, true); }
s32 isDelSubVirDb(void *msg, u32 msgLen, VirDbCheckReq *r) { return subVirDb(msg, msgLen, r, false); }

// A filter answers 0 (virtual: the record's fields filled), kNotVirtual, or
// a code for the front end to answer.
struct MsgDispatchRow {
    u64 opcode;
    s32 (*filter)(void *msg, u32 msgLen, VirDbCheckReq *req);
};

const MsgDispatchRow msgDispatch[] = {
    {VORN_OP_CREATE_DB, isCreateVirDb}, {VORN_OP_DELETE_DB, isDeleteVirDb}, {VORN_OP_OPEN_DB, isOpenVirDb},
    {VORN_OP_CLOSE_DB, isCloseVirDb},   {VORN_OP_SCAN, isScanVirDb},        {VORN_OP_SET, isSetVirDb},
    {VORN_OP_REG_SUB, isSubVirDb},      {VORN_OP_DEL_SUB, isDelSubVirDb},      {VORN_OP_SYNC_REG_SUB, isSubVirDb},
};

s32 busyOrCreated(const VirDbInfo *r, VirDbCheckReq *req)
{
    req->dbId = r->virDbId;
    if (r->status == VORN_VIR_DB_STATUS_CREATED) {
        return 0;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_VIR: dbname:%s,status:%d,return doing", r->virDbName, (s32)r->status);
    return VORN_ERR_IN_PROCESS;
}

// An ordinary database of the name: 2 when it exists, 87 while a create or
// delete of it is being decided (its name key is claimed in the metadata
// database's check index), else 0.
s32 ordinaryNameTaken(const char *name)
{
    if (getDbInstByDbName(name) != -1) {
        VORN_LOG_INFO("VORN_VIR: dbname:%s is exist as an ordinary db", name);
        return VORN_ERR_DB_EXIST;
    }
    DBHashTable *index = getCheckHashTable(0);
    char key[VORN_CHECK_KEY_LEN] = {};
    if (index == nullptr || generateDbNameKeyStr(key, name) != 0) {
        return 0;
    }
    lockHash(index);
    const CheckHashNode *node = lookupHashTable(index, key);
    bool deciding = node != nullptr && node->procState == VORN_PROC_REQ_DOING;
    unlockHash(index);
    return deciding ? VORN_ERR_IN_PROCESS : 0;
}

s32 processVirDbCreateDBReqCheck(VirDbCheckReq *req)
{
    // A virtual database is named by the rule of every database.
    if (!vornIsDbName(req->dbName)) {
        VORN_LOG_WARN("VORN_VIR: create of db name(%.64s) refused.", req->dbName);
        return VORN_ERR_REQ_REFUSED;
    }
    if (!isVirManagerCanWrite()) {
        return VORN_ERR_IN_PROCESS;
    }
    if (getRealDbCntByDbType(req->dbType) == 0) {
        return VORN_ERR_IN_PROCESS;
    }
    if (virSeam().servState() == VORN_UPGRADE_STATE && strcmp(req->dbType, "VARAZ") != 0) {
        VORN_LOG_WARN("VORN_VIR:Not support create db(%s) when sys is on upgrade status.", req->dbName);
        return VORN_ERR_ON_UPGRADE;
    }
    readLockVirDbInfoList();
    const VirDbInfo *found = getVirDbInfoByName(req->dbName);
    s32 ret = found == nullptr ? kNotVirtual : busyOrCreated(found, req);
    unLockVirDbInfoList();
    if (ret == 0) {
        VORN_LOG_INFO("VORN_VIR: dbname:%s is exist", req->dbName);
        return VORN_ERR_DB_EXIST;
    }
    if (ret != kNotVirtual) {
        return ret;
    }
    // One name names one database, of either kind.
    ret = ordinaryNameTaken(req->dbName);
    if (ret != 0) {
        return ret;
    }
    if (isVirDbNumReachMax(req->dbType)) {
        return VORN_ERR_VIR_DB_MAX;
    }
    auto *rec = new (std::nothrow) VirDbInfo {};
    if (rec == nullptr) {
        VORN_LOG_ERR("VORN_VIR: malloc mem failed.");
        return -1;
    }
    assignVirDbIdByType(&rec->virDbId);
    copyField(rec->virDbName, req->dbName);
    copyField(rec->dbType, req->dbType);
    // Every table's name inside the real database must fit whole.
    if (checkVirDbNamesFit(rec->dbType, rec->virDbId, rec->sn) != 0) {
        delete rec;
        return VORN_ERR_REQ_REFUSED;
    }
    if (assignRealDbInfoByType(rec->dbType, &rec->realDbId, rec->realDbName) != 0) {
        VORN_LOG_ERR("VORN_VIR: assign realdb id failed.dbname:%s", req->dbName);
        delete rec;
        return -1;
    }
    req->dbId = rec->virDbId;
    writeLockVirDbInfoList();
    ret = addVirDbInfoToList(rec);
    unLockVirDbInfoList();
    if (ret != 0) {
        delete rec;
        return -1;
    }
    // An ordinary create of the name checked meanwhile: it claims its name
    // before it looks for this record, and this record is listed before the
    // claim is looked for, so one of the two always sees the other.
    ret = ordinaryNameTaken(req->dbName);
    if (ret != 0) {
        writeLockVirDbInfoList();
        (void)delVirDbInfoFromList(req->dbId);
        unLockVirDbInfoList();
    }
    return ret;
}

s32 processVirDeleteDBReqCheck(VirDbCheckReq *req)
{
    if (!isVirManagerCanWrite()) {
        return VORN_ERR_IN_PROCESS;
    }
    if (virSeam().servState() == VORN_UPGRADE_STATE) {
        VORN_LOG_WARN("VORN_VIR:Not support delete db when sys is on upgrade status.");
        return -1;
    }
    readLockVirDbInfoList();
    const VirDbInfo *found = getVirDbInfoByName(req->dbName);
    s32 id = found != nullptr ? found->virDbId : 0;
    unLockVirDbInfoList();
    if (found == nullptr) {
        VORN_LOG_INFO("VORN_VIR: dbname:%s is not exist", req->dbName);
        return VORN_ERR_DB_NOT_EXIST;
    }
    // The database's own lock first, then the registry's: an event of this
    // database running now writes its state before DELETING is written.
    lockVirDbState(id);
    writeLockVirDbInfoList();
    VirDbInfo *r = getVirDbInfoByName(req->dbName);
    s32 ret = VORN_ERR_IN_PROCESS;
    if (r == nullptr || r->virDbId != id) {
        ret = VORN_ERR_IN_PROCESS;
    } else if ((ret = busyOrCreated(r, req)) == 0) {
        (void)updateVirDbStatus(id, VORN_VIR_DB_STATUS_DELETING);
    }
    unLockVirDbInfoList();
    unlockVirDbState(id);
    return ret;
}

s32 processOpenVirDBReqCheck(VirDbCheckReq *req)
{
    if (!isVirManagerCanRead()) {
        return VORN_ERR_IN_PROCESS;
    }
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByName(req->dbName);
    s32 ret = 0;
    if (r == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_VIR: dbname:%s is not exist", req->dbName);
        ret = VORN_ERR_DB_NOT_EXIST;
    } else if (!isDBTypeExist(r->dbType)) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server not find db info from plov(DB name = %s,type = %s).",
                       req->dbName, r->dbType);
        ret = VORN_ERR_DB_NOT_EXIST;
    } else {
        ret = busyOrCreated(r, req);
    }
    unLockVirDbInfoList();
    return ret;
}

s32 processCloseVirDBReqCheck(VirDbCheckReq *req)
{
    if (!isVirManagerCanRead()) {
        return VORN_ERR_IN_PROCESS;
    }
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByDbId(req->dbId);
    s32 ret = 0;
    if (r == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_VIR: dbid:%d,dbname:%s is not exist", req->dbId, req->dbName);
        ret = VORN_ERR_DB_NOT_EXIST;
    } else {
        ret = busyOrCreated(r, req);
    }
    unLockVirDbInfoList();
    return ret;
}

// Sets, scans and subscriptions of a created virtual database: the
// manager's readiness for the kind, then the record by id (or by name for a
// subscription by name). Busy (87) while the record is in another state.
s32 checkById(VirDbCheckReq *req, bool write, bool byName, s32 notFound)
{
    if (!(write ? isVirManagerCanWrite() : isVirManagerCanRead())) {
        return VORN_ERR_IN_PROCESS;
    }
    readLockVirDbInfoList();
    const VirDbInfo *r = byName ? getVirDbInfoByName(req->dbName) : getVirDbInfoByDbId(req->dbId);
    s32 ret = r != nullptr ? busyOrCreated(r, req) : notFound;
    unLockVirDbInfoList();
    if (r == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_VIR: dbid:%d,dbname:%s is not exist", req->dbId, req->dbName);
    }
    return ret;
}

s32 processVirDbSetReqCheck(VirDbCheckReq *req) { return checkById(req, true, false, VORN_ERR_DB_NOT_EXIST); }
s32 processVirDbScanDBReqCheck(VirDbCheckReq *req) { return checkById(req, false, false, VORN_ERR_DB_NOT_EXIST); }
s32 processVirDbRegSubReqCheck(VirDbCheckReq *req)
{
    return checkById(req, true, isVirSubByName(req->dbId, req->dbName), VORN_VIR_SUB_NOT_EXIST);
}
s32 processVirDbDelSubReqCheck(VirDbCheckReq *req)
{
    return checkById(req, false, isVirSubByName(req->dbId, req->dbName), VORN_VIR_DEL_SUB_NOT_EXIST);
}
s32 processVirDbSyncRegSubReqCheck(VirDbCheckReq *req)
{
    return checkById(req, false, isVirSubByName(req->dbId, req->dbName), VORN_ERR_DB_NOT_EXIST);
}

struct CheckOpsRow {
    u64 opcode;
    s32 (*check)(VirDbCheckReq *req);
    u16 firstEvent;
};

const CheckOpsRow checkOpsDispatch[] = {
    {VORN_OP_CREATE_DB, processVirDbCreateDBReqCheck, VIR_EVT_INSERT_META},
    {VORN_OP_DELETE_DB, processVirDeleteDBReqCheck, VIR_EVT_SET_META_STATUS},
    {VORN_OP_OPEN_DB, processOpenVirDBReqCheck, VIR_EVT_OPEN},
    {VORN_OP_CLOSE_DB, processCloseVirDBReqCheck, VIR_EVT_CLOSE},
    {VORN_OP_SET, processVirDbSetReqCheck, VIR_EVT_WRITE},
    {VORN_OP_SCAN, processVirDbScanDBReqCheck, VIR_EVT_READ},
    {VORN_OP_REG_SUB, processVirDbRegSubReqCheck, VIR_EVT_REG_SUB},
    {VORN_OP_DEL_SUB, processVirDbDelSubReqCheck, VIR_EVT_DEL_SUB},
    {VORN_OP_SYNC_REG_SUB, processVirDbSyncRegSubReqCheck, VIR_EVT_SYNC_SUB},
};

const CheckOpsRow *checkRowOf(u16 opcode)
{
    for (const CheckOpsRow &row : checkOpsDispatch) {
        if (row.opcode == opcode) {
            return &row;
        }
    }
    return nullptr;
}

void *checkThread(void *)
{
    while (!g_virDbCheckThreadExitFlag.load()) {
        if (sem_wait(&g_virDbCheckSem) != 0 && errno == EINTR) {
            continue;
        }
        if (g_virDbCheckThreadExitFlag.load()) {
            break;
        }
        if (!startCheckOpsFromVirDbCheckQueue()) {
            VORN_LOG_WARN("the virdb check queue is empty.");
        }
    }
    VORN_LOG_INFO("Check thread has been exited !");
    g_checkThreadsRunning.fetch_sub(1);
    return nullptr;
}

void *conflictThread(void *)
{
    while (!g_virDbCheckConflictThreadExitFlag.load()) {
        vornSleepTicks(20);
        if (!g_virDbCheckConflictThreadExitFlag.load()) {
            (void)moveVirDbConflictsToCheckQueue();
        }
    }
    VORN_LOG_INFO("Proc conflict thread has been exited !");
    g_checkThreadsRunning.fetch_sub(1);
    return nullptr;
}

void dropRecord(void *item)
{
    auto *req = static_cast<VirDbCheckReq *>(item);
    freeRemoteProcessMsg(req->clientMsg);
    delete req;
}

void releaseCheckQueues()
{
    if (g_semReady) {
        sem_destroy(&g_virDbCheckSem);
        g_semReady = false;
    }
    if (g_pVirDbCheckQueue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(g_pVirDbCheckQueue, dropRecord, kVirModuleId);
        VORN_LOG_INFO("Exit vorn Check queue.");
        g_pVirDbCheckQueue = nullptr;
    }
    if (g_virDbConflictQueue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(g_virDbConflictQueue, dropRecord, kVirModuleId);
        VORN_LOG_INFO("VORN_VIR:Exit vorn proc queue.");
        g_virDbConflictQueue = nullptr;
    }
}

s32 startThread(ZULT_THREAD_ROUTINE routine, const char *failText)
{
    g_checkThreadsRunning.fetch_add(1);
    u64 tid = 0;
    if (ZULT_CreateThread(routine, nullptr, &tid) != 0) {
        g_checkThreadsRunning.fetch_sub(1);
        VORN_LOG_ERR("%s", failText);
        return -1;
    }
    return 0;
}

}  // namespace

bool isVirSubByName(s32 dbId, const char *pubName)
{
    return dbId == VORN_VIR_SUB_BY_NAME ||
           (pubName != nullptr && pubName[0] != '\0' && strcmp(pubName, VORN_DB_DEFAULT_NAME) != 0);
}

s32 checkMsgOperateVirDb(void *msg, u32 msgLen, u32 opcode, bool *taken)
{
    *taken = false;
    for (const MsgDispatchRow &row : msgDispatch) {
        if (row.opcode != opcode) {
            continue;
        }
        VirDbCheckReq fields {};
        s32 ret = row.filter(msg, msgLen, &fields);
        if (ret == kNotVirtual) {
            return 0;
        }
        return ret != 0 ? ret : queueCheck(msg, msgLen, (u16)opcode, fields, taken);
    }
    return 0;
}

s32 virDbNameTaken(const char *name)
{
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByName(name);
    s32 ret = r == nullptr ? 0 : (r->status == VORN_VIR_DB_STATUS_CREATED ? VORN_ERR_DB_EXIST : VORN_ERR_IN_PROCESS);
    unLockVirDbInfoList();
    return ret;
}

s32 processVirDbCheckOps(VirDbCheckReq *req)
{
    const CheckOpsRow *row = checkRowOf(req->opcode);
    return row != nullptr && row->check != nullptr ? row->check(req) : -1;
}

void submitVirDbOperEvent(VirDbCheckReq *req)
{
    const CheckOpsRow *row = checkRowOf(req->opcode);
    if (row == nullptr) {
        (void)virSeam().replyError(req->clientMsg, -1);
        return;
    }
    VirDbOperContext *ctx = createVirDbOperContext(req->clientMsg, req->msgLen, req->dbId, row->firstEvent);
    if (ctx == nullptr) {
        (void)virSeam().replyError(req->clientMsg, -1);
        return;
    }
    if (addVirDbOperEvent(req->dbId, row->firstEvent, ctx) != 0) {
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
    }
}

bool startCheckOpsFromVirDbCheckQueue()
{
    auto *req = static_cast<VirDbCheckReq *>(CLUSTER_QUEUE_FetchNoWait(g_pVirDbCheckQueue));
    if (req == nullptr) {
        return false;
    }
    s32 result = processVirDbCheckOps(req);
    // A manager closed for a cause answers busy at once: re-trying cannot
    // help until it is started again.
    if (result == VORN_ERR_IN_PROCESS && req->retryCnt < VORN_VIR_CHECK_RETRY_MAX && !isVirManagerClosed()) {
        req->retryCnt++;
        if (CLUSTER_QUEUE_Add(g_virDbConflictQueue, req) != 0) {
            VORN_LOG_ERR("VORN_VIR: add req fail when processing dbId:%d ", req->dbId);
            dropRecord(req);
        }
        return true;
    }
    if (result == 0) {
        submitVirDbOperEvent(req);
    } else {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_VIR: req will be dropped dbId:%d ; ret:%d", req->dbId, result);
        if (result == VORN_ERR_IN_PROCESS && !isVirManagerClosed()) {
            freeRemoteProcessMsg(req->clientMsg);
        } else if (result == VORN_VIR_DEL_SUB_NOT_EXIST) {
            (void)virSeam().replyResult(0, req->clientMsg, VORN_OP_DEL_SUB);
        } else if (result == VORN_VIR_SUB_NOT_EXIST) {
            (void)virSeam().replyResult(VORN_VIR_SUB_NOT_EXIST, req->clientMsg, VORN_OP_REG_SUB_FAIL);
        } else {
            (void)virSeam().replyError(req->clientMsg, result);
        }
    }
    delete req;
    return true;
}

u32 moveVirDbConflictsToCheckQueue()
{
    u32 moved = 0;
    while (auto *req = static_cast<VirDbCheckReq *>(CLUSTER_QUEUE_FetchNoWait(g_virDbConflictQueue))) {
        if (CLUSTER_QUEUE_Add(g_pVirDbCheckQueue, req) != 0) {
            VORN_LOG_ERR("VORN_VIR: add req fail for conflicted oper dbId:%d ", req->dbId);
            dropRecord(req);
            continue;
        }
        sem_post(&g_virDbCheckSem);
        moved++;
    }
    return moved;
}

s32 initVirDbCheckQueuesOnly()
{
    g_virDbCheckThreadExitFlag.store(false);
    g_virDbCheckConflictThreadExitFlag.store(false);
    g_pVirDbCheckQueue = CLUSTER_QUEUE_Create_Sub(VORN_VIR_CHECK_QUEUE_LEN, kVirModuleId);
    if (g_pVirDbCheckQueue == nullptr) {
        VORN_LOG_ERR("Init Check queue failed.");
        return -1;
    }
    g_virDbConflictQueue = CLUSTER_QUEUE_Create_Sub(VORN_VIR_CONFLICT_QUEUE_LEN, kVirModuleId);
    if (g_virDbConflictQueue == nullptr || sem_init(&g_virDbCheckSem, 0, 0) != 0) {
        VORN_LOG_ERR("VORN_VIR:Init proc conflict queue failed.");
        releaseCheckQueues();
        return -1;
    }
    g_semReady = true;
    return 0;
}

s32 initVirDbCheckModule()
{
    if (initVirDbCheckQueuesOnly() != 0) {
        return -1;
    }
    if (startThread(checkThread, "Fail to create thread for check ops on server!") != 0 ||
        startThread(conflictThread, "Fail to create thread for proc conflict on server!") != 0) {
        exitVirDbCheckModule();
        return -1;
    }
    return 0;
}

s32 exitVirDbCheckModule()
{
    g_virDbCheckThreadExitFlag.store(true);
    g_virDbCheckConflictThreadExitFlag.store(true);
    for (u32 waited = 0; g_checkThreadsRunning.load() > 0 && waited < 5000; waited++) {
        if (g_semReady) {
            sem_post(&g_virDbCheckSem);
        }
        ZULT_msleep(1);
    }
    releaseCheckQueues();
    return 0;
}
