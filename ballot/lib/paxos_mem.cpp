/*
 * Allocates the library's memory with retries and releases its composite records. The release
 * functions taking an untyped pointer fit the list's callback type, so a batch record can empty
 * its lists through them. Those taking an instance also clear its pointers, so releasing twice
 * does no harm.
 */
#include "ballot/lib/paxos_mem.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ballot/lib/paxos_wrapper.h"
#include "ballot/step/paxos_core.h"

namespace {
std::atomic<uint32_t> s_mallocAttempts{5};
std::atomic<uint32_t> s_mallocPauseMs{200};
}  // namespace

extern "C" void paxosMemSeamSetRetry(uint32_t attempts, uint32_t pauseMs)
{
    // Zero attempts restores the default of 5, while a pause of 0 is kept and means retrying
    // without a wait.
    s_mallocAttempts = attempts == 0 ? 5 : attempts;
    s_mallocPauseMs = pauseMs;
}

namespace {

// Blocks the calling thread while it retries: with the defaults, five attempts and four pauses,
// 800 ms before null is returned.
void *allocateWithRetries(uint32_t size, bool zeroed)
{
    if (size == 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc size is zero.");
        return nullptr;
    }
    uint32_t attempts = s_mallocAttempts;
    for (uint32_t i = 0; i < attempts; i++) {
        void *p = zeroed ? calloc(1, size) : malloc(size);
        if (p != nullptr) {
            return p;
        }
        // No pause after the last attempt, since nothing follows it.
        if (i + 1 < attempts) {
            paxosSleepMs(s_mallocPauseMs);
        }
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc %u bytes failed.", size);
    return nullptr;
}

}  // namespace

void *paxosMalloc(uint32_t size)
{
    return allocateWithRetries(size, true);
}

void *paxosMallocUnzeroed(uint32_t size)
{
    return allocateWithRetries(size, false);
}

void paxosFree(void *p)
{
    free(p);
}

// Frees the record alone; paxosFreeVersionProposalValue also frees the value's buffer.
void paxosFreeVersionProposalStruct(void *data)
{
    paxosFree(data);
}

void paxosFreeVersionCallbackStruct(void *data)
{
    paxosFree(data);
}

void paxosFreeVersionProposalValue(void *data)
{
    if (data == nullptr) {
        return;
    }
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(data);
    paxosFree(vp->value.buffer);
    paxosFree(vp);
}

void paxosFreeBatchRecordValue(void *data)
{
    if (data == nullptr) {
        return;
    }
    auto *rec = static_cast<PAXOS_BATCH_RECORD_S *>(data);
    // The buffer and the lists are reached through the record, so the record goes last.
    paxosFree(rec->stBatchProposal.buffer);
    paxosListDestroy(rec->stVersionProposalList, paxosFreeVersionProposalStruct);
    paxosListDestroy(rec->stVersionCallBackList, paxosFreeVersionCallbackStruct);
    paxosFree(rec);
}

void paxosFreeBatchRecordMemory(PaxosCore *inst)
{
    paxosFreeBatchRecordValue(inst->stBatchRecord);
    inst->stBatchRecord = nullptr;
}

void paxosFreeConsultUsedMemory(PaxosCore *inst)
{
    paxosFree(inst->stLastMessage.buffer);
    inst->stLastMessage.buffer = nullptr;
    inst->stLastMessage.size = 0;
    paxosFreeBatchRecordMemory(inst);
}

// Leaves the batch record alone, unlike paxosFreeConsultUsedMemory.
void paxosFreeRecoveryUsedMemory(PaxosCore *inst)
{
    // With a single node in the map the last message is kept; paxosFreeConsultUsedMemory still
    // releases it.
    if (inst->stNodemapInfo.totalNodeNum != 1) {
        paxosFree(inst->stLastMessage.buffer);
        inst->stLastMessage.buffer = nullptr;
        inst->stLastMessage.size = 0;
    }
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    // The uncommitted body is freed only while this node's role is leader; in another role the
    // pointer and length stay as they are.
    if (inst->stNodemapInfo.role == LEADER && u.tlvBatchBody != nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u free uncommitted V %llu epoch %u batch num %u.",
                  inst->stNodemapInfo.clusterId, inst->iPaxosInstanceId, paxosSelfNodeId(inst),
                  (unsigned long long)u.ullPendingVersion, u.uiPendingEpoch, u.uiBatchNum);
        paxosFree(u.tlvBatchBody);
        u.tlvBatchBody = nullptr;
        u.uiTlvBatchLen = 0;
    }
}
