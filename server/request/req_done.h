// The completion of requests that storage's executor ran: the done
// callbacks it calls for each request of a package (the client's answer, the
// check index, publication, the hand-on to the disk copy), and the abnormal
// period that three failed disk copies in a row start.
#ifndef VORN_SERVER_REQUEST_REQ_DONE_H
#define VORN_SERVER_REQUEST_REQ_DONE_H

#include "platform/types.h"
#include "server/storage/exec/db_req.h"

// Done callbacks: of a request's first run, and of its disk copy.
void handleDbRequestStep1Done(DbDiskReq *req);
void handleDbRequestStep2Done(DbDiskReq *req);
// Consecutive failures of the disk copy (whole server).
u8 getVornDiskWriteFailCount();
u8 incVornDiskWriteFailCount();
void resetVornDiskWriteFailCount();
// How long the server stays abnormal after the third failure in a row
// (10 s; tests shorten it).
void setVornAbnormalWaitMs(u32 ms);
// How many times the server was put abnormal since it started.
u32 getVornAbnormalEntryCount();
// Returns once no abnormal timer runs (a timer wakes the processors when its
// period ends).
void waitVornAbnormalTimerDone();
// No period starts after close (and a running one has ended); open allows
// them again.
void closeVornAbnormalTimer();
void openVornAbnormalTimer();

#endif
