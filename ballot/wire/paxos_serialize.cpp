/*
 * Turns Paxos messages into flat buffers and back: a fixed header at set byte offsets, followed by
 * an archive whose record carries numbered items. On the way out, paxosSerializeMsgMalloc picks a
 * filler from a table by message kind, lets it write the items from the instance or from the
 * caller's input, then sizes and writes the buffer. On the way in, each paxosGetArchive function
 * opens the body through openBody, reads the same item numbers into a plain struct and leaves the
 * archive in the caller's slot. Item numbers and types are the contract between a filler and its
 * reader, so the two must change together.
 */
#include "ballot/wire/paxos_serialize.h"

#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/worker/paxos_instance_manage.h"
#include "outside/nodefabric/archive.h"
#include "platform/byte_order.h"

namespace {

using Filler = int32_t (*)(PaxosCore *, ARCHIVE_OBJ_S *, void *);

// Rows are picked by position, kind minus PAXOS_MSG_NULL, and not by searching for kind, so the
// order of the table must follow the message values.
struct FillRow {
    uint32_t kind;
    Filler fill;
    const char *name;
};

// Items per kind, indexed by kind - 200.
const uint32_t g_PaxosMsgTlvMaxItem[19] = {0, 4, 10, 5, 3, 5, 2, 3, 3, 12, 3, 3, 5, 3, 0, 5, 3, 3, 0};

uint32_t selfId(PaxosCore *inst)
{
    return paxosSelfNodeId(inst);
}

// Opens the record that the set calls after it write into, so a filler has to call it before
// setting an item.
int32_t startRecord(ARCHIVE_OBJ_S *a, uint64_t op, const char *operName)
{
    s32 r = OArchiveStartObjOper(a, op);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert %s failed (error code:%d).", operName, 1);
        return 1;
    }
    return 0;
}

// Turns the archive's last error into the filler's result, which is why the fillers make their set
// calls without checking each one. It has to run after the last set call.
int32_t finish(ARCHIVE_OBJ_S *a, const char *opName)
{
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg -set- %s info to archive failed(ret=%d).", opName, e);
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg %s OArchive server info failed.", opName);
        return 1;
    }
    return 0;
}

// Returns success after logging, so paxosSerializeMsgMalloc carries on and builds the message from
// an archive in which no record was started.
int32_t paxosSerializeFillTLVNull(PaxosCore *, ARCHIVE_OBJ_S *, void *)
{
    PAXOS_LOG(DBG_LOG_ERROR, "Paxos serialize cmd malloc receive bad msg.");
    return 0;
}

// Here the node id is item 2 and the epoch item 3, the other way round from the records written by
// fillThree; paxosGetArchiveCatchUpInfo reads them in this same order.
int32_t paxosSerializeCatchupFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    if (startRecord(a, PAXOS_OPER_CATCHUP, "PAXOS_OPER_CATCHUP") != 0) {
        return 1;
    }
    a->ops->setUint64(a, 0, inst->ullFirstCommitted);
    a->ops->setUint64(a, 1, inst->ullLastCommitted);
    a->ops->setUint32(a, 2, selfId(inst));
    a->ops->setUint32(a, 3, inst->uiAcceptedEpoch);
    return finish(a, "OP_CATCHUP");
}

// Takes its values from the caller's input and none from the instance, so a null input is refused
// before a record is started.
int32_t paxosSerializeCatchupAckFillTLV(PaxosCore *, ARCHIVE_OBJ_S *a, void *in)
{
    if (in == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos PAXOS_OPER_CATCHUP_ACK change failed.");
        return 1;
    }
    auto *c = static_cast<PAXOS_MSG_OP_CATCHUP_ACK_S *>(in);
    if (startRecord(a, PAXOS_OPER_CATCHUP_ACK, "PAXOS_OPER_CATCHUP_ACK") != 0) {
        return 1;
    }
    a->ops->setUint64(a, 0, c->ullStartCommitted);
    a->ops->setUint64(a, 1, c->ullEndCommitted);
    a->ops->setUint64(a, 2, c->ullFirstCommitted);
    a->ops->setUint64(a, 3, c->ullLastCommitted);
    a->ops->setUint32(a, 4, c->uiAcceptedEpoch);
    a->ops->setUint32(a, 5, c->uiNodeId);
    // Flags travel as the integers 0 and 1; getFlag on the reading side takes any non-zero value
    // as true.
    a->ops->setInt32(a, 6, c->bPeerNeedSync ? 1 : 0);
    a->ops->setInt32(a, 7, c->bNoNeedCatchup ? 1 : 0);
    a->ops->setUint32(a, 8, c->tlvBatchLen);
    // An empty batch has no blob item at all. The reader sees the length 0 in item 8 and does not
    // ask for item 9.
    if (c->tlvBatchLen != 0) {
        a->ops->setBlob(a, 9, c->tlvBatchBody, c->tlvBatchLen);
    }
    return finish(a, "OP_CATCHUP_ACK");
}

// Writes the layout shared by begin and commit, which readBatch reads back. The instance must hold
// a batch record; without one the message cannot be built and the result is 1.
int32_t fillBatchItems(PaxosCore *inst, ARCHIVE_OBJ_S *a, uint64_t op, bool commit, const char *name)
{
    PAXOS_BATCH_RECORD_S *rec = inst->stBatchRecord;
    if (rec == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg %s OArchive server info failed.", name);
        return 1;
    }
    if (OArchiveStartObjOper(a, op) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert %s failed (error code:%d).", name, 1);
        return 1;
    }
    // A begin names the version before the batch, a commit the version after it. With
    // ullLastCommitted = 100 and a batch of 5, the begin carries 100 and the commit 105.
    a->ops->setUint64(a, 0, inst->ullLastCommitted + (commit ? rec->uiBatchNum : 0));
    a->ops->setUint32(a, 1, inst->uiAcceptedEpoch);
    a->ops->setUint32(a, 2, rec->uiBatchNum);
    a->ops->setUint32(a, 3, rec->stBatchProposal.size);
    if (rec->stBatchProposal.size != 0) {
        a->ops->setBlob(a, 4, rec->stBatchProposal.buffer, rec->stBatchProposal.size);
    }
    return finish(a, name);
}

int32_t paxosSerializeBeginFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return fillBatchItems(inst, a, PAXOS_OPER_CONSULT_BEGIN, false, "OP_BEGIN");
}

int32_t paxosSerializeCommitFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return fillBatchItems(inst, a, PAXOS_OPER_CONSULT_COMMIT, true, "OP_COMMIT");
}

// Writes the version, epoch and node layout shared by accept, commit ack, the two COP messages and
// activate ack. readThree is its counterpart, so a fourth item would affect all of them.
int32_t fillThree(ARCHIVE_OBJ_S *a, uint64_t op, uint64_t v, uint32_t epoch, uint32_t node, const char *name)
{
    if (OArchiveStartObjOper(a, op) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert %s failed (error code:%d).", name, 1);
        return 1;
    }
    a->ops->setUint64(a, 0, v);
    a->ops->setUint32(a, 1, epoch);
    a->ops->setUint32(a, 2, node);
    return finish(a, name);
}

// The node is a parameter because the pseudo accept uses the same record with a node id that comes
// from its input.
int32_t paxosSetArchiveConsultAcceptInfo(PaxosCore *inst, ARCHIVE_OBJ_S *a, uint32_t node)
{
    return fillThree(a, PAXOS_OPER_CONSULT_ACCEPT, inst->ullLastCommitted, inst->uiAcceptedEpoch, node, "OP_ACCEPT");
}

// Both version and node are parameters: the plain commit ack passes the instance's own values, the
// pseudo one a version moved on by the batch and the node from its input.
int32_t paxosSetArchiveConsultCommitAckInfo(PaxosCore *inst, ARCHIVE_OBJ_S *a, uint64_t v, uint32_t node)
{
    return fillThree(a, PAXOS_OPER_RECOVERY_COMMIT_ACK, v, inst->uiAcceptedEpoch, node, "OP_COMMIT_ACK");
}

int32_t paxosSerializeAcceptFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return paxosSetArchiveConsultAcceptInfo(inst, a, selfId(inst));
}

int32_t paxosSerializeCommitAckFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return paxosSetArchiveConsultCommitAckInfo(inst, a, inst->ullLastCommitted, selfId(inst));
}

// Writes the same record as a plain accept, but under the node id given in the input. Only the
// command in the header tells the two apart.
int32_t paxosSerializePseudoAcceptFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *in)
{
    if (in == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos  pseudo msg PAXOS_OPER_CONSULT_ACCEPT OArchive server info failed.");
        return 1;
    }
    return paxosSetArchiveConsultAcceptInfo(inst, a, static_cast<PAXOS_MSG_PSEUDO_INPUT_S *>(in)->uiNodeId);
}

int32_t paxosSerializePseudoCommitAckFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *in)
{
    if (in == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "paxos msg PAXOS_OPER_RECOVERY_COMMIT_ACK OArchive server info failed.");
        return 1;
    }
    // Acknowledges the version the batch ends at, the same sum as in the commit: 100 committed and
    // a batch of 5 gives 105. Without a batch record the count is 0 and the version is
    // ullLastCommitted itself, where fillBatchItems would fail.
    uint32_t n = inst->stBatchRecord != nullptr ? inst->stBatchRecord->uiBatchNum : 0;
    return paxosSetArchiveConsultCommitAckInfo(inst, a, inst->ullLastCommitted + n,
                                               static_cast<PAXOS_MSG_PSEUDO_INPUT_S *>(in)->uiNodeId);
}

int32_t paxosSerializeRecoveryCommitFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    if (OArchiveStartObjOper(a, PAXOS_OPER_RECOVERY_COMMIT) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert PAXOS_OPER_RECOVERY_COLLECT failed (error code:%d).", 1);
        return 1;
    }
    a->ops->setUint64(a, 0, inst->ullLastCommitted);
    a->ops->setUint32(a, 1, inst->uiAcceptedEpoch);
    return finish(a, "OP_RECOVERY_COMMIT");
}

// Sends both ends of the committed range, first and last, along with the accepted epoch; the
// recovery commit sends only the last version and the epoch.
int32_t paxosSerializeCollectFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    if (OArchiveStartObjOper(a, PAXOS_OPER_RECOVERY_COLLECT) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert PAXOS_OPER_RECOVERY_COLLECT failed (error code:%d).", 1);
        return 1;
    }
    a->ops->setUint64(a, 0, inst->ullFirstCommitted);
    a->ops->setUint64(a, 1, inst->ullLastCommitted);
    a->ops->setUint32(a, 2, inst->uiAcceptedEpoch);
    return finish(a, "OP_COLLECT");
}

// A null input is allowed here and means that there is no uncommitted value. The pending items are
// then written as zeros, so the reader still finds each of them in its place.
int32_t paxosSerializeLastFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *in)
{
    if (OArchiveStartObjOper(a, PAXOS_OPER_RECOVERY_LAST) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert PAXOS_OPER_RECOVERY_COLLECT failed (error code:%d).", 1);
        return 1;
    }
    auto *u = static_cast<PAXOS_UNCOMMITTED_VALUE *>(in);
    bool has = u != nullptr && u->bHasUncommittedValue;
    a->ops->setUint64(a, 0, inst->ullFirstCommitted);
    // The version sent is ullLastCommittedInDB and not ullLastCommitted, although the reader
    // stores it in a field called ullLastCommitted.
    a->ops->setUint64(a, 1, inst->ullLastCommittedInDB);
    a->ops->setUint32(a, 2, inst->uiAcceptedEpoch);
    a->ops->setUint32(a, 3, selfId(inst));
    a->ops->setUint64(a, 4, inst->ullLastSnapshotVersion);
    a->ops->setInt32(a, 5, has ? 1 : 0);
    a->ops->setUint64(a, 6, has ? u->ullPendingVersion : 0);
    a->ops->setUint32(a, 7, has ? u->uiPendingEpoch : 0);
    a->ops->setUint32(a, 8, has ? u->uiBatchNum : 0);
    // In this record the blob is item 9 and its length item 10, the reverse of the other records
    // with a blob. The reader passes 10 and 9 to getBlobItem to match.
    a->ops->setUint32(a, 10, has ? u->uiTlvBatchLen : 0);
    a->ops->setUint32(a, 11, inst->uiLastEpoch);
    // Testing has first keeps a null input from being dereferenced, and an empty batch leaves item
    // 9 out.
    if (has && u->uiTlvBatchLen != 0) {
        a->ops->setBlob(a, 9, u->tlvBatchBody, u->uiTlvBatchLen);
    }
    return finish(a, "OP_LAST");
}

int32_t paxosSerializeCOPFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return fillThree(a, PAXOS_OPER_RECONF_COP, inst->ullLastCommitted, inst->uiAcceptedEpoch, selfId(inst), "OP_COP");
}

int32_t paxosSerializeCOPAckFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return fillThree(a, PAXOS_OPER_RECONF_COP_ACK, inst->ullLastCommitted, inst->uiAcceptedEpoch, selfId(inst),
                     "OP_COP_ACK");
}

int32_t paxosSerializeActivateAckFillTLV(PaxosCore *inst, ARCHIVE_OBJ_S *a, void *)
{
    return fillThree(a, PAXOS_OPER_RECONF_ACTIVATE_ACK, inst->ullLastCommitted, inst->uiAcceptedEpoch, selfId(inst),
                     "OP_ACTIVATE_ACK");
}

// The version, epoch and node come from the caller's input, not from the instance, so they may
// differ from the instance's current state.
int32_t paxosSerializeActivateFillTLV(PaxosCore *, ARCHIVE_OBJ_S *a, void *in)
{
    if (in == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos PAXOS_OPER_RECONF_ACTIVATE change failed.");
        return 1;
    }
    auto *c = static_cast<PAXOS_MSG_OP_ACTIVATE_S *>(in);
    if (OArchiveStartObjOper(a, PAXOS_OPER_RECONF_ACTIVATE) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert PAXOS_OPER_RECONF_ACTIVATE failed (error code:%d).", 1);
        return 1;
    }
    a->ops->setUint64(a, 0, c->ullLastCommitted);
    a->ops->setUint32(a, 1, c->uiAcceptedEpoch);
    a->ops->setUint32(a, 2, c->uiNodeId);
    a->ops->setUint32(a, 3, c->tlvNodemapLen);
    // The node map goes in as ready-encoded bytes; with a length of 0 the blob item is left out,
    // and the reader skips it likewise.
    if (c->tlvNodemapLen != 0) {
        a->ops->setBlob(a, 4, c->tlvNodemapBody, c->tlvNodemapLen);
    }
    return finish(a, "OP_ACTIVATE");
}

int32_t paxosSerializeTimeoutFillTLV(PaxosCore *, ARCHIVE_OBJ_S *a, void *in)
{
    if (in == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos PAXOS_OPER_TIMEOUT change failed.");
        return 1;
    }
    auto *t = static_cast<PAXOS_MSG_OP_TIMEOUT_S *>(in);
    if (OArchiveStartObjOper(a, PAXOS_OPER_TIMEOUT) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg insert PAXOS_OPER_TIMEOUT failed (error code:%d).", 1);
        return 1;
    }
    a->ops->setUint64(a, 0, t->ullLastCommitted);
    a->ops->setUint32(a, 1, t->uiAcceptedEpoch);
    a->ops->setUint32(a, 2, t->uiTimes);
    // Enumerations are sent as plain 32-bit numbers; paxosGetArchiveTimeoutInfo checks their range
    // before casting them back.
    a->ops->setUint32(a, 3, static_cast<uint32_t>(t->enPaxosSubState));
    a->ops->setUint32(a, 4, static_cast<uint32_t>(t->timerIndex));
    return finish(a, "PAXOS_MSG_OP_TIMEOUT_S");
}

// This table runs in step with g_PaxosMsgTlvMaxItem: row 15 is the time-out, and entry 15 there
// allows its 5 items. A new kind needs an entry at the same position in both, as well as a new
// upper bound in paxosSerializeMsgMalloc.
const FillRow g_rcvPaxosSerializeFillTLV[18] = {
    {PAXOS_MSG_NULL, paxosSerializeFillTLVNull, "PAXOS_MSG_NULL"},
    {PAXOS_MSG_CATCHUP, paxosSerializeCatchupFillTLV, "PAXOS_MSG_CATCHUP"},
    {PAXOS_MSG_CATCHUP_ACK, paxosSerializeCatchupAckFillTLV, "PAXOS_MSG_CATCHUP_ACK"},
    {PAXOS_MSG_BEGIN, paxosSerializeBeginFillTLV, "PAXOS_MSG_BEGIN"},
    {PAXOS_MSG_ACCEPT, paxosSerializeAcceptFillTLV, "PAXOS_MSG_ACCEPT"},
    {PAXOS_MSG_COMMIT, paxosSerializeCommitFillTLV, "PAXOS_MSG_COMMIT"},
    {PAXOS_MSG_RECOVERY_COMMIT, paxosSerializeRecoveryCommitFillTLV, "PAXOS_MSG_RECOVERY_COMMIT"},
    {PAXOS_MSG_COMMIT_ACK, paxosSerializeCommitAckFillTLV, "PAXOS_MSG_COMMIT_ACK"},
    {PAXOS_MSG_COLLECT, paxosSerializeCollectFillTLV, "PAXOS_MSG_COLLECT"},
    {PAXOS_MSG_LAST, paxosSerializeLastFillTLV, "PAXOS_MSG_LAST"},
    {PAXOS_MSG_COP, paxosSerializeCOPFillTLV, "PAXOS_MSG_COP"},
    {PAXOS_MSG_COP_ACK, paxosSerializeCOPAckFillTLV, "PAXOS_MSG_COP_ACK"},
    {PAXOS_MSG_ACTIVATE, paxosSerializeActivateFillTLV, "PAXOS_MSG_ACTIVATE"},
    {PAXOS_MSG_ACTIVATE_ACK, paxosSerializeActivateAckFillTLV, "PAXOS_MSG_ACTIVATE_ACK"},
    {PAXOS_MSG_SELF_START, paxosSerializeFillTLVNull, "PAXOS_MSG_SELF_START"},
    {PAXOS_MSG_TIMEOUT, paxosSerializeTimeoutFillTLV, "PAXOS_MSG_TIMEOUT"},
    {PAXOS_MSG_PSEUDO_ACCEPT, paxosSerializePseudoAcceptFillTLV, "PAXOS_MSG_PSEUDO_ACCEPT"},
    {PAXOS_MSG_PSEUDO_COMMIT_ACK, paxosSerializePseudoCommitAckFillTLV, "PAXOS_MSG_PSEUDO_COMMIT_ACK"},
};

// Step 1 of every reader: the body is exactly vorn_msg_len bytes after the header.
ARCHIVE_OBJ_S *openBody(ARCHIVE_OBJ_S **slot, const void *msg)
{
    *slot = nullptr;
    // The slot has been cleared by now, so after a failure the caller never finds a stale archive
    // in it.
    if (msg == nullptr) {
        return nullptr;
    }
    PAXOS_MSG_SERIALIZE_S h{};
    paxosMsgHeaderRead(msg, &h);
    // A body length of 0 counts as a failure and is not parsed. The length is taken from the
    // header, so msg must point to a complete message of header plus vorn_msg_len bytes.
    ARCHIVE_OBJ_S *a = h.vorn_msg_len == 0
                           ? nullptr
                           : deserArchiveObj(static_cast<const uint8_t *>(msg) + PAXOS_MSG_HEADER_LEN, h.vorn_msg_len);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos get info from archive failed, archive is NULL.");
        return nullptr;
    }
    *slot = a;
    // From here on the archive is in the caller's slot and is not freed in this code, even if a
    // later item read makes the reader return 1. The caller has to release it in both cases.
    mvArchiveObjFristOperPos(a);
    uint64_t op = 0;
    IArchiveStartObjOper(a, &op);
    // With the last error cleared here, the check at the end of a reader judges only the item
    // reads that follow.
    a->ops->clearLastError(a);
    return a;
}

// Counterpart of finish for reading: call it after the item reads. The level lets the LAST reader
// log a failed read as a warning instead of an error.
int32_t checkRead(ARCHIVE_OBJ_S *a, const char *name, uint32_t level = DBG_LOG_ERROR)
{
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(level, "Paxos msg -get- %s info to archive failed(ret=%d).", name, e);
        return 1;
    }
    return 0;
}

// A read that fails is not reported here; it shows up in the error check that the reader makes
// afterwards.
bool getFlag(ARCHIVE_OBJ_S *a, uint32_t item)
{
    s32 v = 0;
    a->ops->getInt32(a, item, &v);
    return v != 0;
}

// A blob item: the length field is taken from the blob, never from the sender's
// length item, so nothing is read beyond the archive.
void getBlobItem(ARCHIVE_OBJ_S *a, uint32_t lenItem, uint32_t blobItem, void **body, uint32_t *len)
{
    a->ops->getUint32(a, lenItem, len);
    // With a length of 0 the body pointer is not written and keeps its old value, so callers
    // should look at the length first or pass in a zeroed struct.
    if (*len != 0) {
        u8 *p = nullptr;
        u32 l = 0;
        // If the length item says 500 but the blob has 20 bytes, the caller gets 20. No copy of
        // the bytes is made here, so keep the archive in the slot until the body has been used.
        a->ops->getBlob(a, blobItem, &p, &l);
        *body = p;
        *len = l;
    }
}

// Reads what fillThree wrote. The name serves only the log line, which is how five message kinds
// can share this code.
int32_t readThree(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACCEPT_S *out, const char *name)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullLastCommitted);
    a->ops->getUint32(a, 1, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 2, &out->uiNodeId);
    return checkRead(a, name);
}

// Reads what fillBatchItems wrote, for begin and commit alike; the meaning of the version differs
// between the two, as described there.
int32_t readBatch(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_BEGIN_S *out, const char *name)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullLastCommitted);
    a->ops->getUint32(a, 1, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 2, &out->uiBatchNum);
    getBlobItem(a, 3, 4, &out->tlvBatchBody, &out->tlvBatchLen);
    return checkRead(a, name);
}

}  // namespace

// Writes each field at a fixed offset, so the layout does not depend on the compiler's struct
// padding. The fields fill bytes 0 to 35, and buf must have room for them. Offsets 20 and 32 are
// also read directly elsewhere in this code and must move together with these.
void paxosMsgHeaderWrite(void *buf, const PAXOS_MSG_SERIALIZE_S *h)
{
    auto *p = static_cast<uint8_t *>(buf);
    putU32(p + 0, h->vorn_msg_magic);
    putU32(p + 4, h->vorn_msg_header_len);
    putU16(p + 8, h->vorn_msg_version);
    putU16(p + 10, h->vorn_msg_codec);
    putU32(p + 12, h->vorn_msg_seq_id);
    putU32(p + 16, h->vorn_msg_timeout);
    putU32(p + 20, h->vorn_msg_command);
    putU32(p + 24, h->vorn_msg_status);
    putU32(p + 28, h->vorn_msg_iid);
    putU32(p + 32, h->vorn_msg_len);
}

// Only copies the fields out with the offsets of paxosMsgHeaderWrite; no value, such as the magic
// or the version, is checked at this point.
void paxosMsgHeaderRead(const void *buf, PAXOS_MSG_SERIALIZE_S *h)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    h->vorn_msg_magic = getU32(p + 0);
    h->vorn_msg_header_len = getU32(p + 4);
    h->vorn_msg_version = getU16(p + 8);
    h->vorn_msg_codec = getU16(p + 10);
    h->vorn_msg_seq_id = getU32(p + 12);
    h->vorn_msg_timeout = getU32(p + 16);
    h->vorn_msg_command = getU32(p + 20);
    h->vorn_msg_status = getU32(p + 24);
    h->vorn_msg_iid = getU32(p + 28);
    h->vorn_msg_len = getU32(p + 32);
}

// Reads the command at offset 20 without unpacking the rest of the header.
uint32_t paxosMsgCommandOf(const void *buf)
{
    return getU32(static_cast<const uint8_t *>(buf) + 20);
}

// Adds the body length stored at offset 32 to the header length, so a message with a body of 100
// bytes gives PAXOS_MSG_HEADER_LEN + 100. The header must have been written already.
uint32_t paxosSerializeMsgSize(const void *msg)
{
    return PAXOS_MSG_HEADER_LEN + getU32(static_cast<const uint8_t *>(msg) + 32);
}

// Returns a single allocated block that the caller releases with paxosSerializeMsgFree, or null on
// failure, with the archive and the buffer already freed. The returned pointer stands for raw
// bytes laid out by paxosMsgHeaderWrite, so read the fields with paxosMsgHeaderRead and not
// through the struct.
PAXOS_MSG_SERIALIZE_S *paxosSerializeMsgMalloc(PaxosCore *inst, uint32_t msgType, void *inputParam)
{
    if (inst == nullptr || msgType < PAXOS_MSG_NULL || msgType > PAXOS_MSG_PSEUDO_COMMIT_ACK) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch serialize message is not exit.");
        return nullptr;
    }
    // The range check above keeps idx between 0 and 17, valid for both tables. PAXOS_MSG_BEGIN,
    // for example, gives 3 and so room for 5 items.
    uint32_t idx = msgType - PAXOS_MSG_NULL;
    uint32_t items = g_PaxosMsgTlvMaxItem[idx];
    // The archive is made for one record, with room for at least one item even for the kinds
    // listed with 0.
    ARCHIVE_OBJ_S *a = newArchiveObj(1, items == 0 ? 1 : items);
    if (a == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg create PAXOS_MSG_OP_S tlv obj failed.");
        return nullptr;
    }
    if (g_rcvPaxosSerializeFillTLV[idx].fill(inst, a, inputParam) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg fill PAXOS_MSG_OP_COLLECT_S tlv obj failed.");
        freeArchiveObj(a);
        return nullptr;
    }
    // The length is known only once the filler has written its items. It sizes the buffer and is
    // also what the receiver reads as vorn_msg_len.
    u32 len = 0;
    if (getArchiveObjLen(a, &len) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Get collect tlv PAXOS_MSG_OP_COLLECT_S len fail.");
        freeArchiveObj(a);
        return nullptr;
    }
    auto *buf = static_cast<uint8_t *>(paxosMalloc(PAXOS_MSG_HEADER_LEN + len));
    if (buf == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Malloc msg serialize fail.");
        freeArchiveObj(a);
        return nullptr;
    }
    // The header starts zeroed, so the sequence id, timeout and status go out as 0 unless a caller
    // sets them later.
    PAXOS_MSG_SERIALIZE_S h{};
    h.vorn_msg_magic = PAXOS_MSG_MAGIC;
    h.vorn_msg_header_len = PAXOS_MSG_HEADER_LEN;
    h.vorn_msg_version = PAXOS_MSG_VERSION;
    h.vorn_msg_codec = PAXOS_MSG_SERIALIZE_TLV;
    h.vorn_msg_command = msgType;
    h.vorn_msg_iid = inst->stNodemapInfo.clusterId;
    h.vorn_msg_len = len;
    paxosMsgHeaderWrite(buf, &h);
    // The body goes right behind the header, where openBody looks for it.
    if (serArchiveObj(a, buf + PAXOS_MSG_HEADER_LEN, len) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "SerArchiveObj PAXOS_MSG_OP_COLLECT_S fail.");
        paxosFree(buf);
        freeArchiveObj(a);
        return nullptr;
    }
    freeArchiveObj(a);
    return reinterpret_cast<PAXOS_MSG_SERIALIZE_S *>(buf);
}

void paxosSerializeMsgFree(void *msg)
{
    paxosFree(msg);
}

// Copies the header and body as one block, which the caller releases with paxosDestroyCopySendMsg.
// The two outputs are written only on success; a message with an empty body is refused as a bad
// argument.
int32_t paxosCopySendMsg(const void *msg, void **copyMsg, uint32_t *copyMsglen)
{
    // The null tests come first because the last test already reads the length from msg.
    if (msg == nullptr || copyMsg == nullptr || copyMsglen == nullptr ||
        getU32(static_cast<const uint8_t *>(msg) + 32) == 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "PaxosCopySendMsg bad param.\n");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    uint32_t len = paxosSerializeMsgSize(msg);
    void *p = paxosMalloc(len);
    if (p == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "PaxosCopySendMsg malloc failed, copyMsglen=%d.\n", static_cast<int>(len));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    memcpy(p, msg, len);
    *copyMsg = p;
    *copyMsglen = len;
    return 0;
}

void paxosDestroyCopySendMsg(void *copyMsg)
{
    paxosFree(copyMsg);
}

int32_t paxosGetArchiveRecoveryCollectInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COLLECT_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullFirstCommitted);
    a->ops->getUint64(a, 1, &out->ullLastCommitted);
    a->ops->getUint32(a, 2, &out->uiAcceptedEpoch);
    return checkRead(a, "OP_COLLECT");
}

// Reads a LAST record in two stages: items 0 to 10 are required, while item 11 may be absent.
int32_t paxosGetArchiveRecoveryLastInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_LAST_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullFirstCommitted);
    a->ops->getUint64(a, 1, &out->ullLastCommitted);
    a->ops->getUint32(a, 2, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 3, &out->uiNodeId);
    a->ops->getUint64(a, 4, &out->ullLastSnapshotVersion);
    out->bHasUncommittedValue = getFlag(a, 5);
    a->ops->getUint64(a, 6, &out->ullPendingVersion);
    a->ops->getUint32(a, 7, &out->uiPendingEpoch);
    a->ops->getUint32(a, 8, &out->uiBatchNum);
    getBlobItem(a, 10, 9, &out->tlvBatchBody, &out->uiTlvBatchLen);
    // This check has to come before item 11 is read, because the code below clears the last error
    // and would wipe out a failure in the required items.
    if (checkRead(a, "OP_LAST", DBG_LOG_WARNING) != 0) {
        return 1;
    }
    uint32_t lastEpoch = 0;
    a->ops->getUint32(a, 11, &lastEpoch);
    // A record without a readable item 11 is still accepted, with a last epoch of 0. Clearing the
    // error leaves the archive in the slot in a good state for the caller.
    if (a->ops->getLastError(a) != 0) {
        lastEpoch = 0;
        a->ops->clearLastError(a);
    }
    out->uiLastEpoch = lastEpoch;
    return 0;
}

int32_t paxosGetArchiveRecoveryCommitInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_RECOVERY_COMMIT_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullLastCommitted);
    a->ops->getUint32(a, 1, &out->uiAcceptedEpoch);
    return checkRead(a, "OP_RECOVERY_COMMIT");
}

int32_t paxosGetArchiveConsultBeginInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_BEGIN_S *out)
{
    return readBatch(slot, msg, out, "OP_BEGIN");
}

// The version read here already includes the batch: 100 committed plus a batch of 5 arrives as
// 105.
int32_t paxosGetArchiveConsultCommitInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COMMIT_S *out)
{
    return readBatch(slot, msg, out, "OP_COMMIT");
}

int32_t paxosGetArchiveConsultAcceptInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACCEPT_S *out)
{
    return readThree(slot, msg, out, "OP_ACCEPT");
}

int32_t paxosGetArchiveConsultCommitAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COMMIT_ACK_S *out)
{
    return readThree(slot, msg, out, "OP_COMMIT_ACK");
}

int32_t paxosGetArchiveReconfCopInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COP_S *out)
{
    return readThree(slot, msg, out, "OP_COP");
}

int32_t paxosGetArchiveReconfCopAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COP_ACK_S *out)
{
    return readThree(slot, msg, out, "OP_COP_ACK");
}

int32_t paxosGetArchiveReconfActivateAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACTIVATE_ACK_S *out)
{
    return readThree(slot, msg, out, "OP_ACTIVATE_ACK");
}

// Item 2 is the node and item 3 the epoch, as the catch-up filler writes them; swapping them would
// go unnoticed, since both are 32-bit numbers.
int32_t paxosGetArchiveCatchUpInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_CATCHUP_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullFirstCommitted);
    a->ops->getUint64(a, 1, &out->ullLastCommitted);
    a->ops->getUint32(a, 2, &out->uiNodeId);
    a->ops->getUint32(a, 3, &out->uiAcceptedEpoch);
    return checkRead(a, "OP_CATCHUP");
}

int32_t paxosGetArchiveCatchUpAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_CATCHUP_ACK_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullStartCommitted);
    a->ops->getUint64(a, 1, &out->ullEndCommitted);
    a->ops->getUint64(a, 2, &out->ullFirstCommitted);
    a->ops->getUint64(a, 3, &out->ullLastCommitted);
    a->ops->getUint32(a, 4, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 5, &out->uiNodeId);
    out->bPeerNeedSync = getFlag(a, 6);
    out->bNoNeedCatchup = getFlag(a, 7);
    getBlobItem(a, 8, 9, &out->tlvBatchBody, &out->tlvBatchLen);
    // Does the job of checkRead itself so that the batch length can go into the log line. On
    // failure some fields of out may already have been written.
    s32 e = a->ops->getLastError(a);
    if (e != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg -get- OP_CATCHUP_ACK info to archive failed(ret=%d). BatchLen=%u", e,
                  out->tlvBatchLen);
        return 1;
    }
    return 0;
}

// On success the node map body is still in its encoded form and has to be decoded by the caller.
int32_t paxosGetArchiveReconfActivateInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACTIVATE_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    a->ops->getUint64(a, 0, &out->ullLastCommitted);
    a->ops->getUint32(a, 1, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 2, &out->uiNodeId);
    getBlobItem(a, 3, 4, &out->tlvNodemapBody, &out->tlvNodemapLen);
    return checkRead(a, "OP_ACTIVATE");
}

int32_t paxosGetArchiveTimeoutInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_TIMEOUT_S *out)
{
    ARCHIVE_OBJ_S *a = openBody(slot, msg);
    if (a == nullptr) {
        return 1;
    }
    // The two enumeration items are read into plain integers first, so that an out-of-range number
    // never lands in an enumeration field.
    uint32_t sub = 0;
    uint32_t timer = 0;
    a->ops->getUint64(a, 0, &out->ullLastCommitted);
    a->ops->getUint32(a, 1, &out->uiAcceptedEpoch);
    a->ops->getUint32(a, 2, &out->uiTimes);
    a->ops->getUint32(a, 3, &sub);
    a->ops->getUint32(a, 4, &timer);
    // The read errors are checked before the range, because sub and timer start at 0 and a 0 left
    // by a failed read would pass the range test.
    if (checkRead(a, "PAXOS_MSG_OP_TIMEOUT_S") != 0) {
        return 1;
    }
    // Only named states and timers become enumeration values.
    if (sub > PAXOS_SUB_STATE_ACTIVATE_ACK || timer > PAXOS_ACTIVATE_TIMER) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg time-out names an unknown sub state %u or timer %u.", sub, timer);
        return 1;
    }
    // Both casts come after all the checks, so on failure the enumeration fields of out stay as
    // they were, although the version, epoch and count may have changed.
    out->enPaxosSubState = static_cast<PAXOS_SUB_STATE_E>(sub);
    out->timerIndex = static_cast<PAXOS_TIMER_TYPE_E>(timer);
    return 0;
}
