// Buffers of node messages: the same records as remote process messages, of
// their own kind, so neither kind can be passed off as the other.
#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_frame.h"

void *fabricAllocNodeMsg(u32 length)
{
    if (length < 12 || length - 12 > FRAME_MAX_BODY - 12) {
        return nullptr;
    }
    MsgRecord *rec = msgAllocate(MsgKind::KELT, length);
    return rec != nullptr ? msgPayload(rec) : nullptr;
}

s32 fabricFreeNodeMsg(void *nodeMsg)
{
    MsgRecord *rec = msgFromPayload(nodeMsg, MsgKind::KELT);
    if (rec == nullptr) {
        return -1;
    }
    msgRelease(rec);
    return 0;
}

u32 fabricNodeMsgLength(void *nodeMsg)
{
    MsgRecord *rec = msgFromPayload(nodeMsg, MsgKind::KELT);
    return rec != nullptr ? rec->capacity : 0;
}

s32 fabricSetNodeMsgPriority(void *nodeMsg, u32 priority)
{
    MsgRecord *rec = msgFromPayload(nodeMsg, MsgKind::KELT);
    if (rec == nullptr || priority > 0xFF) {
        return -1;
    }
    rec->keltPriority = priority;
    return 0;
}
