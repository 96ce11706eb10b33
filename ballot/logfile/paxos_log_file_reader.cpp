// The reader of a log file: rebuilds the file object (committed versions,
// index, pending batch) from the file's bytes, and finds where writing resumes
// or that damage forbids it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ballot/logfile/paxos_log_file_parts.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_instance.h"

using pxlg_file::buildPacketIndex;
using pxlg_file::dropPending;
using pxlg_file::pendingOutlives;
using pxlg_file::updateIndexRegion;

namespace {

void setReadEnd(PXLG_FILE_S *f, uint32_t o)
{
    f->validSize = o;
    f->readCurrentOffset = o;
    f->writeCurrentOffset = o;
}

// Offset of the first valid packet after from, or 0. Only the file's data can
// hold the start of one: its holes are zero and were not read.
uint32_t nextPacketInData(const PXLG_FILE_S *f, uint32_t from)
{
    if (f->dataSpans == nullptr) {
        return pxlg::findNextValidPacket(f->readBuffer, f->fileSize, from);
    }
    for (uint32_t i = 0; i < f->dataSpanCount; i++) {
        uint32_t first = std::max(f->dataSpans[2 * i], from + 1);
        uint32_t next = pxlg::findNextValidPacketBefore(f->readBuffer, f->fileSize, first - 1, f->dataSpans[2 * i + 1]);
        if (next != 0) {
            return next;
        }
    }
    return 0;
}

// Where the scan of the file stopped short of its end: a torn or unwritten tail
// is free space; damage with valid packets after it must not be written over.
int32_t judgeStop(PXLG_FILE_S *f, uint32_t o, const char *why)
{
    uint32_t next = nextPacketInData(f, o);
    if (next != 0) {
        f->isDamaged = true;
        f->damageOffset = o;
        PAXOS_DB_LOG(DBG_LOG_ERROR,
                     "Instance %d log file %s damaged at offset %u (%s), a valid packet follows at offset %u; "
                     "the file is not written.",
                     f->paxosInstanceId, f->LogFileName, o, why, next);
        return PXLG_RESOLVE_DAMAGED_MIDDLE;
    }
    if (why != nullptr) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Instance %d log file %s ends at offset %u (%s).", f->paxosInstanceId,
                     f->LogFileName, o, why);
    }
    return PXLG_RESOLVE_END;
}

const char *stopReason(pxlg::PacketState s)
{
    switch (s) {
        case pxlg::PacketState::Truncated:
            return nullptr;
        default:
            return pxlg::packetStateName(s);
    }
}

}  // namespace

extern "C" int32_t paxosLogFileBuildIndex(PXLG_FILE_S *f)
{
    if (f == nullptr) {
        return PXLG_RESOVLE_READ_RAILED;
    }
    int32_t id = f->paxosInstanceId;
    if (paxosLoadLogData(f) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d load log data failed.", id);
        return PXLG_RESOVLE_READ_RAILED;
    }
    paxosLogFileReadRewind(f);
    if (f->fileSize < PXLG_FILE_HEADER_LEN) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d load file header failed.", id);
        return PXLG_RESOVLE_READ_RAILED;
    }
    const uint8_t *img = f->readBuffer;
    if (img[0] == 0) {
        // Never written, unless packets lie beyond a lost header.
        f->hasFileHeader = false;
        setReadEnd(f, 0);
        if (nextPacketInData(f, PXLG_FILE_HEADER_LEN - 1) != 0) {
            f->isDamaged = true;
            f->damageOffset = 0;
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d log file %s has packets but no file header; the file is not written.",
                         id, f->LogFileName);
            return PXLG_RESOLVE_DAMAGED_MIDDLE;
        }
        return PXLG_RESOLVE_END;
    }
    int hc = pxlg::checkFileHeader(img);
    if (hc != 0 && nextPacketInData(f, PXLG_FILE_HEADER_LEN - 1) == 0) {
        // A header torn before any packet followed it: the file holds nothing
        // yet and is written afresh.
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Instance %d log file %s has a damaged header and no packet; rewriting it.", id,
                     f->LogFileName);
        f->hasFileHeader = false;
        setReadEnd(f, 0);
        return PXLG_RESOLVE_END;
    }
    if (hc == 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d invalid log file format.", id);
        return PXLG_RESOVLE_INVALID_FILE_HEADER;
    }
    if (hc == 2) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d file header checksum not pass, file broken.", id);
        return PXLG_RESOVLE_INVALID_FILE_HEADER;
    }
    // Versions come from the packets only: a header written just before a
    // crash says nothing about what the file holds.
    f->hasFileHeader = true;
    f->readCurrentOffset = PXLG_FILE_HEADER_LEN;
    if (f->indexList == nullptr) {
        f->indexList = paxosListCreate();
        if (f->indexList == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d build index create index list failed.", id);
            return PXLG_RESOLVE_ERROR_MALLOC;
        }
    }
    uint32_t o = PXLG_FILE_HEADER_LEN;
    setReadEnd(f, o);
    while (static_cast<uint64_t>(o) + PXLG_PACKET_HEADER_LEN < f->fileSize) {
        pxlg::PacketCheck c = pxlg::checkPacket(img + o, f->fileSize - o);
        if (c.state != pxlg::PacketState::Committed && c.state != pxlg::PacketState::Pending) {
            if (c.state == pxlg::PacketState::BadMagic && isPaxosStartWorkCanPrint(id)) {
                PAXOS_DB_LOG(DBG_LOG_WARNING, "LIMIT_PRINT: instance %d packet header invalid, wrong  packet magic", id);
            }
            return judgeStop(f, o, stopReason(c.state));
        }
        const pxlg::PacketHeader &h = c.header;
        if (c.state == pxlg::PacketState::Pending) {
            // An accepted batch. It stays pending until a later accepted batch
            // replaces it or committed packets reach its end.
            if (h.packetType == PACKET_TYPE_COMPOSITE && c.confirmVersion != 0 && !c.confirmChecksumOk) {
                PAXOS_DB_LOG(DBG_LOG_WARNING,
                             "Instance %d packet commit section check not pass or commit confirm version not right.", id);
            }
            dropPending(f);
            auto *copy = static_cast<uint8_t *>(malloc(h.packetLength));
            if (copy == nullptr) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d malloc failed.", id);
                return PXLG_RESOLVE_ERROR_MALLOC;
            }
            memcpy(copy, img + o, h.packetLength);
            if (h.pendingVersion == h.firstCommittedVersion) {
                f->firstCommittedVersion = 0;
                f->lastCommittedVersion = 0;
                f->onlyHasOnePendingPacket = true;
            } else {
                f->firstCommittedVersion = h.firstCommittedVersion;
                f->lastCommittedVersion = h.lastCommittedVersion;
            }
            f->pendingVersion = h.pendingVersion;
            f->pendingBatchNum = h.batchNum;
            f->accepttedEpoch = f->lastEpoch = f->pendingEpoch = h.epoch;
            f->pendingValue = copy;
            f->pendingValueLen = h.packetLength;
            f->hasPendingPacket = true;
        } else {
            int32_t ret = buildPacketIndex(f, img + o, o, h);
            if (ret != PXLG_RESOLVE_CONTINUE) {
                return ret;
            }
            // As when it was written: the pending batch stays until a committed
            // packet reaches its end.
            if (!pendingOutlives(f, h.lastCommittedVersion + h.batchNum)) {
                dropPending(f);
                f->pendingEpoch = h.epoch;
                f->pendingVersion = h.pendingVersion;
                f->pendingBatchNum = h.batchNum;
            }
            f->onlyHasOnePendingPacket = false;
            f->accepttedEpoch = f->lastEpoch = h.epoch;
            f->firstCommittedVersion = h.firstCommittedVersion;
            f->lastCommittedVersion = h.lastCommittedVersion + h.batchNum;
            updateIndexRegion(f, h.pendingVersion, h.batchNum);
        }
        o += h.packetLength;
        setReadEnd(f, o);
    }
    return PXLG_RESOLVE_END;
}
