// Calls the client front end, the manage-message service and the sessions make
// into subsystems linked in later: request admission (check queue, database
// queues), storage (database lookups), the database manager, replication and
// publication, virtual databases and the monitor client. Each slot is filled
// by the module that provides it before the init table runs. An empty slot
// means the subsystem is not there: its requests are refused with an error
// answer (never a silent success), as each caller documents.
#ifndef VORN_SERVER_CORE_SERV_MSG_EXT_H
#define VORN_SERVER_CORE_SERV_MSG_EXT_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

enum ServTransType : u32 {
    SERV_TRANS_CREATE_DB = 0,
    SERV_TRANS_DELETE_DB = 1,
    SERV_TRANS_SET = 2,
    SERV_TRANS_FLUSH = 3,
    SERV_TRANS_OPEN = 4,
    SERV_TRANS_SCAN = 5,
    SERV_TRANS_UPGRADE_TABLE = 6,
};

using VornServAckFn = s32 (*)(s32 result, void *archive, void *privateData);

struct VornServMsgExtOps {
    // Request admission: 0 when queued (the message is taken), else a refusal.
    s32 (*addRequestIntoCheckQueue)(void *msg, u32 length, ServTransType type);
    s32 (*insertDBReqToQueue)(s32 dbId, u64 version, u64 serial, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *second,
                              void *msg, u32 length, u32 reqType, u32 origin, void *resolution);
    // Storage: 0 with the readable flag, -1 when the database is unknown.
    s32 (*checkDbInstCanReadById)(s32 dbId, u8 *canRead);
    s32 (*checkDbInstCanReadByName)(const char *dbName, u8 *canRead);
    // 1 when every database's snapshot version equals its consensus version.
    bool (*isSnapShotAndPaxosVersionEqual)();
    // Database manager: 0 when queued.
    s32 (*addDbManageReqToQueue)(u64 opcode, void *msg, u32 length);
    // Backup service.
    s32 (*getAllBackupFiles)(char **text);  // text released with freeVornMemSub
    s32 (*vornServerBackupCfgDb)();
    s32 (*getCfgdbBackupInfo)(char *name, u32 nameLen, u32 *size, u64 *time);
    // Monitor client: a context for the lock and unlock of the import. A
    // context destroyed after a refused queue add leaves the message alone:
    // the front end still answers it.
    void *(*createClsAsynContext)(u64 opcode, VornServAckFn callback, void *msg);
    void (*destroyClsAsynContext)(void *context);
    VornServAckFn replyImportRetToMaster;
    // Virtual databases: sets *taken when the layer took the message over.
    s32 (*checkMsgOperateVirDb)(void *msg, u32 length, u32 opcode, bool *taken);
    // Replication and publication.
    s32 (*vornProcessRegSubInfo)(void *msg, ARCHIVE_OBJ_S *archive);
    s32 (*vornProcessAddAllRegSubInfo)(void *msg, ARCHIVE_OBJ_S *archive);
    s32 (*vornProcessDelSubInfo)(void *msg, ARCHIVE_OBJ_S *archive);
    s32 (*procVornRegPubInfoAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context);
    s32 (*procSyncSnapshotAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context);
    s32 (*procSyncDbVersAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context);
    s32 (*vornSyncProcessDelSubInfo)(const char *site, u16 nodeId, u16 sid);
};

extern VornServMsgExtOps g_vornServMsgExtOps;

#endif
