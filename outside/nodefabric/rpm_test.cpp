#include "outside/nodefabric/rpm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "outside/nodefabric/fabric_test_support.h"
#include "outside/nodefabric/node_identity.h"

using namespace fabric_test;

namespace {

TEST(RpmMessage, HeadLivesInFrontOfThePayload)
{
    void *msg = allocRemoteProcessMsg(100);
    ASSERT_NE(msg, nullptr);
    RPM_INFO_S info{};
    ASSERT_EQ(getRpmInfo(msg, &info), 0);
    EXPECT_EQ(info.rpmLen, 100u);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(setRpmOpcode(msg, 47), 0);
    EXPECT_EQ(setRpmAttr(msg, 0xABCDE), 0);
    EXPECT_EQ(setRpmAttr(msg, 0x1000000), -1);
    ASSERT_EQ(getRpmInfo(msg, &info), 0);
    EXPECT_EQ(info.rpmOpCode, 47u);

    void *copy = allocRemoteProcessMsg(10);
    EXPECT_EQ(copyRpmHead(copy, msg, 10), 0);
    EXPECT_EQ(copyRpmHead(copy, msg, 11), -1) << "length above the new buffer";
    ASSERT_EQ(getRpmInfo(copy, &info), 0);
    EXPECT_EQ(info.rpmOpCode, 47u);
    EXPECT_EQ(info.rpmLen, 10u);
    freeRemoteProcessMsg(copy);
    freeRemoteProcessMsg(msg);

    EXPECT_EQ(allocRemoteProcessMsg(RPM_MAX_MSG_LEN + 1), nullptr);
    EXPECT_EQ(getRpmInfo(nullptr, &info), -1);
    // A pointer that is not a message is recognised, not freed.
    std::vector<u8> plain(4096, 0x5A);
    EXPECT_EQ(getRpmInfo(plain.data() + 2048, &info), -1);
    freeRemoteProcessMsg(plain.data() + 2048);
    freeRemoteProcessMsg(nullptr);
}

class RpmTransport : public FabricFixture {
protected:
    // Nodes 0 and 1; node 0 also serves module pid with handler.
    FabricEndpoint *startWithHandler(u16 pid, RPM_HANDLE_FUNC handler)
    {
        FabricEndpoint *a = start(0, 2);
        EXPECT_TRUE(start(1, 2));
        EXPECT_EQ(a != nullptr ? a->registerHandler(pid, handler) : -1, 0);
        return a;
    }
};

// A one-way message from the current endpoint (node 0) to its own module pid.
s32 pokeSelf(u16 pid)
{
    RPM_HEAD_INFO_S toSelf = headTo(0, 2, pid, 1, 0, 0);
    return sendRemoteProcessMsg(&toSelf, allocRemoteProcessMsg(0), nullptr);
}

TEST_F(RpmTransport, RoundTripsOfRandomSizesUpTo16MiB)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    std::mt19937 rng(2024);
    std::vector<u32> sizes = {0, 1, 4095, 65536, 16u * 1024 * 1024};
    for (int i = 0; i < 12; ++i) {
        sizes.push_back(rng() % (2u * 1024 * 1024));
    }
    ScopedFabric use(a);
    // About 40 MiB each way: under ThreadSanitizer on a loaded machine that
    // takes tens of seconds, so the limits only bound a failing run.
    for (size_t i = 0; i < sizes.size(); ++i) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 1000 + i, sizes[i], 24000);
        ASYNC_RPM_CONTEXT_S ctx = ackContext(reinterpret_cast<void *>(i + 1));
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(sizes[i], static_cast<u32>(i)), &ctx), 0);
    }
    auto acks = AckLog::instance().waitFor(sizes.size(), std::chrono::seconds(150));
    ASSERT_EQ(acks.size(), sizes.size());
    for (const auto &ack : acks) {
        size_t i = reinterpret_cast<size_t>(ack.context) - 1;
        ASSERT_LT(i, sizes.size());
        EXPECT_EQ(ack.result, 0);
        EXPECT_EQ(ack.info.rpmOpCode, 1000 + i);
        EXPECT_EQ(ack.info.sNid, 1);
        EXPECT_EQ(ack.info.sSid, 2);
        EXPECT_TRUE(hasPattern(ack.payload, sizes[i], static_cast<u32>(i))) << "size " << sizes[i];
    }
}

TEST_F(RpmTransport, EveryAcceptedSendIsAcknowledgedExactlyOnceAndInOrder)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    const size_t n = 600;
    for (size_t i = 0; i < n; ++i) {
        // Every third request is dropped by the handler and ends in its time-out.
        // That time-out (5 s) is long enough for the request to reach the peer
        // on a loaded machine: one that expires unsent is never written at all.
        u64 opcode = i % 3 == 0 ? 99 : 5000 + i;
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, opcode, 8, i % 3 == 0 ? 1000 : 2000);
        ASYNC_RPM_CONTEXT_S ctx = ackContext(reinterpret_cast<void *>(i + 1));
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(8, 0), &ctx), 0);
    }
    auto acks = AckLog::instance().waitFor(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second ack would show up here
    acks = AckLog::instance().snapshot();
    ASSERT_EQ(acks.size(), n);
    std::vector<int> seen(n, 0);
    for (const auto &ack : acks) {
        size_t i = reinterpret_cast<size_t>(ack.context) - 1;
        ASSERT_LT(i, n);
        seen[i]++;
        EXPECT_EQ(ack.result, i % 3 == 0 ? RPM_ACK_TIMEOUT : RPM_ACK_OK) << i;
    }
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(seen[i], 1) << i;
    }
    // The receiver saw the requests in the order they were sent.
    std::lock_guard<std::mutex> lock(echoStats().mu);
    ASSERT_EQ(echoStats().opcodes.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(echoStats().opcodes[i], i % 3 == 0 ? 99u : 5000 + i);
    }
}

TEST_F(RpmTransport, TimeOutCarriesTheOriginalHeadAndOpcode)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 99, 64, 4);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(&h);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(64, 1), &ctx), 0);
    auto acks = AckLog::instance().waitFor(1);
    auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, RPM_ACK_TIMEOUT);
    EXPECT_EQ(acks[0].context, &h);
    EXPECT_EQ(acks[0].info.rpmOpCode, 99u);
    EXPECT_EQ(acks[0].info.dNid, 1);
    EXPECT_EQ(acks[0].info.dSid, 2);
    EXPECT_EQ(acks[0].info.dPid, kServerPid);
    EXPECT_EQ(acks[0].info.sNid, 0);
    EXPECT_EQ(acks[0].info.sSid, 2);
    EXPECT_EQ(acks[0].info.rpmLen, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(4 * 5));
}

TEST_F(RpmTransport, RefusedSendsNeverCallBack)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(a);
    ScopedFabric use(a);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    struct Case {
        const char *what;
        u16 nid, sid;
        u32 len, alloc;
    } cases[] = {
        {"node 16", 16, 2, 8, 8},
        {"node without endpoint", 5, 2, 8, 8},
        {"sid 200", 1, 200, 8, 8},
        {"length above the buffer", 1, 2, 9, 8},
    };
    for (const auto &c : cases) {
        RPM_HEAD_INFO_S h = headTo(c.nid, c.sid, kServerPid, 1, c.len, 1);
        EXPECT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(c.alloc), &ctx), -1) << c.what;
    }
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 1, 8, 1);
    EXPECT_EQ(sendRemoteProcessMsg(&h, nullptr, &ctx), -1);
    EXPECT_EQ(sendRemoteProcessMsg(nullptr, allocRemoteProcessMsg(8), &ctx), -1);
    SITE_NAME_S other{};
    strcpy(other.arraySn, "elsewhere");
    EXPECT_EQ(sendRemoteProcessMsgWithSite(&other, &h, allocRemoteProcessMsg(8), &ctx), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(AckLog::instance().snapshot().empty());
}

TEST_F(RpmTransport, UnservedModuleAndAbsentProcessEndInTimeOut)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    RPM_HEAD_INFO_S noModule = headTo(1, 2, 4242, 7, 4, 4);
    RPM_HEAD_INFO_S noProcess = headTo(1, 150, kServerPid, 8, 4, 4);
    ASYNC_RPM_CONTEXT_S c1 = ackContext(&noModule);
    ASYNC_RPM_CONTEXT_S c2 = ackContext(&noProcess);
    ASSERT_EQ(sendRemoteProcessMsg(&noModule, allocRemoteProcessMsg(4), &c1), 0);
    ASSERT_EQ(sendRemoteProcessMsg(&noProcess, allocRemoteProcessMsg(4), &c2), 0);
    auto acks = AckLog::instance().waitFor(2);
    ASSERT_EQ(acks.size(), 2u);
    for (const auto &ack : acks) {
        EXPECT_EQ(ack.result, RPM_ACK_TIMEOUT);
        EXPECT_EQ(ack.info.rpmOpCode, ack.context == &noModule ? 7u : 8u);
    }
}

TEST_F(RpmTransport, SendToSelfAndSiteVariants)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(a);
    ScopedFabric use(a);
    SITE_NAME_S local{};
    ASSERT_EQ(rpmGetLocalSiteInfo(&local), 0);
    EXPECT_STREQ(local.arraySn, "site0");
    SITE_NAME_S literal{};
    strcpy(literal.arraySn, "local stie QX-2");
    RPM_HEAD_INFO_S h = headTo(0, 2, kServerPid, 31, 5, 4000);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(5, 3), &ctx), 0);
    ASSERT_EQ(sendRemoteProcessMsgWithSite(&local, &h, patternMsg(5, 3), &ctx), 0);
    ASSERT_EQ(sendRemoteProcessMsgWithSite(&literal, &h, patternMsg(5, 3), &ctx), 0);
    auto acks = AckLog::instance().waitFor(3);
    ASSERT_EQ(acks.size(), 3u);
    for (const auto &ack : acks) {
        EXPECT_EQ(ack.result, 0);
        EXPECT_EQ(ack.info.sNid, 0);
        EXPECT_TRUE(hasPattern(ack.payload, 5, 3));
    }
}

TEST_F(RpmTransport, AnswerCarriesTheOpcodeSetOnTheRequest)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(2, 2));
    ScopedFabric use(a);
    RPM_HEAD_INFO_S h = headTo(2, 2, kServerPid, 47000, 3, 4000);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(3, 0), &ctx), 0);
    auto acks = AckLog::instance().waitFor(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, 0);
    EXPECT_EQ(acks[0].info.rpmOpCode, 47u);
    EXPECT_EQ(acks[0].info.sNid, 2);
}

// A handler that blocks its thread does not hold back acknowledgements.
std::mutex g_blockMu;
std::condition_variable g_blockCv;
bool g_blockRelease = false;
std::atomic<bool> g_blockEntered{false};
std::thread::id g_requestThread;

void blockingHandler(void *msg)
{
    g_requestThread = std::this_thread::get_id();
    g_blockEntered = true;
    std::unique_lock<std::mutex> lock(g_blockMu);
    g_blockCv.wait_for(lock, std::chrono::seconds(20), [] { return g_blockRelease; });
    freeRemoteProcessMsg(msg);
}

// Sends a one-way message to the blocking handler and waits until it blocks.
bool blockAHandler()
{
    g_blockRelease = false;
    g_blockEntered = false;
    return pokeSelf(7) == 0 && waitUntil([] { return g_blockEntered.load(); });
}

void releaseTheBlockedHandler()
{
    {
        std::lock_guard<std::mutex> lock(g_blockMu);
        g_blockRelease = true;
    }
    g_blockCv.notify_all();
}

TEST_F(RpmTransport, AcknowledgementsDoNotWaitForABlockedHandler)
{
    FabricEndpoint *a = startWithHandler(7, &blockingHandler);
    ASSERT_TRUE(a);
    ScopedFabric use(a);
    ASSERT_TRUE(blockAHandler());
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 12, 4, 4000);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(4, 0), &ctx), 0);
    auto acks = AckLog::instance().waitFor(1, std::chrono::seconds(10));
    releaseTheBlockedHandler();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, 0);
    EXPECT_NE(acks[0].thread, g_requestThread);
}

// Traffic as sparse as an idle cluster's heartbeats (a request every 50 ms)
// must not keep a worker waking each millisecond to watch for slow handlers,
// not even for a spell after each request: over a second, the process (both
// endpoints) wakes a few times per request, not a thousand times per endpoint.
TEST_F(RpmTransport, SparseTrafficDoesNotKeepAWorkerWakingEachMillisecond)
{
    fabricSetTimeUnitMs(1000);  // the time-out thread sleeps as in a server
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(a && start(1, 2));
    ScopedFabric use(a);
    auto wakeUps = [] {
        struct rusage u {};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_nvcsw;
    };
    constexpr int kRequests = 20;
    long before = wakeUps();
    for (int i = 0; i < kRequests; ++i) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 100 + i, 8, 20);
        ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(8, i), &ctx), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    long woke = wakeUps() - before;
    ASSERT_EQ(AckLog::instance().waitFor(kRequests).size(), static_cast<size_t>(kRequests));
    // Workers looking every millisecond make 1,500 or more here; looking
    // every millisecond for a spell of 10 ms after each request, about 430;
    // sleeping until woken once nothing runs, about 150.
    EXPECT_LT(woke, 300) << "voluntary context switches over " << kRequests << " requests 50 ms apart";
}

// While a handler blocks, later requests to the same process wait their turn
// and then run in arrival order, one at a time; a waiting send meanwhile is
// answered.
std::mutex g_orderMu;
std::vector<u64> g_order;
std::atomic<int> g_concurrent{0};
std::atomic<bool> g_overlap{false};

void orderHandler(void *msg)
{
    if (g_concurrent.fetch_add(1) != 0) {
        g_overlap = true;
    }
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    {
        std::lock_guard<std::mutex> lock(g_orderMu);
        g_order.push_back(info.rpmOpCode);
    }
    freeRemoteProcessMsg(msg);
    g_concurrent.fetch_sub(1);
}

TEST_F(RpmTransport, RequestsBehindABlockedHandlerRunInOrderAfterIt)
{
    FabricEndpoint *a = startWithHandler(7, &blockingHandler);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->registerHandler(9, &orderHandler), 0);
    ScopedFabric use(a);
    g_overlap = false;
    g_order.clear();
    ASSERT_TRUE(blockAHandler());
    for (u64 op = 1; op <= 20; ++op) {
        RPM_HEAD_INFO_S h = headTo(0, 2, 9, op, 0, 0);
        ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(0), nullptr), 0);
    }
    RPM_HEAD_INFO_S ask = headTo(1, 2, kServerPid, 5, 8, 2000);
    s32 result = -99;
    void *ack = nullptr;
    ASSERT_EQ(sendRemoteProcessMsgSync(&ask, patternMsg(8, 1), &result, &ack), 0);
    freeRemoteProcessMsg(ack);
    EXPECT_EQ(result, RPM_ACK_OK) << "answered while the handler blocks";
    {
        std::lock_guard<std::mutex> lock(g_orderMu);
        EXPECT_TRUE(g_order.empty()) << "nothing overtakes the blocked handler";
    }
    releaseTheBlockedHandler();
    ASSERT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> lock(g_orderMu);
        return g_order.size() == 20;
    }));
    std::lock_guard<std::mutex> lock(g_orderMu);
    for (u64 i = 0; i < g_order.size(); ++i) {
        EXPECT_EQ(g_order[i], i + 1);
    }
    EXPECT_FALSE(g_overlap.load()) << "handlers run one at a time";
}

// The waiting send: what an acknowledgement call back would get, on the
// caller's own thread; a refused send gives -1 and nothing to free.
TEST_F(RpmTransport, WaitingSendGetsTheAnswerOrTheTimeOutAndARefusalNothing)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    struct Case {
        const char *what;
        u16 nid;
        u64 opcode;
        u32 timeout;
        s32 ret;
        s32 result;
    } cases[] = {
        {"answered", 1, 5, 2000, 0, RPM_ACK_OK},
        {"dropped by the handler: time-out", 1, 99, 4, 0, RPM_ACK_TIMEOUT},
        {"to a node without endpoint: refused", 5, 5, 4, -1, -99},
    };
    for (const Case &c : cases) {
        RPM_HEAD_INFO_S h = headTo(c.nid, 2, kServerPid, c.opcode, 32, c.timeout);
        s32 result = -99;
        void *ack = nullptr;
        ASSERT_EQ(sendRemoteProcessMsgSync(&h, patternMsg(32, 3), &result, &ack), c.ret) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        if (c.ret != 0) {
            EXPECT_EQ(ack, nullptr) << c.what;
            continue;
        }
        RPM_INFO_S info{};
        ASSERT_EQ(getRpmInfo(ack, &info), 0) << c.what;
        EXPECT_EQ(info.rpmOpCode, c.opcode) << c.what;
        if (result == RPM_ACK_OK) {
            auto *p = static_cast<u8 *>(ack);
            EXPECT_TRUE(hasPattern(std::vector<u8>(p, p + info.rpmLen), 32, 3)) << c.what;
        } else {
            EXPECT_EQ(info.rpmLen, 0u) << c.what;
            EXPECT_EQ(info.dNid, c.nid) << c.what;
        }
        freeRemoteProcessMsg(ack);
    }
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 5, 8, 4);
    void *ack = nullptr;
    EXPECT_EQ(sendRemoteProcessMsgSync(&h, patternMsg(8, 1), nullptr, &ack), -1) << "nowhere to put the result";
    EXPECT_TRUE(AckLog::instance().snapshot().empty()) << "a waiting send never calls back";
}

// A handler may wait for the answer to its own request: the answer is read
// and handed over while the handler holds its thread.
std::atomic<s32> g_innerResult{-99};
std::atomic<bool> g_innerDone{false};

void waitingHandler(void *msg)
{
    freeRemoteProcessMsg(msg);
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 6, 16, 2000);
    s32 result = -99;
    void *ack = nullptr;
    if (sendRemoteProcessMsgSync(&h, patternMsg(16, 2), &result, &ack) == 0) {
        freeRemoteProcessMsg(ack);
        g_innerResult = result;
    }
    g_innerDone = true;
}

TEST_F(RpmTransport, AHandlerMayWaitForTheAnswerToItsOwnRequest)
{
    FabricEndpoint *a = startWithHandler(8, &waitingHandler);
    ASSERT_TRUE(a);
    ScopedFabric use(a);
    g_innerDone = false;
    ASSERT_EQ(pokeSelf(8), 0);
    ASSERT_TRUE(waitUntil([] { return g_innerDone.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(g_innerResult.load(), RPM_ACK_OK);
}

// A waiting send of 16 bytes to node 1's echo: the result of the
// acknowledgement, -98 when the send was refused.
s32 askEcho(FabricEndpoint *ep, u64 opcode, u32 timeout)
{
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, opcode, 16, timeout);
    s32 result = -99;
    void *reply = nullptr;
    if (ep->call(nullptr, &h, patternMsg(16, 4), &result, &reply) != 0) {
        return -98;
    }
    freeRemoteProcessMsg(reply);
    return result;
}

// A waiting send reads the connection its answer comes on itself. What the
// peer sent before the answer on that connection is read by the caller too
// and still reaches the handlers once each and in order.
std::mutex g_chatterMu;
std::vector<u64> g_chatter;
constexpr int kChatter = 5;

void recordChatter(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    {
        std::lock_guard<std::mutex> lock(g_chatterMu);
        g_chatter.push_back(info.rpmOpCode);
    }
    freeRemoteProcessMsg(msg);
}

// Sends kChatter one-way messages to node 0, then answers.
void chattyHandler(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    for (int i = 0; i < kChatter; ++i) {
        RPM_HEAD_INFO_S h = headTo(0, 2, 10, info.rpmOpCode * 100 + static_cast<u64>(i), 8, 0);
        sendRemoteProcessMsg(&h, allocRemoteProcessMsg(8), nullptr);
    }
    void *reply = allocRemoteProcessMsg(info.rpmLen);
    memcpy(reply, msg, info.rpmLen);
    replyAsycRpmACK(msg, reply, info.rpmLen);
}

TEST_F(RpmTransport, WaitingSendReadsItsAnswerItselfAndKeepsOrderOnTheConnection)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->registerHandler(10, &recordChatter), 0);
    ASSERT_EQ(b->registerHandler(9, &chattyHandler), 0);
    {
        std::lock_guard<std::mutex> lock(g_chatterMu);
        g_chatter.clear();
    }
    // At least kCalls calls, and more (within a bound) until one answer was
    // read by its caller: a caller held up by a loaded machine right after
    // its send may find its answer read already.
    constexpr int kCalls = 20;
    constexpr int kMostCalls = 1000;
    int calls = 0;
    for (int k = 1; k <= kMostCalls && (k <= kCalls || a->stats().answersReadByCaller == 0); ++k) {
        calls = k;
        RPM_HEAD_INFO_S h = headTo(1, 2, 9, static_cast<u64>(k), 24, 2000);
        s32 result = -99;
        void *reply = nullptr;
        ASSERT_EQ(a->call(nullptr, &h, patternMsg(24, static_cast<u32>(k)), &result, &reply), 0);
        ASSERT_EQ(result, RPM_ACK_OK) << "call " << k;
        RPM_INFO_S info{};
        ASSERT_EQ(getRpmInfo(reply, &info), 0);
        auto *p = static_cast<u8 *>(reply);
        EXPECT_TRUE(hasPattern(std::vector<u8>(p, p + info.rpmLen), 24, static_cast<u32>(k))) << "call " << k;
        freeRemoteProcessMsg(reply);
    }
    // The first answer comes on a connection that did not exist when the
    // call began; later ones are read by their callers.
    EXPECT_GT(a->stats().answersReadByCaller, 0u);
    ASSERT_TRUE(waitUntil([calls] {
        std::lock_guard<std::mutex> lock(g_chatterMu);
        return g_chatter.size() >= static_cast<size_t>(calls * kChatter);
    }, std::chrono::seconds(30)));
    std::vector<u64> expected;
    for (int k = 1; k <= calls; ++k) {
        for (int i = 0; i < kChatter; ++i) {
            expected.push_back(static_cast<u64>(k) * 100 + static_cast<u64>(i));
        }
    }
    std::lock_guard<std::mutex> lock(g_chatterMu);
    EXPECT_EQ(g_chatter, expected);
}

// An endpoint stopping while its caller waits on a borrowed connection: the
// caller is let go with its time-out, and the stop does not hang.
TEST_F(RpmTransport, StoppingEndpointReleasesACallerReadingItsConnection)
{
    std::string error;
    EndpointOptions o;
    o.config = config(0);
    o.sid = 2;
    std::unique_ptr<FabricEndpoint> a = FabricEndpoint::start(o, error);
    ASSERT_TRUE(a) << error;
    ASSERT_TRUE(start(1, 2));
    FabricEndpoint *ep = a.get();  // the caller never reads the owner being reset
    ASSERT_EQ(askEcho(ep, 1, 2000), RPM_ACK_OK);  // the answers' connection is up
    std::atomic<s32> late{-97};
    std::thread caller([&late, ep] { late = askEcho(ep, 99, 100000); });  // dropped: only the stop ends it
    ASSERT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        return std::count(echoStats().opcodes.begin(), echoStats().opcodes.end(), 99u) == 1;
    }, std::chrono::seconds(20)));
    std::this_thread::yield();
    a.reset();
    caller.join();
    EXPECT_EQ(late.load(), RPM_ACK_TIMEOUT);
}

// A call back runs on a library thread while a handler may hold another: a
// call back that waits for a handler, which itself waits for the answer to
// its own request, still sees it end (someone is left to read that answer).
std::atomic<bool> g_callBackSawHandler{false};

void ackWaitingForHandler(s32 result, void *msg, void *)
{
    freeRemoteProcessMsg(msg);
    if (result != RPM_ACK_OK || pokeSelf(8) != 0) {
        return;
    }
    g_callBackSawHandler = waitUntil([] { return g_innerDone.load(); }, std::chrono::seconds(20));
}

TEST_F(RpmTransport, ACallBackMayWaitForAHandlerThatWaitsForAnAnswer)
{
    FabricEndpoint *a = startWithHandler(8, &waitingHandler);
    ASSERT_TRUE(a);
    ScopedFabric use(a);
    g_innerDone = false;
    g_innerResult = -99;
    g_callBackSawHandler = false;
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 5, 8, 2000);
    ASYNC_RPM_CONTEXT_S ctx{&ackWaitingForHandler, nullptr};
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(8, 1), &ctx), 0);
    ASSERT_TRUE(waitUntil([] { return g_callBackSawHandler.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(g_innerResult.load(), RPM_ACK_OK);
}

TEST_F(RpmTransport, ReplyToAOneWayMessageIsRefused)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 77, 2, 0);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(2, 0), nullptr), 0);
    waitUntil([] {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        return !echoStats().opcodes.empty();
    });
    std::lock_guard<std::mutex> lock(echoStats().mu);
    EXPECT_EQ(echoStats().opcodes.size(), 1u);
    void *req = allocRemoteProcessMsg(1);
    void *rep = allocRemoteProcessMsg(1);
    EXPECT_EQ(replyAsycRpmACK(req, rep, 1), -1) << "a local message awaits no answer";
    EXPECT_TRUE(AckLog::instance().snapshot().empty());
}

TEST_F(RpmTransport, ClientsGetFreeSidsFrom100AndIdentityFollowsTheEndpoint)
{
    FabricEndpoint *c1 = start(1, -1);
    FabricEndpoint *c2 = start(1, -1);
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1->sid(), 100);
    EXPECT_EQ(c2->sid(), 101);
    ScopedFabric use(c2);
    EXPECT_EQ(getLocalSid(), 101);
    EXPECT_EQ(getLocalNodeId(), 1);
    u16 id = 0;
    EXPECT_EQ(getCurrentNodeId(&id), 0);
    EXPECT_EQ(id, 1);
    u64 map[8] = {};
    EXPECT_EQ(getOnlineManagerNodeMap(map), 0);
    EXPECT_EQ(map[0], 0x7u);
    EXPECT_EQ(checkNodeMap(0x5, 2), 1);
    EXPECT_EQ(checkNodeMap(0x5, 1), 0);
    EXPECT_EQ(checkNodeMap(0x5, 40), -1);
    // Two processes of one node talk to each other.
    RPM_HEAD_INFO_S h = headTo(1, 100, kServerPid, 66, 16, 4000);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(16, 4), &ctx), 0);
    auto acks = AckLog::instance().waitFor(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, 0);
    EXPECT_EQ(acks[0].info.sSid, 100);
    EXPECT_EQ(acks[0].info.dSid, 101);
    EXPECT_TRUE(hasPattern(acks[0].payload, 16, 4));
    // A fixed sid in use is refused.
    EndpointOptions o;
    o.config = config(1);
    o.sid = 100;
    std::string error;
    EXPECT_EQ(FabricEndpoint::start(o, error), nullptr);
}

// Two free loopback ports, one for each node's sid 2.
bool twoFreePorts(u16 ports[2])
{
    ports[0] = ports[1] = 0;
    for (int n = 0; n < 2; ++n) {
        for (int i = 0; i < 10 && (ports[n] < 2 || (n == 1 && ports[1] == ports[0])); ++i) {
            ports[n] = freePort();
        }
    }
    return ports[0] >= 2 && ports[1] >= 2 && ports[0] != ports[1];
}

// A node of two on the given TCP ports (its id from base), serving the echo handler.
std::unique_ptr<FabricEndpoint> startTcpNode(const NodeConfig &base, const u16 ports[2])
{
    EndpointOptions o;
    o.config = base;
    for (u16 n = 0; n < 2; ++n) {
        o.config.endpoints[n].kind = NodeEndpointKind::TCP;
        o.config.endpoints[n].host = "127.0.0.1";
        o.config.endpoints[n].basePort = static_cast<u16>(ports[n] - 2);
    }
    o.sid = 2;
    std::string error;
    auto ep = FabricEndpoint::start(o, error);
    EXPECT_NE(ep, nullptr) << error;
    if (ep) {
        ep->registerHandler(kServerPid, &echoHandler);
    }
    return ep;
}

TEST_F(RpmTransport, NodesOnTcpEndpoints)
{
    // Each node's sid 2 listens on a free port of its own; the peers check
    // each other's address against these endpoints.
    u16 ports[2];
    ASSERT_TRUE(twoFreePorts(ports));
    std::vector<std::unique_ptr<FabricEndpoint>> eps;
    for (u16 node = 0; node < 2; ++node) {
        eps.push_back(startTcpNode(config(node, 0), ports));
        ASSERT_NE(eps.back(), nullptr);
    }
    ScopedFabric use(eps[0].get());
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 88, 300000, 4000);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(nullptr);
    ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(300000, 9), &ctx), 0);
    auto acks = AckLog::instance().waitFor(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, 0);
    EXPECT_EQ(acks[0].info.sNid, 1);
    EXPECT_TRUE(hasPattern(acks[0].payload, 300000, 9));
}

// A TCP peer replaced while nothing was being sent: its end of the old
// connection is seen without a write, and the next frame goes to the new
// process instead of vanishing into the ended connection.
TEST_F(RpmTransport, TcpPeerReplacedWhileIdleGetsTheNextFrame)
{
    u16 ports[2];
    ASSERT_TRUE(twoFreePorts(ports));
    auto a = startTcpNode(config(0, 0), ports);
    auto b = startTcpNode(config(1, 0), ports);
    ASSERT_TRUE(a && b);
    auto ask = [&](u64 opcode) { return askEcho(a.get(), opcode, 4000); };
    ASSERT_EQ(ask(1), RPM_ACK_OK);
    b.reset();
    ASSERT_TRUE(waitUntil([&] { return a->stats().peerEnds >= 1; })) << "the end of the connection is seen";
    b = startTcpNode(config(1, 0), ports);
    ASSERT_TRUE(b);
    EXPECT_EQ(ask(2), RPM_ACK_OK) << "the next request reaches the new process";
}

}  // namespace
