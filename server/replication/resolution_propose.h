// The two propose callbacks of the consensus library: a value this node
// proposed (leader, with its proposal context) and a value learned from
// others. Each turns the value into a resolution on the resolution queue.
#ifndef VORN_SERVER_REPLICATION_RESOLUTION_PROPOSE_H
#define VORN_SERVER_REPLICATION_RESOLUTION_PROPOSE_H

#include "platform/types.h"

// Slot 1: 0 when queued; -1 when the proposal failed (the request leaves the
// writes in flight, its context and message are released; no answer).
s32 processPaxosPropose(s32 paxosInstId, u64 version, u32 result, void *value, u32 size, void *context);
// Slot 2: 0 when queued, -1 otherwise. With result 0 the value is released
// with paxosFreeProposal before returning; a non-zero result leaves it.
s32 processPaxosResolution(s32 paxosInstId, u64 version, u32 result, void *value, u32 size, void *context);

#endif
