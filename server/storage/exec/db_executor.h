// Storage's executor of requests on database instances: every database has
// queues per processor mode, request processors package what is queued and
// run each package on the instance's connections (a write package as one
// transaction, a savepoint per request), then hand each request to its done
// callback. That callback is the submitter's completion: the executor knows
// nothing of clients, check indexes or publication.
#ifndef VORN_SERVER_STORAGE_DB_EXECUTOR_H
#define VORN_SERVER_STORAGE_DB_EXECUTOR_H

#include "platform/types.h"
#include "server/storage/exec/db_req.h"

// Queues a request on its database's queue of req->reqType and
// req->processorMode and wakes the processor that serves it. 0 when queued
// (the request is the executor's until its done callback runs);
// VORN_DB_REQ_NO_QUEUE when the database has none, VORN_DB_REQ_QUEUE_FULL
// when it is full, -1 for a mode above 2: then the request stays the
// caller's.
s32 submitDbReq(s32 dbId, DbDiskReq *req);

// Start and stop of the processors. Stop waits for each one's pass and for
// the writers to write what they had taken out of the queues; the rest stays
// queued with its database.
s32 initDbExecutor();
void exitDbExecutor();
// Suspend and resume: every processor, or the six of one database.
s32 hangAllDbProcessor();
s32 wakeupAllDbProcessor();
s32 hangDbProcessor(s32 dbId);
s32 wakeupDbProcessor(s32 dbId);
// Wakes every running processor to look at its queues again (after the
// server left the abnormal state, in which processors leave work queued).
void wakeupAllDbProcessorWork();

#endif
