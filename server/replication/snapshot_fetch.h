// Fetching another node's copy of a database: it is received beside the
// live file under a temporary directory and moved into place only when
// complete, with the old write-ahead log and shared-memory files removed
// first, so a half-copied file or a stale log never meets the new copy.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_FETCH_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_FETCH_H

#include "platform/types.h"

// 0 when the source's copy is in place, -1 (the local copy untouched).
s32 syncSnapshotFromOtherNode(u32 media, const char *name, u16 source);
// Replaces finalPath by the complete file received at tmpPath: removes
// finalPath's "-wal" and "-shm" and renames. 0 or -1.
// Folds a received file's write-ahead log (received beside it, if any) into
// it and checks the result is a database: 0 or -1.
s32 checkpointReceivedDbFile(const char *file);
s32 installReceivedDbFile(const char *tmpPath, const char *finalPath);

#endif
