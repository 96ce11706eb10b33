// The manage-message service: subscription requests and the acknowledgements
// of publications and snapshot syncs are processed off the messaging thread by
// three workers (manage, conflict retry, acknowledgement); and the answers to
// the management queries (status, backup files, active ping, log status,
// configuration-database backup, schema version).
#ifndef VORN_SERVER_CORE_SERV_MANAGE_H
#define VORN_SERVER_CORE_SERV_MANAGE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

struct VornManageMsg {
    void *msg;  // the client's request (NULL for acknowledgements)
    u32 length;
    u64 opcode;
    ARCHIVE_OBJ_S *archive;  // the acknowledgement archive (NULL for requests)
    s32 result;
    void *context;
    u64 retries;
};

constexpr u32 VORN_MANAGE_QUEUE_CAPACITY = 10000;
// Times a busy record is processed before it is given up.
constexpr u64 VORN_MANAGE_MAX_RETRIES = 40;
constexpr u32 VORN_MANAGE_RETRY_TICKS = 20;

s32 initServManageMsg();
s32 initServManageMsgAck();
s32 initServManageConflictMsg();

s32 addManageMsgToQueue(u64 opcode, void *msg, u32 length, s32 result, ARCHIVE_OBJ_S *archive, void *context);
s32 addManageMsgAckToQueue(u64 opcode, void *msg, u32 length, s32 result, ARCHIVE_OBJ_S *archive, void *context);
s32 addManageConflictMsgToQueue(VornManageMsg *record);
s32 procVornServManageMsg(VornManageMsg *record);

// Acknowledgement callbacks of the server's sends.
s32 procVornSyncSnapshotAck(s32 result, void *archive, void *context);
s32 procVornPubInfoAck(s32 result, void *archive, void *context);
s32 procVornSyncDbVersAck(s32 result, void *archive, void *context);

// Answers. The status and backup-file answers return non-zero only while the
// request is still the caller's; the others consume it in every case.
s32 procClientQueryVornStatus(void *msg);
s32 servReplyVornStatus(u16 state, void *msg, u64 opcode);
s32 procClientQueryVornBackupFiles(void *msg);
s32 servReplyVornBackupFiles(const char *text, void *msg);
s32 procVornActivePingReq(void *msg, u32 length);
s32 procQueryLogStatusReq(void *msg, u32 length);
s32 procVornBackupCfgdb(void *msg, u32 length);
s32 procVornGetCfgdbBackup(void *msg, u32 length);
s32 servReplyVornCfgdbBackup(const char *name, u32 version, u64 time, void *msg);
s32 procVornGetSchemaVersion(void *msg, u32 length);
s32 servReplyVornSchemaVersion(u32 version, u64 time, void *msg);

#endif
