/*
 * Stores an instance's batches as checksummed packets in one log file and rebuilds its state from
 * them at start. Start scans an existing file into an index of packets and records; after that a
 * commit builds a packet, writes it and then updates the index and positions, and reads of single
 * versions go through the index. An accepted batch is held as the pending packet until its
 * confirmation is rewritten in place or later packets supersede it. Init comes first, then Start,
 * then commits and reads, which share the file object under the instance's mutex.
 */
#include "ballot/paxos_log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/paxos_crc32.h"
#include "ballot/paxos_log_buffer.h"
#include "ballot/paxos_db_log.h"
#include "ballot/paxos_instance.h"

using paxos_crc::crcWithZeroField;
using paxos_crc::getU32;
using paxos_crc::getU64;
using paxos_crc::putU32;
using paxos_crc::putU64;

namespace {

// findNextValidPacketBefore searches for the first of these bytes, so the two have to change
// together.
const uint8_t kPacketMagic[4] = {0x0A, 0x0A, 0x0A, 0x0A};
const char kFileMagic[4] = {'P', 'X', 'L', 'G'};

// Packet header field offsets.
constexpr uint32_t kPhLength = 4;
constexpr uint32_t kPhChecksum = 8;
constexpr uint32_t kPhType = 12;
constexpr uint32_t kPhDataOffset = 16;
constexpr uint32_t kPhFirst = 20;
constexpr uint32_t kPhLast = 28;
constexpr uint32_t kPhPending = 36;
constexpr uint32_t kPhEpoch = 44;
constexpr uint32_t kPhBatchNum = 48;

// Holds the mutex for the object's lifetime, so each early return releases it. Copying is disabled
// because a copy would unlock a second time.
class FileLock {
public:
    explicit FileLock(PXLG_FILE_INSTANCE_INFO_S *inst) : m_(&inst->lock) { pthread_mutex_lock(m_); }
    ~FileLock() { pthread_mutex_unlock(m_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Joins without a separator: "paxos" and "_last_committed" give "paxos_last_committed", the form
// kManageFields lists. Each part is cut at 1024 bytes. The caller frees the result, which is null
// when a part is null or memory runs out.
char *joinKey(const char *prefix, const char *key)
{
    if (prefix == nullptr || key == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PstrCat input str1 and str2 is NULL.");
        return nullptr;
    }
    size_t a = strnlen(prefix, 1024);
    size_t b = strnlen(key, 1024);
    auto *out = static_cast<char *>(malloc(a + b + 1));
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out, prefix, a);
    memcpy(out + a, key, b);
    out[a + b] = '\0';
    return out;
}

// Accepts decimal digits only, with no sign or blank, and writes *out only on success.
bool parseVersion(const char *text, uint64_t *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tested before the multiplication, so v cannot wrap. 18446744073709551615 passes; for
        // 18446744073709551616 the last digit is 6 and v is 1844674407370955161, one above the
        // limit of 1844674407370955160.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Record entries of one packet, and the packet entry itself, appended to the
// file's index.
int32_t buildPacketIndex(PXLG_FILE_S *f, const uint8_t *packet, uint32_t offset, const pxlg::PacketHeader &h)
{
    // The record sizes below are used as they stand, so the packet must be one that checkPacket
    // has accepted or that buildPacket has made. A failure leaves no partial entry in the index.
    if (f->indexList == nullptr) {
        f->indexList = paxosListCreate();
        if (f->indexList == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d indexList create malloc failed.", f->paxosInstanceId);
            return PXLG_RESOLVE_ERROR_MALLOC;
        }
    }
    auto *item = static_cast<PAXOS_INDEX_ITEM_S *>(calloc(1, sizeof(PAXOS_INDEX_ITEM_S)));
    if (item == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d index item malloc failed.", f->paxosInstanceId);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    item->version = h.pendingVersion;
    item->offset = offset;
    item->contentSize = h.packetLength;
    item->isPacket = true;
    item->batchNum = h.batchNum;
    item->subIndexList = paxosListCreate();
    if (item->subIndexList == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d build subIndexList failed.", f->paxosInstanceId);
        free(item);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    // batchIndex counts from 1, which fileIndexRead relies on. Records of 30, 40 and 50 bytes get
    // offsets 0, 30 and 70 past the packet header.
    for (uint32_t i = 1; i <= h.batchNum; i++) {
        uint32_t size = getU32(packet + r + 4);
        auto *rec = static_cast<PAXOS_INDEX_ITEM_S *>(calloc(1, sizeof(PAXOS_INDEX_ITEM_S)));
        // An appended record belongs to the sub-list from then on, so only the one that could not
        // be appended is freed by hand.
        if (rec == nullptr || paxosListAppend(item->subIndexList, rec) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d build subIndexList failed.", f->paxosInstanceId);
            free(rec);
            paxosFreeIndexItem(item);
            return PXLG_RESOLVE_ERROR_MALLOC;
        }
        rec->offset = offset + r;
        rec->contentSize = size;
        rec->batchIndex = i;
        rec->batchNum = h.batchNum;
        r += size;
    }
    if (paxosListAppend(f->indexList, item) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d add index item to index list failed.", f->paxosInstanceId);
        paxosFreeIndexItem(item);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    return PXLG_RESOLVE_CONTINUE;
}

// Widens the version range that paxosLogFileGetKey tests before it reads. The first batch sets
// both ends: pv 5 with three values gives 5 to 7. A batch that follows on, from 8 with two values,
// moves the end to 9.
void updateIndexRegion(PXLG_FILE_S *f, uint64_t pv, uint32_t n)
{
    if (n == 0) {
        return;
    }
    if (!f->isIndexStart) {
        f->indexStartVersion = pv;
        f->indexEndVersion = pv + n - 1;
        f->isIndexStart = true;
    } else if (pv >= f->indexEndVersion) {
        f->indexEndVersion += n;
    } else if (pv + n - 1 > f->indexEndVersion) {
        // An overlapping batch moves the end only to its own last version: a region of 5 to 9 and
        // a batch from 8 with four values end at 11.
        f->indexEndVersion = pv + n - 1;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Instance %d update index region (%llu,%llu,%llu) batchNum(%u) pendingV(%llu).",
                     f->paxosInstanceId, (unsigned long long)f->indexStartVersion,
                     (unsigned long long)f->indexEndVersion, (unsigned long long)pv, n, (unsigned long long)pv);
    }
}

// pendingValue may be the same buffer as prepPackBuf, which isPrepPackBuf tells. Then prepPackBuf
// remains the owner and dropPrepPack frees it; freeing here as well would release it twice.
void dropPending(PXLG_FILE_S *f)
{
    if (!f->isPrepPackBuf) {
        free(f->pendingValue);
    }
    f->pendingValue = nullptr;
    f->pendingValueLen = 0;
    f->isPrepPackBuf = false;
    f->hasPendingPacket = false;
}

// Unlinks the pending batch first when it shares the buffer, since pendingValue would otherwise
// point at freed memory. A pending batch with a buffer of its own is left alone.
void dropPrepPack(PXLG_FILE_S *f)
{
    if (f->isPrepPackBuf) {
        f->pendingValue = nullptr;
        f->pendingValueLen = 0;
        f->isPrepPackBuf = false;
        f->hasPendingPacket = false;
    }
    free(f->prepPackBuf);
    f->prepPackBuf = nullptr;
    f->prepPackBufLen = 0;
}

// Whether the pending batch still holds versions the file has not learnt once
// its committed versions reach newLast. Such a batch stays: a catch-up answer
// may stop inside it, and its tail may be chosen while this member is the
// only one a new leader hears it from.
bool pendingOutlives(const PXLG_FILE_S *f, uint64_t newLast)
{
    return f->hasPendingPacket && pxlg::pendingKeptAfter(f->pendingVersion, f->pendingBatchNum, newLast);
}

// Keeps the pending batch across a committed packet written after it: a
// prepare written in this process becomes a buffer of the pending batch's own.
void keepPendingOnly(PXLG_FILE_S *f)
{
    // Only ownership moves. pendingValue already points at the buffer, so clearing prepPackBuf
    // without a free makes the pending batch its sole owner, and a following dropPrepPack frees
    // nothing.
    if (f->isPrepPackBuf) {
        f->isPrepPackBuf = false;
        f->prepPackBuf = nullptr;
        f->prepPackBufLen = 0;
    }
}

// The next packet is written at o, so a torn packet beyond it gets written over.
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
        // Spans are pairs of start and end. The search starts one past its argument, hence first -
        // 1: with from 100 and a span of 0 to 4096, first is 101 and so is the first offset tried.
        // A span that ends at or before from finds nothing.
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
    // A valid packet further on shows that the break is damage and not a tail. The mark set here
    // makes paxosLogFileTransactionCommit refuse later writes, which would otherwise start at o
    // and run over that packet.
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

// The null for Truncated keeps judgeStop from logging a warning at an ordinary end of data.
const char *stopReason(pxlg::PacketState s)
{
    switch (s) {
        case pxlg::PacketState::Truncated:
            return nullptr;
        default:
            return pxlg::packetStateName(s);
    }
}

// paxosLogFileWrite reports success as 1, while this function returns 0 for success. hasFileHeader
// is set after the write, so the next commit tries again when it failed.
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
    // A packet with no records would be rejected by checkPacket when read back, and
    // confirmVersionFor would name the version before the batch. A batch whose values are all
    // empty is refused here too.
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
    // The packet header stores this version and the scan adds batchNum to it. A transaction made
    // from an older position would give the file a wrong last version after a restart.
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

// A nonzero version marks the packet as committed: version 11 with three values gives 13. A
// prepare gets 0 and so reads back as pending. A learnt batch gets 0 as well, but its packet type
// alone makes checkPacket call it committed.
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
    // Value bytes, 20 for each record's head and 64 for the packet's header and confirmation: two
    // values of 100 bytes in all give 204. The sum is done in 64 bits so that a total beyond 32
    // bits is refused and does not wrap.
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
        // With batchStartIndex 2 the first two values are skipped and the third becomes the first
        // record. Management entries do not count, as nextValueEntry passes over them.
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
        // Computed last, because it covers the lengths and the value written just above.
        // fileIndexRead repeats the same sum on each read.
        putU32(rec, crcWithZeroField(rec, kv->valueLen + PXLG_RECORD_HEAD_LEN, 0));
        pos += kv->valueLen + PXLG_RECORD_HEAD_LEN;
        taken++;
    }
    // The list ran out early. Going on would write a header that promises more records than the
    // packet holds.
    if (taken < t->batchNum) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "transaction commit fail, scanRecordCnt %u - startIndex %u != batchNum %u", seen,
                     t->batchStartIndex, t->batchNum);
        pxlgGivePacketBuffer(buf, cap);
        return 1;
    }
    uint32_t len = pos + PXLG_CONFIRM_LEN;
    memcpy(buf, kPacketMagic, 4);
    putU32(buf + kPhLength, len);
    // A learnt batch is written as a plain commit. The other types become composite packets, whose
    // state rests on the confirmation at their end.
    putU32(buf + kPhType, t->commitType == PACKET_TYPE_COMMIT_LEARN ? PACKET_TYPE_COMMIT : PACKET_TYPE_COMPOSITE);
    putU32(buf + kPhDataOffset, PXLG_PACKET_HEADER_LEN);
    putU64(buf + kPhFirst, t->firstCommittedVersion);
    putU64(buf + kPhLast, t->lastCommittedVerison);
    putU64(buf + kPhPending, t->version);
    putU32(buf + kPhEpoch, t->accepttedEpoch);
    putU32(buf + kPhBatchNum, t->batchNum);
    // The sum leaves out the confirmation, which has a checksum of its own. That is what lets
    // updateLogFilePrepareCommit rewrite the confirmation without touching the rest of the packet.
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
    // On success the packet buffer is kept as prepPackBuf for a prepare and given back for the
    // other types. After a failed build there is no buffer to return.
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
    // With last 10 and a pending batch of 11 to 15, a learnt batch of three reaches 13 and the
    // pending batch stays. A batch of five reaches 15 and drops it.
    if (keep) {
        keepPendingOnly(f);
    } else {
        dropPending(f);
        f->pendingVersion = t->version;
        f->pendingBatchNum = t->batchNum;
    }
    if (t->commitType == PACKET_TYPE_PREPARE) {
        // Frees the buffer of an earlier prepare, which dropPending has already unlinked. This has
        // to come before the new buffer is stored, or the new one would be freed.
        dropPrepPack(f);
        f->prepPackBuf = buf;
        f->prepPackBufLen = len;
        // The accepted batch is answered at once, as it is after a restart:
        // recovery may read it back without the store being reopened.
        f->hasPendingPacket = true;
        // From here pendingValue and prepPackBuf name one buffer, and this flag is what keeps it
        // from being freed twice.
        f->isPrepPackBuf = true;
        f->pendingValue = buf;
        f->pendingValueLen = len;
        f->pendingEpoch = f->accepttedEpoch;
        return 0;
    }
    // A kept prepare is superseded as well; only a confirmation written right
    // after it may complete it in place.
    dropPrepPack(f);
    // Has to follow the pendingOutlives test above, which adds batchNum to the old value.
    f->lastCommittedVersion += t->batchNum;
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(buf, &h);
    // Relies on writeCurrentOffset standing at the packet's end after the write, so the packet
    // starts len bytes before it.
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
    // Needs confirmMatchesPrepare to have accepted the transaction: nothing below compares the
    // kept packet with it again.
    if (f->prepPackBufLen == 0 || f->prepPackBuf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d former prepare packet is invalid", inst->paxosInstanceId);
        return 1;
    }
    uint8_t conf[PXLG_CONFIRM_LEN];
    pxlg::buildConfirm(conf, t->version + t->batchNum - 1);
    // The prepare is the last packet in the file, so its confirmation is the last 12 bytes before
    // the write position: with that position at 1000 it starts at 988.
    if (paxosLogFileWrite(f, f->writeCurrentOffset - PXLG_CONFIRM_LEN, conf, PXLG_CONFIRM_LEN) != 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write log file commit fail", inst->paxosInstanceId);
        return 1;
    }
    f->lastCommittedVersion += t->batchNum;
    inst->lastWritedPacketLen = f->prepPackBufLen;
    // The type is no longer a prepare, so confirmMatchesPrepare does not accept this packet a
    // second time.
    inst->lastWritedPacketType = t->commitType;
    memcpy(f->prepPackBuf + f->prepPackBufLen - PXLG_CONFIRM_LEN, conf, PXLG_CONFIRM_LEN);
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(f->prepPackBuf, &h);
    int32_t ret = buildPacketIndex(f, f->prepPackBuf, f->writeCurrentOffset - f->prepPackBufLen, h);
    // The index holds offsets and sizes, not pointers into the buffer, so the buffer can go. This
    // also clears a pending batch that shares it, as that batch is now committed.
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
        // The size tests come before memcmp, so the compare stays inside the records.
        if (psize != kv->valueLen || psize > end - r - PXLG_RECORD_HEAD_LEN ||
            (psize > 0 && memcmp(packet + r + PXLG_RECORD_HEAD_LEN, kv->value, psize) != 0)) {
            return false;
        }
        r += PXLG_RECORD_HEAD_LEN + psize;
        taken++;
    }
    // Both tests are needed: the count shows that no value is missing from the packet, and r at
    // the end shows that the packet has no further record.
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
    // paxosLogFileInit sets the last type to PACKET_TYPE_NULL, so after a restart a confirmation
    // is appended as a whole packet until a new prepare has been written.
    if (inst->lastWritedPacketType != PACKET_TYPE_PREPARE || f->prepPackBuf == nullptr ||
        f->prepPackBufLen < PXLG_PACKET_MIN_LEN || t->batchStartIndex != 0) {
        return false;
    }
    pxlg::PacketHeader h;
    pxlg::parsePacketHeader(f->prepPackBuf, &h);
    return h.pendingVersion == t->version && h.batchNum == t->batchNum && h.epoch == t->accepttedEpoch &&
           packetHoldsValues(f->prepPackBuf, f->prepPackBufLen, t);
}

// Walks the index from its front to the packet that covers v, then to the record inside it, and
// reads that record from the file. When two packets cover v, the earlier one answers. The value
// returned is a malloc copy that passes to the caller.
int32_t fileIndexRead(PXLG_FILE_S *f, uint64_t v, PAXOS_VALUE_INFO_S *out)
{
    PAXOS_INDEX_ITEM_S *rec = nullptr;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(f->indexList);
    while (rec == nullptr && paxosIteratorHasNext(it)) {
        auto *pk = static_cast<PAXOS_INDEX_ITEM_S *>(paxosIteratorNext(&it));
        if (pk == nullptr || v < pk->version || v >= pk->version + pk->batchNum) {
            continue;
        }
        // Version 12 in a packet that starts at 10 has batchIndex 3.
        uint32_t want = static_cast<uint32_t>(v - pk->version + 1);
        PAXOS_LIST_ITERATOR_S *rit = paxosListIterator(pk->subIndexList);
        while (paxosIteratorHasNext(rit)) {
            auto *r = static_cast<PAXOS_INDEX_ITEM_S *>(paxosIteratorNext(&rit));
            if (r != nullptr && r->batchIndex == want) {
                rec = r;
                break;
            }
        }
    }
    if (rec == nullptr || rec->contentSize < PXLG_RECORD_HEAD_LEN) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d get index info of version %llu failed.", f->paxosInstanceId,
                     (unsigned long long)v);
        return PAXOSDB_ERROR;
    }
    auto *buf = static_cast<uint8_t *>(malloc(rec->contentSize));
    if (buf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read version %llu malloc failed.", f->paxosInstanceId,
                     (unsigned long long)v);
        return PAXOSDB_ERROR;
    }
    if (paxosLogFileRead(f, rec->offset, buf, rec->contentSize, false) != 1) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read version %llu failed.", f->paxosInstanceId, (unsigned long long)v);
        free(buf);
        return PAXOSDB_ERROR;
    }
    uint32_t stored = getU32(buf);
    // A zero checksum field is reported as a missing key, while the mismatches below are reported
    // as an error.
    if (stored == 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read version %llu checksum not pass.", f->paxosInstanceId,
                     (unsigned long long)v);
        free(buf);
        return PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    }
    uint32_t total = getU32(buf + 4);
    uint32_t psize = getU32(buf + 16);
    // The record is checked at each read and not just in the scan at start, so bytes that have
    // changed on disk since then give an error and not a wrong value. Its lengths must agree with
    // the index as well.
    uint32_t calc = crcWithZeroField(buf, rec->contentSize, 0);
    if (calc != stored || total != rec->contentSize || psize + PXLG_RECORD_HEAD_LEN != total) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Read ver %llu fail,oft=%u,sz=%u,cksum exp %u!=calc %u,recSz=%u,plSz=%u.",
                     (unsigned long long)v, rec->offset, rec->contentSize, stored, calc, total, psize);
        free(buf);
        return PAXOSDB_ERROR;
    }
    // An empty value still gets one byte, so success is not mistaken for a failed malloc. The
    // length stays 0.
    void *value = malloc(psize > 0 ? psize : 1);
    if (value == nullptr) {
        free(buf);
        return PAXOSDB_ERROR;
    }
    memcpy(value, buf + PXLG_RECORD_HEAD_LEN, psize);
    free(buf);
    out->value = value;
    out->len = psize;
    return PAXOSDB_SUCCESS;
}

struct ManageField {
    const char *name;
    uint32_t bytes;
    uint64_t (*get)(const PXLG_FILE_S *);
};

// These answers come from the file object in memory, not from the disk. Each getter widens its
// field to 64 bits, and bytes tells readManage how many to hand out.
const ManageField kManageFields[] = {
    {"paxos_first_committed", 8, [](const PXLG_FILE_S *f) -> uint64_t { return f->firstCommittedVersion; }},
    {"paxos_last_committed", 8, [](const PXLG_FILE_S *f) -> uint64_t { return f->lastCommittedVersion; }},
    {"paxos_pending_v", 8, [](const PXLG_FILE_S *f) -> uint64_t { return f->pendingVersion; }},
    {"paxos_pending_epoch", 4, [](const PXLG_FILE_S *f) -> uint64_t { return f->pendingEpoch; }},
    {"paxos_batch_num", 4, [](const PXLG_FILE_S *f) -> uint64_t { return f->pendingBatchNum; }},
    {"paxos_delete_log_version", 8, [](const PXLG_FILE_S *f) -> uint64_t { return f->pendingVersion; }},
};

int32_t readManage(PXLG_FILE_S *f, const char *joined, PAXOS_VALUE_INFO_S *out)
{
    for (const ManageField &m : kManageFields) {
        if (strcmp(joined, m.name) != 0) {
            continue;
        }
        auto *buf = static_cast<uint8_t *>(malloc(m.bytes));
        if (buf == nullptr) {
            return PAXOSDB_ERROR;
        }
        uint64_t v = m.get(f);
        if (m.bytes == 8) {
            memcpy(buf, &v, 8);
        } else {
            // Narrowed before the copy, so the four bytes are the value itself whatever the
            // machine's byte order.
            auto v32 = static_cast<uint32_t>(v);
            memcpy(buf, &v32, 4);
        }
        out->value = buf;
        out->len = m.bytes;
        return PAXOSDB_SUCCESS;
    }
    return PAXOSDB_ERROR;
}

}  // namespace

namespace pxlg {

void buildFileHeader(uint8_t out[PXLG_FILE_HEADER_LEN], uint64_t firstCommittedVersion)
{
    memcpy(out, kFileMagic, 4);
    putU32(out + 4, 1);
    putU64(out + 8, firstCommittedVersion);
    putU32(out + 16, PXLG_FILE_HEADER_LEN);
    putU32(out + 20, 0);
    putU32(out + 24, 0);
    putU32(out + 24, crcWithZeroField(out, PXLG_FILE_HEADER_LEN, 24));
}

// Returns 0 for a good header, 1 for wrong magic and 2 for a checksum mismatch.
int checkFileHeader(const uint8_t *in)
{
    if (memcmp(in, kFileMagic, 4) != 0) {
        return 1;
    }
    return crcWithZeroField(in, PXLG_FILE_HEADER_LEN, 24) == getU32(in + 24) ? 0 : 2;
}

// A confirmVersion of 0 still gets a valid checksum, so a fresh pending packet can be told from
// one with a torn confirmation.
void buildConfirm(uint8_t out[PXLG_CONFIRM_LEN], uint64_t confirmVersion)
{
    putU64(out, confirmVersion);
    putU32(out + 8, 0);
    putU32(out + 8, crcWithZeroField(out, PXLG_CONFIRM_LEN, 8));
}

bool confirmChecksumOk(const uint8_t *in)
{
    return crcWithZeroField(in, PXLG_CONFIRM_LEN, 8) == getU32(in + 8);
}

// Reads without any check, so in must hold a whole packet header.
void parsePacketHeader(const uint8_t *in, PacketHeader *out)
{
    out->packetLength = getU32(in + kPhLength);
    out->packetChecksum = getU32(in + kPhChecksum);
    out->packetType = getU32(in + kPhType);
    out->packetDataOffset = getU32(in + kPhDataOffset);
    out->firstCommittedVersion = getU64(in + kPhFirst);
    out->lastCommittedVersion = getU64(in + kPhLast);
    out->pendingVersion = getU64(in + kPhPending);
    out->epoch = getU32(in + kPhEpoch);
    out->batchNum = getU32(in + kPhBatchNum);
}

// Judges header size, magic, length, checksum, records and confirmation in that order, because
// each test makes the reads of the next one stay inside avail. The header in the result is filled
// only once the magic has matched.
PacketCheck checkPacket(const uint8_t *data, uint64_t avail)
{
    PacketCheck c;
    if (avail < PXLG_PACKET_HEADER_LEN) {
        c.state = PacketState::Truncated;
        return c;
    }
    if (memcmp(data, kPacketMagic, 4) != 0) {
        // A header of zeros is space that was not written and counts as the end of the data. Any
        // other bytes here are wrong magic.
        bool allZero = true;
        for (uint32_t i = 0; i < PXLG_PACKET_HEADER_LEN && allZero; i++) {
            allZero = data[i] == 0;
        }
        c.state = allZero ? PacketState::Truncated : PacketState::BadMagic;
        return c;
    }
    parsePacketHeader(data, &c.header);
    const PacketHeader &h = c.header;
    // This also catches a packet cut off by the end of the file: a length of 500 with 300 bytes
    // left gives BadLength. The lower bound keeps the subtraction of PXLG_CONFIRM_LEN below from
    // wrapping.
    if (h.packetLength < PXLG_PACKET_MIN_LEN || h.packetLength > avail) {
        c.state = PacketState::BadLength;
        return c;
    }
    if (crcWithZeroField(data, h.packetLength - PXLG_CONFIRM_LEN, kPhChecksum) != h.packetChecksum) {
        c.state = PacketState::BadChecksum;
        return c;
    }
    // Records must fill the packet exactly, each inside it.
    uint32_t end = h.packetLength - PXLG_CONFIRM_LEN;
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    bool ok = h.batchNum > 0;
    for (uint32_t i = 0; ok && i < h.batchNum; i++) {
        if (r + PXLG_RECORD_HEAD_LEN > end) {
            ok = false;
            break;
        }
        uint32_t total = getU32(data + r + 4);
        uint32_t psize = getU32(data + r + 16);
        // The order matters: total is known to cover the head before the head is subtracted from
        // it, and the test above has shown that r lies before end.
        if (total < PXLG_RECORD_HEAD_LEN || psize != total - PXLG_RECORD_HEAD_LEN || total > end - r) {
            ok = false;
            break;
        }
        r += total;
    }
    if (!ok || r != end) {
        c.state = PacketState::BadRecords;
        return c;
    }
    const uint8_t *conf = data + end;
    c.confirmVersion = getU64(conf);
    c.confirmChecksumOk = confirmChecksumOk(conf);
    // A learnt batch is committed whatever its confirmation says. A composite packet needs a
    // nonzero version with a good checksum; with a zero or torn one it falls back to pending, so
    // the accepted batch is still kept.
    if (h.packetType == PACKET_TYPE_COMMIT) {
        c.state = PacketState::Committed;
    } else if (c.confirmVersion == 0 || !c.confirmChecksumOk) {
        c.state = PacketState::Pending;
    } else {
        c.state = PacketState::Committed;
    }
    return c;
}

// A pending batch of 11 to 15 is kept while newLast is 14 and goes when it reaches 15. The test
// for an empty batch keeps 0 + 0 - 1 from wrapping to the highest version.
bool pendingKeptAfter(uint64_t pendingVersion, uint32_t pendingBatchNum, uint64_t newLast)
{
    return pendingBatchNum > 0 && newLast < pendingVersion + pendingBatchNum - 1;
}

uint32_t findNextValidPacket(const uint8_t *image, uint32_t size, uint32_t from)
{
    return findNextValidPacketBefore(image, size, from, size);
}

// Returns 0 for none, which no hit can equal because the search starts at from + 1. The limit
// bounds where a packet may start, while its body may run on up to size.
uint32_t findNextValidPacketBefore(const uint8_t *image, uint32_t size, uint32_t from, uint32_t limit)
{
    if (image == nullptr) {
        return 0;
    }
    limit = std::min(limit, size);
    for (uint32_t o = from + 1; o < limit && o + PXLG_PACKET_MIN_LEN <= size;) {
        const void *hit = memchr(image + o, 0x0A, limit - o);
        if (hit == nullptr) {
            return 0;
        }
        o = static_cast<uint32_t>(static_cast<const uint8_t *>(hit) - image);
        if (o + PXLG_PACKET_MIN_LEN > size) {
            return 0;
        }
        // The full check, checksum included, rejects 0x0A bytes that merely occur inside a value.
        // After such a hit the search moves on by a single byte.
        PacketCheck c = checkPacket(image + o, size - o);
        if (c.state == PacketState::Committed || c.state == PacketState::Pending) {
            return o;
        }
        o++;
    }
    return 0;
}

const char *packetStateName(PacketState s)
{
    switch (s) {
        case PacketState::Committed:
            return "committed";
        case PacketState::Pending:
            return "pending";
        case PacketState::Truncated:
            return "end of data";
        case PacketState::BadMagic:
            return "wrong packet magic";
        case PacketState::BadLength:
            return "packet length out of range";
        case PacketState::BadChecksum:
            return "packet checksum mismatch";
        case PacketState::BadRecords:
            return "records do not fit the packet";
    }
    return "unknown";
}

}  // namespace pxlg

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// Any failure of the call reads as absent.
extern "C" bool paxosLogFileExist(const char *logPath)
{
    struct stat st {};
    return logPath != nullptr && lstat(logPath, &st) == 0;
}

extern "C" PXLG_FILE_INSTANCE_INFO_S *paxosLogFileInit(PAXOS_LOG_FILE_INIT_SET_PARAM_S param, int32_t id)
{
    // Asked before the open, which may create the file and so hide the answer.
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
    // A file that did not exist has no packets to scan, so Start skips the index build for it.
    inst->isIndexBuildNeeded = exist;
    inst->paxosInstanceId = id;
    inst->isOpen = true;
    inst->fileBufSize = param.fileBufSize;
    inst->fileFillupSize = param.fileFillupSize;
    inst->lastWritedPacketLen = 0;
    inst->lastWritedPacketType = PACKET_TYPE_NULL;
    return inst;
}

// Replays the packets in file order, so the positions end as the last accepted packet left them.
// PXLG_RESOLVE_END is the one result that lets Start succeed, and it covers an empty file and a
// torn tail too. The caller has to release the loaded data with paxosFreeLogData on success and
// failure alike.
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
    // A written header begins with 'P', so a zero first byte means that no header reached the
    // disk.
    if (img[0] == 0) {
        // Never written, unless packets lie beyond a lost header.
        f->hasFileHeader = false;
        setReadEnd(f, 0);
        // The search starts one past its argument, so this tries the first place where a packet
        // can lie.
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
    // Packets follow the bad header here, so the file is refused and not written afresh.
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
            // The batch needs a copy of its own, because Start frees the loaded data right after
            // the scan.
            auto *copy = static_cast<uint8_t *>(malloc(h.packetLength));
            if (copy == nullptr) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d malloc failed.", id);
                return PXLG_RESOLVE_ERROR_MALLOC;
            }
            memcpy(copy, img + o, h.packetLength);
            // A batch whose header names its own version as the first committed one is taken to
            // have nothing committed before it, so both positions go back to 0.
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
            // The header holds the position before the packet, so last 10 with three values gives
            // 13.
            f->lastCommittedVersion = h.lastCommittedVersion + h.batchNum;
            updateIndexRegion(f, h.pendingVersion, h.batchNum);
        }
        o += h.packetLength;
        // The write position moves only past accepted packets. Wherever the scan stops, the next
        // packet goes right behind the last good one.
        setReadEnd(f, o);
    }
    return PXLG_RESOLVE_END;
}

// The index is built once. A later call skips the scan and only links a prepare that is still
// waiting for its confirmation.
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
    // False on the first call after init, which clears the last packet's type. Later it makes the
    // kept prepare the pending batch. A pending value with a buffer of its own is freed first; a
    // shared one is prepPackBuf itself and must stay.
    if (inst->lastWritedPacketType == PACKET_TYPE_PREPARE && inst->lastWritedPacketLen != 0 &&
        f->prepPackBuf != nullptr) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Instance %d has unCommitteded Value, valueLen=%u, pendingEp=%u, accepttedEp=%u.", id,
                     inst->lastWritedPacketLen, f->pendingEpoch, f->accepttedEpoch);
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

// Does nothing: the object stays in use until paxosLogFileDestroy releases it.
extern "C" void paxosLogFileClose(PXLG_FILE_INSTANCE_INFO_S *)
{
}

// Frees the file object, the path and the lock. No other call may hold or wait for the lock at
// this point. Null is accepted.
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

// Runs all its tests before the first write, so a refused transaction changes neither the file nor
// the object. Returns 0 on success.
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
    // The header goes out with the first commit and not at init. writeCurrentOffset is read for
    // the packet only after this, so the first packet lands behind the header.
    if (!f->hasFileHeader) {
        if (writeLogFileHeader(inst) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d write log file header fail", id);
            return 1;
        }
    }
    int32_t ret = 0;
    switch (t->commitType) {
        case PACKET_TYPE_COMMIT_CONFIRM:
            // A match costs a rewrite of the confirmation alone. Without one the case falls
            // through and the batch is appended whole.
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

// Unpacks a packet's records into a proposal list and encodes that list for the caller, who gets
// the encoded buffer. The list and its copies of the values are freed on success and failure
// alike.
extern "C" int32_t packetBuf2EncodedProposal(const void *srcPacketBuf, uint32_t srcPacketBufLen,
                                             void **encodedProposals, uint32_t *encodedProposalslen)
{
    if (srcPacketBuf == nullptr || srcPacketBufLen == 0 || encodedProposals == nullptr ||
        encodedProposalslen == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Invalid packet buf");
        return 1;
    }
    const auto *pkt = static_cast<const uint8_t *>(srcPacketBuf);
    pxlg::PacketCheck c = pxlg::checkPacket(pkt, srcPacketBufLen);
    if (c.state != pxlg::PacketState::Committed && c.state != pxlg::PacketState::Pending) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Invalid packet buf");
        return 1;
    }
    PAXOS_LIST_S *list = paxosListCreate();
    if (list == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos create list fail");
        return 1;
    }
    auto freeElem = [](paxos_elem_t e) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
        if (vp != nullptr) {
            free(vp->value.buffer);
            free(vp);
        }
    };
    int32_t ret = 0;
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    for (uint32_t i = 0; i < c.header.batchNum; i++) {
        // checkPacket has shown that each record covers its head and fits the packet, so the
        // subtraction cannot wrap.
        uint32_t total = getU32(pkt + r + 4);
        uint32_t psize = total - PXLG_RECORD_HEAD_LEN;
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(calloc(1, sizeof(VERSION_PROPOSAL_S)));
        void *copy = malloc(psize > 0 ? psize : 1);
        if (vp == nullptr || copy == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos malloc fail");
            free(vp);
            free(copy);
            ret = 1;
            break;
        }
        memcpy(copy, pkt + r + PXLG_RECORD_HEAD_LEN, psize);
        // Records carry no version of their own: a pendingVersion of 11 makes them 11, 12, 13 and
        // so on.
        vp->version = c.header.pendingVersion + i;
        vp->value.size = psize;
        vp->value.buffer = copy;
        if (paxosListAppend(list, vp) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "List append failed");
            freeElem(vp);
            ret = 1;
            break;
        }
        r += total;
    }
    if (ret == 0) {
        // The encoder may be absent; then the conversion fails and no call is made through null.
        if (paxosEncodeCodecProposals == nullptr ||
            paxosEncodeCodecProposals(list, encodedProposals, encodedProposalslen) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Endcode proposal list fail");
            ret = 1;
        }
    }
    paxosListDestroy(list, freeElem);
    return ret;
}

// Answers a management field from memory or a version's value from the file. On success the value
// is newly allocated and passes to the caller.
extern "C" int32_t paxosLogFileGetKey(PXLG_FILE_INSTANCE_INFO_S *inst, const char *prefix, const char *key,
                                      PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    if (inst == nullptr || inst->pFile == nullptr || valueInfoPtr == nullptr) {
        return PAXOSDB_ERROR;
    }
    char *joined = joinKey(prefix, key);
    if (joined == nullptr) {
        return PAXOSDB_ERROR;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    int32_t ret;
    uint64_t v = 0;
    // A joined key that contains "paxos" is taken as a management field, and anything else must
    // parse as a version number.
    if (strstr(joined, "paxos") != nullptr) {
        ret = readManage(f, joined, valueInfoPtr);
    } else if (!parseVersion(joined, &v)) {
        ret = PAXOSDB_ERROR;
    } else if (!f->isIndexStart || v < f->indexStartVersion || v > f->indexEndVersion) {
        ret = PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    } else if (v == f->lastCommittedVersion + 1) {
        if (!f->hasPendingPacket) {
            ret = PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
        } else {
            void *enc = nullptr;
            uint32_t encLen = 0;
            ret = packetBuf2EncodedProposal(f->pendingValue, f->pendingValueLen, &enc, &encLen);
            if (ret == 0) {
                valueInfoPtr->value = enc;
                valueInfoPtr->len = encLen;
            }
        }
    } else {
        ret = fileIndexRead(f, v, valueInfoPtr);
    }
    free(joined);
    return ret;
}

// Returns the whole pending batch in encoded form, whatever version the key names.
extern "C" int32_t paxosLogFileGetKeyUncommit(PXLG_FILE_INSTANCE_INFO_S *inst, const char *prefix, const char *key,
                                              PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    if (inst == nullptr || inst->pFile == nullptr || valueInfoPtr == nullptr) {
        return PAXOSDB_ERROR;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    if (!f->hasPendingPacket) {
        return PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    }
    // The joined key is not used: the call serves to reject a null prefix or key.
    char *joined = joinKey(prefix, key);
    if (joined == nullptr) {
        return PAXOSDB_ERROR;
    }
    free(joined);
    void *enc = nullptr;
    uint32_t encLen = 0;
    if (packetBuf2EncodedProposal(f->pendingValue, f->pendingValueLen, &enc, &encLen) != 0) {
        return PAXOSDB_ERROR;
    }
    valueInfoPtr->value = enc;
    valueInfoPtr->len = encLen;
    return PAXOSDB_SUCCESS;
}

extern "C" int32_t paxosLogFileRename(PXLG_FILE_INSTANCE_INFO_S *inst, const char *targetName)
{
    if (inst == nullptr || inst->pFile == nullptr || targetName == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PaxosLogFileRename fail");
        return 1;
    }
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    // Both copies are made before the rename, so nothing can fail after it and leave the names
    // behind the file. Two are needed because logFilePath and LogFileName are freed separately.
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

// Copies the positions, epochs and flags of src while dest keeps its own name, descriptors, index
// and buffers. With a plain copy both objects would free the same memory. No lock is taken here,
// so the caller has to keep other users of both objects away.
extern "C" void paxosLogFileUpdatePxlgFile(PXLG_FILE_S *src, PXLG_FILE_S *dest)
{
    if (src == nullptr || dest == nullptr) {
        return;
    }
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
        // Without memory hasPendingPacket stays false, so dest does not claim a batch whose bytes
        // it lacks.
        if (copy != nullptr) {
            memcpy(copy, pending, pendingLen);
            // When dest shares its pending value with prepPackBuf, that buffer stays and is freed
            // through prepPackBuf later.
            if (!dest->isPrepPackBuf) {
                free(dest->pendingValue);
            }
            dest->pendingValue = copy;
            dest->pendingValueLen = pendingLen;
            dest->isPrepPackBuf = false;
            dest->hasPendingPacket = true;
            dest->pendingEpoch = src->hasPendingPacket ? src->pendingEpoch : src->accepttedEpoch;
        }
    }
}

// Looks at sizes only, not at what lies there. The sum is done in 64 bits, so an offset near the
// 32-bit limit does not wrap.
extern "C" bool paxosLogFileHasNextPacket(PXLG_FILE_S *pxlgFile, uint32_t offset)
{
    return pxlgFile != nullptr && static_cast<uint64_t>(offset) + PXLG_PACKET_HEADER_LEN < pxlgFile->fileSize;
}

// Gives the higher of the last committed version and the pending batch's first version: last 10
// with a pending batch of 11 to 13 gives 11.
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
