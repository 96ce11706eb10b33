// Memory of the consensus library and the release functions of the values,
// batches and protocol records it keeps (lists never own what they hold).
#ifndef VORN_BALLOT_PAXOS_MEM_H
#define VORN_BALLOT_PAXOS_MEM_H

#include <stdint.h>

struct PaxosCore;
struct PAXOS_BATCH_RECORD_S;

// Zeroed memory; retried four times 200 ms apart when memory is short. Null for 0.
void *paxosMalloc(uint32_t size);
// The same without zero-filling, for buffers the caller writes whole.
void *paxosMallocUnzeroed(uint32_t size);
void paxosFree(void *p);

void paxosFreeBatchRecordValue(void *data);
void paxosFreeVersionProposalStruct(void *data);
void paxosFreeVersionCallbackStruct(void *data);
void paxosFreeVersionProposalValue(void *data);

void paxosFreeBatchRecordMemory(PaxosCore *inst);
void paxosFreeConsultUsedMemory(PaxosCore *inst);
void paxosFreeRecoveryUsedMemory(PaxosCore *inst);

// Test seam: the number of allocation attempts and the pause between them.
extern "C" void paxosMemSeamSetRetry(uint32_t attempts, uint32_t pauseMs);

#endif
