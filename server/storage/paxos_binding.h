// The calls storage makes into the binding of the server to the consensus
// library (replication) and into the snapshot-synchronisation lists. The
// composition root installs replication's binding; until then every call
// answers the refusal of an absent binding (-1, nothing created; stopping or
// destroying an instance that cannot exist is done), and tests install a
// binding they control.
#ifndef VORN_SERVER_STORAGE_PAXOS_BINDING_H
#define VORN_SERVER_STORAGE_PAXOS_BINDING_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/core/vorn_context.h"
#include "server/storage/instance/db_inst.h"

// The server's seven consensus callbacks, in slot order, typed as the
// consensus library calls them. Slots storage leaves null are filled by the
// binding with replication's own handlers.
using VornProposeCallback = s32 (*)(s32 paxosInstId, u64 version, u32 result, void *value, u32 size, void *context);
using VornConsultFailureCallback = s32 (*)(s32 paxosInstId, u32 code);
using VornStopRetryCallback = bool (*)(s32 paxosInstId);
using VornLogFileExceptionCallback = void (*)(s32 paxosInstId);
struct VornPaxosCallbacks {
    VornProposeCallback proposeCallbackNoNeedFree;
    VornProposeCallback proposeCallbackNeedFree;
    s32 (*getSnapshotVersion)(s32 paxosInstId, u64 *out);
    s32 (*getRealSnapshotVersion)(s32 paxosInstId, u64 *out);
    VornConsultFailureCallback paxosConsultFailure;
    VornStopRetryCallback isNeedStopRetry;
    VornLogFileExceptionCallback handleLogFileException;
};

// The log options handed to the consensus library at initialisation.
struct PaxosInstLogParam {
    char nvramLogPath[256];
    char logPath[256];
    u8 consistent;
    u8 dbChoseSqlite;
    u8 bIsNvramInst;
    u8 save2Disk;
    u8 sync;
};

using PaxosReconfRetCb = void (*)(s32 paxosInstId, u32 result, WaitContext *context);
// A consensus instance's answer to an operation: its id, the result and the
// caller's context.
using PaxosInformCb = s32 (*)(s32 paxosInstId, u32 result, void *context);
struct PAXOS_NODE_INFO_S;

// The write-mode moves of a consensus instance's log.
enum class PaxosLogMove : u8 {
    hang,     // park the instance's worker
    toDisk,   // write-through: the log from NVRAM to disk
    toNvram,  // write-back: the log from disk to NVRAM
};

// The absent binding's answers that are more than a constant.
s32 absentCreatePaxosInstance(const VornPaxosCallbacks *callbacks, const PaxosInstLogParam *param,
                              const DbInstInfo *record, s32 *paxosInstId);
// The library's code of a cluster event it refuses for another reason.
constexpr s32 VORN_PAXOS_EVENT_REFUSED = 408;

struct VornPaxosBinding {
    // A new instance answering through the callbacks, configured with the
    // members of the record's database and initialised with the log options:
    // 0 with its id, else -1 (the id is -1 when none was created; one that
    // was created and then failed keeps its id).
    s32 (*createPaxosInstance)(const VornPaxosCallbacks *callbacks, const PaxosInstLogParam *param,
                               const DbInstInfo *record, s32 *paxosInstId) = absentCreatePaxosInstance;
    // The members of an instance configured again.
    s32 (*confPaxosInstance)(DbMediaType media, s32 paxosInstId, s32 dbId) = [](DbMediaType, s32, s32) {
        return -1;
    };
    // Start, stop and reconfiguration of an instance. Without a wait context
    // the call waits for the instance's answer and returns it; with one it
    // answers into the context once, when it was started (0). A
    // reconfiguration's answer also forces a synchronisation of a database
    // whose log fell out of the safe region.
    s32 (*startPaxosInstance)(s32 paxosInstId, WaitContext *context) = [](s32, WaitContext *) { return -1; };
    // Without a binding no instance exists: stopping one and waiting is done,
    // as is destroying one.
    s32 (*stopPaxosInstance)(s32 paxosInstId, WaitContext *context) = [](s32 id, WaitContext *context) {
        return id < 0 || context != nullptr ? -1 : 0;
    };
    s32 (*finiPaxosInstance)(s32 paxosInstId) = [](s32 id) { return id < 0 ? -1 : 0; };
    s32 (*reConfPaxosInstance)(DbMediaType media, s32 paxosInstId, s32 dbId, u32 flag, WaitContext *context) =
        [](DbMediaType, s32, s32, u32, WaitContext *) { return -1; };
    s32 (*shrinkConfPaxosInst)(DbMediaType media, s32 paxosInstId, s32 dbId, u32 rollback) =
        [](DbMediaType, s32, s32, u32) { return -1; };
    s32 (*paxosGetMaxVersion)(s32 paxosInstId, u64 *out) = [](s32, u64 *) { return -1; };
    // Removes the log files the instance no longer needs: 0 when some went,
    // 109 when none could go yet, another code when the instance is unknown
    // or the removal failed.
    s32 (*paxosRemoveLogs)(s32 paxosInstId) = [](s32) { return -1; };
    // A write-mode move of an instance's log (park its worker, then move the
    // log from NVRAM to disk or back): answers into the wait context (0 when
    // the move was started, and then the context gets exactly one answer).
    s32 (*movePaxosInstLog)(PaxosLogMove move, s32 dbId, s32 paxosInstId, WaitContext *context) =
        [](PaxosLogMove, s32, s32, WaitContext *) { return -1; };
    // A cluster event (0: a member node failed) for one instance: 0 when
    // taken, and then cb is called once with the context; non-zero when
    // refused, and cb is never called.
    s32 (*paxosProcClusterEvent)(s32 paxosInstId, PAXOS_NODE_INFO_S *node, u32 event, PaxosInformCb cb,
                                 void *context) = [](s32, PAXOS_NODE_INFO_S *, u32, PaxosInformCb, void *) {
        return VORN_PAXOS_EVENT_REFUSED;
    };
    // The snapshot-synchronisation list: nothing to list without replication.
    // (The force-sync list is storage's own, server/storage/instance/force_sync_list.h.)
    s32 (*addDBInfoToSyncList)(u32 kind, const char *name) = [](u32, const char *) { return 0; };
};

const VornPaxosBinding &paxosBinding();
// Installs a binding by the one rule of the subsystem tables (null slots keep
// the absent answer; their count is returned); null restores the absent
// binding.
u32 setPaxosBinding(const VornPaxosBinding *binding);
VornPaxosBinding absentPaxosBinding();

#endif
