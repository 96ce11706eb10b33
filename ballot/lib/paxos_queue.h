// Bounded first-in first-out queue of untyped pointers with a mutex inside. The
// queue never owns what it holds: whoever empties it decides what happens to
// each element through a callback.
#ifndef VORN_BALLOT_PAXOS_QUEUE_H
#define VORN_BALLOT_PAXOS_QUEUE_H

#include <pthread.h>
#include <stdint.h>

#include "ballot/paxos_queue_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAXOS_QUEUE_MAGIC 0xA5A5A5A5U
#define PAXOS_QUEUE_EMPTY 1

typedef struct PAXOS_QUEUE_INFO_S {
    uint32_t uiMagic;
    pthread_mutex_t lock;
    int32_t iHead;
    int32_t iTail;
    int32_t iMax;
    int32_t iElementNum;
    void *ppDatas[];
} PAXOS_QUEUE_INFO_S;

void *paxosQueueCreate(int32_t iMax);
int32_t paxosQueueAdd(void *pQueue, void *pData);
void *paxosQueueFetch(void *pQueue);
int32_t paxosQueueGetElementNum(void *pQueue);
int32_t paxosQueueWalk(void *pQueue, int32_t (*pfnWalkProc)(void *data, void *param), void *pParam);
int32_t paxosQueueGetElems(void *pQueue, int32_t num, int32_t (*visitCallback)(void *data, void *param), void *pParam);
int32_t paxosQueueRemoveElems(void *pQueue, uint32_t num, int32_t (*visitCallback)(void *data, void *param),
                              void *pParam);
int32_t paxosQueueClear(void *pQueue, void (*visitCallback)(void *data));
void paxosQueueDestroy(void *pQueue, void (*pfnFree)(void *data));

#ifdef __cplusplus
}
#endif

#endif
