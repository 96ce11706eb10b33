// A caller of FabricEndpoint::call waiting for its answer, reading the
// connection the answer comes on itself where the inbound loop can lend it.
#include <sys/eventfd.h>
#include <unistd.h>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "outside/nodefabric/transport_reply_wait.h"
#include "platform/log.h"

namespace {

// A caller reading its borrowed connection looks at its state at least this
// often (its wake-up descriptor normally ends the wait sooner).
constexpr int kLentWaitMs = 100;

thread_local bool t_lentReader = false;

// A waiting caller's own wake-up while it waits in poll() on a borrowed
// connection: one per thread, kept for the thread's life.
struct ThreadWakeFd {
    int fd = eventfd(0, EFD_CLOEXEC);
    ~ThreadWakeFd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
thread_local ThreadWakeFd t_wake;

}  // namespace

bool fabricLentReader()
{
    return t_lentReader;
}

// Reads the connection from the process asked, when the loop can lend it,
// until the answer comes (read here, or by another thread), the connection
// fails or the endpoint stops; the rest of the wait, if any, is on the futex.
void FabricEndpoint::Impl::awaitReply(ReplyWait &wait, u16 nid, u16 dsid)
{
    if (t_wake.fd < 0 || wait.done()) {
        return;
    }
    InboundLoop *loop = nullptr;
    InboundLoop::Conn *conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(watchMu);
        if (!watchOff && inbound) {
            loop = inbound.get();
            conn = loop->lend(nid, dsid);
        }
    }
    if (conn == nullptr) {
        return;
    }
    for (;;) {
        if (!wait.beginPoll(t_wake.fd)) {
            break;
        }
        int r = loop->waitLent(conn, t_wake.fd, kLentWaitMs);
        if (!wait.endPoll()) {
            break;  // answered on another connection, or timed out
        }
        if (r == LENT_READABLE) {
            t_lentReader = true;
            bool usable = loop->serveLent(conn);
            t_lentReader = false;
            if (wait.done()) {
                ++callerReads;
                break;
            }
            if (!usable) {
                break;
            }
        } else if (r == LENT_WOKEN) {
            u64 stale = 0;  // a signal no completion of this wait sent
            (void)!read(t_wake.fd, &stale, sizeof(stale));
        } else if (r != LENT_TIMEOUT) {
            break;
        }
    }
    loop->giveBack(conn);
}

s32 FabricEndpoint::call(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg, s32 *result,
                         void **ackMsg)
{
    if (result == nullptr || ackMsg == nullptr) {
        MsgPtr own(msgFromPayload(msg, MsgKind::RPM));
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: nowhere to put the answer");
        return -1;
    }
    auto wait = std::make_shared<ReplyWait>();
    if (impl_->sendRequest(site, head, msg, nullptr, wait) != 0) {
        return -1;
    }
    impl_->awaitReply(*wait, head->dNid, head->dSid);
    MsgRecord *rec = nullptr;
    *result = wait->await(rec);
    *ackMsg = rec != nullptr ? msgPayload(rec) : nullptr;
    return 0;
}
