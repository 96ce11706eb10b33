/*
 * Exercises the node-message calls between two endpoints, nodes 0 and 1, that live in one process
 * and meet through directories under /tmp. A ScopedFabric selects the endpoint that the C calls
 * act on, so a test switches sides by opening a scope. The handler copies what arrives into
 * g_received under g_mu, and waitFor lets the test thread wait for it.
 */
#include "outside/keltmsg/keltmsg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/nodefabric.h"

namespace {

constexpr u16 kConsensusPid = 1037;

struct Received {
    KELT_MESSAGE head;
    u32 length;
    std::vector<u8> payload;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Received> g_received;

// Copies header and payload out before messageFree, since the handler owns the message and msg is
// gone afterwards. The payload size is the total less the header: 312 - 12 = 300 bytes.
void onMessage(KELT_MESSAGE *msg)
{
    Received r;
    r.head = *msg;
    r.length = getMessageLength(msg);
    auto *p = static_cast<u8 *>(KELT_MSG_DATA(msg));
    r.payload.assign(p, p + (r.length - KELT_MSG_HEAD_LEN));
    EXPECT_EQ(messageFree(msg), 0);
    std::lock_guard<std::mutex> lock(g_mu);
    g_received.push_back(std::move(r));
    g_cv.notify_all();
}

// Returns a copy of what has arrived, also when the ten seconds run out, so the caller must check
// the size. Messages that came before the call count too.
std::vector<Received> waitFor(size_t n)
{
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_received.size() >= n; });
    return g_received;
}

class NodeMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/keltmsgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::lock_guard<std::mutex> lock(g_mu);
        // The list is global, so messages of an earlier test would otherwise be counted in this
        // one.
        g_received.clear();
        a_ = start(0);
        b_ = start(1);
        ASSERT_TRUE(a_ && b_);
    }
    void TearDown() override
    {
        // Both endpoints go before the directory they were configured with is removed.
        a_.reset();
        b_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<FabricEndpoint> start(u16 node)
    {
        EndpointOptions o;
        o.config.nodeId = node;
        // Both nodes get the same table, n0 and n1; the two endpoints differ just in nodeId.
        for (u16 i = 0; i < 2; ++i) {
            o.config.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            o.config.endpoints[i].dir = dir_ + "/n" + std::to_string(i);
        }
        o.sid = 2;
        std::string error;
        auto ep = FabricEndpoint::start(o, error);
        EXPECT_NE(ep, nullptr) << error;
        return ep;
    }
    static KELT_MESSAGE *message(u16 dNid, u32 payloadLen, u8 fill)
    {
        // payloadLen leaves out the header, whereas messageAlloc counts it: a payload of 300 asks
        // for 312 bytes.
        KELT_MESSAGE *m = messageAlloc(KELT_MSG_HEAD_LEN + payloadLen);
        m->sNid = 7;  // a lie the transport must not pass on
        m->sSid = 2;
        m->sPid = kConsensusPid;
        m->dNid = dNid;
        m->dSid = 2;
        m->dPid = kConsensusPid;
        memset(KELT_MSG_DATA(m), fill, payloadLen);
        return m;
    }
    std::string dir_;
    std::unique_ptr<FabricEndpoint> a_;
    std::unique_ptr<FabricEndpoint> b_;
};

TEST_F(NodeMessages, ReceiverSeesPayloadAndTransportSender)
{
    {
        // The inner scope registers the handler on node 1; it ends before node 0 becomes current
        // for sending.
        ScopedFabric use(b_.get());
        ASSERT_EQ(registerPid(kConsensusPid, &onMessage), 0);
    }
    ScopedFabric use(a_.get());
    KELT_MESSAGE *m = message(1, 300, 0xAB);
    EXPECT_EQ(getMessageLength(m), KELT_MSG_HEAD_LEN + 300);
    EXPECT_EQ(setMessagePriority(m, 2), 0);
    ASSERT_EQ(messageSend(m), 0);
    // A 3 MiB payload follows the small one; the checks on got[0] and got[1] also expect the
    // sending order to be kept.
    KELT_MESSAGE *big = message(1, 3u * 1024 * 1024, 0x11);
    ASSERT_EQ(messageSend(big), 0);
    auto got = waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].head.sNid, 0) << "source node from the transport";
    EXPECT_EQ(got[0].head.sSid, 2);
    EXPECT_EQ(got[0].head.sPid, kConsensusPid);
    EXPECT_EQ(got[0].head.dNid, 1);
    EXPECT_EQ(got[0].head.dPid, kConsensusPid);
    EXPECT_EQ(got[0].length, KELT_MSG_HEAD_LEN + 300);
    EXPECT_EQ(got[0].payload, std::vector<u8>(300, 0xAB));
    EXPECT_EQ(got[1].payload, std::vector<u8>(3u * 1024 * 1024, 0x11));
}

TEST_F(NodeMessages, UnregisteredModuleGetsNothingAndFaultsApply)
{
    ScopedFabric use(a_.get());
    {
        ScopedFabric useB(b_.get());
        ASSERT_EQ(registerPid(kConsensusPid, &onMessage), 0);
        ASSERT_EQ(unRegisterPid(kConsensusPid), 0);
        EXPECT_EQ(unRegisterPid(kConsensusPid), -1);
    }
    // Node 1 has no handler now, yet the result is 0: it means accepted, not delivered.
    ASSERT_EQ(messageSend(message(1, 4, 1)), 0);
    // Wait until the receiver has dropped it before serving the module again.
    for (int i = 0; i < 1000 && b_->stats().requestsDropped == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(b_->stats().requestsDropped, 1u);
    {
        ScopedFabric useB(b_.get());
        ASSERT_EQ(registerPid(kConsensusPid, &onMessage), 0);
    }
    // The rule is set on the sender and names module 1037, the value of kConsensusPid. The send
    // below still reports 0, and the empty rule text lifts the fault before the third message.
    ASSERT_EQ(a_->setFaultRules("drop 1 module 1037\n"), 0);
    ASSERT_EQ(messageSend(message(1, 4, 2)), 0);
    ASSERT_EQ(a_->setFaultRules(""), 0);
    ASSERT_EQ(messageSend(message(1, 4, 3)), 0);
    auto got = waitFor(1);
    // waitFor returns at the first arrival; the pause gives an unwanted second message time to
    // show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_received.size(), 1u) << "only the message sent with a handler and no fault arrives";
    // The fill byte tells the messages apart: 3 marks the last one sent.
    EXPECT_EQ(g_received[0].payload, std::vector<u8>(4, 3));
}

TEST_F(NodeMessages, BadMessagesAreRefused)
{
    ScopedFabric use(a_.get());
    // One byte less than the header.
    EXPECT_EQ(messageAlloc(11), nullptr);
    EXPECT_EQ(messageFree(nullptr), -1);
    EXPECT_EQ(getMessageLength(nullptr), 0u);
    KELT_MESSAGE *m = message(9, 4, 0);  // node without endpoint
    // A refused send has still consumed m, so the pointer is reused below without messageFree.
    EXPECT_EQ(messageSend(m), -1);
    m = message(1, 4, 0);
    m->dSid = 200;
    EXPECT_EQ(messageSend(m), -1);
    EXPECT_EQ(messageSend(nullptr), -1);
    // A remote process message is not a node message.
    void *rpm = allocRemoteProcessMsg(32);
    EXPECT_EQ(getMessageLength(static_cast<KELT_MESSAGE *>(rpm)), 0u);
    // The refusal leaves rpm allocated, so its own release function must still be called.
    EXPECT_EQ(messageFree(static_cast<KELT_MESSAGE *>(rpm)), -1);
    freeRemoteProcessMsg(rpm);
}

TEST_F(NodeMessages, InitRefusesAnotherNodeId)
{
    char tmpl[] = "/tmp/keltconfXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string conf = std::string(tmpl) + "/node.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fprintf(f, "node_id=3\nnode.3=unix:%s/n3\n", tmpl);
    fclose(f);
    setNodeConfigPath(conf);
    // The file configures node 3, so 4 is refused before any messaging starts, and the next call
    // can still succeed.
    EXPECT_EQ(messageInit(4, 2), -1);
    ASSERT_EQ(messageInit(3, 2), 0);
    EXPECT_EQ(getLocalSid(), 2);
    // A repeated call with the same sid finds the running endpoint and returns 0 without starting
    // another.
    EXPECT_EQ(messageInit(3, 2), 0);
    EXPECT_EQ(messageInit(3, 5), -1) << "already started with sid 2";
    EXPECT_EQ(initRemoteProcessMsgClientWithQueueSize(20480), 0);
    finiRemoteProcessMsgClient();
    std::filesystem::remove_all(tmpl);
}

}  // namespace
