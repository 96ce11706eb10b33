// The resolution queue: committed values on their way from the consensus
// library's instance threads to the one resolution thread, which hands them
// to the database processors in version order per instance.
#ifndef VORN_SERVER_REPLICATION_RESOLUTION_QUEUE_H
#define VORN_SERVER_REPLICATION_RESOLUTION_QUEUE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/request/request.h"

// One committed value. Serial number, client message, times and proposal
// archive are set on the leader only.
struct VornResolution {
    s32 paxosInstId;
    u64 version;
    u64 serialNum;
    ARCHIVE_OBJ_S *archive;
    void *msg;
    u32 msgLength;
    PaxosResolution times;  // admission, check start, submission, decision
    ARCHIVE_OBJ_S *proposalArchive;
};

constexpr u32 VORN_RESOLUTION_QUEUE_SIZE = 10000;

// Init-table row "init resoult handle" and its undo: the queue and the
// resolution thread.
s32 initResolutionHandler();
s32 exitResolutionHandler();
// The queue alone: created (0, or -1) and destroyed with what it holds.
s32 initResolutionQueue();
void clearResolutionQueue();

// 0, or -1 when there is no queue or it is full (the resolution stays the
// caller's).
s32 addResolutionToQueue(VornResolution *resolution);
// Frees the record only.
void freeResolution(VornResolution *resolution);
// Frees the record with its archives and message.
void dropResolution(VornResolution *resolution);

// For the resolution thread and tests: takes one resolution, waiting at most
// waitMs; null when none came.
VornResolution *fetchResolution(u32 waitMs);

#endif
