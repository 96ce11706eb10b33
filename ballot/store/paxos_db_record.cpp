/*
 * Turns the consensus state of one instance into store transactions and reads it back at a start
 * or for a catch-up. Versions go under their decimal number with an empty table name, while
 * positions, epochs and the pending batch go under named keys in "paxos". Each write follows one
 * path: init a transaction, put values, then commit it, or destroy it if a step before the commit
 * failed. Accept logs take one of two forms chosen by paxosDBGetOpType: one record per version, or
 * the whole encoded batch under its first version. The three pending keys written with either form
 * let paxosReadUncommittedValue find the batch again and cut off what has been committed since.
 */
#include "ballot/store/paxos_db_record.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/store/paxos_db_log.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_instance_manage.h"

namespace {

// Reads one manage key of the given width; a key the store does not hold
// reads as 0.
bool readManage(int32_t id, const char *key, void *out, uint32_t width)
{
    // True with a zero result can mean either a stored 0 or a missing key, so a new store reads as
    // all zeros. On false, out is left unwritten.
    PAXOS_VALUE_INFO_S v{};
    int32_t ret = paxosDBGetKey(id, "paxos", key, &v);
    if (ret == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        memset(out, 0, width);
        return true;
    }
    if (ret != PAXOSDB_SUCCESS || v.value == nullptr) {
        return false;
    }
    // Clearing first covers a stored value shorter than width: with 4 bytes stored and width 8,
    // the last 4 bytes of out stay 0. A longer value is cut to width, so out can't be overrun.
    memset(out, 0, width);
    memcpy(out, v.value, v.len < width ? v.len : width);
    paxosDBFreeLog(v.value);
    return true;
}

// The free function paxosListClear gets for entries built by paxosGetElemsFromDB. The buffer came
// from the store and goes back through paxosDBFreeLog; the struct came from calloc. The buffer
// must go first, since its pointer is inside the struct.
void freeVersionProposal(paxos_elem_t e)
{
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
    if (vp != nullptr) {
        paxosDBFreeLog(vp->value.buffer);
        free(vp);
    }
}

// The three pending-batch keys that close every accept log. The values must
// stay alive until the commit returns.
struct PendingKeys {
    version_t version;
    uint32_t epoch;
    uint32_t batchNum;
};

// Stops at the first put that fails and leaves the transaction to the caller, who must destroy it.
// The key names must match those paxosReadUncommittedValue asks for, because a name that is not
// found reads as 0 and the batch would look absent.
bool putPendingKeys(TRANSACTION_S *t, PendingKeys *keys)
{
    return paxosDBTransactionPut(t, "paxos", "_pending_v", &keys->version, sizeof(keys->version)) == 0 &&
           paxosDBTransactionPut(t, "paxos", "_pending_epoch", &keys->epoch, sizeof(keys->epoch)) == 0 &&
           paxosDBTransactionPut(t, "paxos", "_batch_num", &keys->batchNum, sizeof(keys->batchNum)) == 0;
}

// Commits an accept log. The epochs it carries are durable only when the
// commit succeeded; until then the next write must carry them again, so the
// store reports them stored only then.
bool commitAcceptLog(const PAXOS_INSTANCE_S *inst, TRANSACTION_S *t)
{
    // Taken before the commit so that it matches what paxosJudgeEpochUpdate put into this
    // transaction.
    bool flushing = inst->bIsEpochNeedFlush;
    int32_t ret = paxosDBTransactionCommit(inst->iPaxosInstanceId, t);
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(inst->iPaxosInstanceId);
    if (ret == 0 && flushing && db != nullptr) {
        db->report.epochsFlushed = true;
    }
    // The transaction is not touched after the commit, whatever the result, so callers must not
    // destroy it when this returns false.
    return ret == 0;
}

}  // namespace

extern "C" bool paxosReadVersion(int32_t id, const char *key, version_t *name)
{
    return readManage(id, key, name, sizeof(*name));
}

extern "C" bool paxosReadProposalNumber(int32_t id, const char *key, uint32_t *name)
{
    return readManage(id, key, name, sizeof(*name));
}

extern "C" bool paxosReadBatchNum(int32_t id, const char *key, uint32_t *batchNum)
{
    return readManage(id, key, batchNum, sizeof(*batchNum));
}

// Fills the four positions in table order and stops at the first failed read, so on false the
// earlier fields may already be set and out must not be used. Keys that were never written give 0
// and count as success.
extern "C" bool paxosReadPositions(int32_t id, PAXOS_DB_POSITIONS_S *out)
{
    struct Key {
        const char *name;
        void *at;
        uint32_t width;
    };
    // The spelling of each key, "_acceptted_epoch" included, must stay the same as in the writers
    // here. A mismatch would not fail: it would read as 0.
    const Key keys[] = {
        {"_first_committed", &out->firstCommitted, sizeof(out->firstCommitted)},
        {"_last_committed", &out->lastCommitted, sizeof(out->lastCommitted)},
        {"_acceptted_epoch", &out->acceptedEpoch, sizeof(out->acceptedEpoch)},
        {"_last_epoch", &out->lastEpoch, sizeof(out->lastEpoch)},
    };
    for (const Key &k : keys) {
        if (!readManage(id, k.name, k.at, k.width)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read %s from database failed.", id, k.name);
            return false;
        }
    }
    return true;
}

// Fetches the accepted but uncommitted record stored at a version. On success the caller takes
// over the buffer; otherwise buffer and len are left as they were. A missing key is returned as
// its own code and not logged, since paxosReadUncommittedValue treats it as a normal outcome.
extern "C" int32_t paxosReadUncommitProposal(int32_t id, version_t version, void **buffer, uint32_t *len)
{
    // An unsigned 64-bit number has at most 20 digits, so 32 bytes hold any version and its
    // terminator.
    char key[32];
    snprintf(key, sizeof(key), "%llu", (unsigned long long)version);
    PAXOS_VALUE_INFO_S v{};
    int32_t ret = paxosDBGetKeyUncommit(id, "", key, &v);
    if (ret == PAXOSDB_SUCCESS) {
        *buffer = v.value;
        *len = v.len;
        return 0;
    }
    if (ret != PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d failed to read ver %llu from db.", id, (unsigned long long)version);
    }
    return ret;
}

// Commits a run of learnt versions together with the new last committed position in one
// transaction. The position is taken from the final list entry, so the list must be in ascending
// order: for 5, 6, 7 it writes three records and "_last_committed" = 7. An empty list is an error,
// because there would be no version to record as last. The list stays the caller's.
extern "C" int32_t paxosWriteCommitLogToDB(int32_t id, PAXOS_LIST_S *list, uint32_t commitLen, version_t firstVersion,
                                           bool isUpdateFirstCommitted)
{
    TRANSACTION_S *t = paxosDBTransactionInit(id);
    if (t == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d failed to init db transaction .", id);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    t->commitType = PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT;
    uint32_t count = 0;
    version_t lastVersion = 0;
    std::string keys;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)vp->version);
        if (paxosDBTransactionPut(t, "", key, vp->value.buffer, vp->value.size) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d failed to put db transaction.", id);
            paxosDBTransactionDestroyList(t);
            return PAXOS_ERROR_MALLOC_FAILED;
        }
        lastVersion = vp->version;
        count++;
    }
    if (count == 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d write list is empty.", id);
        paxosDBTransactionDestroyList(t);
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    // The manage values must live until the commit returns.
    version_t last = lastVersion;
    version_t first = firstVersion;
    bool ok = paxosDBTransactionPut(t, "paxos", "_last_committed", &last, sizeof(last)) == 0;
    // The first committed position is written only on request. It then goes into both the key and
    // the transaction's own field, which have to agree.
    if (ok && isUpdateFirstCommitted) {
        ok = paxosDBTransactionPut(t, "paxos", "_first_committed", &first, sizeof(first)) == 0;
        t->firstCommittedVersion = firstVersion;
    }
    if (!ok) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d failed to put db transaction.", id);
        paxosDBTransactionDestroyList(t);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    t->batchNum = count;
    t->batchSize = commitLen;
    // From here on the transaction is no longer destroyed on failure, unlike on the paths above.
    if (paxosDBTransactionCommit(id, t) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d failed to write commit log to db.", id);
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    return 0;
}

// Reads committed versions from startVersion up to lastVersion into the list, stopping early when
// the size limit is reached; endVersion tells the last one delivered, so a caller can go on from
// endVersion + 1. Any failed read, allocation or append empties the list and returns 1 without
// setting endVersion. An empty range succeeds, adds nothing and sets endVersion to lastVersion.
extern "C" int32_t paxosGetElemsFromDB(int32_t id, PAXOS_LIST_S *list, version_t startVersion, version_t lastVersion,
                                       version_t *endVersion)
{
    if (lastVersion < startVersion) {
        *endVersion = lastVersion;
        return 0;
    }
    uint32_t total = 0;
    for (version_t v = startVersion; v <= lastVersion; v++) {
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)v);
        PAXOS_VALUE_INFO_S value{};
        if (paxosDBGetKey(id, "", key, &value) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Failed to get paxos verison = %s.", key);
            paxosListClear(list, freeVersionProposal);
            return 1;
        }
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(calloc(1, sizeof(VERSION_PROPOSAL_S)));
        if (vp == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos malloc failed");
            // The value has no owner until it is attached to a proposal, so it is freed by hand
            // here; later failures go through freeVersionProposal.
            paxosDBFreeLog(value.value);
            paxosListClear(list, freeVersionProposal);
            return 1;
        }
        vp->version = v;
        vp->value.buffer = value.value;
        vp->value.size = value.len;
        // Each entry counts as its value plus 32 bytes. If the limit were 1000 and each value 400
        // bytes, the totals would run 432, 864, 1296: the third entry is dropped and endVersion is
        // the second version.
        total += value.len + 32;
        // The first version is exempt, so a single value above the limit is still delivered and
        // the reader makes progress. The next version then exceeds the limit and ends the read.
        if (v != startVersion && total > PAXOS_CATCHUP_READ_LIMIT) {
            freeVersionProposal(vp);
            *endVersion = v - 1;
            return 0;
        }
        if (paxosListAppend(list, vp) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Append failed");
            freeVersionProposal(vp);
            paxosListClear(list, freeVersionProposal);
            return 1;
        }
        // An exact fit ends the read at once, which saves fetching a value that would have to be
        // dropped.
        if (total == PAXOS_CATCHUP_READ_LIMIT) {
            *endVersion = v;
            return 0;
        }
    }
    *endVersion = lastVersion;
    return 0;
}

// Adds the accepted and last epochs to an accept log when they still need to reach the store. The
// file form carries them in transaction fields, the other as two manage keys. On false the
// transaction has already been destroyed here, so callers must return without destroying it again.
extern "C" bool paxosJudgeEpochUpdate(const PAXOS_INSTANCE_S *inst, TRANSACTION_S *t,
                                      PAXOS_DB_FILE_OP_E dbOrFile)
{
    if (!inst->bIsEpochNeedFlush) {
        return true;
    }
    if (dbOrFile == PAXOS_OP_FILE) {
        t->accepttedEpoch = inst->uiAcceptedEpoch;
        t->lastEpoch = inst->uiLastEpoch;
        return true;
    }
    if (paxosDBTransactionPut(t, "paxos", "_acceptted_epoch", &inst->uiAcceptedEpoch, 4) != 0 ||
        paxosDBTransactionPut(t, "paxos", "_last_epoch", &inst->uiLastEpoch, 4) != 0) {
        paxosDBTransactionDestroyList(t);
        return false;
    }
    return true;
}

// Puts each proposal of the current batch under its own version, for the file form of the leader's
// log. The first must directly follow the last committed version: with 7 committed it has to be 8.
// On failure the transaction is left for the caller to destroy.
extern "C" int32_t paxosWriteAcceptLog(TRANSACTION_S *t, const PAXOS_INSTANCE_S *inst)
{
    if (inst->stBatchRecord == nullptr) {
        return 1;
    }
    bool first = true;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(inst->stBatchRecord->stVersionProposalList);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (first && vp->version != inst->ullLastCommitted + 1) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paoxs instance %u Check proposal version %u fail, lastCommitVerison=%u.",
                         static_cast<uint32_t>(inst->iPaxosInstanceId), static_cast<uint32_t>(vp->version),
                         static_cast<uint32_t>(inst->ullLastCommitted));
            return 1;
        }
        first = false;
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)vp->version);
        if (paxosDBTransactionPut(t, "", key, vp->value.buffer, vp->value.size) != 0) {
            return 1;
        }
    }
    return 0;
}

// Writes the leader's own batch before it counts as accepted: epochs if due, then the proposals in
// the form the store asks for, then the pending keys. True means the commit succeeded.
extern "C" bool paxosLeaderWriteAcceptLog(const PAXOS_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_BATCH_RECORD_S *batch = inst->stBatchRecord;
    if (batch == nullptr) {
        return false;
    }
    TRANSACTION_S *t = paxosDBTransactionInit(id);
    if (t == nullptr) {
        return false;
    }
    t->commitType = PACKET_TYPE_PREPARE;
    t->bAcceptCreateNewDb = true;
    PAXOS_DB_FILE_OP_E form = paxosDBGetOpType(id);
    // No destroy here: a failed epoch update has already destroyed the transaction.
    if (!paxosJudgeEpochUpdate(inst, t, form)) {
        return false;
    }
    // Held until the commit returns.
    version_t pending = inst->ullLastCommitted + 1;
    if (form == PAXOS_OP_FILE) {
        if (paxosWriteAcceptLog(t, inst) != 0) {
            paxosDBTransactionDestroyList(t);
            return false;
        }
        t->dbOrFile = PAXOS_OP_FILE;
    } else {
        // The whole encoded batch becomes one record under its first version. "_batch_num" is what
        // later tells how many versions that record covers.
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)pending);
        if (paxosDBTransactionPut(t, "", key, batch->stBatchProposal.buffer, batch->stBatchProposal.size) != 0) {
            paxosDBTransactionDestroyList(t);
            return false;
        }
        t->dbOrFile = PAXOS_OP_DB;
        t->buffer = batch->stBatchProposal.buffer;
        t->bufSize = batch->stBatchProposal.size;
        t->batchSize = batch->stBatchProposal.size;
        t->batchNum = batch->uiBatchNum;
    }
    PendingKeys keys{pending, inst->uiAcceptedEpoch, batch->uiBatchNum};
    if (!putPendingKeys(t, &keys)) {
        paxosDBTransactionDestroyList(t);
        return false;
    }
    return commitAcceptLog(inst, t);
}

// The acceptor's counterpart of paxosLeaderWriteAcceptLog, fed by the encoded body of a begin
// message. The file form needs the body decoded into separate versions, while the other stores it
// as received. A missing or empty body is refused before a transaction is opened.
extern "C" bool paxosAcceptorWriteAcceptLog(const PAXOS_INSTANCE_S *inst, PAXOS_MSG_OP_BEGIN_S *beginMsg)
{
    if (inst == nullptr || beginMsg == nullptr || beginMsg->tlvBatchBody == nullptr || beginMsg->tlvBatchLen == 0) {
        return false;
    }
    int32_t id = inst->iPaxosInstanceId;
    TRANSACTION_S *t = paxosDBTransactionInit(id);
    if (t == nullptr) {
        return false;
    }
    t->commitType = PACKET_TYPE_PREPARE;
    t->bAcceptCreateNewDb = true;
    t->batchNum = beginMsg->uiBatchNum;
    t->batchSize = beginMsg->tlvBatchLen;
    PAXOS_DB_FILE_OP_E form = paxosDBGetOpType(id);
    if (!paxosJudgeEpochUpdate(inst, t, form)) {
        return false;
    }
    version_t pending = inst->ullLastCommitted + 1;
    // Owns the decoded values the file form points at until the commit returns.
    PAXOS_LIST_S *decoded = nullptr;
    // Shared exit for failures between the epoch update and the commit. It must not be used after
    // the commit, nor when paxosJudgeEpochUpdate fails, as the transaction would be given up
    // twice.
    auto fail = [&]() {
        paxosDBTransactionDestroyList(t);
        paxosDestroyCodecProposalList(decoded);
        return false;
    };
    if (form == PAXOS_OP_FILE) {
        if (paxosDecodeCodecProposals(beginMsg->tlvBatchBody, beginMsg->tlvBatchLen, &decoded) != 0 ||
            decoded == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Acceptor decode batch value failed.");
            return fail();
        }
        // With 7 committed, a batch of three must decode to exactly 8, 9, 10; a gap, a repeat or
        // another start is refused.
        version_t expect = pending;
        uint32_t count = 0;
        PAXOS_LIST_ITERATOR_S *it = paxosListIterator(decoded);
        while (paxosIteratorHasNext(it)) {
            auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
            // The packet is found again by its versions: a batch that does not
            // continue the log would be stored under the wrong ones.
            if (vp == nullptr || vp->version != expect) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Acceptor decode proposal value failed.");
                return fail();
            }
            char key[32];
            snprintf(key, sizeof(key), "%llu", (unsigned long long)vp->version);
            if (paxosDBTransactionPut(t, "", key, vp->value.buffer, vp->value.size) != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Acceptor decode proposal value failed.");
                return fail();
            }
            expect++;
            count++;
        }
        // Catches a batch that is in order but shorter or longer than announced. The announced
        // number is saved as "_batch_num" and used after a restart to work out where the batch
        // ends, so it has to match the records.
        if (count == 0 || count != beginMsg->uiBatchNum) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Acceptor decode batch value failed.");
            return fail();
        }
        t->dbOrFile = PAXOS_OP_FILE;
    } else {
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)pending);
        if (paxosDBTransactionPut(t, "", key, beginMsg->tlvBatchBody, beginMsg->tlvBatchLen) != 0) {
            return fail();
        }
        t->dbOrFile = PAXOS_OP_DB;
        t->buffer = beginMsg->tlvBatchBody;
        t->bufSize = beginMsg->tlvBatchLen;
    }
    PendingKeys keys{pending, inst->uiAcceptedEpoch, beginMsg->uiBatchNum};
    if (!putPendingKeys(t, &keys)) {
        return fail();
    }
    bool ok = commitAcceptLog(inst, t);
    // Only now may the decoded values go, since the transaction's records point into them. In the
    // other form the list is still null.
    paxosDestroyCodecProposalList(decoded);
    return ok;
}

// Cuts a pending batch down to the versions after M by decoding it, collecting the tail and
// encoding that again. For pending version 10 with 5 proposals and M = 12, it keeps 13 and 14, so
// the batch number becomes 2 and the pending version 13. On false, u is unchanged and still owns
// its old body.
extern "C" bool paxosUncommittedKeepTail(PAXOS_UNCOMMITTED_VALUE *u, version_t M)
{
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals(u->tlvBatchBody, u->uiTlvBatchLen, &list) != 0 || list == nullptr) {
        paxosDestroyCodecProposalList(list);
        return false;
    }
    PAXOS_LIST_S *tail = paxosListCreate();
    bool ok = tail != nullptr;
    uint32_t count = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (ok && paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // The body must be the batch it claims to be, version by version.
        ok = vp != nullptr && vp->version == u->ullPendingVersion + count;
        count++;
        if (ok && vp->version > M) {
            ok = paxosListAppend(tail, vp) == 0;
        }
    }
    // M may run from just before the batch to its last version but one, so at least one proposal
    // is left. For 10 to 14 that is 9 to 13: 9 keeps the whole batch, and 14 fails because nothing
    // would remain.
    ok = ok && count == u->uiBatchNum && M + 1 >= u->ullPendingVersion && M < u->ullPendingVersion + count - 1;
    void *body = nullptr;
    uint32_t len = 0;
    ok = ok && paxosEncodeCodecProposals(tail, &body, &len) == 0;
    if (tail != nullptr) {
        // The tail borrows its proposals from the decoded list, so it is destroyed without a free
        // function; the decoded list frees them next. Both must outlive the encoding above.
        paxosListDestroy(tail, nullptr);
    }
    paxosDestroyCodecProposalList(list);
    if (!ok) {
        free(body);
        return false;
    }
    // Computed from the old pending version and batch number, so it has to come before both are
    // overwritten below.
    uint32_t keep = static_cast<uint32_t>(u->ullPendingVersion + u->uiBatchNum - 1 - M);
    free(u->tlvBatchBody);
    u->tlvBatchBody = body;
    u->uiTlvBatchLen = len;
    u->uiBatchNum = keep;
    u->ullPendingVersion = M + 1;
    return true;
}

// Restores, at a start, the batch this node accepted but has not seen committed. A return of 0
// means the question was answered, and bHasUncommittedValue holds the answer; an error return
// leaves that flag unset here. The pending fields of u are filled even when no value is found, so
// they mean something only when the flag is true.
extern "C" uint32_t paxosReadUncommittedValue(int32_t id, PAXOS_UNCOMMITTED_VALUE *u, version_t ullLastSnapshotVersion)
{
    if (u == nullptr) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    version_t last = 0;
    if (!paxosReadVersion(id, "_last_committed", &last)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read last version from database failed.", id);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (!paxosReadVersion(id, "_pending_v", &u->ullPendingVersion)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read pending version from database failed.", id);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (!paxosReadProposalNumber(id, "_pending_epoch", &u->uiPendingEpoch)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read pending epoch from database failed.", id);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (!paxosReadBatchNum(id, "_batch_num", &u->uiBatchNum)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read batch num from database failed.", id);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    version_t pv = u->ullPendingVersion;
    // The batch ends at pv + uiBatchNum - 1. For pv 10 and 5 proposals, it is dropped once 14 is
    // committed (15 <= 15), or once the snapshot has reached 15. A store with no pending keys
    // gives 0 + 0 <= 1 and also ends here.
    if (pv + u->uiBatchNum <= last + 1 || pv + u->uiBatchNum <= ullLastSnapshotVersion) {
        u->bHasUncommittedValue = false;
        PAXOS_DB_LOG(DBG_LOG_INFO, "Instance %d lastV %llu pV %llu batch num %u uncommitted value invalid.", id,
                     (unsigned long long)last, (unsigned long long)pv, u->uiBatchNum);
        return 0;
    }
    void *body = nullptr;
    uint32_t len = 0;
    int32_t ret = paxosReadUncommitProposal(id, pv, &body, &len);
    if (ret == 0) {
        u->tlvBatchBody = body;
        u->uiTlvBatchLen = len;
        // A batch learnt in part (a catch-up answer stopped inside it) is
        // still accepted after the last committed version: that tail is what
        // this node holds uncommitted. (A SQLite log written before it kept
        // the batch apart has only the learnt value there: that reads as no
        // value, never as a failure.)
        if (pv <= last && !paxosUncommittedKeepTail(u, last)) {
            PAXOS_DB_LOG(DBG_LOG_WARNING, "Instance %d lastV %llu pV %llu batch num %u no accepted tail left.", id,
                         (unsigned long long)last, (unsigned long long)pv, u->uiBatchNum);
            // A failed cut leaves the body as it was read, so it is released and cleared here to
            // keep u from holding a stale pointer.
            free(u->tlvBatchBody);
            u->tlvBatchBody = nullptr;
            u->uiTlvBatchLen = 0;
            u->bHasUncommittedValue = false;
            return 0;
        }
        // The cut may have moved the pending version forward, so it is read again for the log
        // line.
        pv = u->ullPendingVersion;
        u->bHasUncommittedValue = true;
        PAXOS_DB_LOG(DBG_LOG_INFO,
                     "Instance %d lastV %llu pV %llu batch num %u pending epoch %u uncommitted value valid.", id,
                     (unsigned long long)last, (unsigned long long)pv, u->uiBatchNum, u->uiPendingEpoch);
        return 0;
    }
    // The pending keys can name a version whose record is absent; that means there is no value to
    // restore and is not an error.
    if (ret == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        u->bHasUncommittedValue = false;
        PAXOS_DB_LOG(DBG_LOG_INFO, "instance %d last version %llu pending value version %llu not exist.", id,
                     (unsigned long long)last, (unsigned long long)pv);
        return 0;
    }
    PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d read proposal %llu from database failed.", id, (unsigned long long)pv);
    return PAXOS_ERROR_READ_DB_FAILED;
}

// Asks the owner of the instance for its snapshot version through the registered callback and
// passes its result on. Without an instance or a callback it returns 1 and leaves version
// unwritten, so callers must check the result first.
extern "C" int32_t paxosGetSnapshotVersion(const PAXOS_INSTANCE_S *inst, version_t *version)
{
    if (inst == nullptr || inst->stCallback.getSnapshotVersion == nullptr) {
        return 1;
    }
    return inst->stCallback.getSnapshotVersion(inst->iPaxosInstanceId, version);
}
