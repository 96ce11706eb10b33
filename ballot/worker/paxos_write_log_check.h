// Watchdog of the leaders' accept-log writes: one record per watched write,
// one thread that ends the server when a write has taken 30 s or more while
// the server is in its normal state.
#ifndef VORN_BALLOT_PAXOS_WRITE_LOG_CHECK_H
#define VORN_BALLOT_PAXOS_WRITE_LOG_CHECK_H

#include <stdint.h>

#define PAXOS_ISOLATE_MARKER "/ORX/vorn/close_vorn_isolate_node"
#define PAXOS_WRITE_LOG_LIMIT_MS 29999ULL
#define PAXOS_WRITE_LOG_EXIT_STATUS 1

struct writeLogTimeStat {
    writeLogTimeStat *prev;
    writeLogTimeStat *next;
    uint64_t startTime;  // monotonic ms when the write began
    uint64_t endTime;    // when it returned; 0 while it runs
    // Writer and thread both hold the record; the last to let go frees it.
    int refs;
    bool linked;
};

void startPaxosWriteLogCheckThread(void);
void addWriteLogCheckStat2Queue(writeLogTimeStat *record);
void updateWriteLogCheckStat(writeLogTimeStat *record);
void removeWriteLogCheckStatFromQueue(void);
void checkWriteLogTimeout(const writeLogTimeStat *record, uint64_t now, bool *isTimeout);
// Runs write() watched; returns its result.
int32_t paxosWatchedLogWrite(int32_t (*write)(void *arg), void *arg);

// Test seam: the clock, the pause between scans and the marker path; and the
// number of records being watched.
extern "C" void paxosWriteLogCheckSeam(uint64_t (*now)(void), uint32_t scanMs, const char *marker);
extern "C" int32_t paxosWriteLogCheckSeamRecords(void);

#endif
