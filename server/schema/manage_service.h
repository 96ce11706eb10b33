// The database-management request service: requests that act on whole
// databases (export, import and its steps, instance commands, backup and
// restore of the configuration databases, the liveness and version queries)
// can take long, so the client front end hands them here and one worker
// thread runs them one after another; a second queue and thread serve the
// flushes of view databases. The answer servers give the master's
// coordination messages is master_reply.h.
//
// Every handler takes the message: it answers it, keeps it in a task that
// answers later, or queues it again.
#ifndef VORN_SERVER_SCHEMA_MANAGE_SERVICE_H
#define VORN_SERVER_SCHEMA_MANAGE_SERVICE_H

#include <span>

#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/schema/master_reply.h"

struct DbManageReq {
    u64 opcode;
    void *msg;  // the handler's from dispatch on
    s32 len;
    s32 dbId;  // the view database of a flush
};

constexpr u32 VORN_DB_MANAGE_QUEUE_LEN = 256;

using DbManageHandler = s32 (*)(void *msg, u32 length);

struct DbManageReqDispatch {
    u64 opcode;
    DbManageHandler handler;
    const char *name;
};

// The handlers of import and of the configuration-database backup and
// restore, offered by their own code and installed by the composition root.
// Absent, each refuses: a client's request is answered with an error, a
// server's step is answered to the master as failed.
s32 absentManageClientReq(void *msg, u32 length);
s32 absentFetchImportReq(void *msg, u32 length);
s32 absentFetchCfgdbServer(void *msg, u32 length);
s32 absentRestoreCfgdb(void *msg, u32 length);
struct VornManageImportOps {
    s32 (*procVornImportReq)(void *msg, u32 length) = absentManageClientReq;                // 56
    s32 (*procVornFetchImportReq)(void *msg, u32 length) = absentFetchImportReq;            // 57
    s32 (*procVornRestoreCfgdbReq)(void *msg, u32 length) = absentManageClientReq;          // 79
    s32 (*procVornFetchCfgdbServer)(void *msg, u32 length) = absentFetchCfgdbServer;        // 81
    s32 (*procVornRestoreCfgdb)(void *msg, u32 length) = absentRestoreCfgdb;                // 82
};
using VornManageImportTable = VornSubsysTable<VornManageImportOps>;
inline const VornManageImportOps &vornManageImport() { return VornManageImportTable::installed(); }

// The rows of the management queue, one per opcode, in the protocol's order.
std::span<const DbManageReqDispatch> dbManageReqDispatchFunc();

// Runs one request of the management queue by its row; -1 when no row has
// its opcode (the message is then released unanswered, as a stray request).
s32 dispatchDbManageReq(u64 opcode, void *msg, u32 length);

// 0 when the request is taken (queued, or handed at once to replication's
// own worker for a snapshot report); -1 and the message stays the caller's.
s32 addDbManageReqToQueue(u64 opcode, void *msg, u32 length);
s32 addViewDbManageReqToQueue(u64 opcode, s32 dbId, void *msg, s32 length);

// The init-table row "init db manager" and its undo. The undo waits for
// both workers to leave, so nothing runs on a queue it releases.
s32 initVornServDBManager();
s32 finiVornServDbManager();

// The view flush handler (opcode 72).
s32 procVornFlushViewDbReq(s32 dbId, void *msg, s32 length);

#endif
