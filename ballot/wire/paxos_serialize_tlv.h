// Flat byte forms of a proposal batch (versions and values) and of a node map.
#ifndef VORN_BALLOT_PAXOS_SERIALIZE_TLV_H
#define VORN_BALLOT_PAXOS_SERIALIZE_TLV_H

#include "ballot/paxos.h"

typedef struct tagARCHIVE_OBJ_S ARCHIVE_OBJ_S;

// Two bytes each for Nid, Sid and Pid, two zero bytes, then four for uiNodeId.
#define PAXOS_NODE_ENTRY_WIRE_LEN 12U

extern "C" {
// On success the caller owns the buffer and releases it with paxosFree.
int32_t paxosEncodeCodecProposals(PAXOS_LIST_S *proposalList, void **encodedProposals, uint32_t *encodedProposalslen);
int32_t paxosDecodeCodecProposals(void *proposalValue, uint32_t len, PAXOS_LIST_S **proposalList);
}
void paxosDestroyCodecProposalList(PAXOS_LIST_S *proposalList);
int32_t paxosEncodeCodecNodemap(PAXOS_NODEMAP_S *stNodemap, void **encodedNodemap, uint32_t *encodedNodemaplen);
void paxosDestroyCodecNodemapCopy(void *encodedNodemap);
// Replaces and frees stNodemap's nodeInfo, so that must be null or come from paxosMalloc.
int32_t paxosDecodeCodecNodemap(void *stPartNodemap, uint32_t len, PAXOS_NODEMAP_S *stNodemap);
int32_t paxosTlvInsertOneVersion(ARCHIVE_OBJ_S *archiveObj, VERSION_PROPOSAL_S *versionObj);
int32_t paxosTlvInsertBatchNum(ARCHIVE_OBJ_S *archiveObj, uint32_t batchNum);
// Needs the archive placed at a record; each call consumes one.
int32_t paxosTlvGetProposalInfo(PAXOS_LIST_S **proposalList, ARCHIVE_OBJ_S *archiveObj, uint32_t *batchNum);

#endif
