#include "server/schema/cfgdb_restore.h"

#include <string>
#include <vector>

#include "server/core/serv_reply.h"
#include "server/core/serv_state.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_env.h"
#include "server/schema/cfgdb_backup.h"
#include "server/schema/cfgdb_restore_stage.h"
#include "server/schema/import_fetch.h"

namespace {

s32 fetchCfgdb(ImportTask *task)
{
    return notifyImportTaskToVornServ(task, VORN_OP_SERVER_FETCH_CFGDB, importFetchTimeout(task->pkgBytes));
}

s32 restoreCfgdb(ImportTask *task)
{
    return notifyImportTaskToVornServ(task, VORN_OP_SERVER_RESTORE_CFGDB, importFetchTimeout(task->pkgBytes));
}

// Once every server staged the backup, the master knows which of its
// configuration databases it holds: those are recorded and restarted.
s32 fetchCfgdbDone(ImportTask *task)
{
    if (task->result != 0) {
        return task->result;
    }
    std::vector<std::string> names;
    if (stagedCfgdbNames(&names) != 0) {
        return VORN_ERR;
    }
    if (names.empty()) {
        VORN_LOG_INFO("no cfgdb inst.");
        return VORN_CFGDB_NONE;
    }
    task->dbNames = names;
    task->stopNames = names;
    return 0;
}

// Once the records name the restored copies the restore goes on to the
// restart: a server that could not stop a database has it stopped by its
// restart, which is what brings every copy onto the restored file.
s32 stopCfgdbDone(ImportTask *task)
{
    if (task->result != 0) {
        VORN_LOG_WARN("stop cfg db inst fail(%d), the restart stops it.", task->result);
        task->result = 0;
    }
    return 0;
}

s32 refuse(void *msg, s32 code) { return servReplyErrorMsg(msg, code); }

// What the client of a failed restore is told, as for an import: a server
// that gave no answer in time (or could not be reached) before any record
// named the restored copies leaves every configuration database as it was
// (busy); once the records may name them, each database holds either its
// rows from before or the backup's until the cluster configures every node
// again (87). The messaging layer's time-out is no result of a server.
s32 restoreAnswer(const ImportTask *task)
{
    if (task->result == 0) {
        return 0;
    }
    if (task->logWritten || task->logUnknown || task->restartSent) {
        return VORN_ERR_IN_PROCESS;
    }
    return task->unanswered ? VORN_ERR_DB_BUSY : task->result;
}

// A step's done function whose failure the client is told as above.
template <ImportActionFn Done>
s32 answered(ImportTask *task)
{
    s32 ret = Done(task);
    if (ret != 0) {
        task->result = restoreAnswer(task);
        return task->result;
    }
    return 0;
}

s32 stepDone(ImportTask *task) { return importSteps().done(task); }
s32 logDone(ImportTask *task) { return importSteps().writeLogDone(task); }

}  // namespace

std::span<const ImportAction> restoreCfgdbEntry()
{
    const ImportSteps &s = importSteps();
    // A failed step goes on at the engine's first take-back row (id 10):
    // here the release of the lock, as nothing before the records' write
    // changed what any server serves.
    static const ImportAction table[] = {
        {7, "lock import", s.lock, answered<stepDone>},
        {0, "fetch pkg", fetchCfgdb, answered<fetchCfgdbDone>},
        {1, "restore cfgdb", restoreCfgdb, answered<stepDone>},
        {3, "write log", s.writeLog, answered<logDone>},
        {9, "stop db", s.stopDbs, stopCfgdbDone},
        {13, "stop db elsewhere", s.stopDbsElsewhere, stopCfgdbDone},
        {6, "restart db", s.restartDbs, answered<stepDone>},
        {10, "unlock import", s.unlock, s.done},
        {2, "restore over", s.over, s.done},
    };
    return table;
}

s32 procVornRestoreCfgdbReq(void *msg, u32)
{
    if (vornBackupEnv().state() != VORN_NORMAL_STATE) {
        VORN_LOG_ERR("server state is not normal,restore cfg db check forbid.");
        return refuse(msg, VORN_ERR);
    }
    std::string path;
    if (getCfgdbBackupFilename(&path) != 0) {
        VORN_LOG_ERR("get filename faild.");
        return refuse(msg, VORN_ERR_DB_NOT_EXIST);
    }
    ARCHIVE_OBJ_S *archive = createVornFetchCfgdbDesArch(path.c_str(), vornImportTaskEnv().localNode());
    if (archive == nullptr) {
        VORN_LOG_ERR(" deserialize data failed.");
        return refuse(msg, VORN_ERR);
    }
    // The restore and an import share the engine's one task slot.
    if (!tryTakeImportSlot()) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: another import or restore runs.");
        freeArchiveObj(archive);
        return refuse(msg, VORN_ERR_IN_PROCESS);
    }
    auto *task = new (std::nothrow) ImportTask;
    if (task == nullptr) {
        VORN_LOG_ERR("VORN server init restore cfgdb task failed.");
        freeArchiveObj(archive);
        releaseImportSlot();
        return refuse(msg, VORN_ERR);
    }
    task->actions = restoreCfgdbEntry().data();
    task->actionNum = static_cast<u32>(restoreCfgdbEntry().size());
    task->msg = msg;
    task->archive = archive;
    // The servers' steps are timed by what the backup unpacks to, not by its
    // compressed size.
    task->pkgBytes = importPkgSpan(path.c_str());
    if (beginImportAction(task) != 0) {
        VORN_LOG_ERR("VORN server begin restore cfgdb task failed.");
        task->msg = nullptr;
        destoryImportTask(task);
        releaseImportSlot();
        return refuse(msg, VORN_ERR);
    }
    return 0;
}

void offerCfgdbRestoreToManage(VornManageImportOps &ops)
{
    ops.procVornRestoreCfgdbReq = procVornRestoreCfgdbReq;
    ops.procVornFetchCfgdbServer = procVornFetchCfgdbServer;
    ops.procVornRestoreCfgdb = procVornRestoreCfgdb;
}
