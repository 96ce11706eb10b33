/*
 * Moves a deadline forward as heartbeats are collected and compares the clock with it.
 */
#include "server/core/mon_lease.h"

#include "server/proto/proto_seam.h"

void VornLease::onHeartbeat(u32 unacked, bool willSend, u64 nowMs)
{
    if (unacked == 0 && sentBefore_.load()) {
        // Counted from the previous collection: calls at 1000 and 1060 give 3000, not 3060.
        u64 until = lastCollectMs_.load() + VORN_MASTER_LEASE_MS;
        if (until > untilMs_.load()) {
            untilMs_.store(until);
        }
    }
    // Stored only now, because the check above needs the previous heartbeat's values.
    sentBefore_.store(willSend);
    lastCollectMs_.store(nowMs);
    armed_.store(true);
}

bool VornLease::held(u64 nowMs) const { return !armed_.load() || nowMs < untilMs_.load(); }

void VornLease::reset()
{
    armed_.store(false);
    sentBefore_.store(false);
    lastCollectMs_.store(0);
    untilMs_.store(0);
}

VornLease &vornMasterLease()
{
    static VornLease lease;
    return lease;
}

bool vornMasterLeaseHeld() { return vornMasterLease().held(vornMonoMs()); }
