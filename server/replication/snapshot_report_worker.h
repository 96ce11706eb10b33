// The thread on which the master decides snapshot reports while no database
// manager runs: reports are decided one message at a time, in arrival order,
// away from the transport's request thread, since a decision may export a
// database and put it on another node.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_WORKER_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_WORKER_H

#include "platform/types.h"

// The handler each queued report is given to (takes the message).
using VornSnapshotReportHandler = s32 (*)(void *msg, u32 length);

// Queues a report message for the handler; the thread starts with the first
// one. 0 when queued (the message is taken), -1 when the queue is full or the
// thread cannot start (the message stays the caller's).
s32 queueVornSyncSnapshotReq(void *msg, u32 length);
// The handler the thread calls; procVornSyncSnapshotReq unless a test sets one.
void setVornSnapshotReportHandler(VornSnapshotReportHandler handler);

#endif
