// What the protocol knows of an accepted batch read back from the store: how
// much one catch-up answer carries, and the tail of a batch learnt in part.
#ifndef VORN_BALLOT_PAXOS_UNCOMMITTED_H
#define VORN_BALLOT_PAXOS_UNCOMMITTED_H

#include "ballot/paxos.h"

#define PAXOS_CATCHUP_READ_LIMIT 204800U

struct PAXOS_UNCOMMITTED_VALUE;

// Keeps the versions after M of the accepted batch (its body re-encoded);
// false when the body is not the batch it claims to be or M is outside it.
extern "C" bool paxosUncommittedKeepTail(PAXOS_UNCOMMITTED_VALUE *uncommittedValue, version_t M);

#endif
