// Log files of the consensus log store: the byte format (file header, packets of
// value records, commit confirmations), the in-memory file object with its
// index, the reader that rebuilds it from a file, the writer of each commit type
// and the key reads.
//
// Layout (little-endian, field by field): a 28-byte file header at offset 0,
// then packets back to back. A packet is a 52-byte header, its records (a
// 20-byte head and the value each) and a 12-byte commit confirmation that the
// packet checksum does not cover, so it can be completed in place.
#ifndef VORN_BALLOT_PAXOS_LOG_FILE_H
#define VORN_BALLOT_PAXOS_LOG_FILE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "ballot/paxos_db_types.h"
#include "ballot/paxos_io.h"

#define PXLG_FILE_HEADER_LEN 28U
#define PXLG_PACKET_HEADER_LEN 52U
#define PXLG_RECORD_HEAD_LEN 20U
#define PXLG_CONFIRM_LEN 12U
#define PXLG_PACKET_MIN_LEN (PXLG_PACKET_HEADER_LEN + PXLG_CONFIRM_LEN)

typedef enum PACKET_TYPE_E {
    PACKET_TYPE_COMMIT = 0,
    PACKET_TYPE_COMPOSITE = 1,
} PACKET_TYPE_E;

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

namespace pxlg {

// Decoded packet header.
struct PacketHeader {
    uint32_t packetLength = 0;
    uint32_t packetChecksum = 0;
    uint32_t packetType = 0;
    uint32_t packetDataOffset = 0;
    uint64_t firstCommittedVersion = 0;
    uint64_t lastCommittedVersion = 0;
    uint64_t pendingVersion = 0;
    uint32_t epoch = 0;
    uint32_t batchNum = 0;
};

enum class PacketState {
    Committed,      // checksums pass and the batch is committed
    Pending,        // accepted batch: no confirmation yet, or a torn one
    Truncated,      // fewer bytes left than a packet header, or all zero
    BadMagic,
    BadLength,      // below the minimum or running past the data
    BadChecksum,
    BadRecords,     // records do not fit the packet
};

struct PacketCheck {
    PacketState state = PacketState::Truncated;
    PacketHeader header;
    uint64_t confirmVersion = 0;
    bool confirmChecksumOk = false;
};

void buildFileHeader(uint8_t out[PXLG_FILE_HEADER_LEN], uint64_t firstCommittedVersion);
// 0 good, 1 wrong magic, 2 wrong checksum.
int checkFileHeader(const uint8_t *in);
void buildConfirm(uint8_t out[PXLG_CONFIRM_LEN], uint64_t confirmVersion);
bool confirmChecksumOk(const uint8_t *in);
void parsePacketHeader(const uint8_t *in, PacketHeader *out);
// Checks the packet starting at data[0]; avail is the number of bytes left.
PacketCheck checkPacket(const uint8_t *data, uint64_t avail);
// Whether a pending batch stays once committed packets reach newLast: until
// they reach its end, its tail is still only accepted here.
bool pendingKeptAfter(uint64_t pendingVersion, uint32_t pendingBatchNum, uint64_t newLast);
// Offset of the first well-formed packet after from, or 0 when none.
uint32_t findNextValidPacket(const uint8_t *image, uint32_t size, uint32_t from);
// The same, for packets starting before limit (a packet may run past it).
uint32_t findNextValidPacketBefore(const uint8_t *image, uint32_t size, uint32_t from, uint32_t limit);
const char *packetStateName(PacketState s);

}  // namespace pxlg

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
