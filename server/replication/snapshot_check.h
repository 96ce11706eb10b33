// The start-work steps that bring this node's copies in step with the
// cluster before it serves: report to the master until every listed
// database is confirmed, or give up.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_CHECK_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_CHECK_H

#include "platform/types.h"

constexpr u32 VORN_SNAPSHOT_MAX_REPORTS = 300;
constexpr u64 VORN_SNAPSHOT_MAX_WAIT_NS = 60000000000ULL;
constexpr u32 VORN_SNAPSHOT_REPORT_GAP_MS = 100;

// The loop over the whole sync list; media selects the working nodes for
// the single-node test. 0 when synced, -1 after emptying the list.
s32 checkVornSnapVersion(u32 media);
// Steps "sync db snapshot" (disk databases) and "start mirror db snap".
s32 startVornSnapshotCheck();
s32 startVornMirrSnapCheck();
// Step "sync db snapshot" of the NVRAM modes: the disk directories of the
// databases of priorities 2 to 5 first.
s32 startVornNonMirrSnapCheck();
// Step "sync meta db snapshot": the loop for "vorn_metadata.db" alone, before
// any other database is loaded; it leaves the database on the list, synced.
s32 startVornMetadataCheck();

#endif
