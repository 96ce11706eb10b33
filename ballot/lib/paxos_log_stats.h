// Statistics of an instance's log writes: how many, how long, and a ring of
// the latest ones. The engine counts here each committed transaction its log
// store reports (paxos_store_report.h); the diagnose commands
// (paxos_diagnose.h) reset and report them.
#ifndef VORN_BALLOT_PAXOS_LOG_STATS_H
#define VORN_BALLOT_PAXOS_LOG_STATS_H

#include <stdint.h>

#define PAXOS_DIAGNOSE_RING 500

typedef struct PAXOS_DIAGNOSE_S {
    char diagnoseMaxWriteDate[20];
    char diagnoseMinWriteDate[20];
    int32_t diagnoseWriteIndex;
    int32_t diagnoseWriteMaxIndex;
    uint64_t diagnoseAllWriteNum;
    uint64_t diagnoseMaxWriteTime;
    uint64_t diagnoseMinWriteTime;
    int64_t diagnoseWriteDate[PAXOS_DIAGNOSE_RING];
    uint64_t diagnoseWriteTime[PAXOS_DIAGNOSE_RING];
    uint64_t diagnoseAllWriteTime;
} PAXOS_DIAGNOSE_S;

// Counts one log write of ms milliseconds.
void paxosDiagnoseCountWriteTime(PAXOS_DIAGNOSE_S *diagnose, uint64_t ms);

#endif
