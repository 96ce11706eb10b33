// A starting node's side of the snapshot synchronisation: the report of its
// copies' versions to the master, and the master's decisions applied.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_snapshot_sync.h"

// One cycle: reports every listed database not being fetched. 0 when sent
// (or nothing to send), -1 otherwise.
s32 reportDbSnapshot();
// Applies one decision to the local sync list: 0 or -1.
s32 processSingleDbSyncAck(const SnapshotSyncNodeInfo *decision);
// The answer to a report (on the manage-message thread): applies the
// decisions in order, the first failure ends the walk; the copies to fetch
// that were decided before it ends are fetched side by side, a few at a
// time, and a failed one fails the answer; frees the archive and wakes the
// reporting thread (context: its SyncContext).
s32 procSyncSnapshotAck(s32 result, ARCHIVE_OBJ_S *archive, void *context);

#endif
