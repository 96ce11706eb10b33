/*
 * Turns proposal batches and node maps into flat byte buffers and back, with an archive object as
 * the middle form. Encoding fills an archive and hands it to flatten, which consumes it and yields
 * a buffer the caller must free. A batch is one record per proposal followed by a record with
 * their number; decoding accepts it only if that number agrees with both the record total and the
 * list it built. A node map is one record holding a count and a blob of fixed-size entries. The
 * two decode functions change the caller's result only after the whole input has been accepted.
 */
#include "ballot/wire/paxos_serialize_tlv.h"

#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"
#include "outside/nodefabric/archive.h"

namespace {

// Walks the whole list, so each call costs a full pass; an empty list gives 0. The encoder sizes
// its archive with it and the decoder checks the list it built.
uint32_t listCount(PAXOS_LIST_S *lp)
{
    uint32_t n = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(lp);
    while (paxosIteratorHasNext(it)) {
        paxosIteratorNext(&it);
        n++;
    }
    return n;
}

// Serialises the archive into a new buffer; the archive is released.
int32_t flatten(ARCHIVE_OBJ_S *a, void **out, uint32_t *outLen, const char *lenLine, const char *mallocLine,
                const char *serLine)
{
    // The archive is freed on every path out, failures included, so a caller must not touch it
    // after this call. The length comes first because it sizes the buffer. out and outLen are
    // written only on success, and the three text arguments are the log lines for the three ways
    // to fail.
    u32 len = 0;
    if (getArchiveObjLen(a, &len) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "%s", lenLine);
        freeArchiveObj(a);
        return 1;
    }
    void *buf = paxosMallocUnzeroed(len);  // written whole by serArchiveObj
    if (buf == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "%s", mallocLine);
        freeArchiveObj(a);
        return 1;
    }
    if (serArchiveObj(a, buf, len) != 0) {
        paxosFree(buf);
        PAXOS_LOG(DBG_LOG_ERROR, "%s", serLine);
        freeArchiveObj(a);
        return 1;
    }
    freeArchiveObj(a);
    *out = buf;
    *outLen = len;
    return 0;
}

// Writes one entry low byte first by shifting, so the bytes do not depend on the host's byte order
// or struct padding. A uiNodeId of 0x0708090A becomes 0A 09 08 07 at offsets 8 to 11.
void putEntry(uint8_t *p, const PAXOS_NODE_INFO_S &n)
{
    p[0] = static_cast<uint8_t>(n.nodeMsgInfo.Nid);
    p[1] = static_cast<uint8_t>(n.nodeMsgInfo.Nid >> 8);
    p[2] = static_cast<uint8_t>(n.nodeMsgInfo.Sid);
    p[3] = static_cast<uint8_t>(n.nodeMsgInfo.Sid >> 8);
    p[4] = static_cast<uint8_t>(n.nodeMsgInfo.Pid);
    p[5] = static_cast<uint8_t>(n.nodeMsgInfo.Pid >> 8);
    // The filler is set by hand because the caller's blob is an uninitialised stack array, whose
    // old content would otherwise go into the encoded bytes.
    p[6] = 0;
    p[7] = 0;
    for (int i = 0; i < 4; i++) {
        p[8 + i] = static_cast<uint8_t>(n.uiNodeId >> (8 * i));
    }
}

// Reverses putEntry and ignores filler bytes 6 and 7. p must have 12 readable bytes, which the
// caller's length check ensures.
void getEntry(const uint8_t *p, PAXOS_NODE_INFO_S *n)
{
    n->nodeMsgInfo.Nid = static_cast<uint16_t>(p[0] | (p[1] << 8));
    n->nodeMsgInfo.Sid = static_cast<uint16_t>(p[2] | (p[3] << 8));
    n->nodeMsgInfo.Pid = static_cast<uint16_t>(p[4] | (p[5] << 8));
    // Each byte is widened before its shift, since a signed int cannot hold a byte of 0x80 or more
    // moved up by 24 bits.
    n->uiNodeId = static_cast<uint32_t>(p[8]) | (static_cast<uint32_t>(p[9]) << 8) |
                  (static_cast<uint32_t>(p[10]) << 16) | (static_cast<uint32_t>(p[11]) << 24);
}

}  // namespace

// Opens a new record, then puts the version in field 0 and the value bytes in field 1; the decoder
// reads the same positions. On failure the archive still belongs to the caller, who has to free
// it.
int32_t paxosTlvInsertOneVersion(ARCHIVE_OBJ_S *a, VERSION_PROPOSAL_S *v)
{
    s32 r = OArchiveStartObjOper(a, PAXOS_OPER_VALUE_INFO);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert encode proposal failed (error code:%d).", r);
        return 1;
    }
    a->ops->setUint64(a, 0, v->version);
    a->ops->setBlob(a, 1, v->value.buffer, v->value.size);
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg -set- encode proposal info to archive failed(ret=%d).", e);
        return 1;
    }
    return 0;
}

// Adds the record that closes a batch. It has to come after the value records, because the decoder
// stops reading at the first nonzero count.
int32_t paxosTlvInsertBatchNum(ARCHIVE_OBJ_S *a, uint32_t batchNum)
{
    s32 r = OArchiveStartObjOper(a, PAXOS_OPER_VALUE_BASIC);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert encode proposal failed (error code:%d).", r);
        return 1;
    }
    a->ops->setUint32(a, 0, batchNum);
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg -set- encode proposal info to archive failed(ret=%d).", e);
        return 1;
    }
    return 0;
}

extern "C" int32_t paxosEncodeCodecProposals(PAXOS_LIST_S *proposalList, void **encodedProposals,
                                             uint32_t *encodedProposalslen)
{
    if (proposalList == nullptr || encodedProposals == nullptr || encodedProposalslen == nullptr) {
        return 1;
    }
    uint32_t n = listCount(proposalList);
    // One record per proposal plus one for the count: three proposals ask for 4 records.
    ARCHIVE_OBJ_S *a = newArchiveObj(n + 1, 2);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg create Encode Proposals tlv obj failed.");
        return 1;
    }
    uint32_t written = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(proposalList);
    while (paxosIteratorHasNext(it)) {
        auto *v = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // A null element or a failed insert gives up the whole batch, so no partial encoding
        // reaches the caller.
        if (v == nullptr || paxosTlvInsertOneVersion(a, v) != 0) {
            PAXOS_LOG(DBG_LOG_ERROR, "Insert tlv one version fail");
            freeArchiveObj(a);
            return 1;
        }
        written++;
    }
    if (paxosTlvInsertBatchNum(a, written) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Insert tlv BatchNum fail");
        freeArchiveObj(a);
        return 1;
    }
    return flatten(a, encodedProposals, encodedProposalslen, "Get collect tlv encode proposal len fail.",
                   "Malloc encode proposal body fail.", "SerArchiveObj encode proposal fail.");
}

// Consumes one record and acts on its opcode: a count goes to *batchNum, a value becomes a new
// list element, and another opcode is skipped with success. A skipped record still counts in the
// caller's record total but adds nothing to the list, so the final comparison there refuses the
// batch.
int32_t paxosTlvGetProposalInfo(PAXOS_LIST_S **proposalList, ARCHIVE_OBJ_S *a, uint32_t *batchNum)
{
    uint64_t op = 0;
    if (IArchiveStartObjOper(a, &op) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos decode proposal,get trans op failed.");
        return 1;
    }
    // Drops an error left by earlier archive calls, so the checks below judge this record alone.
    a->ops->clearLastError(a);
    if (op == PAXOS_OPER_VALUE_BASIC) {
        // Read into a copy so that a failed read leaves *batchNum as it was; the caller's final
        // comparison then refuses the batch.
        uint32_t c = *batchNum;
        a->ops->getUint32(a, 0, &c);
        if (a->ops->getLastError(a) == 0) {
            *batchNum = c;
        }
        a->ops->clearLastError(a);
        return 0;
    }
    if (op != PAXOS_OPER_VALUE_INFO) {
        return 0;
    }
    auto *v = static_cast<VERSION_PROPOSAL_S *>(paxosMalloc(sizeof(VERSION_PROPOSAL_S)));
    if (v == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Malloc versionObj fail.");
        return 1;
    }
    u8 *blob = nullptr;
    u32 blobLen = 0;
    a->ops->getUint64(a, 0, &v->version);
    a->ops->getBlob(a, 1, &blob, &blobLen);
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg set encode pl info to archive failed(ret=%d).", e);
        paxosFree(v);
        return 1;
    }
    v->value.buffer = paxosMallocUnzeroed(blobLen);  // the blob is copied in whole
    if (v->value.buffer == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Malloc versionObj value.buffer fail.");
        paxosFree(v);
        return 1;
    }
    memcpy(v->value.buffer, blob, blobLen);
    v->value.size = blobLen;
    if (paxosListAppend(*proposalList, v) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos list append fail.");
        // The value buffer is attached by now, so freeing v alone would leak it; this is the same
        // routine the list uses for its own elements.
        paxosFreeVersionProposalValue(v);
        return 1;
    }
    return 0;
}

extern "C" int32_t paxosDecodeCodecProposals(void *proposalValue, uint32_t len, PAXOS_LIST_S **proposalList)
{
    if (proposalValue == nullptr || proposalList == nullptr) {
        return 1;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(proposalValue, len);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos get decode proposal info from archive failed, archive is NULL.");
        return 1;
    }
    // Values gather in a private list, and *proposalList is set only at the end, so a refused
    // batch leaves it untouched.
    PAXOS_LIST_S *list = paxosListCreate();
    if (list == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos proposal create list fail.");
        freeArchiveObj(a);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    u32 R = 0;
    if (getArchiveObjOperNum(a, &R) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos decode proposal get ops number failed.");
        paxosDestroyCodecProposalList(list);
        freeArchiveObj(a);
        return 1;
    }
    if (mvArchiveObjFristOperPos(a) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos decode proposal mv first pos failed.");
        paxosDestroyCodecProposalList(list);
        freeArchiveObj(a);
        return 1;
    }
    // C stays 0 until a count is read, then becomes count plus one, the record total a complete
    // batch must have. With three values and a count of 3, R is 4, C ends as 4 and the list holds
    // 3. A count of 0 leaves C at 0 while R is at least 1, so an encoded empty batch is refused.
    uint32_t C = 0;
    for (u32 i = 0; i < R; i++) {
        if (paxosTlvGetProposalInfo(&list, a, &C) != 0) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos get proposal info fail.");
            // C is still 0 here and R is at least 1, so the comparison after the loop refuses the
            // batch and frees the list.
            break;
        }
        if (C != 0) {
            // A count of 0xFFFFFFFF wraps to 0, which cannot equal R inside this loop, so it is
            // refused too.
            C = C + 1;
            break;
        }
    }
    freeArchiveObj(a);
    // The count record closes the batch and names exactly the values before it,
    // so records that are not values cannot stand in for them; an archive with
    // no record at all is the empty list.
    if (R != C || (C != 0 && listCount(list) != C - 1)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Different batchNum");
        paxosDestroyCodecProposalList(list);
        return 1;
    }
    *proposalList = list;
    return 0;
}

// Frees the elements along with the list, so it suits lists made by paxosDecodeCodecProposals, not
// ones whose proposals are owned elsewhere.
void paxosDestroyCodecProposalList(PAXOS_LIST_S *proposalList)
{
    paxosListDestroy(proposalList, paxosFreeVersionProposalValue);
}

int32_t paxosEncodeCodecNodemap(PAXOS_NODEMAP_S *m, void **encodedNodemap, uint32_t *encodedNodemaplen)
{
    if (m == nullptr || encodedNodemap == nullptr || encodedNodemaplen == nullptr ||
        m->totalNodeNum > PAXOS_MAX_NODE_NUM || (m->totalNodeNum != 0 && m->nodeInfo == nullptr)) {
        return 1;
    }
    ARCHIVE_OBJ_S *a = newArchiveObj(1, 2);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg create Encode nodemap tlv obj failed.");
        return 1;
    }
    a->ops->setUint32(a, 0, m->totalNodeNum);
    if (m->totalNodeNum != 0) {
        // Sized for the largest map, 64 entries of 12 bytes or 768 bytes; the totalNodeNum check
        // at the top keeps the loop inside it.
        uint8_t blob[PAXOS_MAX_NODE_NUM * PAXOS_NODE_ENTRY_WIRE_LEN];
        for (uint32_t i = 0; i < m->totalNodeNum; i++) {
            putEntry(blob + i * PAXOS_NODE_ENTRY_WIRE_LEN, m->nodeInfo[i]);
        }
        a->ops->setBlob(a, 1, blob, m->totalNodeNum * PAXOS_NODE_ENTRY_WIRE_LEN);
    }
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg set encode nodemap info to archive failed(ret=%d).", e);
        freeArchiveObj(a);
        return 1;
    }
    return flatten(a, encodedNodemap, encodedNodemaplen, "Get collect tlv encode nodemap len fail.",
                   "Malloc encode nodemap body fail.", "SerArchiveObj encode proposal fail.");
}

void paxosDestroyCodecNodemapCopy(void *encodedNodemap)
{
    paxosFree(encodedNodemap);
}

int32_t paxosDecodeCodecNodemap(void *stPartNodemap, uint32_t len, PAXOS_NODEMAP_S *m)
{
    if (stPartNodemap == nullptr || m == nullptr) {
        return 1;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(stPartNodemap, len);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos get info from archive failed, archive is NULL.");
        return 1;
    }
    uint32_t count = 0;
    u8 *blob = nullptr;
    u32 blobLen = 0;
    a->ops->getUint32(a, 0, &count);
    a->ops->getBlob(a, 1, &blob, &blobLen);
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg -get- nodemap info to archive failed(iRet=%d).", e);
        freeArchiveObj(a);
        return 1;
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Decode nodemap, nodeMapLen=%u, right len=%u.", blobLen,
              count * PAXOS_NODE_ENTRY_WIRE_LEN);
    // The count must name 1 to 64 entries and the blob hold exactly that many.
    if (count == 0 || count > PAXOS_MAX_NODE_NUM || blobLen != count * PAXOS_NODE_ENTRY_WIRE_LEN) {
        PAXOS_LOG(DBG_LOG_ERROR, "Decode nodemap length mismatch, count=%u, len=%u.", count, blobLen);
        freeArchiveObj(a);
        return 1;
    }
    // The new array is filled before the old one is given up, so a failed allocation leaves the
    // map as it was.
    auto *nodes = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(count * sizeof(PAXOS_NODE_INFO_S)));
    if (nodes == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Decode nodemap malloc failed.");
        freeArchiveObj(a);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    for (uint32_t i = 0; i < count; i++) {
        getEntry(blob + i * PAXOS_NODE_ENTRY_WIRE_LEN, &nodes[i]);
    }
    freeArchiveObj(a);
    // The old nodeInfo must be null or come from paxosMalloc, since it is freed here. The map's
    // other fields, such as selfInfo and clusterId, are not touched.
    paxosFree(m->nodeInfo);
    m->nodeInfo = nodes;
    m->totalNodeNum = count;
    return 0;
}
