// Write statistics of an instance's log and the two diagnose commands that
// reset and report them.
#ifndef VORN_BALLOT_PAXOS_DIAGNOSE_H
#define VORN_BALLOT_PAXOS_DIAGNOSE_H

#include <stdint.h>

#include "ballot/lib/paxos_log_stats.h"

#define PAXOS_DIAGNOSE_FILE "/ORX/zozove_data/vorn/paxos_count_info"

typedef enum PAXOS_DIAGNOSE_E {
    PAXOS_DIAGNOSE_INDEX_CLEAR_INFO = 0,
    PAXOS_DIAGNOSE_INDEX_GET_INFO = 1,
    PAXOS_DIAGNOSE_GET_MSG_INFO = 2,
    PAXOS_DIAGNOSE_GET_TIME_INFO = 3,
} PAXOS_DIAGNOSE_E;

struct PAXOS_ENGINE_INSTANCE_S;

void paxosDiagnoseInit(PAXOS_ENGINE_INSTANCE_S *paxosInstance);
// Counts one log write of ms milliseconds.
void paxosDiagnoseCountWrite(PAXOS_ENGINE_INSTANCE_S *paxosInstance, uint64_t ms);
// Both run with the library mutex held.
int32_t paxosDiagnoseCmdDone(PAXOS_DIAGNOSE_E cmdType, int32_t paxosInstanceId, char *info, int32_t maxLen);
int32_t paxosDiagnoseInitInstance(int32_t paxosInstanceId, char *info, int32_t maxLen);
int32_t paxosDiagnoseGetAllInfo(int32_t paxosInstanceId, char *info, int32_t maxLen);
char *paxosDiagnoseGetRecentRecord(PAXOS_ENGINE_INSTANCE_S *paxosInstance);
void paxosDiagnoseInitPrintIndex(int32_t *index, int32_t setIndex, int32_t maxIndex);

// Test seam: where the recent-writes file goes (null restores the default).
extern "C" void paxosDiagnoseSeamSetFile(const char *path);

#endif
