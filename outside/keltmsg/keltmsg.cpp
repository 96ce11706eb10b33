/*
 * Adapts the C node-message calls to the fabric endpoint that currentFabric() returns.
 * Registration and sending need such an endpoint and give -1 without one, so messageInit normally
 * comes first. Allocation, release, priority and length go straight to the fabric's message
 * functions.
 */
#include "outside/keltmsg/keltmsg.h"

#include "outside/nodefabric/nodefabric.h"

// Six u16 fields make 12 bytes. KELT_MSG_DATA adds this constant, so padding would shift the
// payload.
static_assert(sizeof(KELT_MESSAGE) == KELT_MSG_HEAD_LEN, "the address header is 12 bytes");

extern "C" {

s32 messageInit(u16 nodeId, u16 sid)
{
    u16 configured = 0;
    if (getCurrentNodeId(&configured) != 0 || configured != nodeId) {
        return -1;  // the caller logs; a wrong node id must not start messaging
    }
    FabricEndpoint *ep = currentFabric();
    if (ep != nullptr) {
        return ep->sid() == sid ? 0 : -1;
    }
    if (requestedProcessSid() != sid && requestProcessSid(sid) != 0) {
        return -1;
    }
    return startProcessFabric(20480);
}

s32 registerPid(u16 pid, KELT_RECV_FUNC func)
{
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr || func == nullptr) {
        return -1;
    }
    return ep->registerRaw(pid, [func](void *msg) { func(static_cast<KELT_MESSAGE *>(msg)); });
}

s32 unRegisterPid(u16 pid)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->unregisterRaw(pid) : -1;
}

KELT_MESSAGE *messageAlloc(u32 length)
{
    return static_cast<KELT_MESSAGE *>(fabricAllocNodeMsg(length));
}

s32 messageSend(KELT_MESSAGE *msg)
{
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        // Ownership passed with the call, so the refusal has to release msg too; the caller must
        // not free it.
        fabricFreeNodeMsg(msg);
        return -1;
    }
    return ep->sendRaw(msg);
}

s32 messageFree(KELT_MESSAGE *msg)
{
    return fabricFreeNodeMsg(msg);
}

s32 setMessagePriority(KELT_MESSAGE *msg, u32 priority)
{
    return fabricSetNodeMsgPriority(msg, priority);
}

u32 getMessageLength(KELT_MESSAGE *msg)
{
    return fabricNodeMsgLength(msg);
}

}  // extern "C"
