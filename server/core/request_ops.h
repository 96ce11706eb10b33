// Entry points of request admission and execution (the check queue, the
// check and database processors, the per-database request queues) that the
// server core calls.
//
// How request execution plugs in: server/request builds one VornRequestOps
// with its own functions (slots it does not fill may stay null and keep their
// absent answer) and the composition root server/main/vorn_compose.cpp, calls
// registerVornRequestOps(table) in composeVornServer() before the init table
// runs. Its init rows ("init check", "init db processor") go into the init
// table of that same file.
//
// The absent answers: no processor to suspend or resume, nothing in flight,
// and every request that needs admission or a database queue is refused (-1),
// which the front end answers with an error.
#ifndef VORN_SERVER_CORE_REQUEST_OPS_H
#define VORN_SERVER_CORE_REQUEST_OPS_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"

enum ServTransType : u32 {
    SERV_TRANS_CREATE_DB = 0,
    SERV_TRANS_DELETE_DB = 1,
    SERV_TRANS_SET = 2,
    SERV_TRANS_FLUSH = 3,
    SERV_TRANS_OPEN = 4,
    SERV_TRANS_SCAN = 5,
    SERV_TRANS_UPGRADE_TABLE = 6,
};

struct VornRequestOps {
    // Processors, suspended around a stop of work and resumed after it.
    s32 (*hangAllCheckProcessor)() = [] { return 0; };
    s32 (*wakeupAllCheckProcessor)() = [] { return 0; };
    s32 (*hangAllDbProcessor)() = [] { return 0; };
    s32 (*wakeupAllDbProcessor)() = [] { return 0; };

    // Requests in flight and operations waiting in a database's check queue
    // (-1: the database has no check queue).
    void (*clearCurTotalReqNum)() = [] {};
    u16 (*getCurTotalReqNum)() = [] { return (u16)0; };
    s32 (*getOpsNumFromOpsQueue)(s32 dbId, u32 *count) = [](s32, u32 *) { return -1; };

    // Admission: 0 when queued (the message is taken), else a refusal and the
    // message stays the caller's.
    s32 (*addRequestIntoCheckQueue)(void *msg, u32 length, ServTransType type) =
        [](void *, u32, ServTransType) { return -1; };
    // A request for a database's processors: 0 when queued (message and
    // archive are taken), else a refusal and both stay the caller's.
    s32 (*insertDBReqToQueue)(s32 dbId, u64 version, u64 serial, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *second,
                              void *msg, u32 length, u32 reqType, u32 origin, void *resolution) =
        [](s32, u64, u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *, void *, u32, u32, u32, void *) { return -1; };
};

using VornRequestTable = VornSubsysTable<VornRequestOps>;

inline const VornRequestOps &vornRequest() { return VornRequestTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornRequestOps(const VornRequestOps &ops) { return VornRequestTable::install(ops); }

#endif
