// The client serial ids of the writes this node applied, per database. Every
// copy learns them as it applies a decided write, whoever admitted it, so a
// master that takes over after a failover knows a repeated copy of a write
// its predecessor admitted and answers it done instead of meeting the first
// copy's rows. Kept in memory: the most recent VORN_APPLIED_SERI_LEN ids of
// each database since the process started (log replays at start included).
//
// A serial id counts here by itself, so admission takes it only from the
// sender it names (checkSetSeriNum): no client can make another's write look
// applied.
#ifndef VORN_SERVER_REQUEST_APPLIED_SERI_H
#define VORN_SERVER_REQUEST_APPLIED_SERI_H

#include "platform/types.h"
#include "server/proto/seri_id.h"

constexpr u32 VORN_APPLIED_SERI_LEN = 1000;

void noteAppliedSeriId(s32 dbId, const VornSeriId &id);
bool isSeriIdApplied(s32 dbId, const VornSeriId &id);
// Forgets every id (for tests).
void clearAppliedSeriIds();

#endif
