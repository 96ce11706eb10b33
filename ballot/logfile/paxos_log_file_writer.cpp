// The writers of a log file: a packet appended for each commit type, or the
// confirmation of the prepare written last completed in place. The file object
// changes only after its bytes are written.
#include <cstring>

#include "ballot/logfile/paxos_crc32.h"
#include "ballot/logfile/paxos_log_buffer.h"
#include "ballot/logfile/paxos_log_file_parts.h"
#include "ballot/store/paxos_db_log.h"

using paxos_crc::crcWithZeroField;
using paxos_crc::getU32;
using paxos_crc::putU32;
using paxos_crc::putU64;
using pxlg_file::buildPacketIndex;
using pxlg_file::dropPending;
using pxlg_file::dropPrepPack;
using pxlg_file::FileLock;
using pxlg_file::keepPendingOnly;
using pxlg_file::pendingOutlives;
using pxlg_file::updateIndexRegion;
using namespace pxlg;

namespace {

int32_t writeLogFileHeader(PXLG_FILE_INSTANCE_INFO_S *inst)
{
    PXLG_FILE_S *f = inst->pFile;
    uint8_t hdr[PXLG_FILE_HEADER_LEN];
    pxlg::buildFileHeader(hdr, f->firstCommittedVersion);
    if (paxosLogFileWrite(f, 0, hdr, sizeof(hdr)) != 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write file header fail", inst->paxosInstanceId);
        return 1;
    }
    f->hasFileHeader = true;
    return 0;
}

bool checkLogFileTransCommitParam(PXLG_FILE_INSTANCE_INFO_S *inst, const TRANSACTION_S *t)
{
    int32_t id = inst->paxosInstanceId;
    if (t->commitType < PACKET_TYPE_PREPARE || t->commitType > PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d transaction commit fail, invalid commitType %d", id,
                     (int)t->commitType);
        return false;
    }
    if (t->batchNum == 0 || t->batchSize == 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d invalid transactionList, batchNum %u batchSize %u", id,
                     t->batchNum, t->batchSize);
        return false;
    }
    // The skipped entries precede the batch: a batch split at a snapshot may
    // skip more values than it keeps. The packet builder checks that enough
    // value entries follow.
    if (t->batchStartIndex > 0x7FFFFFFFU) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d invalid transactionList, batchStartIndex %u more than batchNum %u -1",
                     id, t->batchStartIndex, t->batchNum);
        return false;
    }
    if (t->lastCommittedVerison != inst->pFile->lastCommittedVersion) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d transaction commit fail, fileInst lastV %llu != transaction lastV %llu",
                     id, (unsigned long long)inst->pFile->lastCommittedVersion,
                     (unsigned long long)t->lastCommittedVerison);
        return false;
    }
    return true;
}

// The transaction's next value entry (manage entries skipped), or null at its end.
PAXOS_TRANSACTION_KEY_VALUE_S *nextValueEntry(PAXOS_LIST_ITERATOR_S **it)
{
    while (paxosIteratorHasNext(*it)) {
        auto *kv = static_cast<PAXOS_TRANSACTION_KEY_VALUE_S *>(paxosIteratorNext(it));
        if (kv != nullptr && kv->op == OP_PUT) {
            return kv;
        }
    }
    return nullptr;
}

uint64_t confirmVersionFor(const TRANSACTION_S *t)
{
    switch (t->commitType) {
        case PACKET_TYPE_COMMIT_CONFIRM:
        case PACKET_TYPE_COMMIT_SINGLE:
        case PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT:
            return t->version + t->batchNum - 1;
        default:
            return 0;
    }
}

// Builds the packet for the transaction; the buffer (a packet buffer of
// capacity *outCap, malloc memory) and its length.
int32_t buildPacket(PXLG_FILE_INSTANCE_INFO_S *inst, TRANSACTION_S *t, uint8_t **out, uint32_t *outLen,
                    uint32_t *outCap)
{
    int32_t id = inst->paxosInstanceId;
    uint64_t cap64 = static_cast<uint64_t>(t->batchSize) + 20ULL * t->batchNum + 64ULL;
    if (cap64 > 0xFFFFFFFFULL) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d malloc packet buffer fail", id);
        return 1;
    }
    uint32_t cap = 0;
    uint8_t *buf = pxlgTakePacketBuffer(static_cast<uint32_t>(cap64), &cap);
    if (buf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d malloc packet buffer fail", id);
        return 1;
    }
    uint32_t pos = PXLG_PACKET_HEADER_LEN;
    uint32_t seen = 0;
    uint32_t taken = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(t->list);
    PAXOS_TRANSACTION_KEY_VALUE_S *kv = nullptr;
    while (taken < t->batchNum && (kv = nextValueEntry(&it)) != nullptr) {
        seen++;
        if (seen <= t->batchStartIndex) {
            continue;
        }
        uint64_t need = static_cast<uint64_t>(pos) - PXLG_PACKET_HEADER_LEN + 72ULL + kv->valueLen;
        if (need > cap || (kv->valueLen > 0 && kv->value == nullptr)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d malloc fail", id);
            pxlgGivePacketBuffer(buf, cap);
            return 1;
        }
        uint8_t *rec = buf + pos;
        putU32(rec + 4, kv->valueLen + PXLG_RECORD_HEAD_LEN);
        putU32(rec + 8, 16);
        putU32(rec + 12, 1);
        putU32(rec + 16, kv->valueLen);
        if (kv->valueLen > 0) {
            memcpy(rec + PXLG_RECORD_HEAD_LEN, kv->value, kv->valueLen);
        }
        putU32(rec, crcWithZeroField(rec, kv->valueLen + PXLG_RECORD_HEAD_LEN, 0));
        pos += kv->valueLen + PXLG_RECORD_HEAD_LEN;
        taken++;
    }
    if (taken < t->batchNum) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "transaction commit fail, scanRecordCnt %u - startIndex %u != batchNum %u", seen,
                     t->batchStartIndex, t->batchNum);
        pxlgGivePacketBuffer(buf, cap);
        return 1;
    }
    uint32_t len = pos + PXLG_CONFIRM_LEN;
    memcpy(buf, kPacketMagic, 4);
    putU32(buf + kPhLength, len);
    putU32(buf + kPhType, t->commitType == PACKET_TYPE_COMMIT_LEARN ? PACKET_TYPE_COMMIT : PACKET_TYPE_COMPOSITE);
    putU32(buf + kPhDataOffset, PXLG_PACKET_HEADER_LEN);
    putU64(buf + kPhFirst, t->firstCommittedVersion);
    putU64(buf + kPhLast, t->lastCommittedVerison);
    putU64(buf + kPhPending, t->version);
    putU32(buf + kPhEpoch, t->accepttedEpoch);
    putU32(buf + kPhBatchNum, t->batchNum);
    putU32(buf + kPhChecksum, crcWithZeroField(buf, len - PXLG_CONFIRM_LEN, kPhChecksum));
    pxlg::buildConfirm(buf + pos, confirmVersionFor(t));
    *out = buf;
    *outLen = len;
    *outCap = cap;
    return 0;
}

// Appends one packet. Every change of the file object happens only after the
// packet is written: a failed write leaves the object as it was.
int32_t updateLogFilePacket(PXLG_FILE_INSTANCE_INFO_S *inst, TRANSACTION_S *t, uint32_t writeOffset)
{
    PXLG_FILE_S *f = inst->pFile;
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint32_t cap = 0;
    if (buildPacket(inst, t, &buf, &len, &cap) != 0) {
        return 1;
    }
    if (paxosLogFileWrite(f, writeOffset, buf, len) != 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write packet fail", inst->paxosInstanceId);
        pxlgGivePacketBuffer(buf, cap);
        return 1;
    }
    f->accepttedEpoch = t->accepttedEpoch;
    inst->lastWritedPacketLen = len;
    inst->lastWritedPacketType = t->commitType;
    f->onlyHasOnePendingPacket = false;
    // A new accept log replaces the pending batch, and so does a committed
    // packet that reaches its end; one that learns only part of it does not.
    bool keep = t->commitType != PACKET_TYPE_PREPARE && pendingOutlives(f, f->lastCommittedVersion + t->batchNum);
    if (keep) {
        keepPendingOnly(f);
    } else {
        dropPending(f);
        f->pendingVersion = t->version;
        f->pendingBatchNum = t->batchNum;
    }
    if (t->commitType == PACKET_TYPE_PREPARE) {
        dropPrepPack(f);
        f->prepPackBuf = buf;
        f->prepPackBufLen = len;
        // The accepted batch is answered at once, as it is after a restart:
        // recovery may read it back without the store being reopened.
        f->hasPendingPacket = true;
        f->isPrepPackBuf = true;
        f->pendingValue = buf;
        f->pendingValueLen = len;
        f->pendingEpoch = f->accepttedEpoch;
        return 0;
    }
    // A kept prepare is superseded as well; only a confirmation written right
    // after it may complete it in place.
    dropPrepPack(f);
    f->lastCommittedVersion += t->batchNum;
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(buf, &h);
    int32_t ret = buildPacketIndex(f, buf, f->writeCurrentOffset - len, h);
    pxlgGivePacketBuffer(buf, cap);
    if (ret != PXLG_RESOLVE_CONTINUE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d build index at committed fail, ret = %d", inst->paxosInstanceId,
                     ret);
        return ret;
    }
    f->accepttedEpoch = h.epoch;
    updateIndexRegion(f, h.pendingVersion, h.batchNum);
    return 0;
}

// Completes the prepare packet written last in place: only its 12-byte
// confirmation is rewritten. A torn confirmation reads back as pending.
int32_t updateLogFilePrepareCommit(PXLG_FILE_INSTANCE_INFO_S *inst, TRANSACTION_S *t)
{
    PXLG_FILE_S *f = inst->pFile;
    if (f->prepPackBufLen == 0 || f->prepPackBuf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d former prepare packet is invalid", inst->paxosInstanceId);
        return 1;
    }
    uint8_t conf[PXLG_CONFIRM_LEN];
    pxlg::buildConfirm(conf, t->version + t->batchNum - 1);
    if (paxosLogFileWrite(f, f->writeCurrentOffset - PXLG_CONFIRM_LEN, conf, PXLG_CONFIRM_LEN) != 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write log file commit fail", inst->paxosInstanceId);
        return 1;
    }
    f->lastCommittedVersion += t->batchNum;
    inst->lastWritedPacketLen = f->prepPackBufLen;
    inst->lastWritedPacketType = t->commitType;
    memcpy(f->prepPackBuf + f->prepPackBufLen - PXLG_CONFIRM_LEN, conf, PXLG_CONFIRM_LEN);
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(f->prepPackBuf, &h);
    int32_t ret = buildPacketIndex(f, f->prepPackBuf, f->writeCurrentOffset - f->prepPackBufLen, h);
    dropPrepPack(f);
    if (ret != PXLG_RESOLVE_CONTINUE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d build index fail", inst->paxosInstanceId);
        return 1;
    }
    f->accepttedEpoch = h.epoch;
    updateIndexRegion(f, h.pendingVersion, h.batchNum);
    return 0;
}

// Whether the packet's records hold exactly the transaction's values, in order.
bool packetHoldsValues(const uint8_t *packet, uint32_t len, const TRANSACTION_S *t)
{
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    uint32_t end = len - PXLG_CONFIRM_LEN;
    uint32_t taken = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(t->list);
    PAXOS_TRANSACTION_KEY_VALUE_S *kv = nullptr;
    while (taken < t->batchNum && (kv = nextValueEntry(&it)) != nullptr) {
        if (r + PXLG_RECORD_HEAD_LEN > end) {
            return false;
        }
        uint32_t psize = getU32(packet + r + 16);
        if (psize != kv->valueLen || psize > end - r - PXLG_RECORD_HEAD_LEN ||
            (psize > 0 && memcmp(packet + r + PXLG_RECORD_HEAD_LEN, kv->value, psize) != 0)) {
            return false;
        }
        r += PXLG_RECORD_HEAD_LEN + psize;
        taken++;
    }
    return taken == t->batchNum && r == end;
}

// Whether the confirmation belongs to the prepare packet written last: the
// same versions under the same epoch with the same values. Anything else is
// another leader's (or another round's) batch for those versions and is
// written whole instead; confirming the kept packet would store values that
// were never chosen as committed.
bool confirmMatchesPrepare(PXLG_FILE_INSTANCE_INFO_S *inst, const TRANSACTION_S *t)
{
    PXLG_FILE_S *f = inst->pFile;
    if (inst->lastWritedPacketType != PACKET_TYPE_PREPARE || f->prepPackBuf == nullptr ||
        f->prepPackBufLen < PXLG_PACKET_MIN_LEN || t->batchStartIndex != 0) {
        return false;
    }
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(f->prepPackBuf, &h);
    return h.pendingVersion == t->version && h.batchNum == t->batchNum && h.epoch == t->accepttedEpoch &&
           packetHoldsValues(f->prepPackBuf, f->prepPackBufLen, t);
}

}  // namespace

extern "C" int32_t paxosLogFileTransactionCommit(PXLG_FILE_INSTANCE_INFO_S *inst, TRANSACTION_S *t)
{
    if (inst == nullptr || inst->pFile == nullptr || t == nullptr) {
        return 1;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    int32_t id = inst->paxosInstanceId;
    if (f->isDamaged) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d log file %s is damaged at offset %u, refusing to write", id,
                     f->LogFileName, f->damageOffset);
        return 1;
    }
    if (!checkLogFileTransCommitParam(inst, t)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Invalid transaction commit param");
        return 1;
    }
    if (!f->hasFileHeader) {
        if (writeLogFileHeader(inst) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write log file header fail", id);
            return 1;
        }
    }
    int32_t ret = 0;
    switch (t->commitType) {
        case PACKET_TYPE_COMMIT_CONFIRM:
            if (confirmMatchesPrepare(inst, t)) {
                ret = updateLogFilePrepareCommit(inst, t);
                if (ret != 0) {
                    PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos intstance %d update prepare zone fail, ret = %d", id, ret);
                }
                break;
            }
            [[fallthrough]];
        case PACKET_TYPE_PREPARE:
        case PACKET_TYPE_COMMIT_LEARN:
        case PACKET_TYPE_COMMIT_SINGLE:
        case PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT:
            // Always appended: a durable batch is never overwritten, and the
            // reader treats a pending packet as superseded by a later pending
            // one or by committed packets that reach its end.
            ret = updateLogFilePacket(inst, t, f->writeCurrentOffset);
            if (ret != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d append new packet fail, ret = %d", id, ret);
            }
            break;
        default:
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Invalid commit type %d", (int)t->commitType);
            ret = 1;
            break;
    }
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d log file transaction commit fail", id);
    }
    return ret;
}
