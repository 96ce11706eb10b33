// The resolution queues: committed values on their way from the consensus
// library's instance threads to the resolution threads, which hand them to
// the database processors in version order per instance. An instance's
// values always go to the same queue and thread, so their order holds; the
// instances are spread over several, so that one database's values never
// wait behind another's, and instance threads of different databases do
// not meet on one lock.
#ifndef VORN_SERVER_REPLICATION_RESOLUTION_QUEUE_H
#define VORN_SERVER_REPLICATION_RESOLUTION_QUEUE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/storage/exec/db_submit.h"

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

// Resolutions one queue holds.
constexpr u32 VORN_RESOLUTION_QUEUE_SIZE = 10000;
// Queues, each drained by a resolution thread of its own.
constexpr u32 VORN_RESOLUTION_QUEUE_NUM = 8;

// The queue (and thread) of an instance's values.
u32 resolutionQueueOf(s32 paxosInstId);

// Init-table row "init resoult handle" and its undo: the queues and the
// resolution threads.
s32 initResolutionHandler();
s32 exitResolutionHandler();
// The queues alone: created (0, or -1) and destroyed with what they hold.
s32 initResolutionQueue();
void clearResolutionQueue();

// Into the queue of its instance: 0, or -1 when there is no queue or it is
// full (the resolution stays the caller's).
s32 addResolutionToQueue(VornResolution *resolution);
// Frees the record only.
void freeResolution(VornResolution *resolution);
// Frees the record with its archives and message.
void dropResolution(VornResolution *resolution);

// For a resolution thread and tests: takes one resolution of queue, waiting
// at most waitMs; null when none came.
VornResolution *fetchResolution(u32 queue, u32 waitMs);

#endif
