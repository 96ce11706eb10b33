#include "server/core/mon_lease.h"

#include <gtest/gtest.h>

namespace {

// Heartbeats every 60 ms; the monitor's acknowledgement renews the lease from
// the collection before the one that sees the count back at 0.
TEST(VornLease, RenewedByAcknowledgementsAndLapsesWithoutThem)
{
    VornLease lease;
    EXPECT_TRUE(lease.held(0)) << "not enforced before the first heartbeat";
    lease.onHeartbeat(0, true, 1000);
    EXPECT_FALSE(lease.held(1000)) << "a first heartbeat grants nothing by itself";
    lease.onHeartbeat(0, true, 1060);  // acknowledged since the collection at 1000
    EXPECT_TRUE(lease.held(1000 + VORN_MASTER_LEASE_MS - 1));
    EXPECT_FALSE(lease.held(1000 + VORN_MASTER_LEASE_MS));
    // Cut off: every later heartbeat goes unanswered; the lease does not move.
    for (u32 k = 1; k <= 40; ++k) {
        lease.onHeartbeat(k, true, 1060 + 60 * k);
    }
    EXPECT_FALSE(lease.held(1000 + VORN_MASTER_LEASE_MS));
    // Heard again: renewed from the collection before the acknowledgement.
    lease.onHeartbeat(0, true, 5000);
    EXPECT_TRUE(lease.held(5000)) << "renewed from the collection at " << 1060 + 60 * 40;
    EXPECT_FALSE(lease.held(1060 + 60 * 40 + VORN_MASTER_LEASE_MS));
}

TEST(VornLease, AHeartbeatNotSentIsNoRenewal)
{
    VornLease lease;
    lease.onHeartbeat(0, false, 1000);  // an empty server sends nothing
    lease.onHeartbeat(0, true, 1060);
    EXPECT_FALSE(lease.held(1060)) << "the count stayed 0 because nothing was sent, not because of an answer";
    lease.onHeartbeat(0, true, 1120);
    EXPECT_TRUE(lease.held(1120));
}

TEST(VornLease, ResetStopsEnforcing)
{
    VornLease lease;
    lease.onHeartbeat(0, true, 1000);
    lease.onHeartbeat(0, true, 3000);
    u64 end = 1000 + VORN_MASTER_LEASE_MS;
    EXPECT_TRUE(lease.held(end - 1));
    lease.reset();
    EXPECT_TRUE(lease.held(end + 10 * VORN_MASTER_LEASE_MS));
}

}  // namespace
