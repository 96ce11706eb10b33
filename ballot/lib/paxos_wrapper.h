// Thin wrappers over the operating system for the consensus library: clocks,
// sleeps, threads and semaphores. Failures are logged, never fatal.
#ifndef VORN_BALLOT_PAXOS_WRAPPER_H
#define VORN_BALLOT_PAXOS_WRAPPER_H

#include <semaphore.h>
#include <stdint.h>

// Monotonic microseconds (the name is historical).
uint64_t PAXOS_GetMilliSecond(void);
void paxosSleepMs(uint32_t ms);
// Detached thread; 0 on success.
int32_t paxosThreadCreate(void *(*routine)(void *), void *arg);
int32_t paxosSemInit(sem_t *sem);
void paxosSemPost(sem_t *sem);
void paxosSemWait(sem_t *sem);
void paxosSemDestroy(sem_t *sem);
// Local time of the given wall-clock seconds as "%04d-%02d-%02d %02d:%02d:%02d".
void paxosGetCurStrTime(int64_t seconds, char *out, uint32_t outLen);

#endif
