// Entry points of replication and publication (subscriptions, publication
// acknowledgements, snapshot synchronisation answers) that the server core
// calls.
//
// How replication plugs in: server/replication builds one VornReplicationOps
// with its own functions (slots it does not fill may stay null and keep their
// absent answer) and the composition root server/main/vorn_compose.cpp, calls
// registerVornReplicationOps(table) in composeVornServer() before the init
// table runs. Its init and start-work rows ("init paxos", "init publish",
// "sync db snapshot", ...) go into the tables of that same file.
//
// The absent answers: a subscription request is refused (-1, answered with
// that error); an answer of a peer to a publication or a synchronisation has
// no one waiting for it, so it is released (a waiting synchronisation is woken
// with -1) and -1 returned; a lost client's subscriptions are nothing to drop.
#ifndef VORN_SERVER_CORE_REPLICATION_OPS_H
#define VORN_SERVER_CORE_REPLICATION_OPS_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"

// Answers of peers that have no publication service to go to.
s32 absentVornRegPubInfoAck(s32 result, ARCHIVE_OBJ_S *archive, void *context);
s32 absentVornSyncSnapshotAck(s32 result, ARCHIVE_OBJ_S *archive, void *context);
s32 absentVornSyncDbVersAck(s32 result, ARCHIVE_OBJ_S *archive, void *context);
// A snapshot report with no synchronisation to decide it: released unanswered.
s32 absentVornSyncSnapshotReq(void *msg, u32 length);

struct VornReplicationOps {
    // Subscription requests of clients: 0 when served (the message is
    // answered), 87 when busy (the caller retries), else the error to answer.
    s32 (*vornProcessRegSubInfo)(void *msg, ARCHIVE_OBJ_S *archive) = [](void *, ARCHIVE_OBJ_S *) { return -1; };
    s32 (*vornProcessAddAllRegSubInfo)(void *msg, ARCHIVE_OBJ_S *archive) =
        [](void *, ARCHIVE_OBJ_S *) { return -1; };
    s32 (*vornProcessDelSubInfo)(void *msg, ARCHIVE_OBJ_S *archive) = [](void *, ARCHIVE_OBJ_S *) { return -1; };
    // Answers of peers; each takes the archive and the context.
    s32 (*procVornRegPubInfoAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context) = absentVornRegPubInfoAck;
    s32 (*procSyncSnapshotAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context) = absentVornSyncSnapshotAck;
    s32 (*procSyncDbVersAck)(s32 result, ARCHIVE_OBJ_S *archive, void *context) = absentVornSyncDbVersAck;
    // A node's snapshot report (opcode 64) on the master's database-manager
    // thread; takes the message.
    s32 (*procVornSyncSnapshotReq)(void *msg, u32 length) = absentVornSyncSnapshotReq;
    // A client session went down: drop its subscriptions.
    s32 (*vornSyncProcessDelSubInfo)(const char *site, u16 nodeId, u16 sid) =
        [](const char *, u16, u16) { return 0; };
};

using VornReplicationTable = VornSubsysTable<VornReplicationOps>;

inline const VornReplicationOps &vornReplication() { return VornReplicationTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornReplicationOps(const VornReplicationOps &ops) { return VornReplicationTable::install(ops); }

#endif
