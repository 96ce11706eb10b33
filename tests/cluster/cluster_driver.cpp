// cluster_driver: a traffic program the cluster tests run inside a node's
// namespaces (vorn_cluster exec). It is a client of the node it runs in and
// prints one summary line per check, which the tests read.
//
//   pairs --peers 1,2 --count N [--seed S] [--max BYTES] [--timeout T]
//        request/reply pairs of random sizes to the peers' servers (module
//        1035), checking every answer's bytes, exactly-once and FIFO per peer
//   special --peer P --drop-opcode OP [--timeout T]
//        a dropped request's time-out acknowledgement, a refused send, a send
//        to this process itself
//   rate --peer P --count K [--timeout T]   small requests: how many answered
//   listen --sid S --module M --seconds T [--expect N]
//        count one-way messages per source (ends early once N arrived)
//   oneway --to N:S:M --count K             send one-way messages
//   syslog TEXT                             one line through syslog()
//   hold --peer P --count K --procs N --seconds T
//        K connections to the server of node P that say a valid hello (each
//        process as a sid it listens as) and stay silent, held by N
//        processes for T seconds: prints "hold-ready
//        opened K" once they are open, then "hold-done opened K cut C" with
//        the number the server cut meanwhile
//   forge --peer P --as N:S:M --module D --opcode OP [--body HEX] [--seconds T]
//        one request to module D of the server of node P, on a connection of
//        its own whose hello speaks as process S of node N and whose head
//        names module M (whatever this process is): prints "forge cut" when
//        the server ended the connection within T seconds (default 3), else
//        "forge kept" (its answer, if any, goes to the process it names)
//   nodemsg --sid S --to N:S:M --from-module M --body HEX[,HEX...] [--count K]
//        node messages (the consensus library's kind), each payload K times
//        (default 1), sent as process S of this node whose head names module
//        M: prints "nodemsg sent X refused R"
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outside/nodefabric/nodefabric.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

constexpr u16 kServerModule = 1035;
constexpr u16 kSelfModule = 3001;
constexpr u64 kPairOpcode = 5;

struct Args {
    std::map<std::string, std::string> opts;
    std::vector<std::string> rest;

    const char *get(const std::string &key, const char *def) const
    {
        auto it = opts.find(key);
        return it == opts.end() ? def : it->second.c_str();
    }
    u64 num(const std::string &key, u64 def) const
    {
        auto it = opts.find(key);
        return it == opts.end() ? def : strtoull(it->second.c_str(), nullptr, 10);
    }
};

Args parseArgs(int argc, char **argv, int from)
{
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0 && i + 1 < argc) {
            a.opts[s.substr(2)] = argv[++i];
        } else {
            a.rest.push_back(s);
        }
    }
    return a;
}

u8 patternByte(u64 seq, u32 i)
{
    return static_cast<u8>((seq * 131u + i * 7u + (i >> 8)) & 0xFFu);
}

u16 serverSid()
{
    return currentNodeConfig()->serverSid;
}

s32 sendRequest(u16 nid, u16 sid, u16 module, u64 opcode, u32 len, u64 seq, u32 timeout, RPM_ACK_FUNC ack)
{
    void *msg = allocRemoteProcessMsg(len);
    if (msg == nullptr) {
        return -1;
    }
    u8 *p = static_cast<u8 *>(msg);
    for (u32 i = 0; i < len; ++i) {
        p[i] = patternByte(seq, i);
    }
    RPM_HEAD_INFO_S head{};
    head.dNid = nid;
    head.dSid = sid;
    head.dPid = module;
    head.msgTimeOut = timeout;
    head.opCode = opcode;
    head.msglen = len;
    ASYNC_RPM_CONTEXT_S ctx{ack, reinterpret_cast<void *>(static_cast<uintptr_t>(seq))};
    return sendRemoteProcessMsg(&head, msg, ack != nullptr ? &ctx : nullptr);
}

// ---- pairs -------------------------------------------------------------------

struct Pending {
    u16 peer;
    u32 len;
};

struct PairState {
    std::mutex mu;
    std::condition_variable cv;
    std::map<u64, Pending> pending;
    std::map<u16, std::deque<u64>> order;
    u64 ok = 0, timeouts = 0, unknown = 0, fifo = 0, corrupt = 0, badLen = 0;
};

PairState g_pairs;

void pairAck(s32 result, void *ackMsg, void *context)
{
    u64 seq = reinterpret_cast<uintptr_t>(context);
    RPM_INFO_S info{};
    bool haveInfo = ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0;
    std::lock_guard<std::mutex> lock(g_pairs.mu);
    auto it = g_pairs.pending.find(seq);
    if (it == g_pairs.pending.end()) {
        ++g_pairs.unknown; // a second acknowledgement, or one never asked for
    } else {
        Pending p = it->second;
        g_pairs.pending.erase(it);
        auto &q = g_pairs.order[p.peer];
        if (q.empty() || q.front() != seq) {
            ++g_pairs.fifo;
            for (auto qi = q.begin(); qi != q.end(); ++qi) {
                if (*qi == seq) {
                    q.erase(qi);
                    break;
                }
            }
        } else {
            q.pop_front();
        }
        if (result != 0) {
            ++g_pairs.timeouts;
        } else if (!haveInfo || info.rpmLen != p.len) {
            ++g_pairs.badLen;
        } else {
            const u8 *b = static_cast<const u8 *>(ackMsg);
            bool same = true;
            for (u32 i = 0; i < p.len && same; ++i) {
                same = b[i] == patternByte(seq, i);
            }
            ++(same ? g_pairs.ok : g_pairs.corrupt);
        }
    }
    if (ackMsg != nullptr) {
        freeRemoteProcessMsg(ackMsg);
    }
    g_pairs.cv.notify_all();
}

u32 pickSize(std::mt19937_64 &rng, u32 maxSize)
{
    u64 r = rng() % 1000;
    u32 size;
    if (r < 990) {
        size = static_cast<u32>(rng() % 4097);
    } else if (r < 999) {
        size = 4096 + static_cast<u32>(rng() % (1u << 20));
    } else {
        size = (1u << 20) + static_cast<u32>(rng() % (16u << 20));
    }
    return size > maxSize ? maxSize : size;
}

int runPairs(const Args &a)
{
    std::vector<u16> peers;
    std::string list = a.get("peers", "");
    for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        peers.push_back(static_cast<u16>(atoi(list.substr(pos, comma - pos).c_str())));
        pos = comma == std::string::npos ? list.size() : comma + 1;
    }
    const u64 count = a.num("count", 1000);
    const u32 maxSize = static_cast<u32>(a.num("max", 16u << 20));
    const u32 timeout = static_cast<u32>(a.num("timeout", 30));
    const size_t window = 16;
    std::mt19937_64 rng(a.num("seed", 1));
    const u64 base = static_cast<u64>(getLocalNodeId()) << 40;
    u64 refused = 0, bytes = 0;
    u32 largest = 0;
    auto started = std::chrono::steady_clock::now();
    for (u64 i = 0; i < count && !peers.empty(); ++i) {
        u16 peer = peers[i % peers.size()];
        // The last request of the run is the largest the transport promises.
        u32 len = i + 1 == count ? maxSize : pickSize(rng, maxSize);
        u64 seq = base + i;
        {
            std::unique_lock<std::mutex> lock(g_pairs.mu);
            g_pairs.cv.wait(lock, [&] { return g_pairs.pending.size() < window; });
            g_pairs.pending[seq] = Pending{peer, len};
            g_pairs.order[peer].push_back(seq);
        }
        if (sendRequest(peer, serverSid(), kServerModule, kPairOpcode, len, seq, timeout, pairAck) != 0) {
            std::lock_guard<std::mutex> lock(g_pairs.mu);
            ++refused;
            g_pairs.pending.erase(seq);
            g_pairs.order[peer].pop_back();
            continue;
        }
        bytes += len;
        largest = len > largest ? len : largest;
    }
    std::unique_lock<std::mutex> lock(g_pairs.mu);
    g_pairs.cv.wait_for(lock, std::chrono::seconds(timeout + 10), [] { return g_pairs.pending.empty(); });
    // Late duplicates would show up here.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.lock();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("pairs sent %llu ok %llu timeouts %llu refused %llu unknown %llu fifo %llu corrupt %llu badlen %llu "
           "missing %zu bytes %llu largest %u seconds %.1f\n",
           static_cast<unsigned long long>(count - refused), static_cast<unsigned long long>(g_pairs.ok),
           static_cast<unsigned long long>(g_pairs.timeouts), static_cast<unsigned long long>(refused),
           static_cast<unsigned long long>(g_pairs.unknown), static_cast<unsigned long long>(g_pairs.fifo),
           static_cast<unsigned long long>(g_pairs.corrupt), static_cast<unsigned long long>(g_pairs.badLen),
           g_pairs.pending.size(), static_cast<unsigned long long>(bytes), largest, secs);
    return 0;
}

// ---- special -----------------------------------------------------------------

struct AckLog {
    std::mutex mu;
    std::condition_variable cv;
    struct Entry {
        u64 tag;
        s32 result;
        u64 opcode;
        u32 len;
        bool payloadOk;
    };
    std::vector<Entry> entries;
};

AckLog g_acks;

void loggingAck(s32 result, void *ackMsg, void *context)
{
    u64 tag = reinterpret_cast<uintptr_t>(context);
    RPM_INFO_S info{};
    bool have = ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0;
    bool payloadOk = have;
    for (u32 i = 0; have && result == 0 && i < info.rpmLen; ++i) {
        payloadOk = payloadOk && static_cast<const u8 *>(ackMsg)[i] == patternByte(tag, i);
    }
    {
        std::lock_guard<std::mutex> lock(g_acks.mu);
        g_acks.entries.push_back({tag, result, have ? info.rpmOpCode : 0, have ? info.rpmLen : 0, payloadOk});
    }
    if (ackMsg != nullptr) {
        freeRemoteProcessMsg(ackMsg);
    }
    g_acks.cv.notify_all();
}

std::vector<AckLog::Entry> acksFor(u64 tag)
{
    std::lock_guard<std::mutex> lock(g_acks.mu);
    std::vector<AckLog::Entry> out;
    for (const auto &e : g_acks.entries) {
        if (e.tag == tag) {
            out.push_back(e);
        }
    }
    return out;
}

void waitFor(u64 tag, u32 seconds)
{
    std::unique_lock<std::mutex> lock(g_acks.mu);
    g_acks.cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
        for (const auto &e : g_acks.entries) {
            if (e.tag == tag) {
                return true;
            }
        }
        return false;
    });
}

void selfHandler(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    void *reply = allocRemoteProcessMsg(info.rpmLen);
    if (reply != nullptr) {
        memcpy(reply, msg, info.rpmLen);
    }
    replyAsycRpmACK(msg, reply, reply != nullptr ? info.rpmLen : 0);
}

int runSpecial(const Args &a)
{
    const u16 peer = static_cast<u16>(a.num("peer", 1));
    const u64 dropOpcode = a.num("drop-opcode", 77);
    const u32 timeout = static_cast<u32>(a.num("timeout", 1));

    // A request the peer's handler drops: one time-out acknowledgement that
    // carries the original opcode.
    const u64 dropTag = 1001;
    s32 rc = sendRequest(peer, serverSid(), kServerModule, dropOpcode, 32, dropTag, timeout, loggingAck);
    waitFor(dropTag, timeout + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto drop = acksFor(dropTag);
    printf("drop send %d acks %zu result %d opcode %llu\n", rc, drop.size(), drop.empty() ? -1 : drop[0].result,
           static_cast<unsigned long long>(drop.empty() ? 0 : drop[0].opcode));

    // Refused sends: a node without an endpoint and a sid beyond the range.
    const u64 refusedTag = 1002;
    s32 rcNoNode = sendRequest(15, 2, kServerModule, 6, 8, refusedTag, timeout, loggingAck);
    s32 rcBadSid = sendRequest(peer, 250, kServerModule, 6, 8, refusedTag, timeout, loggingAck);
    std::this_thread::sleep_for(std::chrono::seconds(timeout + 2));
    printf("refused nonode %d badsid %d acks %zu\n", rcNoNode, rcBadSid, acksFor(refusedTag).size());

    // A request to this very process.
    const u64 selfTag = 1003;
    s32 reg = registerRPMHandleFuncByPID(kSelfModule, selfHandler);
    rc = sendRequest(getLocalNodeId(), getLocalSid(), kSelfModule, 8, 5000, selfTag, 5, loggingAck);
    waitFor(selfTag, 10);
    auto self = acksFor(selfTag);
    printf("self register %d send %d acks %zu result %d len %u payload %d\n", reg, rc, self.size(),
           self.empty() ? -1 : self[0].result, self.empty() ? 0 : self[0].len,
           self.empty() ? 0 : static_cast<int>(self[0].payloadOk));
    return 0;
}

// ---- rate --------------------------------------------------------------------

int runRate(const Args &a)
{
    const u16 peer = static_cast<u16>(a.num("peer", 1));
    const u64 count = a.num("count", 100);
    const u32 timeout = static_cast<u32>(a.num("timeout", 1));
    u64 refused = 0;
    for (u64 i = 0; i < count; ++i) {
        if (sendRequest(peer, serverSid(), kServerModule, 9, 64, i, timeout, loggingAck) != 0) {
            ++refused;
        }
    }
    std::unique_lock<std::mutex> lock(g_acks.mu);
    g_acks.cv.wait_for(lock, std::chrono::seconds(timeout + 10),
                       [&] { return g_acks.entries.size() >= count - refused; });
    u64 ok = 0, timeouts = 0, other = 0;
    for (const auto &e : g_acks.entries) {
        (e.result == 0 && e.payloadOk ? ok : e.result == RPM_ACK_TIMEOUT ? timeouts : other) += 1;
    }
    printf("rate sent %llu ok %llu timeouts %llu other %llu refused %llu\n",
           static_cast<unsigned long long>(count - refused), static_cast<unsigned long long>(ok),
           static_cast<unsigned long long>(timeouts), static_cast<unsigned long long>(other),
           static_cast<unsigned long long>(refused));
    return 0;
}

// ---- listen / oneway ---------------------------------------------------------

std::mutex g_listenMu;
std::map<u16, u64> g_received;

void listenHandler(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) == 0) {
        std::lock_guard<std::mutex> lock(g_listenMu);
        ++g_received[info.sNid];
    }
    freeRemoteProcessMsg(msg);
}

int runListen(const Args &a)
{
    const u16 module = static_cast<u16>(a.num("module", 3002));
    if (registerRPMHandleFuncByPID(module, listenHandler) != 0) {
        printf("listen register failed\n");
        return 1;
    }
    printf("ready node %u sid %u\n", getLocalNodeId(), getLocalSid());
    fflush(stdout);
    // Ends early once the expected number arrived, after a short grace period
    // in which any surplus would show.
    const u64 expect = a.num("expect", ~0ull);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a.num("seconds", 3));
    while (std::chrono::steady_clock::now() < end) {
        u64 total = 0;
        {
            std::lock_guard<std::mutex> lock(g_listenMu);
            for (const auto &kv : g_received) {
                total += kv.second;
            }
        }
        if (total >= expect) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(g_listenMu);
    for (u16 n = 0; n < NODE_CONFIG_MAX_NODES; ++n) {
        printf("listen from %u count %llu\n", n, static_cast<unsigned long long>(g_received[n]));
    }
    return 0;
}

int runOneway(const Args &a)
{
    unsigned nid = 0, sid = 0, module = 0;
    if (sscanf(a.get("to", ""), "%u:%u:%u", &nid, &sid, &module) != 3) {
        printf("oneway needs --to N:S:M\n");
        return 2;
    }
    const u64 count = a.num("count", 10);
    u64 refused = 0;
    for (u64 i = 0; i < count; ++i) {
        if (sendRequest(static_cast<u16>(nid), static_cast<u16>(sid), static_cast<u16>(module), 10, 16, i, 5,
                        nullptr) != 0) {
            ++refused;
        }
    }
    printf("oneway sent %llu refused %llu\n", static_cast<unsigned long long>(count - refused),
           static_cast<unsigned long long>(refused));
    return 0;
}

} // namespace

// ---- hold --------------------------------------------------------------------

// A connection to the server of node peer that has said its hello, or -1.
int connectWithHello(const NodeEndpoint &ep, u16 peer, u16 fromSid)
{
    int fd = connectToEndpoint(ep, serverSid());
    if (fd < 0) {
        return -1;
    }
    FrameHeader h;
    h.kind = FRAME_HELLO;
    h.sNid = currentNodeConfig()->nodeId;
    h.sSid = fromSid;
    h.dNid = peer;
    h.dSid = serverSid();
    u8 buf[FRAME_HEADER_LEN];
    encodeFrameHeader(h, buf);
    if (send(fd, buf, sizeof(buf), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buf))) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server ended the connection.
bool cutByServer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One holding process: opens its share, reports it, waits, reports the cuts.
// Its hellos speak as a sid of this node it listens as, since the server
// believes a hello only from the process listening as the sid it names; the
// connections the server makes to see who listens there are taken and
// closed at once.
void holdShare(const NodeEndpoint &ep, u16 peer, u32 share, u32 seconds, int out)
{
    NodeEndpoint own;
    UniqueFd listener;
    u16 ownSid = 0;
    std::string err;
    if (!nodeConfigEndpoint(*currentNodeConfig(), currentNodeConfig()->nodeId, own) ||
        !claimEndpointSid(own, -1, 100, listener, ownSid, err)) {
        u32 none = 0;
        (void)!write(out, &none, sizeof(none));
        (void)!write(out, &none, sizeof(none));
        return;
    }
    int lfd = listener.get();
    std::thread([lfd] {
        for (;;) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                close(c);
            } else if (errno != EINTR) {
                return;
            }
        }
    }).detach();
    std::vector<int> fds;
    for (u32 i = 0; i < share; ++i) {
        int fd = connectWithHello(ep, peer, ownSid);
        if (fd >= 0) {
            fds.push_back(fd);
        }
    }
    u32 opened = static_cast<u32>(fds.size());
    (void)!write(out, &opened, sizeof(opened));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    u32 cut = 0;
    for (int fd : fds) {
        cut += cutByServer(fd) ? 1 : 0;
    }
    (void)!write(out, &cut, sizeof(cut));
    closeEndpointSocket(own, ownSid, listener);
}

int runHold(const Args &a)
{
    u16 peer = static_cast<u16>(a.num("peer", 0));
    u32 count = static_cast<u32>(a.num("count", 1020));
    u32 procs = static_cast<u32>(std::max<u64>(1, a.num("procs", 5)));
    u32 seconds = static_cast<u32>(a.num("seconds", 30));
    NodeEndpoint ep;
    int fds[2];
    if (!nodeConfigEndpoint(*currentNodeConfig(), peer, ep) || pipe2(fds, O_CLOEXEC) != 0) {
        printf("hold failed\n");
        return 1;
    }
    std::vector<pid_t> children;
    for (u32 p = 0; p < procs; ++p) {
        u32 share = count / procs + (p < count % procs ? 1 : 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            holdShare(ep, peer, share, seconds, fds[1]);
            _exit(0);
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    close(fds[1]);
    auto sum = [&] {
        u32 total = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            u32 v = 0;
            total += read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v)) ? v : 0;
        }
        return total;
    };
    u32 opened = sum();
    printf("hold-ready opened %u\n", opened);
    u32 cut = sum();
    printf("hold-done opened %u cut %u\n", opened, cut);
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return opened == count ? 0 : 1;
}

// ---- forge -------------------------------------------------------------------

bool fromHex(const std::string &hex, std::vector<u8> &out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (*end != '\0') {
            return false;
        }
        out.push_back(static_cast<u8>(v));
    }
    return true;
}

int runForge(const Args &a)
{
    u16 peer = static_cast<u16>(a.num("peer", 0));
    unsigned node = 0, sid = 0, module = 0;
    std::vector<u8> body;
    NodeEndpoint ep;
    if (sscanf(a.get("as", ""), "%u:%u:%u", &node, &sid, &module) != 3 || !fromHex(a.get("body", ""), body) ||
        !nodeConfigEndpoint(*currentNodeConfig(), peer, ep)) {
        printf("forge failed: bad arguments\n");
        return 2;
    }
    int fd = connectToEndpoint(ep, serverSid());
    if (fd < 0) {
        printf("forge failed: no server\n");
        return 1;
    }
    FrameHeader h;
    h.kind = FRAME_HELLO;
    h.sNid = static_cast<u16>(node);
    h.sSid = static_cast<u16>(sid);
    h.dNid = peer;
    h.dSid = serverSid();
    FrameHeader m = h;
    m.kind = FRAME_REQUEST;
    m.sPid = static_cast<u16>(module);
    m.dPid = static_cast<u16>(a.num("module", kServerModule));
    m.opCode = a.num("opcode", 0);
    m.length = static_cast<u32>(body.size());
    m.msgTimeOut = 10;
    m.msgVersion = 1;
    m.requestId = (static_cast<u64>(getpid()) << 20) | 1;
    std::vector<u8> out(2 * FRAME_HEADER_LEN);
    encodeFrameHeader(h, out.data());
    encodeFrameHeader(m, out.data() + FRAME_HEADER_LEN);
    out.insert(out.end(), body.begin(), body.end());
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        printf("forge cut\n");
        close(fd);
        return 0;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a.num("seconds", 3));
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() < end) {
        cut = cutByServer(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printf("forge %s\n", cut ? "cut" : "kept");
    close(fd);
    return 0;
}

// ---- nodemsg -----------------------------------------------------------------

int runNodeMsg(const Args &a)
{
    unsigned nid = 0, sid = 0, module = 0;
    std::vector<std::vector<u8>> bodies;
    std::string list = a.get("body", "");
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        std::string hex = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        std::vector<u8> body;
        if (hex.empty() || !fromHex(hex, body)) {
            bodies.clear();
            break;
        }
        bodies.push_back(std::move(body));
        from = comma == std::string::npos ? list.size() + 1 : comma + 1;
    }
    if (sscanf(a.get("to", ""), "%u:%u:%u", &nid, &sid, &module) != 3 || bodies.empty()) {
        printf("nodemsg failed: bad arguments\n");
        return 2;
    }
    FabricEndpoint *fabric = currentFabric();
    const u64 count = a.num("count", 1);
    u64 sent = 0, refused = 0;
    for (const std::vector<u8> &body : bodies) {
        for (u64 i = 0; i < count; ++i) {
            auto *msg = static_cast<u8 *>(fabricAllocNodeMsg(static_cast<u32>(12 + body.size())));
            if (msg == nullptr || fabric == nullptr) {
                fabricFreeNodeMsg(msg);
                ++refused;
                continue;
            }
            // The address head: source node, sid and module, then the
            // destination's; the transport puts this process's own node and
            // sid in the frame whatever the head says.
            const u16 head[6] = {currentNodeConfig()->nodeId, static_cast<u16>(a.num("sid", 0)),
                                 static_cast<u16>(a.num("from-module", 0)), static_cast<u16>(nid),
                                 static_cast<u16>(sid), static_cast<u16>(module)};
            memcpy(msg, head, sizeof(head));
            memcpy(msg + 12, body.data(), body.size());
            (fabric->sendRaw(msg) == 0 ? sent : refused)++;
        }
    }
    printf("nodemsg sent %llu refused %llu\n", static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(refused));
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: cluster_driver pairs|special|rate|listen|oneway|syslog|hold|forge|nodemsg ...\n");
        return 2;
    }
    std::string mode = argv[1];
    Args a = parseArgs(argc, argv, 2);
    if (mode == "syslog") {
        openlog("cluster_driver", LOG_PID, LOG_USER);
        syslog(LOG_WARNING, "%s", a.rest.empty() ? "" : a.rest[0].c_str());
        closelog();
        return 0;
    }
    if (mode == "hold") {
        return runHold(a);
    }
    if (mode == "forge") {
        return runForge(a);
    }
    if ((mode == "listen" || mode == "nodemsg") && a.opts.count("sid") != 0) {
        rpmRequestLocalSid(static_cast<u16>(a.num("sid", 150)));
    }
    if (initRemoteProcessMsgClientWithQueueSize(4096) != 0) {
        fprintf(stderr, "cluster_driver: messaging does not start\n");
        return 1;
    }
    int rc = 2;
    if (mode == "pairs") {
        rc = runPairs(a);
    } else if (mode == "special") {
        rc = runSpecial(a);
    } else if (mode == "rate") {
        rc = runRate(a);
    } else if (mode == "listen") {
        rc = runListen(a);
    } else if (mode == "oneway" || mode == "nodemsg") {
        rc = mode == "oneway" ? runOneway(a) : runNodeMsg(a);
        // One-way frames are on their way once queued; give them a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    finiRemoteProcessMsgClient();
    return rc;
}
