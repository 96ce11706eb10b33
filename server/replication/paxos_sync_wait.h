// The one-shot wait of a synchronous call into the consensus library. The
// library answers every accepted request once, from its instance thread or
// inside the call; the caller waits a bounded time. The record is shared by
// the waiter and the callback and freed by whichever lets go last, so an
// answer that comes after the waiter gave up finds it still there.
#ifndef VORN_SERVER_REPLICATION_PAXOS_SYNC_WAIT_H
#define VORN_SERVER_REPLICATION_PAXOS_SYNC_WAIT_H

#include "platform/types.h"

struct PaxosSyncWait;

// Longest wait of a start or stop: above a legitimate start of a loaded
// instance (about 160 s).
constexpr u32 VORN_PAXOS_START_WAIT_MS = 240000;
// Longest wait of a reconfiguration. It runs on the master's main thread
// inside the monitor's expand, which the monitor awaits 30 s: the caller
// answers failure before that and the monitor retries the expand. The
// library goes on with the change (it ends it by itself within about
// 140 s); a retry meanwhile is refused as reconfiguring, and one after it
// ended finds the new map in force and succeeds at once.
constexpr u32 VORN_PAXOS_RECONF_WAIT_MS = 25000;

// Tests shorten every wait (0 restores the defaults).
void setPaxosSyncWaitLimitMs(u32 limitMs);
u32 paxosSyncWaitLimitMs(u32 defaultMs);

// A record held by the caller and by the callback to come.
PaxosSyncWait *allocPaxosSyncWait();
// The library refused the request: no callback will come.
void cancelPaxosSyncWait(PaxosSyncWait *wait);
// The callback's side: stores the result and lets go.
void postPaxosSyncWait(PaxosSyncWait *wait, s32 result);
// The caller's side: the posted result, or -1 after limitMs without one;
// lets go either way.
s32 waitPaxosSyncWait(PaxosSyncWait *wait, u32 limitMs);

#endif
