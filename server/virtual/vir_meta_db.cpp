/*
 * Creates databases through requests to the server, whose later answer reaches the caller through
 * a callback or ends a blocking wait. Two start steps rest on this. The first looks for the
 * metadata database, creates it if it may, and sets whether the manager is closed; the second
 * reads that flag, so it has to run after the first, and makes the real databases each type still
 * lacks. Off the master both return 0 without sending a request.
 */
#include "server/virtual/vir_meta_db.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_seam.h"

namespace {

// Carries the caller's callback across the request. After a successful send it belongs to
// procVirDbManagerCreateDbAck, which deletes it; on a failed one createDbMock does.
struct CreateDbContext {
    VirMockCallback callback;
    void *arg;
};

// The outcome of an answer to the manager's own request: 1 when no answer
// came, the answer's code, or -1 when it cannot be read.
s32 ackOutcome(s32 result, void *ackArchive, const char *timeoutText, const char *unreadableText,
               const char *missingText)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(ackArchive);
    if (result != 0) {
        VORN_LOG_WARN("%s", timeoutText);
        return VORN_VIR_MOCK_TIMEOUT;
    }
    if (archive == nullptr) {
        VORN_LOG_WARN("%s", missingText);
        return -1;
    }
    s32 code = -1;
    if (IArchiveAck(archive, &code) != 0) {
        VORN_LOG_WARN("%s", unreadableText);
        return -1;
    }
    return code;
}

// The callback createDbMockSync waits on. The result is stored before the notify, because the
// woken thread reads it and then frees the context.
void vornMockClinetOpSyncCb(s32 result, void *arg)
{
    auto *sync = static_cast<SyncContext *>(arg);
    if (sync == nullptr) {
        VORN_LOG_ERR("vorn client notice sync context fail, may context is NULL.");
        return;
    }
    sync->result = result;
    if (notifySyncContext(sync) != 0) {
        VORN_LOG_ERR("vorn client notice sync context fail, may context is NULL.");
    }
}

bool notMaster(const char *what)
{
    u16 local = 0, master = 0;
    if (virSeam().isMaster(&local, &master)) {
        return false;
    }
    VORN_LOG_INFO("VORN serv know this is not master(nodeId:%u,masterId:%u) no need %s.", (u32)local, (u32)master,
                  what);
    return true;
}

// A database that already exists counts as created, so a start repeated after a partial run can
// pass.
bool isCreated(s32 ret) { return ret == 0 || ret == VORN_ERR_DB_EXIST; }

// Folds the outcome to 0 or -1: a timeout (1) and a server code such as VORN_ERR_DB_MAX both
// return -1, and the code itself remains only in the log.
s32 createLogged(const char *name, const char *type, u8 realDb)
{
    s32 ret = createDbMockSync(name, type, realDb);
    if (isCreated(ret)) {
        VORN_LOG_INFO("VORN_VIR:create db%s OK,ret:%d", name, ret);
        return 0;
    }
    VORN_LOG_ERR("VORN_VIR:create db%s failed,ret:%d", name, ret);
    return -1;
}

}  // namespace

s32 getVirMetadbId()
{
    s32 id = -1;
    return getDbIdByDbName(&id, VORN_VIR_METADB_NAME) == 0 ? id : -1;
}

// A local failure runs the callback with -1 on the calling thread before this returns, so the
// caller must have arg ready beforehand.
void createDbMock(const char *name, const char *dbType, u8 realDb, VirMockCallback callback, void *arg)
{
    auto *ctx = new (std::nothrow) CreateDbContext {callback, arg};
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR:alloc mem fail.");
        callback(-1, arg);
        return;
    }
    // Option 2 marks a real database, the value startVirMetaDbCheck looks for in virOption; the
    // metadata database gets 0.
    ARCHIVE_OBJ_S *archive = createDbDesArch(name, dbType, 0, nullptr, 0, nullptr, realDb != 0 ? 2 : 0);
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN_VIR:create vorn db des fail.");
        delete ctx;
        callback(-1, arg);
        return;
    }
    VORN_LOG_INFO("VORN_VIR:create DB name(%s) dbType(%s) dbStoreType(%d) T(%u) RealDb(%d).", name, dbType, 0, 0u,
                  (s32)realDb);
    s32 ret = virSeam().sendToServer(archive, VORN_OP_CREATE_DB, procVirDbManagerCreateDbAck, ctx,
                                     VORN_VIR_CREATE_DB_TIMEOUT);
    // The request archive stays this function's to free, whether the send worked or not. After a
    // successful send ctx must not be touched, since the answer may already have come and deleted
    // it.
    freeArchiveObj(archive);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:vorn send create db operation to master fail.");
        delete ctx;
        callback(-1, arg);
    }
}

s32 procVirDbManagerCreateDbAck(s32 result, void *ackArchive, void *context)
{
    VORN_LOG_INFO("VORN_VIR:VORN server rcv create vir db ack, result:%d.", result);
    s32 outcome = ackOutcome(result, ackArchive, "vorn client receive a timeout msg, server exec operation timeout.",
                             "VORN client parse handle result from archive fail.", "archiveObj is null.");
    // Freed only now because ackOutcome reads the code out of it. The handler frees the answer on
    // each path, also when the context is null.
    freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(ackArchive));
    auto *ctx = static_cast<CreateDbContext *>(context);
    if (ctx == nullptr || ctx->callback == nullptr) {
        VORN_LOG_ERR("VORN_VIR:Ctx is NULL.");
        delete ctx;
        return -1;
    }
    ctx->callback(outcome, ctx->arg);
    delete ctx;
    return 0;
}

s32 createDbMockSync(const char *name, const char *dbType, u8 realDb)
{
    SyncContext *sync = allocSyncContext();
    if (sync == nullptr) {
        VORN_LOG_ERR("vorn client create sync context fail when open vorn sync.");
        return -1;
    }
    createDbMock(name, dbType, realDb, vornMockClinetOpSyncCb, sync);
    (void)waitSyncContext(sync);
    // Copied out first, since the context is gone after the free.
    s32 ret = sync->result;
    freeSyncContext(sync);
    return ret;
}

s32 createVirMetadb() { return createLogged(VORN_VIR_METADB_NAME, VORN_VIR_METADB_TYPE, 0); }

// Gives 1 only when the node has the NVRAM feature and the type supports write cache; if either is
// missing, 5.
u32 needRealDbCnt(const char *dbType)
{
    return vornServFacts().featureNvram() && isDbObjSupportWriteCache(dbType) ? 1 : 5;
}

// The range is half open: first 3 and end 5 make numbers 3 and 4, and first at or past end makes
// none. It stops at the first failure, leaving the databases already made in place.
s32 createRealDb(const char *dbType, s32 first, s32 end)
{
    for (s32 n = first; n < end; n++) {
        char name[VORN_VIR_NAME_LEN] = {};
        s32 len = snprintf(name, sizeof(name), "realdb_%s_%d", dbType, n);
        // snprintf returns the length it wanted to write, so a value equal to the buffer size
        // already means a cut name. Such a name is refused, as it could lose its number and match
        // another database.
        if (len < 0 || (u32)len >= sizeof(name)) {
            VORN_LOG_ERR("VORN_VIR:create db realdb_%s_%d failed, the name passes %u characters.", dbType, n,
                         VORN_VIR_NAME_LEN - 1);
            return -1;
        }
        if (createLogged(name, dbType, 1) != 0) {
            return -1;
        }
    }
    return 0;
}

s32 findAllDbTypeOfRealDb(std::vector<std::string> *types)
{
    char(*all)[PLOV_DB_TYPE_LEN] = nullptr;
    u32 count = 0;
    if (findAllRegistedDbType(&all, &count) != 0) {
        return -1;
    }
    for (u32 i = 0; i < count; i++) {
        bool support = false;
        // A type whose support check fails is left out like an unsupported one; it does not fail
        // the search.
        if (isDbTypeSupportVirDb(all[i], &support) == 0 && support) {
            types->emplace_back(all[i]);
        }
    }
    freeRegistedDbTypeList(all);
    return 0;
}

s32 startVirMetaDbCheck()
{
    if (notMaster("start virManager")) {
        return 0;
    }
    if (checkDbIsExist(VORN_VIR_METADB_NAME) == 1) {
        VORN_LOG_INFO("VORN_VIR:virMetaDb is exist .");
        // Lifts a closed state that an earlier run may have left.
        setVirManagerClosed(false);
        return 0;
    }
    // Real databases without their metadata database: their virtual data is
    // kept (nothing is deleted because a record is absent) and no fresh
    // metadata database is made over them (its ids would restart at -100
    // over the old tables); the manager stays closed and the start goes on.
    DbInstList all {};
    if (getAllDBInsts(&all) != 0) {
        VORN_LOG_ERR("VORN_VIR: get all instance info fail.");
        return -1;
    }
    u32 real = 0;
    for (const DbInstElement *e = all.first; e != nullptr; e = e->next) {
        // Only option 2 counts: two real databases and a plain one with option 0 give 2.
        real += e->info.virOption == 2 ? 1 : 0;
    }
    freeInstElementList(&all);
    if (real != 0) {
        VORN_LOG_ERR("VORN_VIR: %s is missing while %u real dbs remain; they are kept and the virtual db manager stays "
                     "closed.",
                     VORN_VIR_METADB_NAME, real);
        setVirManagerClosed(true);
        return 0;
    }
    setVirManagerClosed(false);
    return createVirMetadb();
}

s32 startCheckNeedCreateRealDb()
{
    // Returning 0 while closed lets the start go on without adding real databases that no metadata
    // database records.
    if (notMaster("create realdb") || isVirManagerClosed()) {
        return 0;
    }
    std::vector<std::string> types;
    if (findAllDbTypeOfRealDb(&types) != 0) {
        VORN_LOG_ERR("VORN_VIR:find support virRealDb failed");
        return -1;
    }
    for (const std::string &t : types) {
        // The present count serves as the first new number: with 3 of 5 there, numbers 3 and 4 are
        // made; with 5 or more, none.
        s32 ret = createRealDb(t.c_str(), (s32)getRealDbCntByDbType(t.c_str()), (s32)needRealDbCnt(t.c_str()));
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
