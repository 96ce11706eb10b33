/*
 * Provides the C interface of remote process messages as a thin layer over the endpoint and the
 * message records. Calls that need running messaging look up the current endpoint each time and
 * give -1 without one. Calls on a message first turn the payload pointer into its record and
 * refuse what is not a live message of the RPM kind. Reload and local site also work before the
 * start, from the process's configuration.
 */
#include "outside/nodefabric/rpm.h"

#include <cstring>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "platform/log.h"

extern "C" {

s32 initRemoteProcessMsgClientWithQueueSize(u32 queueSize)
{
    return startProcessFabric(queueSize);
}

void finiRemoteProcessMsgClient(void)
{
    stopProcessFabric();
}

s32 rpmRequestLocalSid(u16 sid)
{
    return requestProcessSid(sid);
}

s32 rpmLastStartResult(void)
{
    return lastProcessStartResult();
}

s32 registerRPMHandleFuncByPID(u16 pid, RPM_HANDLE_FUNC func)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->registerHandler(pid, func) : -1;
}

s32 unRegisterRPMHandleFuncByPID(u16 pid)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->unregisterHandler(pid) : -1;
}

void *allocRemoteProcessMsg(u32 len)
{
    // Checked here because msgAllocate itself accepts 12 bytes more than an RPM payload may have.
    if (len > RPM_MAX_MSG_LEN) {
        return nullptr;
    }
    MsgRecord *rec = msgAllocate(MsgKind::RPM, len);
    return rec != nullptr ? msgPayload(rec) : nullptr;
}

void freeRemoteProcessMsg(void *msg)
{
    // NULL is accepted silently, so the log below reports only pointers that are really wrong.
    if (msg == nullptr) {
        return;
    }
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "free of a pointer that is not a live message refused");
        return;
    }
    msgRelease(rec);
}

s32 getRpmInfo(void *msg, RPM_INFO_S *info)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr || info == nullptr) {
        return -1;
    }
    // Clears the reserved fields too, so the caller never sees leftovers of its own memory in
    // them.
    memset(info, 0, sizeof(*info));
    const RPM_HEAD_INFO_S &h = rec->head;
    info->rpmOpCode = h.opCode;
    info->rpmLen = h.msglen;
    info->sNid = h.sNid;
    info->sSid = h.sSid;
    info->sPid = h.sPid;
    info->dNid = h.dNid;
    info->dSid = h.dSid;
    info->dPid = h.dPid;
    info->version = h.msgVersion;
    return 0;
}

s32 getRPMSiteInfoFromRpmMsg(void *msg, SITE_NAME_S *site)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr || site == nullptr) {
        return -1;
    }
    memset(site, 0, sizeof(*site));
    if (rec->site[0] != '\0') {
        // Copies at most 31 bytes; the last one stays zero from the memset, which keeps the name
        // terminated.
        memcpy(site->arraySn, rec->site, sizeof(site->arraySn) - 1);
        return 0;
    }
    // A message made in this process carries the local site.
    return rpmGetLocalSiteInfo(site);
}

s32 rpmGetLocalSiteInfo(SITE_NAME_S *site)
{
    if (site == nullptr) {
        return -1;
    }
    memset(site, 0, sizeof(*site));
    FabricEndpoint *ep = currentFabric();
    // The local shared pointer keeps this configuration alive until its site string is copied,
    // even if a reload replaces it meanwhile. Names longer than 31 characters are cut.
    std::shared_ptr<const NodeConfig> c = ep != nullptr ? ep->config() : currentNodeConfig();
    snprintf(site->arraySn, sizeof(site->arraySn), "%s", c->site.c_str());
    return 0;
}

s32 setRpmOpcode(void *msg, u64 opcode)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr) {
        return -1;
    }
    rec->head.opCode = opcode;
    return 0;
}

s32 setRpmAttr(void *msg, u32 attr)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    // attr is a 24-bit field, so a larger value would lose its top bits: 0x1000000 would be stored
    // as 0.
    if (rec == nullptr || attr > 0xFFFFFFu) {
        return -1;
    }
    rec->head.attr = attr;
    return 0;
}

s32 copyRpmHead(void *newMsg, void *oldMsg, u32 len)
{
    MsgRecord *dst = msgFromPayload(newMsg, MsgKind::RPM);
    MsgRecord *src = msgFromPayload(oldMsg, MsgKind::RPM);
    // The length is measured against the new buffer, not the old message: with a 10-byte newMsg,
    // 10 is accepted and 11 refused, however long oldMsg is.
    if (dst == nullptr || src == nullptr || len > dst->capacity) {
        return -1;
    }
    dst->head = src->head;
    // Must follow the copy of the head, which brought the old message's length along.
    dst->head.msglen = len;
    // The reply route goes with the head: receiving endpoint, request id and inbound connection.
    dst->endpointId = src->endpointId;
    dst->requestId = src->requestId;
    dst->connTag = src->connTag;
    memcpy(dst->site, src->site, sizeof(dst->site));
    return 0;
}

s32 sendRemoteProcessMsg(RPM_HEAD_INFO_S *head, void *msg, ASYNC_RPM_CONTEXT_S *context)
{
    return sendRemoteProcessMsgWithSite(nullptr, head, msg, context);
}

s32 sendRemoteProcessMsgWithSite(SITE_NAME_S *site, RPM_HEAD_INFO_S *head, void *msg, ASYNC_RPM_CONTEXT_S *context)
{
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: messaging not started");
        // The library owns msg even when it refuses the send, so it is released here and the
        // caller must not free it again.
        freeRemoteProcessMsg(msg);
        return -1;
    }
    return ep->send(site, head, msg, context);
}

s32 sendRemoteProcessMsgSync(RPM_HEAD_INFO_S *head, void *msg, s32 *ackResult, void **ackMsg)
{
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: messaging not started");
        // As in the asynchronous send, msg is consumed; ackResult and ackMsg stay as the caller
        // set them.
        freeRemoteProcessMsg(msg);
        return -1;
    }
    return ep->call(nullptr, head, msg, ackResult, ackMsg);
}

s32 replyAsycRpmACK(void *reqMsg, void *replyMsg, u32 len)
{
    // Unlike a send, this needs no lookup of the thread's endpoint: the request's record holds the
    // id of the endpoint that received it.
    return fabricReply(nullptr, reqMsg, replyMsg, len);
}

s32 replyAsycRpmACKWithSite(SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len)
{
    return fabricReply(site, reqMsg, replyMsg, len);
}

s32 rpmSetFaultRules(const char *rules)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->setFaultRules(rules != nullptr ? rules : "") : -1;
}

s32 rpmReloadNodeConfig(void)
{
    FabricEndpoint *ep = currentFabric();
    // Before messaging starts there is no endpoint to update, so only the process's configuration
    // is reread.
    return ep != nullptr ? ep->reload() : reloadNodeConfig();
}

s32 rpmSendReloadControl(u16 nid, u16 sid)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->sendControl(nid, sid, RPM_CONTROL_RELOAD) : -1;
}

s32 rpmWaitSendRoom(u16 nid, u16 sid, u32 timeoutMs)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr ? ep->waitSendRoom(nid, sid, timeoutMs) : -1;
}

}  // extern "C"
