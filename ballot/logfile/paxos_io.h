// Byte-level I/O of the log files and the epoch file: opening and preallocating
// a file, positioned writes with data synchronisation, positioned reads,
// loading a whole file, rename and directory synchronisation. Plain descriptors
// are used throughout (every one close-on-exec), so nothing sits in a user-space
// buffer when a write reports success on a synchronous file.
#ifndef VORN_BALLOT_PAXOS_IO_H
#define VORN_BALLOT_PAXOS_IO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ballot/lib/paxos_list.h"
#include "ballot/store/paxos_db_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PXLG_FILL_DEFAULT_BYTES 4194304U
#define PXLG_FILL_MIN_KIB 200
#define PXLG_FILL_MAX_KIB 20480
#define PXLG_BUF_MIN_KIB 20
#define PXLG_BUF_MAX_KIB 500
#define PXLG_BUF_DEFAULT_KIB 200

typedef struct PAXOS_LOG_FILE_INIT_SET_PARAM_S {
    const char *logPath;
    bool sync;
    int32_t fileBufSize;
    int32_t fileFillupSize;
    uint32_t clusterId;
} PAXOS_LOG_FILE_INIT_SET_PARAM_S;

typedef struct PAXOS_INDEX_ITEM_S {
    uint64_t version;
    uint32_t offset;
    uint32_t contentSize;
    bool isPacket;
    uint32_t batchNum;
    uint32_t batchIndex;
    PAXOS_LIST_S *subIndexList;
} PAXOS_INDEX_ITEM_S;

// One open log file and the state rebuilt from it.
typedef struct PXLG_FILE_S {
    uint64_t firstCommittedVersion;
    uint64_t lastCommittedVersion;
    uint64_t indexStartVersion;
    uint64_t indexEndVersion;
    uint64_t pendingVersion;
    uint32_t pendingBatchNum;
    uint32_t pendingEpoch;
    uint32_t lastEpoch;
    uint32_t accepttedEpoch;
    int32_t paxosInstanceId;
    uint32_t clusterId;
    uint32_t currentSize;
    uint32_t readCurrentOffset;
    uint32_t writeCurrentOffset;
    char *LogFileName;
    int readFd;
    int writeFd;
    bool isIndexStart;
    PAXOS_LIST_S *indexList;
    bool hasPendingPacket;
    bool onlyHasOnePendingPacket;
    bool isPrepPackBuf;
    uint32_t pendingValueLen;
    uint8_t *pendingValue;
    bool isSync;
    bool hasFileHeader;
    uint8_t *readBuffer;
    // Byte ranges of readBuffer read from the file, as start/end pairs; the
    // rest are holes of the file and stay zero. Null: all of it was read.
    uint32_t *dataSpans;
    uint32_t dataSpanCount;
    uint8_t *prepPackBuf;
    uint32_t prepPackBufLen;
    uint32_t fileSize;
    uint32_t validSize;
    // Damage found before further valid packets: writing would overwrite them.
    bool isDamaged;
    uint32_t damageOffset;
} PXLG_FILE_S;

uint64_t paxosDbNowUs(void);

PXLG_FILE_S *paxosLogFileOpen(PAXOS_LOG_FILE_INIT_SET_PARAM_S logFileInitParam, int32_t iPaxosInstanceId,
                              bool fileExist);
int32_t paxosLogFileFillup(int32_t iPaxosInstanceId, int fd, const char *path, int32_t fileFillupSize);
void paxosSetPxlgFileSize(bool bIsFirstCreateFile, PXLG_FILE_S *pxlgFile, int32_t fileFillupSize);
// Writes all len bytes at offset, going on after short and interrupted
// writes. false (errno set) when a write fails.
bool paxosWriteAllAt(int fd, uint64_t offset, const void *buffer, size_t len);
int32_t paxosLogFileWrite(PXLG_FILE_S *pio, uint32_t offset, const void *buffer, uint32_t len);
int32_t paxosLogFileRead(PXLG_FILE_S *pio, uint32_t offset, void *buffer, size_t len, bool isReadBuffer);
void paxosLogFileReadRewind(PXLG_FILE_S *pxlgFile);
// Loads the file into readBuffer; only its data is read, holes (the unwritten
// pre-allocated tail) are zero in the buffer without a read. 0 or 1.
int32_t paxosLoadLogData(PXLG_FILE_S *pxlgFile);
// Frees readBuffer and its data ranges.
void paxosFreeLogData(PXLG_FILE_S *pxlgFile);
int64_t paxosFileGetFileSize(int fd, const char *filePath);
int32_t paxosFileRename(const char *fromName, const char *toName);
void paxosFileClose(int fd);
void paxosFreePxlgFile(PXLG_FILE_S *pxlgFile);
void paxosFreeIndexItem(void *data);
void paxosFreeIndexItemInner(void *data);

// Owner-only read and write for every file of the directory whose name starts
// with the last part of path; done in process, never through a shell. 0 or 5.
int32_t paxosChmodFileAttr(const char *filePath, bool bSqliteDb);
// Makes the directory entry of path durable (fsync of its directory). 0 or 1.
int32_t paxosSyncParentDir(const char *path);
// Whether two directories are one (the same path, a link or a bind mount).
bool paxosSameDirectory(const char *a, const char *b);
// Removes one file and syncs its directory; a missing file is not an error. 0 or 1.
int32_t paxosRemoveFileDurable(const char *path);
// Copies a file into dir under its own name (replacing one there), syncing the
// copy and the directory. 0 or 1.
int32_t paxosCopyFileToDir(const char *srcPath, const char *dir);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "ballot/logfile/paxos_io_fault.h"

// How a durable write ended: made, its write failed, or its fdatasync did.
enum class PaxosWriteEnd : uint8_t { DONE, WRITE_FAILED, SYNC_FAILED };
// Writes len bytes at offset of one of the instance's files, then, when sync
// (or when a failed sync is armed), makes them durable. A fault armed for
// that file fails it as a disk would; any failure leaves errno set and is
// recorded as the instance's last store error.
PaxosWriteEnd paxosWriteDurable(int32_t instanceId, PaxosIoFile file, int fd, uint64_t offset, const void *buffer,
                                uint32_t len, bool sync);
#endif

#endif
