// What an endpoint sends: requests and one-way messages, answers to
// requests it received, node messages and control frames, each queued on the
// link to its destination process after the fault rules.
#include <cstdio>
#include <cstring>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "outside/nodefabric/transport_seam.h"
#include "platform/log.h"

// True for a null or empty name, for the configured site's own name and for
// FABRIC_LOCAL_SITE_LITERAL. Any other name makes the send or reply fail, as frames go only to
// nodes of this configuration.
bool fabricSiteIsLocal(const NodeConfig &config, const char *site)
{
    if (site == nullptr) {
        return true;
    }
    // The name may fill its array without a terminator, so the search stops at the array's size.
    size_t n = strnlen(site, sizeof(SITE_NAME_S::arraySn));
    std::string_view s(site, n);
    return s.empty() || s == config.site || s == FABRIC_LOCAL_SITE_LITERAL;
}

// Hands out one link per destination process. The lookup and the insertion happen under one hold
// of peerMu, so two threads sending first to the same process share a link. Null means that the
// links are closed, the node is not configured, or no link exists and create is false.
std::shared_ptr<PeerLink> FabricEndpoint::Impl::peerLink(u16 nid, u16 dsid, bool create)
{
    std::lock_guard<std::mutex> lock(peerMu);
    if (peersClosed) {
        return nullptr;
    }
    // Unique only while dsid stays below NODE_CONFIG_MAX_SID: node 0 with dsid equal to that limit
    // would get the key of node 1, dsid 0.
    u32 key = static_cast<u32>(nid) * NODE_CONFIG_MAX_SID + dsid;
    auto it = peers.find(key);
    if (it != peers.end()) {
        return it->second;
    }
    NodeEndpoint ep;
    if (!create || !nodeConfigEndpoint(*config(), nid, ep)) {
        return nullptr;
    }
    // The peer's acceptHello checks this destination against itself, and its acceptFrame then
    // refuses any frame whose source differs from the one named here.
    FrameHeader hello;
    hello.kind = FRAME_HELLO;
    hello.sNid = nodeId;
    hello.sSid = sid;
    hello.dNid = nid;
    hello.dSid = dsid;
    // The call back holds a bare this, so the link must not call it once the Impl is gone.
    auto link = std::make_shared<PeerLink>(ep, dsid, hello, options.queueSize,
                                           [this](int fd, std::shared_ptr<std::atomic<bool>> gone) {
                                               return watchHangUp(fd, std::move(gone));
                                           });
    peers.emplace(key, link);
    return link;
}

// False means that nobody watches the descriptor. The lock is held across the call, so whoever
// sets watchOff under watchMu knows that no registration is still under way.
bool FabricEndpoint::Impl::watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone)
{
    std::lock_guard<std::mutex> lock(watchMu);
    return !watchOff && inbound && inbound->watchHangUp(fd, std::move(gone));
}

s32 FabricEndpoint::send(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                         const ASYNC_RPM_CONTEXT_S *context)
{
    return impl_->sendRequest(site, head, msg, context, nullptr);
}

// Takes over msg as soon as it is recognised as a message: a refusal releases it too, so the
// caller must not touch it afterwards. A result of 0 means queued, not delivered; the outcome
// comes later through the waiter or the context's call back.
s32 FabricEndpoint::Impl::sendRequest(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                                      const ASYNC_RPM_CONTEXT_S *context, std::shared_ptr<ReplyWait> waiter)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: not a message");
        return -1;
    }
    MsgPtr own(rec);
    if (head == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: no head");
        return -1;
    }
    std::shared_ptr<const NodeConfig> c = config();
    NodeEndpoint ep;
    if (site != nullptr && !fabricSiteIsLocal(*c, site->arraySn)) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: unknown site");
        return -1;
    }
    // The length is held to the record's capacity because the frame body points straight into the
    // payload and would otherwise run past its end.
    if (head->dSid >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*c, head->dNid, ep) ||
        head->msglen > rec->capacity) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: bad destination %u/%u or length %u", head->dNid, head->dSid,
                   head->msglen);
        return -1;
    }
    // A context without a function counts as no context. runAcks calls the function unchecked, so
    // a pending request must have either a waiter or a function.
    bool wantsAck = waiter != nullptr || (context != nullptr && context->handleMsgAckFunc != nullptr);
    RPM_HEAD_INFO_S sent = *head;
    // The caller's source address is overwritten, since the receiver accepts only the one given in
    // the hello.
    sent.sNid = nodeId;
    sent.sSid = sid;
    rec->head = sent;

    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = wantsAck ? FRAME_REQUEST : FRAME_ONEWAY;
    h.length = sent.msglen;
    h.sNid = sent.sNid;
    h.sSid = sent.sSid;
    h.sPid = sent.sPid;
    h.dNid = sent.dNid;
    h.dSid = sent.dSid;
    h.dPid = sent.dPid;
    h.msgTimeOut = sent.msgTimeOut;
    h.opCode = sent.opCode;
    // Priority takes the low 8 bits and attr the rest: priority 3 with attr 2 gives 0x203, which
    // deliver splits again.
    h.priAttr = static_cast<u32>(sent.priority) | (static_cast<u32>(sent.attr) << 8);
    h.epoch = sent.epoch;
    h.msgVersion = sent.msgVersion;
    snprintf(h.site, sizeof(h.site), "%s", c->site.c_str());
    // The body is not copied; the frame owns the record from here on, which keeps these bytes
    // valid while it is queued.
    frame.body = static_cast<const u8 *>(msgPayload(rec));
    frame.owner = std::move(own);

    u64 rid = 0;
    if (wantsAck) {
        // Zero selects the default here, yet the header still carries the zero. With the initial
        // unit of 1000 ms, a time-out of 5 expires after 5000 ms. The product is computed in 64
        // bits, as 5,000,000 units would already overflow 32.
        u32 units = sent.msgTimeOut == 0 ? RPM_DEFAULT_TIMEOUT : sent.msgTimeOut;
        frame.expires = FabricClock::now() + std::chrono::milliseconds(static_cast<u64>(units) * fabricTimeUnitMs());
        RPM_HEAD_INFO_S orig = sent;
        orig.msglen = 0;
        // Registered before the frame is queued: an answer arriving ahead of its entry would be
        // dropped as late by deliverReply.
        rid = expectAnswer(context, frame.expires, orig, std::move(waiter));
        h.requestId = rid;
    }
    if (!queueFrame(sent.dNid, sent.dSid, std::move(frame), true)) {
        // Whoever removes the pending entry reports the end of the request. If it is removed here,
        // no call back will follow and the -1 below is the only report.
        if (wantsAck && !forgetAnswer(rid)) {
            return 0;  // its time-out was already delivered: the send counts as accepted
        }
        FABRIC_LOG(DBG_LOG_WARNING, "send refused: queue to %u/%u full or closed", sent.dNid, sent.dSid);
        return -1;
    }
    return 0;
}

// Sends a message whose payload starts with a 12-byte node header. The message is consumed on
// failure too, and its whole capacity counts as its length.
s32 FabricEndpoint::sendRaw(void *nodeMsg)
{
    MsgRecord *rec = msgFromPayload(nodeMsg, MsgKind::KELT);
    if (rec == nullptr) {
        return -1;
    }
    MsgPtr own(rec);
    // Also keeps the subtraction for the body length below from wrapping round.
    if (rec->capacity < 12) {
        return -1;
    }
    // In order: source node, sid and pid, then destination node, sid and pid, as writeNodeHeader
    // lays them out. The first two are ignored in favour of this endpoint's own.
    u16 f[6];
    memcpy(f, nodeMsg, sizeof(f));
    NodeEndpoint ep;
    if (f[4] >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*impl_->config(), f[3], ep)) {
        FABRIC_LOG(DBG_LOG_ERROR, "node message refused: bad destination %u/%u", f[3], f[4]);
        return -1;
    }
    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = FRAME_KELT;
    // The node header travels as frame header fields: a 100-byte message sends 88 body bytes, and
    // begin puts the 12 back in front.
    h.length = rec->capacity - 12;
    h.sNid = impl_->nodeId;
    h.sSid = impl_->sid;
    h.sPid = f[2];
    h.dNid = f[3];
    h.dSid = f[4];
    h.dPid = f[5];
    h.priAttr = rec->keltPriority & 0xFFu;
    snprintf(h.site, sizeof(h.site), "%s", impl_->config()->site.c_str());
    frame.body = static_cast<const u8 *>(nodeMsg) + 12;
    frame.owner = std::move(own);
    return impl_->queueFrame(h.dNid, h.dSid, std::move(frame), true) ? 0 : -1;
}

s32 FabricEndpoint::sendControl(u16 nid, u16 dsid, u64 opcode)
{
    NodeEndpoint ep;
    if (dsid >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*impl_->config(), nid, ep)) {
        return -1;
    }
    OutFrame frame;
    frame.header.kind = FRAME_CONTROL;
    frame.header.sNid = impl_->nodeId;
    frame.header.sSid = impl_->sid;
    frame.header.dNid = nid;
    frame.header.dSid = dsid;
    frame.header.opCode = opcode;
    // Control frames pass the fault rules: they are how the rules are changed.
    return impl_->queueFrame(nid, dsid, std::move(frame), false) ? 0 : -1;
}

// Returns 0 for room, 1 if waitForRoom gave up and -1 for a bad sid. Room is not reserved, so a
// later send may still be refused.
s32 FabricEndpoint::waitSendRoom(u16 nid, u16 dsid, u32 timeoutMs)
{
    if (dsid >= NODE_CONFIG_MAX_SID) {
        return -1;
    }
    std::shared_ptr<PeerLink> link = impl_->peerLink(nid, dsid, false);
    if (!link) {
        return 0;  // nothing queued to that process yet
    }
    return link->waitForRoom(FabricClock::now() + std::chrono::milliseconds(timeoutMs)) ? 0 : 1;
}

s32 fabricReply(const SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len)
{
    // Both are taken over before any check, so each refusal releases whichever of them is a
    // message.
    MsgPtr req(msgFromPayload(reqMsg, MsgKind::RPM));
    MsgPtr rep(msgFromPayload(replyMsg, MsgKind::RPM));
    if (!req || !rep || len > rep->capacity) {
        FABRIC_LOG(DBG_LOG_ERROR, "reply refused: %s", !req || !rep ? "not a message" : "length above the buffer");
        return -1;
    }
    if (req->requestId == 0) {
        FABRIC_LOG(DBG_LOG_INFO, "reply dropped: the message awaits no answer");
        return -1;
    }
    // Held until the reply is queued, so the endpoint found cannot leave the list under this lock
    // meanwhile.
    std::unique_lock<std::mutex> lock = lockEndpointList();
    FabricEndpoint *endpoint = listedEndpoint(req->endpointId);
    if (endpoint == nullptr) {
        return -1;
    }
    return endpoint->impl_->reply(site, std::move(req), std::move(rep), len);
}

s32 FabricEndpoint::Impl::reply(const SITE_NAME_S *site, MsgPtr req, MsgPtr rep, u32 len)
{
    std::shared_ptr<const NodeConfig> c = config();
    if (site != nullptr && !fabricSiteIsLocal(*c, site->arraySn)) {
        return -1;
    }
    // The requester ended the connection its request came on: the process
    // behind it is gone (or gave up), and a later process on the same sid
    // must not receive what was meant for it.
    if (req->connTag != 0 && inbound && !inbound->isOpen(req->connTag)) {
        ++repliesToClosed;
        FABRIC_LOG(DBG_LOG_INFO, "reply dropped: the requester's connection has closed");
        return -1;
    }
    const RPM_HEAD_INFO_S &rq = req->head;
    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = FRAME_REPLY;
    h.length = len;
    h.sNid = nodeId;
    h.sSid = sid;
    // The request's addresses are swapped: a request from pid 7 to pid 9 is answered from 9 to 7.
    h.sPid = rq.dPid;
    h.dNid = rq.sNid;
    h.dSid = rq.sSid;
    h.dPid = rq.sPid;
    h.opCode = rq.opCode;
    h.priAttr = static_cast<u32>(rep->head.priority) | (static_cast<u32>(rep->head.attr) << 8);
    h.epoch = rep->head.epoch;
    h.msgVersion = rep->head.msgVersion;
    // The key under which the requester's takeAnswered finds the pending entry.
    h.requestId = req->requestId;
    snprintf(h.site, sizeof(h.site), "%s", c->site.c_str());
    frame.body = static_cast<const u8 *>(msgPayload(rep.get()));
    frame.owner = std::move(rep);
    return queueFrame(h.dNid, h.dSid, std::move(frame), true) ? 0 : -1;
}
