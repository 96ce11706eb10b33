// The gathering pause: a leader woken with values waiting sleeps 2 ms before
// it forms a batch, so that values proposed close together go out in one
// round. Every single write pays it once, so it is kept to 2 ms and no more:
// it runs to an end fixed on the monotonic clock (a wake-up early for a
// signal sleeps the rest, a clock step changes nothing), and the thread that
// pauses asks the kernel for the least timer slack, where by default a sleep
// may overrun by up to 50 us so that wake-ups can be grouped.
#ifndef BALLOT_PAXOS_LEADER_BATCH_PAUSE_H
#define BALLOT_PAXOS_LEADER_BATCH_PAUSE_H

#include <stdint.h>

constexpr uint32_t PAXOS_GATHER_PAUSE_US = 2000;

// Sleeps the gathering pause on the calling thread (the instance's worker).
void paxosGatherPause(void);

#endif
