// The master's lease on its role. The monitor renews a server's lease each
// time it acknowledges a heartbeat (or sends an operation); a master that has
// not been renewed for VORN_MASTER_LEASE_MS stops answering as master, and the
// monitor names another master only after that time and a margin have passed
// since it last reached the old one. So two nodes never answer as master at
// once, even when the old master is cut off and does not know it.
//
// The lease starts no later than the renewal arrived: when a heartbeat is
// collected and the monitor client's count of unacknowledged heartbeats is 0,
// an acknowledgement came after the previous heartbeat was collected, so that
// collection time is a safe start. Until the first heartbeat is collected the
// lease is not enforced (no monitor client runs, as in unit tests); a server
// becomes master only by the monitor, which hears heartbeats first.
#ifndef VORN_SERVER_CORE_MON_LEASE_H
#define VORN_SERVER_CORE_MON_LEASE_H

#include <atomic>

#include "platform/types.h"

constexpr u64 VORN_MASTER_LEASE_MS = 2000;

class VornLease {
public:
    // A heartbeat is being collected at nowMs; unacked: heartbeats sent since
    // the monitor last renewed; willSend: this one goes out (an empty
    // server's heartbeat is not sent, so it is no renewal to wait for).
    void onHeartbeat(u32 unacked, bool willSend, u64 nowMs);
    bool held(u64 nowMs) const;
    bool armed() const { return armed_.load(); }
    void reset();

private:
    std::atomic<bool> armed_{false};
    std::atomic<bool> sentBefore_{false};
    std::atomic<u64> lastCollectMs_{0};
    std::atomic<u64> untilMs_{0};
};

// The server's lease, renewed from its heartbeat collection.
VornLease &vornMasterLease();
// False only when the lease is enforced and has lapsed at this moment.
bool vornMasterLeaseHeld();

#endif
