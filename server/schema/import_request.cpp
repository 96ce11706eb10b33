/*
 * Admits an import request: reads and checks it, takes the import slot, builds the task and starts
 * its first action. A refusal answers the client at once and gives back what was taken so far, the
 * archive and, once held, the slot. After a successful start these belong to the task, which
 * answers the client when it ends.
 */
#include "server/schema/import_request.h"

#include <string.h>

#include <string>

#include "outside/nodefabric/archive.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_reply.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_task.h"
#include "server/schema/manage_target.h"
#include "server/storage/instance/db_admission.h"

namespace {

s32 refuse(void *msg, ARCHIVE_OBJ_S *archive, s32 code)
{
    freeArchiveObj(archive);
    return servReplyErrorMsg(msg, code);
}

bool isAllDbName(const char *name)
{
    return strcmp(name, "VORN_DB_DEFAULT_NAME") == 0 || strcmp(name, "vorn") == 0;
}

}  // namespace

s32 checkImportCondition(const char *dbName)
{
    u8 canWrite = 0;
    if (checkDbInstCanWriteByName(dbName, &canWrite) != 0) {
        return VORN_ERR_DB_NOT_EXIST;
    }
    return canWrite != 0 ? 0 : VORN_ERR_DB_BUSY;
}

s32 procVornImportReq(void *msg, u32 length)
{
    ImportReqInfo req;
    ARCHIVE_OBJ_S *archive = readImportReq(msg, length, &req);
    if (archive == nullptr) {
        return refuse(msg, nullptr, VORN_ERR);
    }
    const char *path = req.path;
    const char *name = req.name;
    u32 option = req.option;
    u16 node = req.node;
    if (option > 1 || (option == 0 && !isImportDbName(name)) || (option == 1 && !isAllDbName(name))) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: import of db(%s) option %u refused.", name, option);
        return refuse(msg, archive, VORN_ERR);
    }
    std::string dir(path);
    // A path of /data/a.pkg gives /data; /a.pkg gives an empty string, which is checked as the
    // root directory.
    dir = dir.substr(0, dir.rfind('/'));
    s32 ret = checkManageTarget(msg, node, dir.empty() ? "/" : dir.c_str());
    if (ret != 0) {
        return refuse(msg, archive, ret);
    }
    // Two tasks would share the staging directories. A running task is told
    // before the databases' states, which it changes itself.
    if (!tryTakeImportSlot()) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: another import or restore runs.");
        return refuse(msg, archive, VORN_ERR_IN_PROCESS);
    }
    ret = checkImportCondition(name);
    if (ret != 0 && ret != VORN_ERR_DB_NOT_EXIST) {
        releaseImportSlot();
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server check import condition failed.");
        return refuse(msg, archive, ret);
    }
    ImportTask *task = initImportTask(msg, archive, name, option);
    if (task == nullptr) {
        releaseImportSlot();
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server init import task failed.");
        return refuse(msg, archive, VORN_ERR);
    }
    // Lets the fetch time-out follow the package's size; a size of 0 gets the longest one.
    if (node == vornServFacts().localNodeId()) {
        task->pkgBytes = importPkgSpan(path);
    }
    if (beginImportAction(task) != 0) {
        // destoryImportTask frees the archive along with the task, so the reply below goes out
        // directly; refuse would free the archive a second time.
        task->msg = nullptr;
        destoryImportTask(task);
        releaseImportSlot();
        VORN_LOG_ERR("VORN server  import db failed.");
        return servReplyErrorMsg(msg, VORN_ERR);
    }
    // The task may already have ended and been deleted by now, because beginImportAction runs on
    // through steps that complete at once.
    return 0;
}
