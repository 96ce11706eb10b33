// The acknowledgements of messages the server sent, found by the send's
// operation code.
#include "server/core/serv_ack.h"

#include "outside/nodefabric/rpm.h"
#include "server/proto/proto_seam.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

// The number of rows must match VORN_RPM_ACK_TABLE_ROWS: with fewer, the rest would be zeroed rows
// with a null handler. An operation code without a row here has its answer dropped and its
// callback is not run.
const ServRpmAckEntry g_serverRpmReqAckTable[VORN_RPM_ACK_TABLE_ROWS] = {
    {VORN_OP_NOTICE_UPDATE, procVornSendMsgAck, "VORN notice update ack"},
    {VORN_OP_FETCH_IMPORT_PKG, procVornSendMsgAck, "VORN notify fetch import ack"},
    {VORN_OP_STOP_INSTANCE, procVornSendMsgAck, "VORN notify stop instance ack"},
    {VORN_OP_SET, procVornSendMsgAck, "VORN notify set  ack"},
    {VORN_OP_START_INSTANCE, procVornSendMsgAck, "VORN notify start instance ack"},
    {VORN_OP_SYNC_SNAPSHOT, procVornSendMsgAck, "VORN process snapshot sync ack"},
    {VORN_OP_SYNC_DB_VERSION, procVornSendMsgAck, "VORN notice sync vers ack"},
    {VORN_OP_SERVER_FETCH_CFGDB, procVornSendMsgAck, "server fetch cfgdb ack"},
    {VORN_OP_SERVER_RESTORE_CFGDB, procVornSendMsgAck, "server restore cfgdb ack"},
    {VORN_OP_WRITE_DIRTY_FLAG, procVornSendMsgAck, "notify write dirty flag ack"},
    {VORN_OP_CREATE_DB, procVornSendMsgAck, "proc virManager createDb ack"},
    {VORN_OP_SCAN, procVornSendMsgAck, "VORN notify scan ack"},
    {VORN_OP_REG_SUB, procVornSendMsgAck, "VORN reg sub ack"},
    {VORN_OP_DEL_SUB, procVornSendMsgAck, "VORN del sub ack"},
    {VORN_OP_SYNC_REG_SUB, procVornSendMsgAck, "VORN sync reg sub ack"},
    {VORN_OP_PUB_INVALID, procVornPubInvalidNotifyAck, "VORN notice pub invalid ack"},
    {VORN_OP_DELETE_DB, procVornSendMsgAck, "VORN del degrade db ack"},
    {VORN_OP_RESTART_INSTANCE, procVornSendMsgAck, "VORN notify restart inst ack"},
    {VORN_OP_LOCK_IMPORT, procVornSendMsgAck, "VORN notify lock import ack"},
    {VORN_OP_UNLOCK_IMPORT, procVornSendMsgAck, "VORN notify unlock import ack"},
};

// Takes over the message and the context and releases both. The archive is parsed only when the
// result is 0 and goes to the handler, or is freed here if none can run. A handler can therefore
// see result 0 with a null archive, when reading the message info or parsing failed.
void handleServRpmAck(s32 result, void *ackMsg, void *contextPtr)
{
    auto *context = static_cast<AsynContext *>(contextPtr);
    RPM_INFO_S info{};
    ARCHIVE_OBJ_S *archive = nullptr;
    if (getRpmInfo(ackMsg, &info) != 0) {
        VORN_LOG_ERR("get rpm info fail when vorn client process rpm ack.");
    } else if (result == 0) {
        archive = deserArchiveObj(ackMsg, info.rpmLen);
        if (archive == nullptr) {
            VORN_LOG_ERR("parse archive fail when vorn process rpm ack.");
        }
    }
    // Released once for all paths; from here on only info and the archive are used.
    freeRemoteProcessMsg(ackMsg);
    if (context == nullptr) {
        freeArchiveObj(archive);
        VORN_LOG_ERR("vorn server process ack msg fail,command (%lu).", (unsigned long)info.rpmOpCode);
        return;
    }
    // A mismatch is only logged. The context's code, set by the sender, decides which row is used.
    if (context->opcode != info.rpmOpCode) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "vorn server process msg,vorn opcode(%lu) rpm opcode(%lu).",
                       (unsigned long)context->opcode, (unsigned long)info.rpmOpCode);
    }
    const ServRpmAckEntry *found = nullptr;
    for (const ServRpmAckEntry &row : g_serverRpmReqAckTable) {
        if (row.opcode == context->opcode) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) {
        freeArchiveObj(archive);
        VORN_LOG_ERR("vorn server process client reply fail, unknown command (%lu).", (unsigned long)info.rpmOpCode);
    } else {
        VORN_LOG_DBG("VORN server receive a ack msg.(%s)", found->name);
        u64 start = vornMonoNs();
        (void)found->handler(result, archive, context);
        u64 spent = vornMonoNs() - start;
        // Only more than one second is logged, and the time is printed in microseconds: 1500000000
        // ns appears as 1500000.
        if (spent > VORN_SLOW_HANDLE_NS) {
            VORN_LOG_WARN("VORN server handle %s msg cost time: %lu", found->name, (unsigned long)(spent / 1000));
        }
    }
    // The context ends here, after the handler, so neither the handler nor the callback may keep
    // or destroy it.
    destoryAsynContext(context);
}

// Passes the answer to the sender's callback, which then has the archive to release. Without a
// callback the archive is freed here and -1 returned.
s32 procVornSendMsgAck(s32 result, ARCHIVE_OBJ_S *archive, AsynContext *context)
{
    if (context == nullptr || context->callback == nullptr) {
        freeArchiveObj(archive);
        return -1;
    }
    return context->callback(result, archive, context->privateData);
}

// The answer carries nothing this handler uses, so it only frees the archive; a callback in the
// context is not called.
s32 procVornPubInvalidNotifyAck(s32, ARCHIVE_OBJ_S *archive, AsynContext *)
{
    freeArchiveObj(archive);
    return 0;
}
