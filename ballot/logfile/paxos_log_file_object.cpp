// The file object of a log file: opening it (and rebuilding it from the file
// at the first start), renaming, copying it into a new file's object, and
// releasing it.
#include "ballot/logfile/paxos_log_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "ballot/logfile/paxos_log_file_parts.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_instance.h"

using pxlg_file::FileLock;

// A link counts as existing even when its target is gone, since lstat does not follow it. A null
// path or any lstat failure reads as absent.
extern "C" bool paxosLogFileExist(const char *logPath)
{
    struct stat st {};
    return logPath != nullptr && lstat(logPath, &st) == 0;
}

extern "C" PXLG_FILE_INSTANCE_INFO_S *paxosLogFileInit(PAXOS_LOG_FILE_INIT_SET_PARAM_S param, int32_t id)
{
    // Asked before the open, which creates a missing file; afterwards the answer would be true in
    // both cases.
    bool exist = paxosLogFileExist(param.logPath);
    auto *inst = static_cast<PXLG_FILE_INSTANCE_INFO_S *>(calloc(1, sizeof(PXLG_FILE_INSTANCE_INFO_S)));
    if (inst == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d PXLG_FILE_INSTANCE malloc failed", id);
        return nullptr;
    }
    inst->pFile = paxosLogFileOpen(param, id, exist);
    if (inst->pFile == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d open log file failed", id);
        free(inst);
        return nullptr;
    }
    inst->logFilePath = strdup(param.logPath);
    if (inst->logFilePath == nullptr) {
        // The mutex has not been set up yet, so this path releases the file object and the
        // instance and leaves the lock alone.
        paxosFreePxlgFile(inst->pFile);
        free(inst->pFile);
        free(inst);
        return nullptr;
    }
    pthread_mutex_init(&inst->lock, nullptr);
    inst->pFile->paxosInstanceId = id;
    inst->pFile->isSync = param.sync;
    inst->pFile->clusterId = param.clusterId;
    inst->isIndexBuild = false;
    // A file created just now has nothing to read back, so the scan in paxosLogFileStart is
    // skipped for it.
    inst->isIndexBuildNeeded = exist;
    inst->paxosInstanceId = id;
    inst->isOpen = true;
    inst->fileBufSize = param.fileBufSize;
    inst->fileFillupSize = param.fileFillupSize;
    inst->lastWritedPacketLen = 0;
    inst->lastWritedPacketType = PACKET_TYPE_NULL;
    return inst;
}

// Scans an existing file once: the flags change after a successful scan only, so a start after a
// failed one scans again and a start after a good one does not. Then a prepare written by this
// instance and not yet confirmed is made the pending batch.
extern "C" int32_t paxosLogFileStart(PXLG_FILE_INSTANCE_INFO_S *inst)
{
    if (inst == nullptr || inst->pFile == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Param is null.");
        return 1;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    int32_t id = inst->paxosInstanceId;
    if (inst->isIndexBuildNeeded && !inst->isIndexBuild) {
        int32_t ret = paxosLogFileBuildIndex(f);
        // Freed before the result is looked at, so an error return does not keep the file image;
        // the pending batch was copied out of it.
        paxosFreeLogData(f);
        if (ret != PXLG_RESOLVE_END) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Resolve error during paxosLogFileBuildIndex.");
            return 1;
        }
        inst->isIndexBuild = true;
        inst->isIndexBuildNeeded = false;
        if (isPaxosStartWorkCanPrint(id)) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "LIMIT_PRINT: Instance %d INIT from file V (%llu,%llu), ep(%u,%u), pendVal(%s), indexV(%llu,%llu).",
                         id, (unsigned long long)f->firstCommittedVersion, (unsigned long long)f->lastCommittedVersion,
                         f->accepttedEpoch, f->lastEpoch, f->hasPendingPacket ? "true" : "false",
                         (unsigned long long)f->indexStartVersion, (unsigned long long)f->indexEndVersion);
        }
    }
    if (inst->lastWritedPacketType == PACKET_TYPE_PREPARE && inst->lastWritedPacketLen != 0 &&
        f->prepPackBuf != nullptr) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Instance %d has unCommitteded Value, valueLen=%u, pendingEp=%u, accepttedEp=%u.", id,
                     inst->lastWritedPacketLen, f->pendingEpoch, f->accepttedEpoch);
        // With isPrepPackBuf set, pendingValue is prepPackBuf itself, and freeing it would leave
        // the assignment below pointing at freed memory.
        if (!f->isPrepPackBuf) {
            free(f->pendingValue);
        }
        f->hasPendingPacket = true;
        f->isPrepPackBuf = true;
        f->pendingValue = f->prepPackBuf;
        f->pendingValueLen = inst->lastWritedPacketLen;
        f->pendingEpoch = f->accepttedEpoch;
    }
    return 0;
}

// Has no effect; the instance keeps everything until paxosLogFileDestroy.
extern "C" void paxosLogFileClose(PXLG_FILE_INSTANCE_INFO_S *)
{
}

// Takes no lock, so no other thread may still use the instance. A null instance is accepted.
extern "C" int32_t paxosLogFileDestroy(PXLG_FILE_INSTANCE_INFO_S *inst)
{
    if (inst == nullptr) {
        return 0;
    }
    if (inst->pFile != nullptr) {
        paxosFreePxlgFile(inst->pFile);
        free(inst->pFile);
    }
    free(inst->logFilePath);
    pthread_mutex_destroy(&inst->lock);
    free(inst);
    return 0;
}

extern "C" int32_t paxosLogFileRename(PXLG_FILE_INSTANCE_INFO_S *inst, const char *targetName)
{
    if (inst == nullptr || inst->pFile == nullptr || targetName == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PaxosLogFileRename fail");
        return 1;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    // Both copies are made before the file is renamed: after the rename nothing can fail, and the
    // two stored names change together with the file.
    char *name1 = strdup(targetName);
    char *name2 = strdup(targetName);
    if (name1 == nullptr || name2 == nullptr) {
        free(name1);
        free(name2);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PaxosLogFileRename fail");
        return 1;
    }
    // The descriptors stay valid across the rename: the open file is the same.
    if (paxosFileRename(inst->logFilePath, targetName) != 0) {
        free(name1);
        free(name2);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PaxosLogFileRename fail");
        return 1;
    }
    free(inst->logFilePath);
    inst->logFilePath = name1;
    free(f->LogFileName);
    f->LogFileName = name2;
    return 0;
}

extern "C" void paxosLogFileUpdatePxlgFile(PXLG_FILE_S *src, PXLG_FILE_S *dest)
{
    if (src == nullptr || dest == nullptr) {
        return;
    }
    // The struct copy brings every field across; the lines after it put back what dest owns
    // itself. Without them both objects would hold the same buffers, list and descriptors, and
    // each would be their owner.
    PXLG_FILE_S keep = *dest;
    *dest = *src;
    dest->LogFileName = keep.LogFileName;
    dest->readFd = keep.readFd;
    dest->writeFd = keep.writeFd;
    dest->indexList = keep.indexList;
    dest->readBuffer = keep.readBuffer;
    dest->dataSpans = keep.dataSpans;
    dest->dataSpanCount = keep.dataSpanCount;
    dest->prepPackBuf = keep.prepPackBuf;
    dest->prepPackBufLen = keep.prepPackBufLen;
    dest->pendingValue = keep.pendingValue;
    dest->pendingValueLen = keep.pendingValueLen;
    dest->isPrepPackBuf = keep.isPrepPackBuf;
    // Stays false if the copy below cannot be allocated, so dest does not claim a batch it does
    // not hold.
    dest->hasPendingPacket = false;
    // The pending batch travels with the file: an own copy, so the flag and the
    // buffer never part. A prepare written in this process and not yet
    // confirmed becomes the pending batch of the copy.
    const uint8_t *pending = nullptr;
    uint32_t pendingLen = 0;
    if (src->hasPendingPacket && src->pendingValue != nullptr) {
        pending = src->pendingValue;
        pendingLen = src->pendingValueLen;
    } else if (src->prepPackBuf != nullptr && src->prepPackBufLen != 0) {
        pending = src->prepPackBuf;
        pendingLen = src->prepPackBufLen;
    }
    if (pending != nullptr) {
        auto *copy = static_cast<uint8_t *>(malloc(pendingLen));
        if (copy != nullptr) {
            memcpy(copy, pending, pendingLen);
            if (!dest->isPrepPackBuf) {
                free(dest->pendingValue);
            }
            dest->pendingValue = copy;
            dest->pendingValueLen = pendingLen;
            dest->isPrepPackBuf = false;
            dest->hasPendingPacket = true;
            // An unconfirmed prepare has its epoch in accepttedEpoch; pendingVersion and
            // pendingBatchNum already came with the struct copy.
            dest->pendingEpoch = src->hasPendingPacket ? src->pendingEpoch : src->accepttedEpoch;
        }
    }
}

// Summed in 64 bits: offset 0xFFFFFFF0 plus a 52-byte header would wrap to 36 in 32 bits and could
// pass. A header that ends exactly at fileSize counts as no packet.
extern "C" bool paxosLogFileHasNextPacket(PXLG_FILE_S *pxlgFile, uint32_t offset)
{
    return pxlgFile != nullptr && static_cast<uint64_t>(offset) + PXLG_PACKET_HEADER_LEN < pxlgFile->fileSize;
}

// The pending batch counts by its first version: with 1 committed and 2 to 4 pending the answer is
// 2. A null instance or file gives 0.
extern "C" uint64_t paxosLogFileLastVersion(PXLG_FILE_INSTANCE_INFO_S *inst)
{
    if (inst == nullptr || inst->pFile == nullptr) {
        return 0;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    uint64_t pendingLast = f->hasPendingPacket ? f->pendingVersion : 0;
    return f->lastCommittedVersion > pendingLast ? f->lastCommittedVersion : pendingLast;
}
