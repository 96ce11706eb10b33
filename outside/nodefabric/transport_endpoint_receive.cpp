// What the inbound loop hands to the endpoint: connections to admit, frame
// heads to check, records to read bodies into, and whole frames, which go to
// the handlers' queue or end the request they answer.
#include <sys/socket.h>

#include <cstring>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "outside/nodefabric/transport_peer_check.h"
#include "outside/nodefabric/transport_reply_wait.h"
#include "platform/log.h"

namespace {

void writeNodeHeader(u8 *p, const FrameHeader &h)
{
    const u16 fields[6] = {h.sNid, h.sSid, h.sPid, h.dNid, h.dSid, h.dPid};
    memcpy(p, fields, sizeof(fields));
}

}  // namespace

bool FabricEndpoint::Impl::admit(const sockaddr_storage &peer)
{
    // Over TCP only the configured nodes' addresses are served.
    if (peer.ss_family != AF_UNIX && !tcpPeerIsKnown(*config(), peer)) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection from an address of no configured node refused");
        return false;
    }
    return true;
}

bool FabricEndpoint::Impl::acceptHello(int fd, int rc, const FrameHeader &hello)
{
    if (rc != FRAME_OK || hello.kind != FRAME_HELLO || hello.dNid != nodeId || hello.dSid != sid) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection refused: %s", rc != FRAME_OK ? frameDecodeText(rc) : "bad hello");
        return false;
    }
    // The hello names the sending process; the connection must back that
    // claim, since every frame on it is then taken as coming from there. A
    // link of ours to that process tells who listens as it, if still open.
    std::shared_ptr<PeerLink> link = peerLink(hello.sNid, hello.sSid, false);
    std::string why;
    if (!connectionMayClaim(fd, *config(), hello.sNid, hello.sSid, link != nullptr ? link->listenerPid() : 0, why)) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection claiming node %u sid %u refused: %s", hello.sNid, hello.sSid,
                   why.c_str());
        return false;
    }
    // The peer process is up: the link to it need not wait out a back-off
    // grown while it was away.
    if (link != nullptr) {
        link->peerIsBack();
    }
    return true;
}

bool FabricEndpoint::Impl::acceptFrame(const FrameHeader &hello, int rc, const FrameHeader &h)
{
    if (rc != FRAME_OK) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "frame from node %u sid %u refused: %s", hello.sNid, hello.sSid,
                   frameDecodeText(rc));
        return false;
    }
    if (h.kind == FRAME_HELLO || h.sNid != hello.sNid || h.sSid != hello.sSid || h.dNid != nodeId || h.dSid != sid) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "frame with a foreign address from node %u sid %u refused", hello.sNid,
                   hello.sSid);
        return false;
    }
    return true;
}

MsgRecord *FabricEndpoint::Impl::begin(const FrameHeader &h, u8 *&body)
{
    bool node = h.kind == FRAME_KELT;
    // The node header and the body read from the wire fill the payload whole.
    MsgRecord *rec = msgAllocate(node ? MsgKind::KELT : MsgKind::RPM, node ? h.length + 12u : h.length, false);
    if (rec == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "no memory for a frame of %u bytes", h.length);
        return nullptr;
    }
    body = static_cast<u8 *>(msgPayload(rec));
    if (node) {
        writeNodeHeader(body, h);
        body += 12;
    }
    return rec;
}

void FabricEndpoint::Impl::deliver(const FrameHeader &h, MsgRecord *rec)
{
    bool node = h.kind == FRAME_KELT;
    ++framesIn;
    rec->endpointId = id;
    rec->requestId = h.requestId;
    RPM_HEAD_INFO_S &head = rec->head;
    head.sNid = h.sNid;
    head.sSid = h.sSid;
    head.sPid = h.sPid;
    head.dNid = h.dNid;
    head.dSid = h.dSid;
    head.dPid = h.dPid;
    head.msgTimeOut = h.msgTimeOut;
    head.opCode = h.opCode;
    head.msglen = node ? 0 : h.length;
    head.priority = h.priAttr & 0xFFu;
    head.attr = h.priAttr >> 8;
    head.epoch = h.epoch;
    head.msgVersion = h.msgVersion;
    rec->keltPriority = h.priAttr & 0xFFu;
    memcpy(rec->site, h.site, sizeof(rec->site));
    rec->site[sizeof(rec->site) - 1] = '\0';
    if (h.kind == FRAME_REPLY) {
        deliverReply(h, rec);
    } else {
        pushInbound(h.kind, rec);
    }
}

void FabricEndpoint::Impl::pushInbound(u8 kind, MsgRecord *rec)
{
    {
        // Called by the worker driving the inbound loop: it takes the request
        // itself after its turn, or leaves it to the worker handling one.
        std::unique_lock<std::mutex> lock(reqMu);
        if (!reqStop && reqQueue.size() < options.queueSize) {
            reqQueue.push_back(Inbound{kind, rec});
            lock.unlock();
            if (fabricLentReader()) {
                reqCv.notify_one();
            }
            return;
        }
    }
    ++requestsDropped;
    FABRIC_LOG(DBG_LOG_WARNING, "request queue full, message for module %u dropped", rec->head.dPid);
    msgRelease(rec);
}

void FabricEndpoint::Impl::deliverReply(const FrameHeader &h, MsgRecord *rec)
{
    Pending request;
    if (!takeAnswered(h.requestId, h.sNid, h.sSid, request)) {
        msgRelease(rec);  // late (already timed out) or not ours
        return;
    }
    if (request.waiter != nullptr) {
        // The caller waits for this answer itself: it is woken here.
        request.waiter->complete(RPM_ACK_OK, rec);
        return;
    }
    // Called by the worker driving the loop: it calls back after its turn,
    // unless another worker is calling back already.
    AckItem item{RPM_ACK_OK, rec, request.ctx};
    queueAcks(&item, 1, fabricLentReader());
}
