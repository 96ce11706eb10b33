// What the core answers while no database manager is installed: the
// defaults of the upgrade table (upgrade_ops.h).
#include "server/core/upgrade_ops.h"

#include "server/proto/vorn_log.h"
#include "server/core/replication_ops.h"
#include "server/core/serv_manage.h"
#include "server/core/serv_reply.h"
#include "server/proto/vorn_msg_code.h"

namespace {
// Database-manager requests the server core answers by itself, so that the
// liveness and version queries and the snapshot reports are answered without
// a database manager.
struct LocalAnswerRow {
    u64 opcode;
    s32 (*answer)(void *msg, u32 length);
};
// A node's snapshot report goes straight to replication, so a starting
// cluster is answered without a database manager; without replication it is
// refused like any other request.
s32 answerSyncSnapshot(void *msg, u32 length) { return vornReplication().procVornSyncSnapshotReq(msg, length); }
bool hasSnapshotHandler() { return vornReplication().procVornSyncSnapshotReq != absentVornSyncSnapshotReq; }
constexpr LocalAnswerRow s_localAnswers[] = {
    {VORN_OP_ACTIVE_PING, procVornActivePingReq},
    {VORN_OP_QUERY_LOG_STATUS, procQueryLogStatusReq},
    {VORN_OP_QUERY_SCHEMA_VERSION, procVornGetSchemaVersion},
    {VORN_OP_SYNC_SNAPSHOT, answerSyncSnapshot},
};
}  // namespace

s32 absentVornDbManageReq(u64 opcode, void *msg, u32 length)
{
    if (opcode == VORN_OP_SYNC_SNAPSHOT && !hasSnapshotHandler()) {
        return -1;
    }
    for (const LocalAnswerRow &row : s_localAnswers) {
        if (row.opcode == opcode) {
            (void)row.answer(msg, length);  // consumes the message
            return 0;
        }
    }
    return -1;
}

s32 absentVornReplyImportRet(s32 result, void *msg, u64 opcode)
{
    return servReplyProcessResult(result, msg, opcode);
}

s32 absentVornReStartInstanceReq(void *msg, u32)
{
    VORN_LOG_ERR("VORN server restart db instance fail, no database manager.");
    return vornUpgrade().replyImportRetToMaster(VORN_ERR, msg, VORN_OP_RESTART_INSTANCE);
}
