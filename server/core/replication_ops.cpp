#include "server/core/replication_ops.h"

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/core/vorn_context.h"
#include "server/proto/vorn_msg_code.h"

namespace {
// An answer of a peer that no publication service waits for: logged and
// released.
s32 dropAnswer(u64 opcode, ARCHIVE_OBJ_S *archive, void *context)
{
    VORN_LOG_ERR("VORN server proc manager msg failed, opcoede = %llu", (unsigned long long)opcode);
    freeArchiveObj(archive);
    freeVornMemSub(context);
    return -1;
}
}  // namespace

s32 absentVornRegPubInfoAck(s32, ARCHIVE_OBJ_S *archive, void *context)
{
    return dropAnswer(VORN_OP_NOTICE_UPDATE, archive, context);
}

// The context of a snapshot synchronisation is a wait of the sender: it is
// woken with the failure rather than released under it.
s32 absentVornSyncSnapshotAck(s32, ARCHIVE_OBJ_S *archive, void *context)
{
    VORN_LOG_ERR("VORN server proc manager msg failed, opcoede = %llu", (unsigned long long)VORN_OP_SYNC_SNAPSHOT);
    freeArchiveObj(archive);
    if (context != nullptr) {
        auto *sync = static_cast<SyncContext *>(context);
        sync->result = -1;
        (void)notifySyncContext(sync);
    }
    return -1;
}

s32 absentVornSyncDbVersAck(s32, ARCHIVE_OBJ_S *archive, void *context)
{
    return dropAnswer(VORN_OP_SYNC_DB_VERSION, archive, context);
}

s32 absentVornSyncSnapshotReq(void *msg, u32)
{
    VORN_LOG_ERR("VORN server proc manager msg failed, opcoede = %llu", (unsigned long long)VORN_OP_SYNC_SNAPSHOT);
    freeRemoteProcessMsg(msg);
    return -1;
}
