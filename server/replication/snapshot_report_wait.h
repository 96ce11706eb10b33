// A starting node's wait for the master's answer to its snapshot report.
// The message's own time limit is long (a master that has gone answers
// nothing until it runs out), so the wait gives way as soon as the caller
// says so (the cluster monitor sent a newer operation). An answer that
// arrives after that is only released, never applied: the synchronisation
// it belonged to is over.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_WAIT_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_WAIT_H

#include "platform/types.h"
#include "server/core/vorn_context.h"

// How often a waiting report asks whether to give way.
constexpr u32 VORN_SNAPSHOT_REPORT_WAIT_SLICE_MS = 200;

// The context of one report, woken by its answer (as every sync context);
// null when it cannot be made.
SyncContext *beginReportWait();
// Releases the context of a report that could not be sent (no answer comes).
void dropUnsentReportWait(SyncContext *sync);
// Waits for the answer: 0 once it was handled (the context is released), -1
// when giveWay() held while no answer was being applied (the context then
// belongs to the late answer, and is released once it came).
s32 awaitReportAnswer(SyncContext *sync, bool (*giveWay)(), u32 sliceMs = VORN_SNAPSHOT_REPORT_WAIT_SLICE_MS);
// The answer's side, before it applies anything: true when its report is
// still waited for (the wait then lasts until the context is woken), false
// when the report gave way. A context of another kind is always waited for.
bool takeReportAnswer(SyncContext *sync);
// Contexts of reports that gave way and whose answer has not come yet.
u32 reportWaitsLeftBehind();

#endif
