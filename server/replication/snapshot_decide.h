// The master's decision on one database of a node's snapshot report: fetch
// from the newest copy while the master starts work, a push of the master's
// own copy once it serves, in sync, or refused.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_DECIDE_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_DECIDE_H

#include "platform/types.h"
#include "server/proto/arch_snapshot_sync.h"

constexpr u16 VORN_SNAPSHOT_NOT_DECIDED = 0;
constexpr u16 VORN_SNAPSHOT_FAILED = 3;
constexpr u64 VORN_SNAPSHOT_LAG_LIMIT = 1000;
constexpr u64 VORN_SNAPSHOT_CACHE_LAG_LIMIT = 400;

// The copy rule: does a copy at report->snapshotVersion need a full copy of
// the one at the reference version?
bool isNeedSyncSnapshot(u64 reference, const SnapshotSyncDbInfo *report);

// Decides one report. sender is the source node of the message head: a
// report is taken only from a member of the cluster that names itself, so
// no node can make the master copy over another node's database.
s32 handleSyncSnapshotReq(const SnapshotSyncDbInfo *report, u16 sender, SnapshotSyncNodeInfo *decision);

#endif
