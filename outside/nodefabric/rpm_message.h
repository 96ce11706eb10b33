// The buffer behind a message: a hidden record in front of the payload that
// holds the head, the sender's site and where a reply must go.
#ifndef VORN_OUTSIDE_NODEFABRIC_RPM_MESSAGE_H
#define VORN_OUTSIDE_NODEFABRIC_RPM_MESSAGE_H

#include <cstddef>
#include <memory>

#include "outside/nodefabric/rpm.h"

enum class MsgKind : u32 { RPM = 1, KELT = 2 };

struct MsgRecord {
    u64 magic;
    MsgKind kind;
    u32 capacity;        // payload bytes allocated (KELT: header included)
    u64 endpointId;      // endpoint that received the message, 0 for a local one
    u64 requestId;       // request id of a received request, 0 otherwise
    u64 connTag;         // inbound connection a received message came on, 0 for none
    RPM_HEAD_INFO_S head;
    char site[32];       // sender's site name, always terminated
    u32 keltPriority;
    u32 sizeClass;       // of the block behind the record (message pool)
};

// Allocates a record and payload of len bytes, zero-filled unless the caller
// writes every byte itself (zeroed false). NULL above the frame limit or
// without memory.
MsgRecord *msgAllocate(MsgKind kind, u32 len, bool zeroed = true);
// Releases a record; NULL is ignored, and so is a record already released
// (its block is never kept twice, so never handed out to two owners).
void msgRelease(MsgRecord *rec);

// Payload pointer of a record, and the record of a payload pointer (NULL when
// the pointer is not a live message of that kind).
void *msgPayload(MsgRecord *rec);
MsgRecord *msgFromPayload(void *payload, MsgKind kind);

struct MsgDeleter {
    void operator()(MsgRecord *rec) const { msgRelease(rec); }
};
using MsgPtr = std::unique_ptr<MsgRecord, MsgDeleter>;

#endif
