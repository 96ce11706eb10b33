// The epoch file: the accepted and last epoch of an instance in two regions, A
// and B, each with its own checksum. Writes alternate between the regions, so a
// torn write damages only the region being written.
//
// Layout (56 bytes, little-endian): a 28-byte file header, region A (accepted
// epoch, last epoch, checksum) at 28, region B at 40, four line feeds at 52.
#ifndef VORN_BALLOT_PAXOS_LOG_EPOCH_H
#define VORN_BALLOT_PAXOS_LOG_EPOCH_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "ballot/store/paxos_db_types.h"
#include "ballot/store/paxos_instance.h"

#define PXLG_EPOCH_FILE_LEN 56U
#define PXLG_EPOCH_REGION_A 28U
#define PXLG_EPOCH_REGION_B 40U
#define PXLG_EPOCH_SUFFIX "-epoch.log"

typedef struct PXLG_EPOCH_FILE_INSTANCE_INFO_S {
    int32_t paxosInstanceId;
    bool bWriteARegion;
    uint32_t accepttedEpochA;
    uint32_t lastEpochA;
    uint32_t accepttedEpochB;
    uint32_t lastEpochB;
    char *logFilePath;
    int epochFd;
    // Keeps readers from seeing a pair half updated by a write.
    pthread_mutex_t lock;
} PXLG_EPOCH_FILE_INSTANCE_INFO_S;

namespace pxlg {
// The 56 bytes of a file holding the given regions.
void buildEpochImage(uint8_t out[PXLG_EPOCH_FILE_LEN], uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB);
void buildEpochRegion(uint8_t out[12], uint32_t accepted, uint32_t last);
bool epochRegionOk(const uint8_t *region);
// Whether pair A (accepted epoch, last epoch) is older than pair B: both
// epochs only grow, the accepted epoch is compared first.
bool epochPairOlder(uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB);
// Whether the next write goes to region A, given the pairs read from the two
// regions (a damaged region counts as 0/0). The other region holds the
// current pair: both epochs only grow and the regions take turns.
bool epochNextWriteIsA(uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB);
}  // namespace pxlg

extern "C" {
PXLG_EPOCH_FILE_INSTANCE_INFO_S *paxosLogEpochFileInit(const char *logPath, int32_t iPaxosInstanceId,
                                                       uint32_t clusterId,
                                                       HANDLE_LOG_FILE_EXCEPTION_CALLBACK callback);
void paxosLogEpochFileDestroy(PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFile);
int32_t paxosLogEpochFileGetKey(PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFile, const char *epochKey,
                                PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t paxosLogEpochFileSetKey(PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFile, const char *epochKey, const void *value,
                                uint32_t valueLen);
int32_t paxosLogEpochFileTransactionCommit(PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFile, TRANSACTION_S *transactionList);
// 0 on success, 1 when the region could not be written (also logged).
int32_t paxosLogEpochFileWrite(PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFile, uint32_t accepttedEpoch,
                               uint32_t lastEpoch);
}

#endif
