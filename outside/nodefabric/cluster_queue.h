// Bounded, thread-safe first-in first-out queues of pointers.
#ifndef VORN_OUTSIDE_NODEFABRIC_CLUSTER_QUEUE_H
#define VORN_OUTSIDE_NODEFABRIC_CLUSTER_QUEUE_H

#include "platform/types.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of CLUSTER_QUEUE_Add besides 0.
#define CLUSTER_QUEUE_ERR_INVALID (-1)  // no queue, or a null item
#define CLUSTER_QUEUE_ERR_FULL (-4)     // the queue holds its capacity

// Largest capacity a queue may be created with.
#define CLUSTER_QUEUE_MAX_CAPACITY (1u << 24)

typedef struct tagCLUSTER_QUEUE_S CLUSTER_QUEUE_S;

// Receives each item left in a queue that is destroyed.
typedef void (*CLUSTER_QUEUE_FREE_FUNC)(void *item);
// Visits one item; a non-zero result ends the walk and becomes its result.
// Runs under the queue's lock: it must not call the queue's functions.
typedef s32 (*CLUSTER_QUEUE_WALK_FUNC)(void *item, void *param);

// A queue of at most `capacity` items (1 to CLUSTER_QUEUE_MAX_CAPACITY);
// moduleId names the owner. NULL on failure.
CLUSTER_QUEUE_S *CLUSTER_QUEUE_Create_Sub(u32 capacity, u32 moduleId);
// Hands every item still queued, oldest first, to freeFunc (when not NULL)
// and releases the queue.
void CLUSTER_QUEUE_Destroy_Sub(CLUSTER_QUEUE_S *queue, CLUSTER_QUEUE_FREE_FUNC freeFunc, u32 moduleId);

// Appends an item: 0, CLUSTER_QUEUE_ERR_FULL, or CLUSTER_QUEUE_ERR_INVALID.
s32 CLUSTER_QUEUE_Add(CLUSTER_QUEUE_S *queue, void *item);
// Takes the oldest item; NULL when the queue is empty (or NULL).
void *CLUSTER_QUEUE_FetchNoWait(CLUSTER_QUEUE_S *queue);

// Number of items queued: 0, or -1 for a NULL queue or out pointer.
s32 CLUSTER_QUEUE_GET_NUM(CLUSTER_QUEUE_S *queue, u32 *num);
// Fill level in whole percent (rounded down): 0, or -1.
s32 CLUSTER_QUEUE_GET_UTILL(CLUSTER_QUEUE_S *queue, u32 *percent);
// True when the queue holds its capacity (a NULL queue counts as full).
bool CLUSTER_QUEUE_FULL(CLUSTER_QUEUE_S *queue);
// Visits every item, oldest first, removing nothing. Gives the first
// non-zero result of walkFunc, 0 when it never stopped the walk, and -1 for
// a NULL queue or function.
s32 CLUSTER_QUEUE_Walk(CLUSTER_QUEUE_S *queue, CLUSTER_QUEUE_WALK_FUNC walkFunc, void *param);

#ifdef __cplusplus
}
#endif

#endif
