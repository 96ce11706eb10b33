// The rest of a consensus round for a write package.
//
// The values one round decided reach a database's queue one after another,
// handed on one at a time after the round ended. A writer that took only
// the values already queued would commit one round in several transactions,
// a sync each, while the round's other values wait behind the first commit.
// So a package whose next versions the consensus log already holds is
// topped up with them, up to the package's limit, before it runs: the
// writer waits a short, bounded while for values that are decided but not
// yet queued. Values not yet decided are never waited for.
#ifndef VORN_SERVER_STORAGE_REQ_ROUND_GATHER_H
#define VORN_SERVER_STORAGE_REQ_ROUND_GATHER_H

#include "platform/types.h"

struct VornReqPackage;

// The longest a writer waits for decided values of its package's round:
// 2 ms unless a test set another bound.
u64 roundGatherWaitNs();
void setRoundGatherWaitNs(u64 ns);

// The last version the package should hold: the highest version the
// database's consensus log has decided, at most a full package after the
// package's first write; 0 when there is nothing to gather (not a disk
// write package, a full package, writes without versions, a database served
// from a cache copy, or no decided version beyond the package's last).
u64 decidedRoundEnd(const VornReqPackage *package);

// Takes the queued writes of the package's database into the package while
// it has room and its last version is below end. True once nothing more is
// to be gathered (the package reached end or its limit, or a write out of
// version order was taken); false when the rest is not queued yet.
bool takeQueuedRound(VornReqPackage *package, u64 end);

#endif
