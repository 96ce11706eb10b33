// The key reads of a log file: a committed value by its version through the
// index, the accepted batch by the version it starts at, and the manage keys
// (committed versions, pending state) from the file object.
#include <cstdlib>
#include <cstring>

#include "ballot/logfile/paxos_crc32.h"
#include "ballot/logfile/paxos_log_file_parts.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_instance.h"

using paxos_crc::crcWithZeroField;
using paxos_crc::getU32;
using pxlg_file::FileLock;

namespace {

// The caller frees the result. Each part is read up to 1024 bytes, so a longer one is cut there; a
// null part or a failed malloc gives null. "paxos" and "_pending_v" join into a name that
// readManage looks up, while an empty prefix and "12" give "12", which parseVersion takes.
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

// Takes plain decimal digits and nothing else: empty text, a sign, a space or a number above
// UINT64_MAX is refused, and *out is written on success alone.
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
        // Tested before the multiplication, which could wrap. With v at 1844674407370955161 a
        // digit 5 still passes, since (UINT64_MAX - 5) / 10 equals v, while a digit 6 gives a
        // limit one lower and is refused.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Searches the index in two levels, packet entry by version range and then record entry by
// position, and reads that one record from the file. The lists are walked without locking here, so
// the caller must hold the instance lock. On success out gets a malloc'd buffer that the caller
// frees; on failure out is left as it was.
int32_t fileIndexRead(PXLG_FILE_S *f, uint64_t v, PAXOS_VALUE_INFO_S *out)
{
    PAXOS_INDEX_ITEM_S *rec = nullptr;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(f->indexList);
    while (rec == nullptr && paxosIteratorHasNext(it)) {
        auto *pk = static_cast<PAXOS_INDEX_ITEM_S *>(paxosIteratorNext(&it));
        if (pk == nullptr || v < pk->version || v >= pk->version + pk->batchNum) {
            continue;
        }
        // Positions in a packet count from 1: version 5 in a packet starting at 3 is record 3.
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
    // A zero checksum field counts as an absent value and not as a damaged one, so the caller gets
    // a different code from the mismatch below.
    if (stored == 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read version %llu checksum not pass.", f->paxosInstanceId,
                     (unsigned long long)v);
        free(buf);
        return PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    }
    uint32_t total = getU32(buf + 4);
    uint32_t psize = getU32(buf + 16);
    uint32_t calc = crcWithZeroField(buf, rec->contentSize, 0);
    // Since total must equal the index's size, and that is at least a record head, the last test
    // pins psize to total minus the head, which keeps the memcpy below inside buf.
    if (calc != stored || total != rec->contentSize || psize + PXLG_RECORD_HEAD_LEN != total) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Read ver %llu fail,oft=%u,sz=%u,cksum exp %u!=calc %u,recSz=%u,plSz=%u.",
                     (unsigned long long)v, rec->offset, rec->contentSize, stored, calc, total, psize);
        free(buf);
        return PAXOSDB_ERROR;
    }
    // malloc(0) may return null, which would make an empty value look like a failed allocation.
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
            // Narrowed as a number first, so the four bytes hold the value on either byte order.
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

// Checks the packet, copies each record's payload into a list of versioned proposals and hands the
// list to the encoder, whose output goes to the caller. Returns 0 on success and 1 on each
// failure.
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
    // The loop below takes batchNum and the record lengths as they stand, so a packet in another
    // state must not reach it.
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
    // r walks the records by their own lengths: with a 52-byte packet header and the values "a",
    // "bc" and "def" they start at 52, 73 and 95.
    for (uint32_t i = 0; i < c.header.batchNum; i++) {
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
        vp->version = c.header.pendingVersion + i;
        vp->value.size = psize;
        vp->value.buffer = copy;
        // The list owns vp once the append succeeds; until then it must be freed here.
        if (paxosListAppend(list, vp) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "List append failed");
            freeElem(vp);
            ret = 1;
            break;
        }
        r += total;
    }
    if (ret == 0) {
        if (paxosEncodeCodecProposals == nullptr ||
            paxosEncodeCodecProposals(list, encodedProposals, encodedProposalslen) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Endcode proposal list fail");
            ret = 1;
        }
    }
    // Runs on success and failure alike, so the encoded output must not point into these elements.
    paxosListDestroy(list, freeElem);
    return ret;
}

// The joined text picks the route: if it contains "paxos" it is a manage key, otherwise it must be
// a version. A failure leaves valueInfoPtr untouched; on success the caller frees its value.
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
    // Held until the return, so the version fields, the index and the pending buffer cannot change
    // between the tests and the read.
    FileLock lock(inst);
    PXLG_FILE_S *f = inst->pFile;
    int32_t ret;
    uint64_t v = 0;
    if (strstr(joined, "paxos") != nullptr) {
        ret = readManage(f, joined, valueInfoPtr);
    } else if (!parseVersion(joined, &v)) {
        ret = PAXOSDB_ERROR;
    } else if (!f->isIndexStart || v < f->indexStartVersion || v > f->indexEndVersion) {
        // Both ends of the index range are inclusive; outside it the answer is an absent key,
        // while text that is no version is a plain error.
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

// Answers with the whole pending batch, encoded, even when a part of its versions has been learnt
// since. Without a pending batch the key is absent; an encoding failure is PAXOSDB_ERROR.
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
