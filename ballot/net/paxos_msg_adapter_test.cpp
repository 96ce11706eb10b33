// Node message transport: the cluster-id map, sending, and received messages
// checked against their header before anything reads them.
#include "ballot/net/paxos_msg_adapter.h"

#include <gtest/gtest.h>

#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/wire/paxos_serialize.h"

using engine_test::FakeKelt;

namespace {

// Holds its own copy of the bytes, since the message is freed before the test looks at them.
struct Received {
    int32_t id;
    uint32_t size;
    std::vector<uint8_t> bytes;
};
std::vector<Received> g_received;

// Copies first and frees last, as a receiver must. Without the free, the outstanding count checked
// in TearDown would not return to zero.
void testReceive(int32_t id, void *data, uint32_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    g_received.push_back({id, size, std::vector<uint8_t>(p, p + size)});
    paxosMsgFree(data);
}

class MsgAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake goes in before registration, so that registerPid reaches it and not the real
        // library.
        paxosMsgSeamSetOps(FakeKelt::ops());
        ASSERT_EQ(registerPaxosMsgCb(testReceive), 0);
        g_received.clear();
    }
    void TearDown() override
    {
        // Unregistering comes before the real table is restored, so it reaches the same transport
        // that registration used.
        EXPECT_EQ(unregisterPaxosMsgCb(), 0);
        EXPECT_EQ(FakeKelt::outstanding(), 0);
        paxosMsgSeamSetOps(nullptr);
    }
};

// A consensus message: header for cluster id, body of bodyLen bytes, and the
// header's length field claiming lenField bytes.
std::vector<uint8_t> message(uint32_t clusterId, uint32_t bodyLen, uint32_t lenField)
{
    // The body size and the claimed length are separate parameters, so a test can make them
    // disagree.
    std::vector<uint8_t> m(PAXOS_MSG_HEADER_LEN + bodyLen, 0x5A);
    PAXOS_MSG_SERIALIZE_S h{PAXOS_MSG_MAGIC, 36, 1, 0, 0, 0, PAXOS_MSG_ACCEPT, 0, clusterId, lenField};
    paxosMsgHeaderWrite(m.data(), &h);
    return m;
}

TEST_F(MsgAdapter, ClusterIdsMapOnceAndRemoveOnlyTheirOwnEntry)
{
    EXPECT_EQ(paxosMsgInit(3, 900), 0);
    EXPECT_EQ(paxosMsgInit(4, 900), PAXOS_ERROR_MSG_CLUSTER_ID_EXIST);
    // The same pair again is also an error, not a silent success.
    EXPECT_EQ(paxosMsgInit(3, 900), PAXOS_ERROR_MSG_CLUSTER_ID_EXIST);
    paxosMsgDestroy(900, 4);  // mapped to another instance: stays
    EXPECT_EQ(paxosMsgHolderOf(900), 3);
    std::vector<uint8_t> m = message(900, 4, 4);
    FakeKelt::deliver(1, m.data(), static_cast<u32>(m.size()));
    ASSERT_EQ(g_received.size(), 1U);
    EXPECT_EQ(g_received[0].id, 3);
    EXPECT_EQ(g_received[0].size, m.size());
    EXPECT_EQ(g_received[0].bytes, m);
    paxosMsgDestroy(900, 3);
    EXPECT_EQ(paxosMsgHolderOf(900), 0);
    // With the route removed the same bytes no longer reach the receiver, so the count stays at 1;
    // TearDown confirms that the message was released.
    FakeKelt::deliver(1, m.data(), static_cast<u32>(m.size()));
    EXPECT_EQ(g_received.size(), 1U);
}

TEST_F(MsgAdapter, MalformedMessagesAreReleasedWithoutReachingTheInstance)
{
    // Cluster id 901 is mapped, so the first five cases are stopped by the length checks and not
    // by a missing route. The last is well formed and fails on its cluster id alone.
    ASSERT_EQ(paxosMsgInit(5, 901), 0);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> shortHeader = message(901, 0, 0);
    // Cuts into the header itself, so the message is refused before its fields are read.
    shortHeader.resize(20);
    const Case cases[] = {
        {"shorter than the header", shortHeader},
        {"no body", message(901, 0, 0)},
        {"length field beyond the message", message(901, 8, 9)},
        {"length field beyond the message by far", message(901, 8, 0xFFFFFFF0U)},
        {"bytes beyond the length field", message(901, 8, 7)},
        {"unknown cluster id", message(777, 8, 8)},
    };
    for (const Case &c : cases) {
        FakeKelt::deliver(1, c.bytes.data(), static_cast<u32>(c.bytes.size()));
        EXPECT_TRUE(g_received.empty()) << c.name;
        // Checked after every case, so that a leak is reported under the name of the input that
        // caused it.
        EXPECT_EQ(FakeKelt::outstanding(), 0) << c.name;
    }
    paxosMsgDestroy(901, 5);
}

TEST_F(MsgAdapter, SendAddsTheAddressHeaderAndCopiesThePayload)
{
    // Both are static because a lambda without captures can reach them, and because the adapter
    // keeps a pointer to capture that TearDown still uses after this body has returned.
    static std::vector<uint8_t> sent;
    static PAXOS_MSG_OPS_S capture;
    capture = *FakeKelt::ops();
    capture.messageSend = [](KELT_MESSAGE *m) -> s32 {
        u32 len = FakeKelt::getMessageLength(m);
        // The bytes are copied before messageFree, which the replaced send calls to keep the
        // outstanding count balanced.
        sent.assign(reinterpret_cast<uint8_t *>(m), reinterpret_cast<uint8_t *>(m) + len);
        return FakeKelt::messageFree(m);
    };
    paxosMsgSeamSetOps(&capture);
    PAXOS_NODE_MSG_INFO_S src{1, 2, 1037};
    PAXOS_NODE_MSG_INFO_S dst{4, 5, 1037};
    uint8_t payload[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(paxosMsgSend(&src, &dst, payload, 5), 0);
    // 12 bytes of address head plus 5 of payload.
    ASSERT_EQ(sent.size(), 17U);
    KELT_MESSAGE h{};
    memcpy(&h, sent.data(), sizeof(h));
    EXPECT_EQ(h.sNid, 1);
    EXPECT_EQ(h.sSid, 2);
    EXPECT_EQ(h.dNid, 4);
    EXPECT_EQ(h.dSid, 5);
    EXPECT_EQ(h.dPid, 1037);
    EXPECT_EQ(0, memcmp(sent.data() + 12, payload, 5));
    // Changing the table in place is enough, since the adapter holds its address.
    capture.messageAlloc = [](u32) -> KELT_MESSAGE * { return nullptr; };
    EXPECT_EQ(paxosMsgSend(&src, &dst, payload, 5), PAXOS_ERROR_MSG_KELT_ALLOC_FAILED);
    paxosMsgFree(nullptr);
}

}  // namespace
