/*
 * Tests the event codec, the proxy over real messaging endpoints, and the raise seam. The fixture
 * starts three endpoints in one program and runs the single process-wide proxy on one of them,
 * while ScopedFabric selects the endpoint a call acts for. Callbacks run on the proxy's thread and
 * append to g_seen under g_mu; the test thread waits for a number of entries with waitSeen and
 * then compares them. Since proxy, registrations and seam outlive a test, each test has to leave
 * them as it found them.
 */
#include "outside/notifyproxy/notifyproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include "outside/nodefabric/nodefabric.h"
#include "outside/notifyproxy/event_codec.h"
#include "outside/notifyproxy/notifyproxy_seam.h"
#include "platform/test_tmpdir.h"

namespace {

// One callback call; callback is 1 for first and 2 for second, which shows who was called and in
// what order.
struct Seen {
    u32 eventId;
    std::vector<u8> param;
    int callback;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

void record(int callback, u32 eventId, void *param, u32 len)
{
    std::lock_guard<std::mutex> lock(g_mu);
    const u8 *b = static_cast<const u8 *>(param);
    // The bytes are copied because the proxy's buffer is gone once the callback returns. A null
    // param is recorded as an empty vector whatever its length.
    g_seen.push_back({eventId, std::vector<u8>(b, b + (param != nullptr ? len : 0)), callback});
    g_cv.notify_all();
}

void first(u32 eventId, void *param, u32 len) { record(1, eventId, param, len); }
void second(u32 eventId, void *param, u32 len) { record(2, eventId, param, len); }

// Returns a copy of what has been recorded once n entries are there or the time is up. A timeout
// is not reported, so callers must check the size themselves.
std::vector<Seen> waitSeen(size_t n, int ms = 10000)
{
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_seen.size() >= n; });
    return g_seen;
}

template <typename T>
T as(const std::vector<u8> &bytes)
{
    T v{};
    // Copies at most sizeof(T) bytes; fields beyond a short input stay zero. Copying also avoids
    // reading the byte buffer through a pointer of another type.
    memcpy(&v, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return v;
}

// Three processes stand in one test program: the event service (node 0,
// sid 1), a server on node 1 (sid 2) and a stranger on node 1 (sid 100).
class EventProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        service_ = start(0, SPACE_ID_EVENT_SERVICE);
        server_ = start(1, 2);
        stranger_ = start(1, 100);
        // start() stores a null endpoint when it fails, so this check stops the test before one is
        // used.
        ASSERT_TRUE(service_ && server_ && stranger_);
        std::lock_guard<std::mutex> lock(g_mu);
        // Entries of an earlier test would otherwise count towards waitSeen.
        g_seen.clear();
    }
    void TearDown() override
    {
        // Stops the proxy and joins its thread first, so no callback is running when the endpoints
        // go away.
        exitEventProxy();
        // Results are ignored: many tests never register these pairs or have already removed them,
        // and then -1 is expected.
        unRegEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first);
        unRegEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, second);
        endpoints_.clear();
    }
    // Starts the endpoint of one simulated process. All share the same two node directories and
    // name node 0 as monitor, so they agree on who the event service is. The fixture keeps
    // ownership; the returned pointer is valid until TearDown.
    FabricEndpoint *start(u16 node, int sid)
    {
        EndpointOptions o;
        o.config.nodeId = node;
        o.config.monitorNode = 0;
        for (u16 i = 0; i < 2; ++i) {
            std::string d = dir_.file("n" + std::to_string(i));
            // Later calls find the directory already there; that failure is harmless and not
            // checked.
            mkdir(d.c_str(), 0755);
            o.config.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            o.config.endpoints[i].dir = d;
        }
        o.sid = sid;
        std::string error;
        auto ep = FabricEndpoint::start(o, error);
        EXPECT_NE(ep, nullptr) << error;
        endpoints_.push_back(std::move(ep));
        return endpoints_.back().get();
    }
    // The proxy of the process `ep` stands for.
    void runProxyOn(FabricEndpoint *ep, u32 sid)
    {
        // Init must run inside the scope, so that the handler is registered for this endpoint and
        // not for another of the three.
        ScopedFabric scope(ep);
        ASSERT_EQ(initEventProxy(sid), 0);
    }
    // Sends as the process behind from; by default to node 1, sid 2, which is server_.
    s32 sendFrom(FabricEndpoint *from, u32 eventId, const void *param, u32 len, u16 nid = 1, u16 sid = 2)
    {
        ScopedFabric scope(from);
        return sendEventProxyEvent(nid, sid, eventId, param, len);
    }

    // Declared before endpoints_ and therefore destroyed after them, so the directory outlives its
    // users.
    zult_test::TempDir dir_;
    std::vector<std::unique_ptr<FabricEndpoint>> endpoints_;
    FabricEndpoint *service_ = nullptr;
    FabricEndpoint *server_ = nullptr;
    FabricEndpoint *stranger_ = nullptr;
};

} // namespace

TEST(EventCodec, ClusterChangeWireLayout)
{
    // Bits 0, 1, 3 and 8 are set, so the map fills two different bytes and a wrong byte order
    // would show.
    EVENT_CLUSTER_CHANGE_S change{0x0000010Bu, 3, 0};
    std::vector<u8> wire;
    ASSERT_TRUE(notifyproxy::encodeEventParam(EVENT_PROXY_ID_CLUSTER_CHANGE, &change, sizeof(change), &wire));
    EXPECT_EQ(wire, (std::vector<u8>{0x0B, 0x01, 0, 0, 3, 0, 0, 0})) << "online map first, then the master";

    std::vector<u8> back = notifyproxy::decodeEventParam(EVENT_PROXY_ID_CLUSTER_CHANGE, wire.data(), 8);
    ASSERT_EQ(back.size(), sizeof(EVENT_CLUSTER_CHANGE_S));
    EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(back).onlineNodeMap, 0x10Bu);
    EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(back).glbMasterNid, 3);

    // Too short for the record: passed as it came, for the callback to refuse.
    EXPECT_EQ(notifyproxy::decodeEventParam(EVENT_PROXY_ID_CLUSTER_CHANGE, wire.data(), 6).size(), 6u);
    // Four bytes are half of the eight-byte record, so encoding is refused.
    EXPECT_FALSE(notifyproxy::encodeEventParam(EVENT_PROXY_ID_CLUSTER_CHANGE, &change, 4, &wire));
    EXPECT_FALSE(notifyproxy::encodeEventParam(EVENT_PROXY_ID_DISK_OUT, nullptr, 20, &wire));
}

TEST_F(EventProxyTest, EveryKindOfEventArrivesDecoded)
{
    runProxyOn(server_, 2);
    // Covers the three payload shapes: records, raw bytes without a record, and no payload.
    const u32 kinds[] = {EVENT_PROXY_ID_CLUSTER_CHANGE, EVENT_PROXY_ID_DISK_OUT, EVENT_PROXY_ID_ROOT_DISK_RISK_RECOVERY,
                         EVENT_PROXY_ID_SET_UPGRADE_STATUS, EVENT_PROXY_ID_ONLINE_UPGRADE,
                         EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK};
    for (u32 id : kinds) {
        ASSERT_EQ(regEventProxyNotify(id, first), 0);
    }
    EVENT_CLUSTER_CHANGE_S change{0x0Bu, 3, 0};
    EVENT_DISK_CHANGE_S out{17, 0, 0, EVENT_DISK_PARTITION_ZOZOVE, 0};
    // Five different values, so that two swapped fields would be noticed.
    EVENT_DISK_CHANGE_S back{18, 5, 6, 2, 7};
    EVENT_UPGRADE_STATUS_S status{2, 0, 0};
    // 0x05 sets bits 0 and 2, that is nodes 0 and 2; the remaining bytes are zero.
    u8 bitmap[EVENT_ONLINE_UPGRADE_MAP_LEN] = {0x05};
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_CLUSTER_CHANGE, &change, sizeof(change)), 0);
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_DISK_OUT, &out, sizeof(out)), 0);
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_ROOT_DISK_RISK_RECOVERY, &back, sizeof(back)), 0);
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_SET_UPGRADE_STATUS, &status, sizeof(status)), 0);
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_ONLINE_UPGRADE, bitmap, sizeof(bitmap)), 0);
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK, nullptr, 0), 0);

    // One thread delivers in arrival order, so entry i belongs to the i-th send above.
    std::vector<Seen> seen = waitSeen(6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].eventId, EVENT_PROXY_ID_CLUSTER_CHANGE);
    ASSERT_EQ(seen[0].param.size(), sizeof(EVENT_CLUSTER_CHANGE_S));
    EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(seen[0].param).onlineNodeMap, 0x0Bu);
    EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(seen[0].param).glbMasterNid, 3);
    ASSERT_EQ(seen[1].param.size(), 20u);
    EXPECT_EQ(as<EVENT_DISK_CHANGE_S>(seen[1].param).logicDiskId, 17u);
    EXPECT_EQ(as<EVENT_DISK_CHANGE_S>(seen[1].param).partitionType, EVENT_DISK_PARTITION_ZOZOVE);
    // Comparing the whole struct works because five u32 fields leave no padding.
    EXPECT_EQ(memcmp(seen[2].param.data(), &back, sizeof(back)), 0);
    EXPECT_EQ(as<EVENT_UPGRADE_STATUS_S>(seen[3].param).upgradeStatus, 2u);
    ASSERT_EQ(seen[4].param.size(), sizeof(bitmap));
    EXPECT_EQ(seen[4].param[0], 0x05);
    EXPECT_EQ(seen[5].eventId, EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK);
    EXPECT_TRUE(seen[5].param.empty());
    // TearDown removes only cluster change pairs; the others would stay registered for later
    // tests.
    for (u32 id : kinds) {
        EXPECT_EQ(unRegEventProxyNotify(id, first), 0);
    }
}

TEST_F(EventProxyTest, OnlyTheEventServiceIsHeard)
{
    runProxyOn(server_, 2);
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), 0);
    EVENT_CLUSTER_CHANGE_S forged{0x1u, 1, 0};
    // The send itself succeeds, since events are one-way: the receiver drops it without telling
    // the sender.
    ASSERT_EQ(sendFrom(stranger_, EVENT_PROXY_ID_CLUSTER_CHANGE, &forged, sizeof(forged)), 0);
    EVENT_CLUSTER_CHANGE_S real{0x3u, 0, 0};
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_CLUSTER_CHANGE, &real, sizeof(real)), 0);
    // Wait for the real event however slow the machine, then a moment more
    // in which a second (forged) one would show.
    waitSeen(1, 10000);
    // Two entries are never expected, so a passing run spends the full 500 ms here.
    std::vector<Seen> seen = waitSeen(2, 500);
    ASSERT_EQ(seen.size(), 1u) << "the stranger's event is dropped";
    EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(seen[0].param).onlineNodeMap, 0x3u);
}

TEST_F(EventProxyTest, RegistrationsAndOrder)
{
    runProxyOn(server_, 2);
    EXPECT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, nullptr), -1);
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), 0);
    // The second try must not add an entry, or first would run twice per event and the counts
    // below would be off.
    EXPECT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), -1) << "a pair registers once";
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, second), 0);
    EXPECT_EQ(unRegEventProxyNotify(EVENT_PROXY_ID_DISK_OUT, first), -1) << "never registered";

    for (u32 i = 0; i < 20; ++i) {
        EVENT_CLUSTER_CHANGE_S c{i, 0, 0};
        ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_CLUSTER_CHANGE, &c, sizeof(c)), 0);
    }
    // Twenty events with two callbacks each make 40 calls; event 7, for example, gives entries 14
    // and 15, first before second.
    std::vector<Seen> seen = waitSeen(40);
    ASSERT_EQ(seen.size(), 40u);
    for (u32 i = 0; i < 20; ++i) {
        EXPECT_EQ(as<EVENT_CLUSTER_CHANGE_S>(seen[2 * i].param).onlineNodeMap, i) << "arrival order";
        EXPECT_EQ(seen[2 * i].callback, 1);
        EXPECT_EQ(seen[2 * i + 1].callback, 2);
    }

    ASSERT_EQ(unRegEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), 0);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The 40 old entries would satisfy the waits below at once.
        g_seen.clear();
    }
    EVENT_CLUSTER_CHANGE_S c{99, 0, 0};
    ASSERT_EQ(sendFrom(service_, EVENT_PROXY_ID_CLUSTER_CHANGE, &c, sizeof(c)), 0);
    waitSeen(1, 10000);
    seen = waitSeen(2, 500);
    ASSERT_EQ(seen.size(), 1u);
    // Only second is left, which shows that removing one callback keeps the other of the same
    // event.
    EXPECT_EQ(seen[0].callback, 2);
}

TEST_F(EventProxyTest, RaisedEventsReachTheService)
{
    // Here the proxy runs as the service itself, the one case in which senderAllowed accepts
    // events from other processes.
    runProxyOn(service_, SPACE_ID_EVENT_SERVICE);
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_VORN_MASTER_CHANGE, first), 0);
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_VORN_ERROR_CODE, second), 0);
    {
        ScopedFabric scope(server_);
        ASSERT_EQ(sendVornClusterSysEvent(EVENT_PROXY_ID_VORN_MASTER_CHANGE), 0);
        const char location[] = "CTE0;";
        // Length 5 leaves out the terminating zero of the array.
        ASSERT_EQ(sendVornErrorCodeEvent(1, location, 5), 0);
        ASSERT_EQ(sendVornErrorCodeEvent(4, nullptr, 0), 0);
        EXPECT_EQ(sendVornErrorCodeEvent(4, nullptr, 3), -1);
        // One byte over the limit, 257 in all.
        std::vector<u8> big(EVENT_PROXY_ERROR_DATA_MAX + 1);
        EXPECT_EQ(sendVornErrorCodeEvent(4, big.data(), static_cast<u32>(big.size())), -1);
    }
    std::vector<Seen> seen = waitSeen(3);
    // Three of the five calls were accepted; the two refused ones sent nothing.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].eventId, EVENT_PROXY_ID_VORN_MASTER_CHANGE);
    // Error code 1 as four little-endian bytes, followed by the data unchanged.
    EXPECT_EQ(seen[1].param, (std::vector<u8>{1, 0, 0, 0, 'C', 'T', 'E', '0', ';'}));
    EXPECT_EQ(seen[2].param, (std::vector<u8>{4, 0, 0, 0}));
    unRegEventProxyNotify(EVENT_PROXY_ID_VORN_MASTER_CHANGE, first);
    unRegEventProxyNotify(EVENT_PROXY_ID_VORN_ERROR_CODE, second);
}

TEST_F(EventProxyTest, NothingArrivesAfterExit)
{
    runProxyOn(server_, 2);
    ASSERT_EQ(regEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), 0);
    ASSERT_EQ(exitEventProxy(), 0);
    EVENT_CLUSTER_CHANGE_S c{1, 0, 0};
    // The result is not checked: whether the send succeeds does not matter, only that no callback
    // runs.
    sendFrom(service_, EVENT_PROXY_ID_CLUSTER_CHANGE, &c, sizeof(c));
    EXPECT_TRUE(waitSeen(1, 500).empty());
    // The registration outlives the exit and can still be removed.
    EXPECT_EQ(unRegEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, first), 0);
}

namespace {
// Needs no lock, unlike g_seen: the seam function runs directly in the thread that raises the
// event.
std::vector<std::pair<u32, std::vector<u8>>> g_raised;
s32 raiseRecorded(u32 eventId, const u8 *wire, u32 len)
{
    g_raised.emplace_back(eventId, std::vector<u8>(wire, wire + len));
    // -7 differs from the proxy's own -1, so a test can tell a passed-on result from a refusal.
    return eventId == EVENT_PROXY_ID_VORN_MASTER_CHANGE ? 0 : -7;
}
} // namespace

TEST(EventProxyRaiseSeam, RaisedEventsReachTheTestEncodedAndChecked)
{
    g_raised.clear();
    setEventProxyRaiseForTest(raiseRecorded);
    // No messaging is started: only the seam can answer.
    EXPECT_EQ(sendVornClusterSysEvent(EVENT_PROXY_ID_VORN_MASTER_CHANGE), 0);
    EXPECT_EQ(sendVornErrorCodeEvent(4, "ab", 2), -7) << "the function's result is the raise's";
    EXPECT_EQ(sendVornErrorCodeEvent(4, nullptr, 3), -1) << "refused before it is raised";
    // The function is process-wide, so it is removed here; the last check below also needs it
    // gone.
    setEventProxyRaiseForTest(nullptr);
    // The call with null data failed its argument check and never reached the function.
    ASSERT_EQ(g_raised.size(), 2u);
    EXPECT_EQ(g_raised[0].first, EVENT_PROXY_ID_VORN_MASTER_CHANGE);
    EXPECT_TRUE(g_raised[0].second.empty());
    EXPECT_EQ(g_raised[1].first, EVENT_PROXY_ID_VORN_ERROR_CODE);
    EXPECT_EQ(g_raised[1].second, (std::vector<u8>{4, 0, 0, 0, 'a', 'b'}));
    EXPECT_EQ(sendVornClusterSysEvent(EVENT_PROXY_ID_VORN_MASTER_CHANGE), -1) << "without messaging and seam";
}
