// One publication or version-sync message for one subscriber, with the due
// time of its next attempt. One owner at a time: its maker, a retry queue or
// a send in flight.
#ifndef VORN_SERVER_PUBLISH_PUB_CONTEXT_H
#define VORN_SERVER_PUBLISH_PUB_CONTEXT_H

#include "platform/types.h"
#include "server/publish/sub_registry.h"

struct PubContext {
    char siteName[32];
    u16 nodeId;
    u16 sid;
    s32 dbId;
    char tableName[64];
    u64 version;
    u64 epoch;       // the subscriber's epoch when the context was made
    u64 retryCount;  // failed attempts of this version in a row
    u64 dueMs;       // not sent again before this time (monotonic ms)
};

// Back-off after `failures` failed attempts in a row: 0 for none, then
// doubling from VORN_PUB_RETRY_BASE_MS up to VORN_PUB_RETRY_MAX_MS.
constexpr u64 VORN_PUB_RETRY_BASE_MS = 20;
constexpr u64 VORN_PUB_RETRY_MAX_MS = 5000;
u64 vornPubRetryBackoffMs(u64 failures);

PubContext *vornCreatePubContext(const SubRegInfo *sub, u64 version, s32 dbId, const char *table);
void vornFreeContextOfPubAck(PubContext *context);
// One more failure of the same version: counts it and sets the due time.
void vornDelayPubContext(PubContext *context);

#endif
