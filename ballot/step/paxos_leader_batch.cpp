// The leader's proposals as a step: the values waiting at the round boundary
// form the next batch (versions after the last one handed out, within the
// batch's bounds of count and bytes), and the round starts with it, unless a
// reconfiguration asked for goes first: the batch then waits for its end.
#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Whether the value of size bytes still fits a batch of n values of batchSize
// bytes; the first value always does.
bool fits(uint32_t n, uint32_t batchSize, uint32_t size)
{
    uint64_t grown =
        static_cast<uint64_t>(size) + batchSize + static_cast<uint64_t>(PAXOS_BATCH_VALUE_OVERHEAD) * n;
    return n <= PAXOS_BATCH_MAX_VALUES && (n == 0 || grown <= PAXOS_BATCH_MAX_BYTES);
}

// Appends one value under the next version; both lists grow together.
uint32_t addValue(PaxosCore *inst, PAXOS_BATCH_RECORD_S *rec, const PAXOS_PROPOSAL_S &p)
{
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosMalloc(sizeof(VERSION_PROPOSAL_S)));
    auto *vc = static_cast<VERSION_CALLBACK_S *>(paxosMalloc(sizeof(VERSION_CALLBACK_S)));
    if (vp == nullptr || vc == nullptr) {
        paxosFree(vp);
        paxosFree(vc);
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u malloc failed.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    version_t v = inst->ullBatchLastVersion + 1;
    *vp = VERSION_PROPOSAL_S{v, p.value};
    *vc = VERSION_CALLBACK_S{v, p.asycContext};
    if (paxosListAppend(rec->stVersionProposalList, vp) != 0) {
        paxosFree(vp);
        paxosFree(vc);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    if (paxosListAppend(rec->stVersionCallBackList, vc) != 0) {
        paxosFree(vc);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    inst->ullBatchLastVersion = v;
    rec->uiBatchNum++;
    return 0;
}

}  // namespace

uint32_t paxosFormBatch(PaxosCore *inst, const std::vector<PAXOS_PROPOSAL_S *> &waiting,
                        PAXOS_BATCH_RECORD_S **out, uint32_t *taken)
{
    *out = nullptr;
    *taken = 0;
    if (waiting.empty()) {
        return 0;
    }
    auto *rec = static_cast<PAXOS_BATCH_RECORD_S *>(paxosMalloc(sizeof(PAXOS_BATCH_RECORD_S)));
    if (rec == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    *rec = PAXOS_BATCH_RECORD_S{};
    rec->stVersionProposalList = paxosListCreate();
    rec->stVersionCallBackList = paxosListCreate();
    version_t before = inst->ullBatchLastVersion;
    uint32_t r = rec->stVersionProposalList != nullptr && rec->stVersionCallBackList != nullptr
                     ? 0
                     : static_cast<uint32_t>(PAXOS_ERROR_MALLOC_FAILED);
    uint32_t bytes = 0;
    for (size_t i = 0; r == 0 && i < waiting.size() && fits(rec->uiBatchNum, bytes, waiting[i]->value.size); i++) {
        r = addValue(inst, rec, *waiting[i]);
        bytes += waiting[i]->value.size;
    }
    if (r == 0 && paxosEncodeCodecProposals(rec->stVersionProposalList, &rec->stBatchProposal.buffer,
                                            &rec->stBatchProposal.size) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos cluster:%u, instance:%u, node:%u, batch values failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        r = PAXOS_ERROR_BATCH_ENCODE;
    }
    if (r != 0) {
        // Nothing is taken: every value stays the proposer's to hand back.
        inst->ullBatchLastVersion = before;
        paxosFreeBatchRecordValue(rec);
        return r;
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Paxos batch num = %u", rec->uiBatchNum);
    *out = rec;
    *taken = rec->uiBatchNum;
    return 0;
}

void paxosStepPropose(PaxosStep s, const std::vector<PAXOS_PROPOSAL_S *> &waiting, uint32_t *taken)
{
    PaxosCore *inst = s.inst;
    *taken = 0;
    if (inst->stNodemapInfo.role != LEADER || inst->enPaxosState != PAXOS_STATE_ACTIVE) {
        return;
    }
    // One batch at a time: while one waits for a reconfiguration, later
    // values wait behind it.
    if (inst->stWaitingBatch == nullptr &&
        paxosFormBatch(inst, waiting, &inst->stWaitingBatch, taken) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos batch proposal failed.");
        paxosOutDown(s, PAXOS_ERROR_MALLOC_FAILED);
        return;
    }
    if (inst->stWaitingBatch != nullptr || inst->bIsReconfiguring) {
        PAXOS_LOG(DBG_LOG_DEBUG, "process batch proposal.");
        paxosStepFinishRound(s);
    }
}
