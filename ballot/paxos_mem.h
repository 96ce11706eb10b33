// Memory of the consensus library and the release functions its containers are
// emptied with (queues, lists and timers never own what they hold).
#ifndef VORN_BALLOT_PAXOS_MEM_H
#define VORN_BALLOT_PAXOS_MEM_H

#include <stdint.h>

struct PAXOS_ENGINE_INSTANCE_S;
struct PaxosCore;
struct PAXOS_BATCH_RECORD_S;

// Zeroed memory; retried four times 200 ms apart when memory is short. Null for 0.
void *paxosMalloc(uint32_t size);
// The same without zero-filling, for buffers the caller writes whole.
void *paxosMallocUnzeroed(uint32_t size);
void paxosFree(void *p);

void paxosFreeProposalInQueue(void *data);
void paxosFreeMessageInQueue(void *data);
void paxosFreeGlobalMsgInQueue(void *data);
void paxosFreeBatchRecordValue(void *data);
void paxosFreeVersionProposalStruct(void *data);
void paxosFreeVersionCallbackStruct(void *data);
void paxosFreeVersionProposalValue(void *data);
void paxosFreeTimerParam(void *pParam, uint32_t uLen);
// Releases a message taken from an instance queue: one built here is freed, a
// received one goes back to the node message library, whatever kind it claims.
void paxosReleaseMessageBuffer(void *buffer, bool bLocal);

void paxosFreeBatchRecordMemory(PaxosCore *inst);
void paxosFreeConsultUsedMemory(PaxosCore *inst);
void paxosFreeRecoveryUsedMemory(PaxosCore *inst);
void paxosClearUsedMemory(PAXOS_ENGINE_INSTANCE_S *inst);

// Test seam: the number of allocation attempts and the pause between them.
extern "C" void paxosMemSeamSetRetry(uint32_t attempts, uint32_t pauseMs);

#endif
