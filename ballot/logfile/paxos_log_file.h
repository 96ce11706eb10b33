// Log files of the consensus log store: the in-memory file object with its
// index, the reader that rebuilds it from a file, the writer of each commit
// type and the key reads, one file each (paxos_log_file_*.cpp); the byte format
// they share is paxos_log_format.h.
#ifndef VORN_BALLOT_PAXOS_LOG_FILE_H
#define VORN_BALLOT_PAXOS_LOG_FILE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "ballot/logfile/paxos_io.h"
#include "ballot/logfile/paxos_log_format.h"
#include "ballot/store/paxos_db_types.h"

typedef enum tagPXLG_RESOLVE_ERROR_CODE_E {
    PXLG_RESOLVE_END = 0,
    PXLG_RESOLVE_ERROR_MALLOC = 1,
    PXLG_RESOVLE_READ_RAILED = 2,
    PXLG_RESOVLE_INVALID_FILE_HEADER = 3,
    // Damaged data with valid packets after it: the file is not written.
    PXLG_RESOLVE_DAMAGED_MIDDLE = 4,
    PXLG_RESOLVE_DEFAULT = 404,
    PXLG_RESOLVE_CONTINUE = 405,
} PXLG_RESOLVE_ERROR_CODE_E;

// The store's handle on one log file.
typedef struct PXLG_FILE_INSTANCE_INFO_S {
    bool isOpen;
    bool isSync;
    bool isIndexBuildNeeded;
    bool isIndexBuild;
    PAXOS_DB_TYPE_E dbType;
    int32_t paxosInstanceId;
    int32_t fileBufSize;
    int32_t fileFillupSize;
    uint32_t lastWritedPacketLen;
    PAXOS_PACKET_TYPE_E lastWritedPacketType;
    PXLG_FILE_S *pFile;
    char *logFilePath;
    // Guards pFile between the worker's commits and readers on other threads.
    pthread_mutex_t lock;
} PXLG_FILE_INSTANCE_INFO_S;

extern "C" {

bool paxosLogFileExist(const char *logPath);
PXLG_FILE_INSTANCE_INFO_S *paxosLogFileInit(PAXOS_LOG_FILE_INIT_SET_PARAM_S logFileInitParam,
                                            int32_t iPaxosInstanceId);
int32_t paxosLogFileStart(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance);
void paxosLogFileClose(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance);
int32_t paxosLogFileDestroy(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance);
int32_t paxosLogFileTransactionCommit(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance, TRANSACTION_S *transactionList);
int32_t paxosLogFileGetKey(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance, const char *prefix, const char *key,
                           PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t paxosLogFileGetKeyUncommit(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance, const char *prefix,
                                   const char *key, PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t packetBuf2EncodedProposal(const void *srcPacketBuf, uint32_t srcPacketBufLen, void **encodedProposals,
                                  uint32_t *encodedProposalslen);
int32_t paxosLogFileRename(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance, const char *targetName);
void paxosLogFileUpdatePxlgFile(PXLG_FILE_S *srcPxlgFile, PXLG_FILE_S *destPxlgFile);
int32_t paxosLogFileBuildIndex(PXLG_FILE_S *pxlgFile);
bool paxosLogFileHasNextPacket(PXLG_FILE_S *pxlgFile, uint32_t offset);

// Largest of the last committed and the pending version (0 for nothing).
uint64_t paxosLogFileLastVersion(PXLG_FILE_INSTANCE_INFO_S *pxlgFileInstance);
}

#endif
