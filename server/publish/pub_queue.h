// The queues between the request pipeline and the publication threads (one
// for databases of type "VARAZ", one for all others) and between everything
// that retries a publication and the two retry threads (session id 1, all
// others). Producers never wait: a full queue refuses the element.
//
// A retry context carries a due time; a retry thread holds back contexts
// that are not due yet (in its own waiting list, counted against the queue's
// capacity) instead of sleeping, so one failing subscriber never slows the
// others down.
#ifndef VORN_SERVER_PUBLISH_PUB_QUEUE_H
#define VORN_SERVER_PUBLISH_PUB_QUEUE_H

#include "platform/types.h"
#include "server/publish/pub_context.h"

struct PubQueueEntry {
    u32 dbId;
    u32 dataLen;
    u64 logVersion;
    void *data;  // owned copy of the request archive as proposed to consensus
};

constexpr u32 VORN_PUB_QUEUE_SIZE = 1024;
constexpr u32 VORN_RETRY_PUB_QUEUE_SIZE = 60000;
constexpr u32 VORN_UNBLOCK_RETRY_PUB_QUEUE_SIZE = 20000;

s32 vornputcontextToPubQueue(u32 dbId, u64 version, const void *data, u32 size);
bool isUnBolckDbInPub(s32 dbId);
s32 addPubContextToBlockPubQueue(PubQueueEntry *entry);
s32 addPubContextToUnBlockPubQueue(PubQueueEntry *entry);
s32 addPubContextToPubQueue(PubQueueEntry *entry);
s32 addPubContextToUnBlockQueue(PubQueueEntry *entry);
PubQueueEntry *fetchPubContextFromPubQueue();
PubQueueEntry *fetchPubContextFromUnBlockPubQueue();
void freePubQueueEntry(PubQueueEntry *entry);
void waitPubQueueSem();
void waitUnBlockPubQueueSem();

// The queue takes the context on 0; on -1 the caller still owns it.
s32 addContextToRetryPubQueue(PubContext *context);
s32 addContextToBlockRetryPubQueue(PubContext *context);
s32 addContextToUnblockRetryPubQueue(PubContext *context);
// The oldest context that is due now (blocking 1: the blocking retry queue),
// or null; contexts not yet due stay held back.
PubContext *fetchDueRetryContext(u8 blocking);
PubContext *fetchContextMgFromRetryPubQueue();
PubContext *fetchContextMgFromUnblockRetryPubQueue();
// Waits for a new context or until the earliest held-back one is due (at
// most maxWaitMs of real time).
void waitRetryQueue(u8 blocking, u32 maxWaitMs);
// Contexts queued or held back in one retry queue.
u32 retryQueueDepth(u8 blocking);

s32 initServPubQueue();
s32 exitServPubQueue();
s32 initServRetryPubQueue();
s32 exitServRetryPubQueue();

#endif
