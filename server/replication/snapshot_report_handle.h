// The master's handler of a snapshot report message (opcode 64): one
// decision record per report record, answered in the acknowledgement.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_HANDLE_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_REPORT_HANDLE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

// Decides every report record of the request into one decision record of
// the reply, in order; sender is the source node of the message head. 0, or
// -1 when the request cannot be read or holds no report record.
s32 decideSnapshotReports(ARCHIVE_OBJ_S *request, u16 sender, ARCHIVE_OBJ_S *reply);

// The database-manager thread's entry: takes the message in every case; a
// message that cannot be decided is answered with the error answer.
s32 procVornSyncSnapshotReq(void *msg, u32 length);

#endif
