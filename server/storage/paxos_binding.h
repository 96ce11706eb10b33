// The calls storage makes into the binding of the server to the consensus
// library (replication) and into the snapshot-synchronisation lists. The
// replication subsystem registers the real binding; until then every call
// answers the refusal of an absent binding (-1, nothing created), and tests
// install a binding they control.
#ifndef VORN_SERVER_STORAGE_PAXOS_BINDING_H
#define VORN_SERVER_STORAGE_PAXOS_BINDING_H

#include "platform/types.h"
#include "server/core/vorn_context.h"
#include "server/storage/db_inst.h"

// The server's seven consensus callbacks, in slot order.
struct PAXOS_CALLBACK_S;
struct VornPaxosCallbacks {
    void *proposeCallbackNoNeedFree;
    void *proposeCallbackNeedFree;
    s32 (*getSnapshotVersion)(s32 paxosInstId, u64 *out);
    s32 (*getRealSnapshotVersion)(s32 paxosInstId, u64 *out);
    void *paxosConsultFailure;
    void *isNeedStopRetry;
    void *handleLogFileException;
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

struct VornPaxosBinding {
    s32 (*createPaxosInstance)(s32 *paxosInstId);
    s32 (*regCbOfPaxosInstance)(s32 paxosInstId, const VornPaxosCallbacks *callbacks);
    s32 (*confPaxosInstance)(DbMediaType media, s32 paxosInstId, s32 dbId);
    s32 (*initPaxosInstance)(s32 paxosInstId, const PaxosInstLogParam *param, DbMediaType media,
                             const DbInstInfo *record);
    s32 (*startPaxosInstance)(s32 paxosInstId);
    s32 (*stopPaxosInstance)(s32 paxosInstId);
    s32 (*finiPaxosInstance)(s32 paxosInstId);
    s32 (*startPaxosInstAsync)(s32 paxosInstId, WaitContext *context);
    s32 (*stopPaxosInstAsync)(s32 paxosInstId, WaitContext *context);
    s32 (*reConfPaxosInstance)(DbMediaType media, s32 paxosInstId, s32 dbId, u32 flag);
    s32 (*reConfPaxosInstanceAsyn)(DbMediaType media, s32 paxosInstId, s32 dbId, u32 flag, PaxosReconfRetCb cb,
                                   WaitContext *context);
    s32 (*shrinkConfPaxosInst)(DbMediaType media, s32 paxosInstId, s32 dbId, u32 rollback);
    s32 (*paxosGetMaxVersion)(s32 paxosInstId, u64 *out);
    PaxosReconfRetCb paxosNtfReconfRetCb;
    // Write-mode moves: park the instance's worker, then move its log from
    // NVRAM to disk or back; each answers into the wait context (0 when the
    // operation was started, and then the context gets exactly one answer).
    s32 (*hangPaxosInstAsync)(s32 dbId, s32 paxosInstId, WaitContext *context);
    s32 (*writeThroughPaxosInst)(s32 dbId, s32 paxosInstId, WaitContext *context);
    s32 (*writeBackPaxosInst)(s32 dbId, s32 paxosInstId, WaitContext *context);
    // A cluster event (0: a member node failed) for one instance: 0 when
    // taken, and then cb is called once with the context; non-zero when
    // refused, and cb is never called.
    s32 (*paxosProcClusterEvent)(s32 paxosInstId, PAXOS_NODE_INFO_S *node, u32 event, PaxosInformCb cb,
                                 void *context);
    // Snapshot-synchronisation lists.
    s32 (*addForceSyncList)(const char *name);
    s32 (*delForceSyncDBName)(const char *name);
    s32 (*addDBInfoToSyncList)(u32 kind, const char *name);
};

const VornPaxosBinding &paxosBinding();
// Installs a binding (copied); null restores the absent binding.
void setPaxosBinding(const VornPaxosBinding *binding);
VornPaxosBinding absentPaxosBinding();

#endif
