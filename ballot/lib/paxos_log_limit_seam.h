// Test seam of the log rate limit: the clock it counts seconds with (null
// restores the monotonic clock).
#ifndef VORN_BALLOT_PAXOS_LOG_LIMIT_SEAM_H
#define VORN_BALLOT_PAXOS_LOG_LIMIT_SEAM_H

#include <stdint.h>

typedef uint64_t (*PaxosLogLimitClock)(void);
void paxosLogLimitSeamSetClock(PaxosLogLimitClock clock);

#endif
