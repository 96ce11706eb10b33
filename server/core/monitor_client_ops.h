// Entry points of the cluster-monitor client library that the server core
// calls: its start, the registration of the server's operation set, the
// operation queue and the sends to the monitor.
//
// How the library plugs in: the composition root server/main/vorn_compose.cpp builds one
// VornMonitorClientOps from them and calls registerVornMonitorClientOps(table)
// in composeVornServer() before the init table runs ("init monitor adaptor"
// then starts the library and registers the operations).
//
// The absent answers: with no monitor client there is nothing to start or
// register with, so those steps succeed (the operations are then reached only
// by direct calls, as the unit tests do); every operation the server queues or
// sends is refused (-1), and no asynchronous context can be made.
#ifndef VORN_SERVER_CORE_MONITOR_CLIENT_OPS_H
#define VORN_SERVER_CORE_MONITOR_CLIENT_OPS_H

#include "platform/types.h"
#include "server/core/mon_types.h"
#include "server/core/subsys_ops.h"

// Module id under which the server registers with the monitor client and
// queues its own operations.
constexpr u16 VORN_MON_CLIENT_MODULE_ID = 1073;

s32 absentVornInitClsMonCli();

using VornAsynAnswerFn = void (*)(s32 result, void *context, u64 opcode);

struct VornMonitorClientOps {
    s32 (*initClsMonCli)() = absentVornInitClsMonCli;
    s32 (*initVornMon)() = [] { return 0; };
    s32 (*regVornMonOperSet)(u16 moduleId, const MON_VORN_OPER_SET_S *set) =
        [](u16, const MON_VORN_OPER_SET_S *) { return 0; };
    s32 (*regGetVornOperDetailFunc)(MON_VORN_GET_OPER_DETAIL_FUNC fn) = [](MON_VORN_GET_OPER_DETAIL_FUNC) { return 0; };
    s32 (*unregVornMonOperSet)() = [] { return 0; };
    // 0 when queued: the queued operation then owns archive and data.
    s32 (*addClsMonOpToQueue)(u16 moduleId, ARCHIVE_OBJ_S *archive, u32 opcode, void *data, u32 length) =
        [](u16, ARCHIVE_OBJ_S *, u32, void *, u32) { return -1; };
    s32 (*sendVornOperResultToVorn)(CLS_MON_OP_RESULT_E result, u64 opcode) =
        [](CLS_MON_OP_RESULT_E, u64) { return -1; };
    s32 (*sendVornOperToVorn)(u16 nodeId, MON_VORN_CLS_INFO_S *info, u64 opcode) =
        [](u16, MON_VORN_CLS_INFO_S *, u64) { return -1; };
    // A context for an answer that arrives later (import lock and unlock);
    // null when none can be made. A context whose operation was not queued
    // is released with destroyClsAsynContext.
    void *(*createClsAsynContext)(u64 opcode, VornAsynAnswerFn answer, void *context) =
        [](u64, VornAsynAnswerFn, void *) -> void * { return nullptr; };
    void (*destroyClsAsynContext)(void *context) = [](void *) {};
    // Heartbeats sent since the monitor last acknowledged one (0 right after
    // an acknowledgement or a monitor operation); absent, nothing is owed.
    u32 (*leaseIllegalCount)() = [] { return 0u; };
    // A membership operation (configure, stop, expand, shrink, sync) waits
    // behind the one in hand: the monitor has moved on. Absent, none waits.
    bool (*membershipOperWaiting)() = [] { return false; };
};

using VornMonitorClientTable = VornSubsysTable<VornMonitorClientOps>;

inline const VornMonitorClientOps &vornMonitorClient() { return VornMonitorClientTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornMonitorClientOps(const VornMonitorClientOps &ops)
{
    return VornMonitorClientTable::install(ops);
}

#endif
