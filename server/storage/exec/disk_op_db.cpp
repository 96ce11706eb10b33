// Rows of the disk-operation table that create, delete, open, close and
// flush databases.
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "outside/objdesc/objdesc.h"
#include "platform/db_name.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/instance/db_inst_start.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"
#include "server/storage/copies/view_db.h"

namespace {

// The fields of one create request, filled by three archive readers that updateDbInst calls in
// turn. A field its reader did not set keeps the default given here, so parent and viewTables can
// still be null when a view is started. Nothing in this file frees the strings.
struct CreateDbDesc {
    char *name = nullptr;
    char *type = nullptr;
    s32 storeType = 0;
    char *parent = nullptr;
    s32 viewMode = 0;
    char *viewTables = nullptr;
    s32 virOption = 0;
};

// The upgrade state counts as serving too, so a view created during an upgrade starts at once
// instead of waiting for the start-work flow.
bool isServing()
{
    u16 state = getVornServState();
    return state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE;
}

// A view starts only while the server serves; else it stays listed, and the
// start-work flow starts it with the other views.
s32 startViewOfCreate(DbInstElement *element, const CreateDbDesc &desc)
{
    u16 state = getVornServState();
    if (!isServing()) {
        VORN_LOG_INFO("VORN server state is %u,return.", state);
        // Zero, not an error: updateDbInst then treats the create as done and clears the starting
        // mark, though the view is only listed.
        return 0;
    }
    // A null parent or table list is saved as an empty text. If saving fails, the instance is
    // taken off the list again, so the failed create leaves no entry under this name.
    if (saveViewInfoToDbList(desc.name, desc.parent != nullptr ? desc.parent : "", (u32)desc.viewMode,
                             desc.viewTables != nullptr ? desc.viewTables : "") != 0) {
        (void)removeInstByDbName(desc.name);
        return -1;
    }
    return startViewDbInst(element);
}

// Zero means started or, for a view, possibly left for later. After a failed disk start the
// instance has already been destroyed by name, so the caller must not touch the element again.
s32 procUpdateDbInstByType(DbInstElement *element, const CreateDbDesc &desc)
{
    switch (desc.storeType) {
        case DB_STORE_DISK:
            if (startDiskDbInst(element) != 0) {
                (void)destoryDbInst(desc.name);
                return -1;
            }
            return 0;
        case DB_STORE_VIEW:
            return startViewOfCreate(element, desc);
        case DB_STORE_MEMORY:
            return startDdDbInst(element);
        default:
            return -1;
    }
}

// The start of a database created at run time ends here: nothing else will
// clear its mark, and a marked instance would be passed over by the
// write-mode switch and online upgrades for good.
void endStarting(const char *name)
{
    // The lock is exclusive because the mark is written. The instance is looked up again by name
    // rather than through the element pointer of the create: if it has left the list meanwhile,
    // nothing is written.
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    if (DbInstInfo *live = findListedDbInstByName(name)) {
        live->isStarting = 0;
    }
}

// The disk databases listed, the metadata database not counted: the same
// on every copy at the same version.
u32 countListedDiskDbs()
{
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    u32 n = 0;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        // The id test leaves out the metadata database (id 0) and memory databases (id -1). With a
        // disk database 0, a disk database 3, a view 4 and a memory database -1 in the list, the
        // count is 1.
        n += e->info.dbId > 0 && e->info.storeType == DB_STORE_DISK ? 1 : 0;
    }
    return n;
}

// The reply of a read lands in the context, replacing any earlier one.
s32 setReply(DbProcReqContext *context, ARCHIVE_OBJ_S *reply)
{
    // A null reply means that building it failed; the context then keeps its earlier reply.
    // Otherwise the context takes over the new one.
    if (reply == nullptr) {
        return -1;
    }
    freeArchiveObj(context->resultArchive);
    context->resultArchive = reply;
    return 0;
}

}  // namespace

// The exec step of a create. updateDbInst, the post step, reads the change count and row id of
// this insert from the connection, so no other insert may run on it in between.
s32 insertDbInfoToCfg(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    // Admission applied the same rules; a create that still meets one here
    // is refused alike on every copy and fails alone.
    s32 ret = checkCreateDbRecord(archive);
    if (ret != 0) {
        return ret;
    }
    CreateDbDesc desc;
    if (IArchiveCreateViewDBDes(archive, &desc.storeType, &desc.parent, &desc.viewMode, &desc.viewTables) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, get create view db info from archive fail.");
        return -1;
    }
    // A memory database gets no row in the configuration database, and so no id from one:
    // updateDbInst leaves its id at -1.
    if (desc.storeType == DB_STORE_MEMORY) {
        return 0;
    }
    // The new database is not listed until updateDbInst runs, so the count does not include it.
    // The code of a refused check goes back unchanged.
    if (desc.storeType == DB_STORE_DISK && (ret = checkDiskDbRoom(countListedDiskDbs())) != 0) {
        return ret;
    }
    return runDiskOpSql(SQL_INSERT_CFG_DB_INFO, archive, context);
}

// The post step of a create: it turns the inserted row into a running instance. The order is
// parse, check the name, take the id, build the element, list it, start it, and clear the starting
// mark last. A row that was not inserted or a name that already exists ends with 0, not with a
// failure.
s32 updateDbInst(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    CreateDbDesc desc;
    if (IArchiveCreateDBDes(archive, &desc.name, &desc.type) != 0 || desc.name == nullptr || desc.type == nullptr) {
        VORN_LOG_WARN("VORN server update DB instance fail, get create db info from archive fail.");
        return -1;
    }
    if (IArchiveCreateViewDBDes(archive, &desc.storeType, &desc.parent, &desc.viewMode, &desc.viewTables) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, get create view db info from archive fail.");
        return -1;
    }
    // This option may be missing: the create goes on with 0, and the error the failed read left in
    // the archive is cleared.
    if (IArchiveCreateDBVirModeDes(archive, &desc.virOption) != 0) {
        VORN_LOG_WARN("get virDboption failed.");
        desc.virOption = 0;
        archive->ops->clearLastError(archive);
    }
    // A name that becomes a directory is checked before anything is made.
    if (!vornIsDbName(desc.name)) {
        VORN_LOG_WARN("VORN server update DB instance fail, create db instance fail.");
        return VORN_ERR_REQ_REFUSED;
    }
    s32 dbId = -1;
    if (desc.storeType != DB_STORE_MEMORY) {
        // With no row changed, sqlite3_last_insert_rowid would still give the id of some earlier
        // insert, and the instance would be made under another database's id.
        if (context->conn == nullptr || sqlite3_changes(context->conn) == 0) {
            VORN_LOG_WARN("VORN server update DB instance fail, no row insert into cfg db.");
            return 0;
        }
        // The row id becomes the database id: a row inserted with row id 7 gives database 7.
        dbId = static_cast<s32>(sqlite3_last_insert_rowid(context->conn));
    }
    // This has to come before cleanDbFile, or a repeated create would reach the files of a
    // database that is in use.
    if (checkDbIsExist(desc.name) == 1) {
        VORN_LOG_WARN("VORN server  DB(%s) instance is exist.", desc.name);
        return 0;
    }
    if (desc.storeType == DB_STORE_DISK) {
        cleanDbFile(desc.name);
    }
    DbInstElement *element = createDbInst(dbId, static_cast<DbStoreType>(desc.storeType), desc.type, desc.name, 0);
    if (element == nullptr) {
        VORN_LOG_WARN("VORN server update DB instance fail, create db instance fail.");
        return -1;
    }
    // These fields, the starting mark above all, are set before the element is listed, because
    // other threads can find it from then on.
    element->info.schemaVersion = VORN_SERVICE_SCHEMA_VERSION;
    element->info.virOption = static_cast<u32>(desc.virOption);
    element->info.isStarting = 1;
    VORN_LOG_INFO("VORN_VIR:dbid:%d,dbName:%s get virOption:%d.", dbId, desc.name, desc.virOption);
    // Until the element is listed it belongs to this function, which frees it on failure;
    // afterwards it is reached through the list.
    if (addInstToDbList(element) != 0) {
        freeDbInstElement(element);
        VORN_LOG_WARN("VORN server update DB instance fail, add db instance to list fail.");
        return -1;
    }
    if (procUpdateDbInstByType(element, desc) != 0) {
        VORN_LOG_WARN("VORN server update DB instance fail, start inst fail.");
        return -1;
    }
    endStarting(desc.name);
    return 0;
}

s32 deleteDbInfoFromCfg(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    char *name = nullptr;
    if (IArchiveDelDBDes(archive, &name) != 0 || name == nullptr) {
        VORN_LOG_WARN("get create db info from archive fail.");
        return -1;
    }
    // The store type comes from the listed instance, which is still there because deleteDbInst
    // stops it only in the post step. A memory database has no configuration row to delete.
    if (getDbStoreTypeByName(name) == DB_STORE_MEMORY) {
        return 0;
    }
    return runDiskOpSql(SQL_DELETE_CFG_DB_INFO, archive, context);
}

s32 deleteDbInst(ARCHIVE_OBJ_S *archive, DbProcReqContext *)
{
    char *name = nullptr;
    if (IArchiveDelDBDes(archive, &name) != 0 || name == nullptr) {
        VORN_LOG_WARN("VORN server delete DB instance fail, get create db info from archive fail.");
        return -1;
    }
    // A name whose store type is none of the three below leaves this at 0, so there is nothing to
    // stop and the delete succeeds.
    s32 ret = 0;
    switch (getDbStoreTypeByName(name)) {
        case DB_STORE_VIEW:
            ret = stopViewDbInst(name);
            break;
        case DB_STORE_MEMORY:
            ret = stopDdDbInst(name);
            break;
        case DB_STORE_DISK:
            ret = stopDiskDbInst(name);
            break;
        default:
            break;
    }
    if (ret != 0) {
        VORN_LOG_WARN("VORN server delete DB instance fail, stop db instance fail.");
    }
    return ret;
}

s32 openDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    char *name = nullptr;
    if (IArchiveOpenDBDes(archive, &name) != 0 || name == nullptr) {
        VORN_LOG_WARN("parse db des archive failed (error code:%d) when get description of open db.",
                      archive != nullptr ? archive->ops->getLastError(archive) : -1);
        return -1;
    }
    char type[VORN_DB_NAME_LEN] = {0};
    if (getDbTypeByName(name, type) != 0) {
        return VORN_ERR_DB_NOT_EXIST;
    }
    // The instance alone is not enough: its type must also be known to the server, or the open is
    // answered as if the database did not exist.
    if (!isDBTypeExist(type)) {
        VORN_LOG_WARN("VORN server not find db info from plov(DB name = %s,type = %s).", name, type);
        return VORN_ERR_DB_NOT_EXIST;
    }
    s32 dbId = openDbInst(name);
    if (dbId == -1) {
        return VORN_ERR_DB_NOT_EXIST;
    }
    // The reply carries the database id, which is what closeDb expects from the client instead of
    // the name.
    return setReply(context, createDbIdDesArch(dbId, VORN_OP_OPEN_DB));
}

s32 closeDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    s32 dbId = -1;
    if (IArchiveCloseDBDes(archive, &dbId) != 0) {
        VORN_LOG_WARN("set db des archive failed (error code:%d) when create db description of close db.",
                      archive != nullptr ? archive->ops->getLastError(archive) : -1);
        return -1;
    }
    // Only -1 counts as a failed close; any other result is acknowledged with 0.
    if (closeDbInst(dbId) == -1) {
        return VORN_ERR_DB_CLOSE;
    }
    return setReply(context, createAckArchive(0, VORN_OP_CLOSE_DB));
}

// Only an acknowledgement is made; neither the archive nor a database is read.
s32 flushDb(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    return setReply(context, createAckArchive(0, VORN_OP_FLUSH_VIEW_DB));
}

s32 querySingleDbInstInfo(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    char *name = nullptr;
    if (IArchiveOpenDBDes(archive, &name) != 0 || name == nullptr) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    // The command gets the bare name as its input, not the archive as the sqlRow rows of the table
    // pass it.
    return runDiskOpSql(SQL_QUERY_SINGLE_DB_INST, name, context);
}
