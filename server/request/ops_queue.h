// The ops queue of a database: every operation that passed its check waits
// here, in admission order, until its write reached disk or it was rolled
// back. A ring of 20001 slots holding at most 20000 operations.
#ifndef VORN_SERVER_REQUEST_OPS_QUEUE_H
#define VORN_SERVER_REQUEST_OPS_QUEUE_H

#include <pthread.h>

#include "platform/types.h"

constexpr u32 VORN_OPS_QUEUE_MAGIC = 0xa5a5a5a5;
constexpr u32 VORN_OPS_QUEUE_SIZE = 20001;

struct OpsInfo {
    u64 opCode;
    u64 serialNum;
    u32 schemaVersion;
    s32 dbId;
    void *data;
    // Releases `data`; the queue's owner frees data and record together.
    void (*freeData)(void *data);
};

struct OpsQueue {
    u32 magic;
    pthread_mutex_t mutex;
    u32 tail;
    u32 head;
    u32 size;
    OpsInfo *slots[VORN_OPS_QUEUE_SIZE];
};

OpsQueue *createOpsQueue();
void destoryOpsQueue(OpsQueue *queue);
s32 addOpToOpsQueue(OpsQueue *queue, OpsInfo *op);
OpsInfo *fetchFirstOpFromOpsQueue(OpsQueue *queue);
OpsInfo *readFirstOpFromOpsQueue(OpsQueue *queue);
OpsInfo *fetchLastOpFromOpsQueue(OpsQueue *queue);
OpsInfo *readLastOpFromOpsQueue(OpsQueue *queue);
// Number of waiting operations; -1 for an invalid queue.
s32 countOpsQueue(OpsQueue *queue, u32 *count);

OpsInfo *createOpsInfo(u64 opCode, u64 serialNum, u32 schemaVersion, s32 dbId, void *data, void (*freeData)(void *));
// Frees the record and its data.
void freeOpsInfo(OpsInfo *op);

#endif
