#include "outside/nodefabric/transport_inbound.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_seam.h"
#include "platform/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer sends its hello right after connecting; a connection that stays
// silent longer is cut so that it does not hold a slot for ever.
constexpr u32 kHelloWaitMs = 10000;
// A peer's own link closes after a quarter of this when it has nothing to
// send, so only a peer that misbehaves meets this limit.
constexpr u32 kIdleWaitMs = 600000;
std::atomic<u32> g_helloWaitMs{kHelloWaitMs};
std::atomic<u32> g_idleWaitMs{kIdleWaitMs};

constexpr size_t kScratch = 256 * 1024;  // one read takes many small frames
constexpr size_t kLentScratch = 64 * 1024;  // a borrower's own buffer
constexpr int kReadsPerTurn = 8;         // then other connections get a turn
constexpr int kSweepMs = 250;            // time-outs and delayed closes
constexpr u64 kListenTag = ~0ull;
constexpr u64 kWakeTag = ~0ull - 1;
// Watched outgoing connections have tags with the top bit set (accepted
// connections count up from 1 and never reach it).
constexpr u64 kWatchBit = 1ull << 63;

}  // namespace

void fabricSetHelloWaitMs(u32 ms)
{
    g_helloWaitMs = ms == 0 ? kHelloWaitMs : ms;
}

void fabricSetIdleWaitMs(u32 ms)
{
    g_idleWaitMs = ms == 0 ? kIdleWaitMs : ms;
}

u32 fabricIdleWaitMs()
{
    return g_idleWaitMs;
}

struct InboundLoop::Conn {
    int fd = -1;
    u64 tag = 0;
    bool helloDone = false;
    FrameHeader hello;
    u8 head[FRAME_HEADER_LEN];
    u32 headHave = 0;
    FrameHeader cur;
    MsgRecord *rec = nullptr;  // the frame being read, body not yet whole
    u8 *body = nullptr;
    u32 bodyHave = 0;
    Clock::time_point deadline;
    // When the peer last sent a byte (or connected): the connection idle
    // longest makes room when the loop is full.
    Clock::time_point lastActive;
    std::string peer;  // peerKeyOf: what the per-peer bound counts
    // Under connMu: read by a turn now, lent to a waiting thread, or found
    // unusable by that thread (the loop cuts it).
    bool busy = false;
    bool lent = false;
    bool broken = false;
};

namespace {

u32 peerKey(u16 nid, u16 sid)
{
    return (static_cast<u32>(nid) << 16) | sid;
}

// Who is behind an accepted connection, for the per-peer bound: the address
// of a TCP peer, the process (as the kernel tells it) of a Unix-socket peer.
std::string peerKeyOf(int fd, const sockaddr_storage &addr)
{
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        return std::string("4") + std::string(reinterpret_cast<const char *>(&in->sin_addr), sizeof(in->sin_addr));
    }
    if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        return std::string("6") + std::string(reinterpret_cast<const char *>(&in6->sin6_addr), sizeof(in6->sin6_addr));
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
        return "p" + std::to_string(cred.pid);
    }
    return "?";
}

}  // namespace

struct InboundLoop::Impl {
    using Conn = InboundLoop::Conn;

    InboundSink *sink = nullptr;
    InboundLimits limits;
    int listenFd = -1;
    int epfd = -1;
    int wakeFd = -1;
    bool listenPaused = false;
    std::atomic<bool> stop{false};
    u64 nextTag = 1;
    // The connections and their lending. Only the turn adds and cuts
    // connections; a borrower looks them up and marks them from its thread.
    std::mutex connMu;
    std::condition_variable lentBack;
    size_t borrowers = 0;
    std::map<u64, std::unique_ptr<Conn>> conns;  // by tag: oldest first
    std::map<u32, u64> newestFrom;               // (node, sid) of the hello: its newest connection
    std::map<std::string, size_t> perPeer;       // open connections by peerKeyOf
    std::vector<int> closing;                    // shut down, closed at the next sweep
    std::atomic<size_t> open{0};
    std::atomic<u64> idleCuts{0}, roomCuts{0}, hangUps{0}, peerRefusals{0};
    u64 roomCutsLogged = 0;
    u64 peerRefusalsLogged = 0;
    std::vector<u8> scratch;
    Clock::time_point nextSweep;
    std::vector<epoll_event> events;
    // Outgoing connections watched for their end, by tag; the writers add
    // them from their own threads.
    std::mutex watchMu;
    u64 nextWatch = 1;
    std::map<u64, std::weak_ptr<std::atomic<bool>>> watched;

    bool turn(int timeoutMs);
    void acceptAll();
    bool makeRoom();
    // Reads what the connection holds now into the buffer; false cuts it.
    bool serve(Conn &c, u8 *buf, size_t bufLen);
    void serveEvent(u64 tag);
    void watchConn(const Conn &c);
    // Takes n bytes of the connection's stream; false cuts it.
    bool consume(Conn &c, const u8 *p, size_t n);
    bool headWhole(Conn &c);
    bool bodyWhole(Conn &c);
    void cut(u64 tag);
    void hungUp(u64 tag);
    void sweep();
    void closeAll();
};

bool InboundLoop::Impl::makeRoom()
{
    u64 victim = 0;
    {
        std::lock_guard<std::mutex> lock(connMu);
        if (conns.size() < limits.maxConnections) {
            return true;
        }
        // A connection said hello or not, whoever holds it longest without a
        // word gives way; a lent one is in use by a waiting caller.
        Clock::time_point oldest = Clock::time_point::max();
        for (auto &entry : conns) {
            const Conn &c = *entry.second;
            if (!c.lent && c.lastActive < oldest) {
                oldest = c.lastActive;
                victim = entry.first;
            }
        }
    }
    if (victim == 0) {
        return false;
    }
    ++roomCuts;  // logged once a sweep, not once a connection
    cut(victim);
    return true;
}

void InboundLoop::Impl::acceptAll()
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof(peer);
        int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening until the next sweep
                // rather than spin on a socket that stays readable.
                FABRIC_LOG(DBG_LOG_WARNING, "accept failed: %s", strerror(errno));
                epoll_ctl(epfd, EPOLL_CTL_DEL, listenFd, nullptr);
                listenPaused = true;
            }
            return;
        }
        if (!sink->admit(peer)) {
            ::close(fd);
            continue;
        }
        std::string key = peerKeyOf(fd, peer);
        bool peerFull = false;
        {
            std::lock_guard<std::mutex> lock(connMu);
            auto held = perPeer.find(key);
            peerFull = held != perPeer.end() && held->second >= limits.maxPerPeer;
        }
        if (peerFull) {
            ++peerRefusals;  // logged once a sweep
            ::close(fd);
            continue;
        }
        if (!makeRoom()) {
            FABRIC_LOG(DBG_LOG_WARNING, "connection limit %zu reached, new connection refused",
                       limits.maxConnections);
            ::close(fd);
            continue;
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->tag = nextTag++;
        conn->lastActive = Clock::now();
        conn->deadline = conn->lastActive + std::chrono::milliseconds(g_helloWaitMs.load());
        conn->peer = std::move(key);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = conn->tag;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(connMu);
        ++perPeer[conn->peer];
        conns.emplace(conn->tag, std::move(conn));
        open = conns.size();
    }
}

bool InboundLoop::Impl::headWhole(Conn &c)
{
    c.headHave = 0;
    FrameHeader h;
    int rc = decodeFrameHeader(c.head, sizeof(c.head), h);
    if (!c.helloDone) {
        if (!sink->acceptHello(c.fd, rc, h)) {
            return false;
        }
        c.helloDone = true;
        c.hello = h;
        std::lock_guard<std::mutex> lock(connMu);
        newestFrom[peerKey(h.sNid, h.sSid)] = c.tag;
        return true;
    }
    if (!sink->acceptFrame(c.hello, rc, h)) {
        return false;
    }
    c.cur = h;
    c.rec = sink->begin(h, c.body);
    if (c.rec == nullptr) {
        return false;
    }
    c.bodyHave = 0;
    return c.cur.length > 0 || bodyWhole(c);
}

bool InboundLoop::Impl::bodyWhole(Conn &c)
{
    MsgRecord *rec = c.rec;
    c.rec = nullptr;
    c.body = nullptr;
    rec->connTag = c.tag;
    sink->deliver(c.cur, rec);
    return true;
}

bool InboundLoop::Impl::consume(Conn &c, const u8 *p, size_t n)
{
    while (n > 0) {
        if (c.rec != nullptr) {
            size_t take = std::min<size_t>(n, c.cur.length - c.bodyHave);
            memcpy(c.body + c.bodyHave, p, take);
            c.bodyHave += static_cast<u32>(take);
            p += take;
            n -= take;
            if (c.bodyHave == c.cur.length && !bodyWhole(c)) {
                return false;
            }
            continue;
        }
        size_t take = std::min<size_t>(n, FRAME_HEADER_LEN - c.headHave);
        memcpy(c.head + c.headHave, p, take);
        c.headHave += static_cast<u32>(take);
        p += take;
        n -= take;
        if (c.headHave == FRAME_HEADER_LEN && !headWhole(c)) {
            return false;
        }
    }
    return true;
}

bool InboundLoop::Impl::serve(Conn &c, u8 *buf, size_t bufLen)
{
    for (int i = 0; i < kReadsPerTurn; ++i) {
        ssize_t n;
        size_t bodyLeft = c.rec != nullptr ? c.cur.length - c.bodyHave : 0;
        if (bodyLeft >= bufLen) {
            // A large body goes straight into its message.
            n = recv(c.fd, c.body + c.bodyHave, bodyLeft, 0);
            if (n > 0) {
                c.bodyHave += static_cast<u32>(n);
                if (c.bodyHave == c.cur.length && !bodyWhole(c)) {
                    return false;
                }
            }
        } else {
            n = recv(c.fd, buf, bufLen, 0);
            if (n > 0 && !consume(c, buf, static_cast<size_t>(n))) {
                return false;
            }
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            return false;  // end of stream or error: a half-read frame is lost
        }
        c.lastActive = Clock::now();
        if (c.helloDone) {
            c.deadline = c.lastActive + std::chrono::milliseconds(g_idleWaitMs.load());
        }
        if (static_cast<size_t>(n) < bufLen && bodyLeft < bufLen) {
            break;  // the socket is empty for now
        }
    }
    return true;
}

// A connection lent out is left alone; one its borrower found unusable is cut.
void InboundLoop::Impl::serveEvent(u64 tag)
{
    Conn *c = nullptr;
    {
        std::lock_guard<std::mutex> lock(connMu);
        auto it = conns.find(tag);
        if (it == conns.end() || it->second->lent) {
            return;
        }
        c = it->second.get();
        c->busy = !c->broken;
    }
    bool keep = c->busy && serve(*c, scratch.data(), scratch.size());
    {
        std::lock_guard<std::mutex> lock(connMu);
        c->busy = false;
    }
    if (!keep) {
        cut(tag);
    }
}

void InboundLoop::Impl::watchConn(const Conn &c)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c.tag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
}

void InboundLoop::Impl::cut(u64 tag)
{
    std::lock_guard<std::mutex> lock(connMu);
    auto it = conns.find(tag);
    if (it == conns.end() || it->second->lent) {
        return;
    }
    Conn &c = *it->second;
    if (c.helloDone) {
        auto newest = newestFrom.find(peerKey(c.hello.sNid, c.hello.sSid));
        if (newest != newestFrom.end() && newest->second == tag) {
            newestFrom.erase(newest);
        }
    }
    auto held = perPeer.find(c.peer);
    if (held != perPeer.end() && --held->second == 0) {
        perPeer.erase(held);
    }
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    // The peer sees the end at once; the descriptor itself is closed a little
    // later, so that unread bytes do not turn that end into a reset.
    ::shutdown(c.fd, SHUT_RDWR);
    closing.push_back(c.fd);
    msgRelease(c.rec);
    conns.erase(it);
    open = conns.size();
}

void InboundLoop::Impl::hungUp(u64 tag)
{
    std::shared_ptr<std::atomic<bool>> gone;
    {
        std::lock_guard<std::mutex> lock(watchMu);
        auto it = watched.find(tag);
        if (it == watched.end()) {
            return;
        }
        gone = it->second.lock();
        watched.erase(it);
    }
    if (gone) {
        // The writer closes the descriptor once it sees this; its one-shot
        // entry in the set goes with it.
        gone->store(true, std::memory_order_release);
        ++hangUps;
    }
}

void InboundLoop::Impl::sweep()
{
    {
        // Watches of descriptors their writers closed meanwhile.
        std::lock_guard<std::mutex> lock(watchMu);
        for (auto it = watched.begin(); it != watched.end();) {
            it = it->second.expired() ? watched.erase(it) : std::next(it);
        }
    }
    for (int fd : closing) {
        ::close(fd);
    }
    closing.clear();
    Clock::time_point now = Clock::now();
    std::vector<std::pair<u64, bool>> late;
    std::vector<u64> broken;
    {
        std::lock_guard<std::mutex> lock(connMu);
        for (auto &entry : conns) {
            const Conn &c = *entry.second;
            if (c.lent) {
                continue;
            }
            if (c.broken) {
                broken.push_back(entry.first);
            } else if (c.deadline <= now) {
                late.emplace_back(entry.first, c.helloDone);
            }
        }
    }
    for (auto &entry : late) {
        FABRIC_LOG(DBG_LOG_INFO, "connection cut: %s", entry.second ? "idle too long" : "no hello in time");
        ++idleCuts;
        cut(entry.first);
    }
    for (u64 tag : broken) {
        cut(tag);
    }
    if (roomCuts != roomCutsLogged) {
        FABRIC_LOG(DBG_LOG_WARNING, "connection limit %zu reached: %llu idle connections cut for room",
                   limits.maxConnections, static_cast<unsigned long long>(roomCuts - roomCutsLogged));
        roomCutsLogged = roomCuts;
    }
    if (peerRefusals != peerRefusalsLogged) {
        FABRIC_LOG(DBG_LOG_WARNING, "%llu connections refused: their peer held %zu connections already",
                   static_cast<unsigned long long>(peerRefusals - peerRefusalsLogged), limits.maxPerPeer);
        peerRefusalsLogged = peerRefusals;
    }
    if (listenPaused) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenTag;
        listenPaused = epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev) != 0;
    }
}

bool InboundLoop::Impl::turn(int timeoutMs)
{
    if (stop) {
        return false;
    }
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), std::min(timeoutMs, kSweepMs));
    if (n < 0 && errno != EINTR) {
        FABRIC_LOG(DBG_LOG_ERROR, "epoll_wait failed: %s", strerror(errno));
        return false;
    }
    for (int i = 0; i < n; ++i) {
        u64 tag = events[static_cast<size_t>(i)].data.u64;
        if (tag == kWakeTag) {
            return false;
        }
        if (tag == kListenTag) {
            acceptAll();
            continue;
        }
        if ((tag & kWatchBit) != 0) {
            hungUp(tag);
            continue;
        }
        serveEvent(tag);
    }
    if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    }
    return true;
}

void InboundLoop::Impl::closeAll()
{
    std::unique_lock<std::mutex> lock(connMu);
    // Borrowers see the interruption and give their connections back.
    lentBack.wait(lock, [this] { return borrowers == 0; });
    newestFrom.clear();
    perPeer.clear();
    for (auto &entry : conns) {
        ::shutdown(entry.second->fd, SHUT_RDWR);
        ::close(entry.second->fd);
        msgRelease(entry.second->rec);
    }
    conns.clear();
    for (int fd : closing) {
        ::close(fd);
    }
    closing.clear();
    open = 0;
}

InboundLoop::InboundLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<InboundLoop> InboundLoop::start(int listenFd, InboundSink &sink, const InboundLimits &limits,
                                                std::string &error)
{
    auto impl = std::make_unique<Impl>();
    impl->sink = &sink;
    impl->limits = limits;
    if (impl->limits.maxConnections == 0) {
        impl->limits.maxConnections = 1;
    }
    if (impl->limits.maxPerPeer == 0) {
        impl->limits.maxPerPeer = 1;
    }
    impl->listenFd = listenFd;
    impl->epfd = epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int flags = fcntl(listenFd, F_GETFL);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.u64 = kListenTag;
    epoll_event wev{};
    wev.events = EPOLLIN;
    wev.data.u64 = kWakeTag;
    if (impl->epfd < 0 || impl->wakeFd < 0 || flags < 0 || fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        epoll_ctl(impl->epfd, EPOLL_CTL_ADD, listenFd, &lev) != 0 ||
        epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->wakeFd, &wev) != 0) {
        error = std::string("event loop: ") + strerror(errno);
        if (impl->epfd >= 0) ::close(impl->epfd);
        if (impl->wakeFd >= 0) ::close(impl->wakeFd);
        return nullptr;
    }
    impl->scratch.resize(kScratch);
    impl->events.resize(64);
    impl->nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    return std::unique_ptr<InboundLoop>(new InboundLoop(std::move(impl)));
}

bool InboundLoop::turn(int timeoutMs)
{
    return impl_->turn(timeoutMs);
}

void InboundLoop::interrupt()
{
    u64 one = 1;
    {
        std::lock_guard<std::mutex> lock(impl_->connMu);
        impl_->stop = true;
    }
    (void)!write(impl_->wakeFd, &one, sizeof(one));
}

InboundLoop::Conn *InboundLoop::lend(u16 nid, u16 sid)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.connMu);
    auto newest = m.newestFrom.find(peerKey(nid, sid));
    if (m.stop || newest == m.newestFrom.end()) {
        return nullptr;
    }
    auto it = m.conns.find(newest->second);
    if (it == m.conns.end()) {
        return nullptr;
    }
    Conn *c = it->second.get();
    if (c->busy || c->lent || c->broken || epoll_ctl(m.epfd, EPOLL_CTL_DEL, c->fd, nullptr) != 0) {
        return nullptr;
    }
    c->lent = true;
    ++m.borrowers;
    return c;
}

int InboundLoop::waitLent(Conn *c, int wakeFd, int timeoutMs)
{
    pollfd p[3] = {{c->fd, POLLIN | POLLRDHUP, 0}, {wakeFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    int n = poll(p, 3, timeoutMs);
    if (n < 0 && errno != EINTR) {
        return LENT_CLOSED;
    }
    if (impl_->stop.load() || p[2].revents != 0) {
        return LENT_STOPPED;
    }
    if (p[1].revents != 0) {
        return LENT_WOKEN;
    }
    return p[0].revents != 0 ? LENT_READABLE : LENT_TIMEOUT;
}

bool InboundLoop::serveLent(Conn *c)
{
    thread_local std::vector<u8> buf(kLentScratch);
    if (impl_->serve(*c, buf.data(), buf.size())) {
        return true;
    }
    std::lock_guard<std::mutex> lock(impl_->connMu);
    c->broken = true;
    return false;
}

void InboundLoop::giveBack(Conn *c)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.connMu);
    c->lent = false;
    if (c->broken) {
        // Its end shows as an event, on which the loop cuts it.
        ::shutdown(c->fd, SHUT_RDWR);
    }
    m.watchConn(*c);
    --m.borrowers;
    m.lentBack.notify_all();
}

bool InboundLoop::watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone)
{
    std::lock_guard<std::mutex> lock(impl_->watchMu);
    u64 tag = kWatchBit | impl_->nextWatch++;
    epoll_event ev{};
    // One event is enough: the watch ends with it.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag;
    if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return false;
    }
    impl_->watched.emplace(tag, gone);
    return true;
}

InboundLoop::~InboundLoop()
{
    interrupt();
    impl_->closeAll();
    ::close(impl_->epfd);
    ::close(impl_->wakeFd);
}

size_t InboundLoop::connections() const
{
    return impl_->open;
}

u64 InboundLoop::idleCuts() const
{
    return impl_->idleCuts;
}

u64 InboundLoop::roomCuts() const
{
    return impl_->roomCuts;
}

u64 InboundLoop::peerRefusals() const
{
    return impl_->peerRefusals;
}

bool InboundLoop::isOpen(u64 connTag) const
{
    std::lock_guard<std::mutex> lock(impl_->connMu);
    return impl_->conns.count(connTag) != 0;
}

u64 InboundLoop::hangUps() const
{
    return impl_->hangUps;
}
