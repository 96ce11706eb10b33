// Ordered apply: how one resolution reaches the database processors (after
// the versions it skipped, read back from the consensus log), and how the
// disk copy of a database served from a cache copy catches up.
#ifndef VORN_SERVER_REPLICATION_RESOLUTION_APPLY_H
#define VORN_SERVER_REPLICATION_RESOLUTION_APPLY_H

#include "platform/types.h"
#include "server/replication/resolution_queue.h"

// The most versions one call of processResolutionGapOfCache queues: it runs
// on a database processor thread, which must not wait for its own queue. A
// larger gap is taken up by the next cache write.
constexpr u32 VORN_CACHE_GAP_BATCH = 256;
// While the resolution thread waits for room in a full write queue.
constexpr u32 VORN_GAP_FULL_RETRY_MS = 10;

// Hands one resolution on (0: its archives and message now belong to the
// pipeline and the snapshot version counts it) or fails (-1: they stay with
// the resolution, which the caller drops).
s32 handleResultion(VornResolution *resolution);
// One pass of the resolution thread of queue: takes one resolution (waiting
// at most waitMs) and handles it. true when one was taken.
bool startHandleResolution(u32 queue, u32 waitMs);

s32 processResolutionGapOfCache(s32 dbId, u64 version, u64 serialNum, u16 processorMode);

#endif
