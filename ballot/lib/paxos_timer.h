// Process-wide one-shot timers in ticks of 100 ms: a fixed pool of records, a
// pending list ordered by expiry holding each entry's distance to the one
// before it, and one thread that advances the list and runs expired callbacks.
#ifndef VORN_BALLOT_PAXOS_TIMER_H
#define VORN_BALLOT_PAXOS_TIMER_H

#include <stdint.h>

#define PAXOS_TIMER_INVALID_ID 0xFFFFFFFFU
#define PAXOS_TIMER_NO_LINK 0xFFFFU
#define PAXOS_MAX_TIMER_NUM 2000

typedef void (*paxosTimerCallback)(void *param, uint32_t length);

typedef struct PAXOS_TIMER_S {
    uint16_t uiPrevTimer;
    uint16_t uiNextTimer;
    uint16_t uiIdentify;
    uint16_t uiTimerId;
    int64_t iTimeOutSec;
    paxosTimerCallback pfnTimerProc;
    void *pParam;
    uint32_t uLen;
} PAXOS_TIMER_S;

int32_t paxosTimerInit(uint16_t v_uiMaxTimer);
// The callback owns the parameter once it runs; a stop hands it to freeCallback.
uint32_t paxosStartTimer(int64_t timeout, paxosTimerCallback timerCallback, void *pParam, uint32_t uLen);
int32_t paxosStopTimer(uint32_t v_uiTimerId, void (*freeCallback)(void *param, uint32_t len));
void paxosTimerExit(void);
bool paxosGetTimerExitFlag(void);

// Test seam: the length of a tick in milliseconds (0 restores 100).
extern "C" void paxosTimerSeamSetTickMs(uint32_t ms);
// Test seam: manual ticking. While on, the timer thread leaves the pending
// list alone and each paxosTimerSeamTick advances it by one tick, running the
// expired callbacks on the caller's thread.
extern "C" void paxosTimerSeamSetManual(bool manual);
extern "C" void paxosTimerSeamTick(void);
// Test view: slot numbers of the pending timers in expiry order and their deltas.
extern "C" int32_t paxosTimerSeamPending(uint16_t *slots, int64_t *deltas, int32_t max);

#endif
