// Write statistics of an instance's log and the two diagnose commands that
// reset and report them.
#ifndef VORN_BALLOT_PAXOS_DIAGNOSE_H
#define VORN_BALLOT_PAXOS_DIAGNOSE_H

#include <stdint.h>

#define PAXOS_DIAGNOSE_RING 500
#define PAXOS_DIAGNOSE_FILE "/ORX/zozove_data/vorn/paxos_count_info"

typedef enum PAXOS_DIAGNOSE_E {
    PAXOS_DIAGNOSE_INDEX_CLEAR_INFO = 0,
    PAXOS_DIAGNOSE_INDEX_GET_INFO = 1,
    PAXOS_DIAGNOSE_GET_MSG_INFO = 2,
    PAXOS_DIAGNOSE_GET_TIME_INFO = 3,
} PAXOS_DIAGNOSE_E;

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

struct PAXOS_ENGINE_INSTANCE_S;

void paxosDiagnoseInit(PAXOS_ENGINE_INSTANCE_S *paxosInstance);
// Counts one log write of ms milliseconds.
void paxosDiagnoseCountWrite(PAXOS_ENGINE_INSTANCE_S *paxosInstance, uint64_t ms);
// The same on the statistics themselves: what the log store calls after each
// committed transaction.
void paxosDiagnoseCountWriteTime(PAXOS_DIAGNOSE_S *diagnose, uint64_t ms);
// Both run with the library mutex held.
int32_t paxosDiagnoseCmdDone(PAXOS_DIAGNOSE_E cmdType, int32_t paxosInstanceId, char *info, int32_t maxLen);
int32_t paxosDiagnoseInitInstance(int32_t paxosInstanceId, char *info, int32_t maxLen);
int32_t paxosDiagnoseGetAllInfo(int32_t paxosInstanceId, char *info, int32_t maxLen);
char *paxosDiagnoseGetRecentRecord(PAXOS_ENGINE_INSTANCE_S *paxosInstance);
void paxosDiagnoseInitPrintIndex(int32_t *index, int32_t setIndex, int32_t maxIndex);

// Test seam: where the recent-writes file goes (null restores the default).
extern "C" void paxosDiagnoseSeamSetFile(const char *path);

#endif
