// Rate-limited log lines of the library: each limited site owns a token
// bucket that gains one token per elapsed second up to its cap; a line costs
// 3600 tokens and is dropped (and counted) when fewer are left. The count of
// dropped lines is reported before the next line that passes.
#ifndef VORN_BALLOT_PAXOS_LOG_LIMIT_H
#define VORN_BALLOT_PAXOS_LOG_LIMIT_H

#include <stdint.h>

#include <mutex>

#include "ballot/store/paxos_db_log.h"

#define PAXOS_LOG_LIMIT_COST 3600U

struct PaxosLogBucket {
    std::mutex lock;
    bool started = false;
    uint64_t tokens = 0;
    uint64_t lastSec = 0;
    uint32_t suppressed = 0;
};

// Whether a line of this site may be written now; a pass first reports the
// lines dropped since the last one.
bool paxosLogBucketAllow(PaxosLogBucket *bucket, uint32_t cap, uint32_t level, const char *function, int line);

#define PAXOS_DB_LOG_LIMIT(cap, level, fmt, ...)                                              \
    do {                                                                                      \
        static PaxosLogBucket s_paxosLogBucket_;                                              \
        if (paxosLogBucketAllow(&s_paxosLogBucket_, (cap), (level), __FUNCTION__, __LINE__)) { \
            PAXOS_DB_LOG((level), fmt, ##__VA_ARGS__);                                        \
        }                                                                                     \
    } while (0)

#endif
