/*
 * Takes each request that arrives for the server and passes it to the queue or subsystem that will
 * answer it. A request passes the state and role check first, then the virtual-database layer,
 * then the request table, whose handler forwards it to the check queue, a database read queue, the
 * manage queue, the database manager or the monitor client. The handlers share one contract: 0
 * means the message now belongs to someone else, and a nonzero value means it was left alone and
 * becomes the code of the error answer. Breaking that contract loses an answer or uses a message
 * twice. initServerMsgModule has to succeed before requests can reach handleServRpm.
 */
#include "server/core/serv_msg_handle.h"

#include <string.h>

#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "platform/db_name.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/request_ops.h"
#include "server/core/serv_manage.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_session.h"
#include "server/core/serv_state.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/core/virtual_ops.h"
#include "server/proto/vorn_msg_code.h"

// The node-message library is linked into the server beside this library;
// a build without it cannot start the front end.
extern "C" s32 messageInit(u16 nodeId, u16 sid) __attribute__((weak));

namespace {

constexpr u32 VORN_RPM_QUEUE_SIZE = 20480;
constexpr u32 VORN_READ_REQ = 1;
constexpr u32 VORN_REQ_FROM_CLIENT = 3;
constexpr u16 VORN_MON_CLI_MODULE = 1073;

// The check queue of admission; a missing admission stage refuses.
s32 toCheckQueue(void *msg, u32 length, ServTransType type, const char *failText)
{
    // Any refusal code of the admission stage is reduced to -1, so that is what the client reads
    // in the error answer. The message is not freed here, because the front end still needs it for
    // that answer.
    if (vornRequest().addRequestIntoCheckQueue(msg, length, type) != 0) {
        VORN_LOG_ERR("%s", failText);
        return -1;
    }
    return 0;
}

// Database-manager rows: the refusal text of each opcode.
struct DbManageRow {
    // Serves logging only. An opcode without a row is still queued, and still returns -1 when
    // refused, but its refusal leaves no line in the log.
    u64 opcode;
    const char *failText;
};
constexpr DbManageRow s_dbManageRows[] = {
    {VORN_OP_EXPORT, "VORN server proc export db manager req to queue failed."},
    {VORN_OP_IMPORT, "VORN server proc import db manager req to queue failed."},
    {VORN_OP_FETCH_IMPORT_PKG, "VORN server proc import db manager req to queue failed."},
    {VORN_OP_STOP_INSTANCE, "VORN server proc import db manager req to queue failed."},
    {VORN_OP_START_INSTANCE, "VORN server proc import db manager req to queue failed."},
    {VORN_OP_SYNC_SNAPSHOT, "VORN server proc sync snapshot req to queue failed."},
    {VORN_OP_ACTIVE_PING, "VORN server proc msg ping req to queue failed."},
    {VORN_OP_QUERY_LOG_STATUS, "VORN server proc msg query log status req to queue failed."},
    {VORN_OP_BACKUP_CFGDB, "VORN server proc backup cfgdb db manager req to queue failed."},
    {VORN_OP_RESTORE_CFGDB_BACKUP, "VORN server proc restore cfgdb from backup db manager req to queue failed."},
    {VORN_OP_QUERY_CFGDB_BACKUP, "VORN server proc get cfgdb backup db manager req to queue failed."},
    {VORN_OP_QUERY_SCHEMA_VERSION, "VORN server proc get schema version req to queue failed."},
    {VORN_OP_SERVER_FETCH_CFGDB, "VORN server proc fetch cfgdb db manager req to queue failed."},
    {VORN_OP_SERVER_RESTORE_CFGDB, "VORN server proc restore cfgdb manager req to queue failed."},
    {VORN_OP_WRITE_DIRTY_FLAG, "VORN server proc import write dirty flag manager req to queue failed."},
};

// Returns 0 once the manager has the message, else -1 with the message untouched. The queue call
// takes the opcode first, while the handlers pass it last.
s32 toDbManager(void *msg, u32 length, u64 opcode)
{
    if (vornUpgrade().addDbManageReqToQueue(opcode, msg, length) == 0) {
        return 0;
    }
    for (const DbManageRow &row : s_dbManageRows) {
        if (row.opcode == opcode) {
            VORN_LOG_ERR("%s", row.failText);
        }
    }
    return -1;
}

// The opcode given here is what tells the manage service which request it holds, since the body is
// not looked at. On refusal the message stays with the caller.
s32 toManageQueue(void *msg, u32 length, u64 opcode, const char *failText)
{
    if (addManageMsgToQueue(opcode, msg, length, 0, nullptr, nullptr) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "%s", failText);
        return -1;
    }
    return 0;
}

// The data is either the request message itself with its length (restart) or an asynchronous
// context with length 0 (import lock and unlock). A refusal leaves the data with the caller, which
// must release or answer it.
s32 toMonitorClient(void *data, u32 length, u32 operation)
{
    return vornMonitorClient().addClsMonOpToQueue(VORN_MON_CLI_MODULE, nullptr, operation, data, length) != 0 ? -1 : 0;
}

// The monitor client's answer of an import lock or unlock: the database
// manager answers the master's request with it.
void answerImportLock(s32 result, void *msg, u64 opcode)
{
    (void)vornUpgrade().replyImportRetToMaster(result, msg, opcode);
}

// Wraps the request in a context with answerImportLock as its callback, so the answer is sent when
// the monitor client reports its result and not when this returns. A 0 here only means that the
// operation was queued.
s32 lockImport(void *msg, u64 opcode, u32 operation, const char *contextFail)
{
    void *context = vornMonitorClient().createClsAsynContext(opcode, answerImportLock, msg);
    if (context == nullptr) {
        VORN_LOG_ERR("%s", contextFail);
        return -1;
    }
    // Once the queue accepts, the context must not be touched again: its consumer may already have
    // answered the request and released it on another thread. Only a refused add leaves the
    // context to be destroyed here, and the -1 then makes the front end answer the message.
    if (toMonitorClient(context, 0, operation) != 0) {
        vornMonitorClient().destroyClsAsynContext(context);
        VORN_LOG_ERR("VORN server proc restart db inst req to queue failed.");
        return -1;
    }
    return 0;
}

// Hands a readable database's request to its read queue, else to the check
// queue; -1 or 3 (unknown database) leave the message to the front end.
s32 readOrCheck(void *msg, u32 length, ARCHIVE_OBJ_S *archive, s32 queueDbId, s32 lookup, u8 canRead,
                ServTransType type)
{
    // Must come before the canRead test. An unknown database leaves canRead at its initial 0,
    // which would otherwise send the request to the check queue as if the database were merely not
    // readable yet.
    if (lookup != 0) {
        freeArchiveObj(archive);
        return VORN_ERR_DB_NOT_EXIST;
    }
    // On success the read queue owns both the archive and the message, so neither may be used
    // afterwards. On refusal the archive is released here and the queue's own code is returned. In
    // the front-end test, database 3 is readable and lands here, 4 goes on to the check queue, and
    // 77 has already been refused as unknown.
    if (canRead != 0) {
        s32 ret = vornRequest().insertDBReqToQueue(queueDbId, 0, 0, archive, nullptr, msg, length, VORN_READ_REQ,
                                                   VORN_REQ_FROM_CLIENT, nullptr);
        if (ret != 0) {
            freeArchiveObj(archive);
            VORN_LOG_ERR("VORN server proc client scan req fail, insert req to disk queue fail.");
        }
        return ret;
    }
    // The check queue receives only the raw message, so the parsed archive has no further user.
    freeArchiveObj(archive);
    return toCheckQueue(msg, length, type, "VORN Server add client scan request info to check queue fail.");
}

}  // namespace

// Rows in the order the protocol fixes them; names as logged.
const ServRpmReqEntry g_serverRpmReqTable[VORN_RPM_REQ_TABLE_ROWS] = {
    {VORN_OP_CREATE_DB, procClientCreateDBReq, "VORN Create db req"},
    {VORN_OP_DELETE_DB, procClientDeleteDBReq, "VORN Delete db req"},
    {VORN_OP_OPEN_DB, procClientOpenReq, "VORN Open db req"},
    {VORN_OP_CLOSE_DB, procClientScanReq, "VORN Close db req"},
    {VORN_OP_SCAN, procClientScanReq, "VORN scan db req"},
    {VORN_OP_SET, procClientSetReq, "VORN set req"},
    {VORN_OP_REG_SUB, procClientRegSubReq, "VORN reg sub req"},
    {VORN_OP_DEL_SUB, procClientDelSubReq, "VORN del reg sub req"},
    {VORN_OP_SYNC_REG_SUB, ProcessAddAllRegSubReq, "VORN sync reg sub info req"},
    {VORN_OP_EXPORT, procExportDataReq, "VORN export req"},
    {VORN_OP_IMPORT, procImportDataReq, "VORN import req"},
    {VORN_OP_FETCH_IMPORT_PKG, procFetchImportPkgReq, "VORN fetch import pkg req"},
    {VORN_OP_STOP_INSTANCE, procStopInstance, "VORN proc stop instance"},
    {VORN_OP_START_INSTANCE, procStartInstance, "VORN proc start instance"},
    {VORN_OP_RESTART_INSTANCE, procReStartInstance, "VORN proc restart instance"},
    {VORN_OP_SYNC_SNAPSHOT, procSyncSnapshot, "VORN proc sync snapshot"},
    {VORN_OP_QUERY_STATUS, procClientQueryVornInfoReq, "VORN query vorn status"},
    {VORN_OP_ACTIVE_PING, procActivePingMsg, "VORN process active ping msg"},
    {VORN_OP_QUERY_LOG_STATUS, procQueryLogStatusMsg, "VORN process log status msg"},
    {VORN_OP_SESSION_JOIN, vornServerSessionJoinEnque, "VORN proc session join"},
    {VORN_OP_FLUSH_VIEW_DB, procClientFlushDBReq, "VORN proc flush viewdb"},
    {VORN_OP_QUERY_BACKUP_FILES, procClientQueryVornBackupInfoReq, "VORN query vorn backup files"},
    {VORN_OP_BACKUP_CFGDB, procBackupCfgdbReq, "VORN backup cfgdb"},
    {VORN_OP_RESTORE_CFGDB_BACKUP, procRestoreCfgdbReq, "VORN restore cfgdb from backup"},
    {VORN_OP_QUERY_CFGDB_BACKUP, procQueryVornBackupInfoReq, "VORN query vorn cfgdb backup"},
    {VORN_OP_QUERY_SCHEMA_VERSION, procQueryVornVersionInfoReq, "VORN query vorn schema version"},
    {VORN_OP_SERVER_FETCH_CFGDB, procFetchCfgdbServerReq, "server fetch cfgdb req"},
    {VORN_OP_SERVER_RESTORE_CFGDB, procRestoreCfgdbServerReq, "server restore cfgdb req"},
    {VORN_OP_WRITE_DIRTY_FLAG, procImportWriteDirtyFlag, "VORN proc write dirty flag"},
    {VORN_OP_LOCK_IMPORT, procLockImportProcess, "VORN proc lock import process"},
    {VORN_OP_UNLOCK_IMPORT, procUnlockImportProcess, "VORN proc unlock import process"},
    {VORN_OP_UPGRADE_TABLE, procClientUpgradeTableReq, "VORN upgrade table req"},
};

// Each step relies on the one before: the message library needs the node id, and the handler is
// registered last so that no request is delivered before the transport is set up. The first
// failure ends the start with -1.
s32 initServerMsgModule()
{
    u16 nodeId = 0;
    if (getCurrentNodeId(&nodeId) != 0) {
        VORN_LOG_ERR("get current node id failed.");
        return -1;
    }
    VORN_LOG_INFO("Current node id is %u.", (u32)nodeId);
    // A weak symbol that was not linked has a null address, so the comparison has to stand before
    // the call.
    if (messageInit == nullptr || messageInit(nodeId, 2) != 0) {
        VORN_LOG_ERR("Init kelt msg failed.");
        return -1;
    }
    if (initRemoteProcessMsgClientWithQueueSize(VORN_RPM_QUEUE_SIZE) != 0) {
        VORN_LOG_ERR("Init rpm failed.");
        return -1;
    }
    if (registerRPMHandleFuncByPID(VORN_SERVER_PID, handleServRpm) != 0) {
        VORN_LOG_ERR("register rpm handler failed.");
        return -1;
    }
    return 0;
}

// Every path must dispose of the message exactly once: free it, answer it, or leave it to whoever
// took it. Paths that call servReplyErrorMsg do not free the message afterwards.
void handleServRpm(void *msg)
{
    RPM_INFO_S info{};
    // Without the header neither the opcode nor the sender is known, so the message is dropped
    // without an answer.
    if (getRpmInfo(msg, &info) != 0) {
        VORN_LOG_ERR("vorn server get rpm info failed.");
        freeRemoteProcessMsg(msg);
        return;
    }
    // Admission depends on the opcode as well as on state and role: a status query passes on a
    // slave, a scan does not. Because it runs before the table lookup, the unknown opcode 99 gets
    // the not-master answer on a slave and the unknown-opcode answer only on a master.
    s32 ret = checkVornMasterState(info.rpmOpCode);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN server state is not normal(%d), opCode is (%llu).", ret,
                       (unsigned long long)info.rpmOpCode);
        // A client that asked a serving node which is not the master is told
        // so at once, instead of waiting out its time-out. Another server's
        // message keeps the silent drop its sender's time-out and retry
        // expect.
        if (ret == VORN_ADMIT_NOT_MASTER && info.sPid != VORN_SERVER_PID) {
            (void)servReplyErrorMsg(msg, VORN_ERR_NOT_MASTER);
            return;
        }
        freeRemoteProcessMsg(msg);
        return;
    }
    // Starts as false because the layer sets it only when it takes a message over.
    bool taken = false;
    ret = vornVirtual().checkMsgOperateVirDb(msg, info.rpmLen, (u32)info.rpmOpCode, &taken);
    // An error is checked before the taken flag, so a layer that returns one must not have
    // consumed the message: it is answered here.
    if (ret != 0) {
        (void)servReplyErrorMsg(msg, ret);
        return;
    }
    // The layer may already have freed the message, so nothing below may touch it.
    if (taken) {
        return;
    }
    for (const ServRpmReqEntry &row : g_serverRpmReqTable) {
        if (row.opcode != info.rpmOpCode) {
            continue;
        }
        VORN_LOG_DBG("VORN server receive a msg(type:%s)", row.name);
        // Measures the handler call alone. For queued requests that is the time to parse and
        // enqueue, not the time the work itself takes.
        u64 start = vornMonoNs();
        ret = row.handler(msg, info.rpmLen);
        u64 spent = vornMonoNs() - start;
        // The log uses the row's name and not the message, which may be gone once the handler
        // returned 0. The time is kept in nanoseconds and printed in microseconds, so 5000000 is
        // shown as 5000.
        if (spent > VORN_SLOW_HANDLE_NS) {
            VORN_LOG_WARN("VORN_SLOW: VORN server handle %s msg cost time: %lu us", row.name,
                          (unsigned long)(spent / 1000));
        }
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server handle client req fail.ret:%d", ret);
            (void)servReplyErrorMsg(msg, ret);
        }
        // Opcodes are distinct across the table, so the first match is the only one. Falling out
        // of the loop instead would answer the same message again as an unknown opcode.
        return;
    }
    VORN_LOG_ERR("VORN Server handle client req fail, unknown commond (%lu).", (unsigned long)info.rpmOpCode);
    (void)servReplyErrorMsg(msg, VORN_ERR_UNKNOWN_OPCODE);
}

// Like the delete, set, flush and table-upgrade handlers below, passes the message on unparsed.
// The ServTransType is all that tells admission which kind of request it received, so it must
// match the table row.
s32 procClientCreateDBReq(void *msg, u32 length)
{
    return toCheckQueue(msg, length, SERV_TRANS_CREATE_DB,
                        "VORN Server add client set request info to check queue fail.");
}

s32 procClientDeleteDBReq(void *msg, u32 length)
{
    return toCheckQueue(msg, length, SERV_TRANS_DELETE_DB,
                        "VORN Server add client set request info to check queue fail.");
}

s32 procClientSetReq(void *msg, u32 length)
{
    return toCheckQueue(msg, length, SERV_TRANS_SET, "Add set request info to check queue fail.");
}

s32 procClientFlushDBReq(void *msg, u32 length)
{
    return toCheckQueue(msg, length, SERV_TRANS_FLUSH, "VORN Server add client set request info to check queue fail.");
}

s32 procClientUpgradeTableReq(void *msg, u32 length)
{
    return toCheckQueue(msg, length, SERV_TRANS_UPGRADE_TABLE,
                        "VORN Server add client set request info to check queue fail.");
}

// Also serves the close-database row of the table, so a close body must carry a database id in the
// same place, and it too is queued as SERV_TRANS_SCAN.
s32 procClientScanReq(void *msg, u32 length)
{
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, length);
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN server proc client scan req fail, deserialize data failed.");
        return -1;
    }
    u64 opcode = 0;
    s32 dbId = -1;
    // The record has to be started before its id can be read, hence the order of the two calls.
    // Reading moves the archive's position, so it is set back afterwards for the queue that
    // receives the same archive.
    if (IArchiveStartObjOper(archive, &opcode) != 0 || IArchiveDBIdDes(archive, &dbId) != 0) {
        VORN_LOG_ERR("VORN server parse db id fail, get db id from archive fail.");
        freeArchiveObj(archive);
        return -1;
    }
    (void)mvArchiveObjFristOperPos(archive);
    u8 canRead = 0;
    // A failed lookup is only logged here. readOrCheck releases the archive and turns the failure
    // into VORN_ERR_DB_NOT_EXIST.
    s32 lookup = vornStorage().checkDbInstCanReadById(dbId, &canRead);
    if (lookup != 0) {
        VORN_LOG_ERR("db(%d) is not exist.", dbId);
    }
    return readOrCheck(msg, length, archive, dbId, lookup, canRead, SERV_TRANS_SCAN);
}

// Works as the scan does, but finds the database by name and checks that name before any lookup.
// The name is used only while the archive is still held, so keep the log lines ahead of its
// release.
s32 procClientOpenReq(void *msg, u32 length)
{
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, length);
    if (archive == nullptr) {
        VORN_LOG_ERR("get open db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    u64 opcode = 0;
    char *name = nullptr;
    if (IArchiveStartObjOper(archive, &opcode) != 0 || IArchiveOpenDBDes(archive, &name) != 0) {
        VORN_LOG_ERR("get open db des from archive buff fail, can not get db name");
        freeArchiveObj(archive);
        return -1;
    }
    (void)mvArchiveObjFristOperPos(archive);
    // A name no database may have is refused by the rule a create applies.
    if (!vornIsDbName(name)) {
        // The refused name comes from the request and can be long, so the log prints at most 64
        // characters. A name of 32 letters is refused here, while one of 31 goes on to the lookup
        // and is answered as not existing if no such database is found.
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "open db refused, (%.64s) is no database name.", name);
        freeArchiveObj(archive);
        return VORN_ERR_REQ_REFUSED;
    }
    u8 canRead = 0;
    s32 lookup = vornStorage().checkDbInstCanReadByName(name, &canRead);
    // A database that exists but is not readable is no error: the open goes to the check queue
    // instead of the read queue.
    if (lookup != 0) {
        VORN_LOG_ERR("db(%s) is not exist.", name);
    } else if (canRead == 0) {
        VORN_LOG_WARN("db(%s) is not ready.", name);
    }
    // Only the name is known at this point, so the read queue is given 0 in place of a database
    // id.
    s32 ret = readOrCheck(msg, length, archive, 0, lookup, canRead, SERV_TRANS_OPEN);
    // Only the unknown-database code reaches the client as it is. A read queue that refuses with
    // 7, say, gives -1 here, whereas the scan handler would return the 7.
    return (ret != 0 && ret != VORN_ERR_DB_NOT_EXIST) ? -1 : ret;
}

// This and the next two handlers differ only in the opcode under which the manage queue files the
// message.
s32 procClientRegSubReq(void *msg, u32 length)
{
    return toManageQueue(msg, length, VORN_OP_REG_SUB, "VORN server proc client Reg sub req fail.");
}

s32 procClientDelSubReq(void *msg, u32 length)
{
    return toManageQueue(msg, length, VORN_OP_DEL_SUB, "VORN server proc client delete sub req fail.");
}

s32 ProcessAddAllRegSubReq(void *msg, u32 length)
{
    return toManageQueue(msg, length, VORN_OP_SYNC_REG_SUB, "VORN server proc client add all sub req fail.");
}

// The table's handler type carries no opcode, so each database-manager request needs its own small
// function to supply one. The opcode must equal that of the table row, or the manager would carry
// out a different request.
s32 procExportDataReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_EXPORT); }
s32 procImportDataReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_IMPORT); }
s32 procFetchImportPkgReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_FETCH_IMPORT_PKG); }
s32 procStopInstance(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_STOP_INSTANCE); }
s32 procStartInstance(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_START_INSTANCE); }
s32 procSyncSnapshot(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_SYNC_SNAPSHOT); }
// Ping, log status and schema version are answered even when no database manager is linked in.
// That fallback sits behind addDbManageReqToQueue, not in these handlers.
s32 procActivePingMsg(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_ACTIVE_PING); }
s32 procQueryLogStatusMsg(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_QUERY_LOG_STATUS); }
s32 procBackupCfgdbReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_BACKUP_CFGDB); }
s32 procRestoreCfgdbReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_RESTORE_CFGDB_BACKUP); }
s32 procQueryVornBackupInfoReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_QUERY_CFGDB_BACKUP); }
s32 procQueryVornVersionInfoReq(void *msg, u32 length)
{
    return toDbManager(msg, length, VORN_OP_QUERY_SCHEMA_VERSION);
}
s32 procFetchCfgdbServerReq(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_SERVER_FETCH_CFGDB); }
s32 procRestoreCfgdbServerReq(void *msg, u32 length)
{
    return toDbManager(msg, length, VORN_OP_SERVER_RESTORE_CFGDB);
}
s32 procImportWriteDirtyFlag(void *msg, u32 length) { return toDbManager(msg, length, VORN_OP_WRITE_DIRTY_FLAG); }

// Unlike stop and start, a restart goes to the monitor client. The message itself is queued with
// its real length, so there is no context to release on failure, and -1 leaves the message to the
// front end.
s32 procReStartInstance(void *msg, u32 length)
{
    if (toMonitorClient(msg, length, 41) != 0) {
        VORN_LOG_ERR("VORN server proc restart db inst req to queue failed.");
        return -1;
    }
    return 0;
}

// The length is unused because the context carries the message pointer alone. The operation
// number, 42 here and 43 for the unlock, is what separates the two requests for the monitor
// client.
s32 procLockImportProcess(void *msg, u32)
{
    return lockImport(msg, VORN_OP_LOCK_IMPORT, 42,
                      "create VORN client handele context fail when send archive to master.");
}

s32 procUnlockImportProcess(void *msg, u32)
{
    return lockImport(msg, VORN_OP_UNLOCK_IMPORT, 43,
                      "create VORN client handle context fail when send archive to master.");
}

// Handled directly on the calling thread, without a queue. procClientQueryVornStatus must leave
// the message unanswered when it fails, since the -1 makes the front end answer it.
s32 procClientQueryVornInfoReq(void *msg, u32)
{
    if (procClientQueryVornStatus(msg) != 0) {
        VORN_LOG_WARN("QUERY_STATUS: query vorn status failed");
        return -1;
    }
    return 0;
}

// Not to be confused with procQueryVornBackupInfoReq, which queues a different opcode to the
// database manager. This one is handled at once, under the same rule for failures as the status
// query.
s32 procClientQueryVornBackupInfoReq(void *msg, u32)
{
    if (procClientQueryVornBackupFiles(msg) != 0) {
        VORN_LOG_WARN("query vorn backup files failed");
        return -1;
    }
    return 0;
}
