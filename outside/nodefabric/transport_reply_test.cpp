// An answer reaches the request that caused it and nothing else: not a later
// process that took the same node and sid, whether the answer was written
// before that process came (its request ids start elsewhere) or after the
// requester had gone (the answer is dropped).
#include <mutex>
#include <vector>

#include "outside/nodefabric/fabric_test_support.h"

namespace {

using namespace fabric_test;

// A server that keeps every request until the test answers it.
struct Held {
    std::mutex mu;
    std::vector<void *> msgs;
};

Held &held()
{
    static Held h;
    return h;
}

void holdHandler(void *msg)
{
    std::lock_guard<std::mutex> lock(held().mu);
    held().msgs.push_back(msg);
}

size_t heldCount()
{
    std::lock_guard<std::mutex> lock(held().mu);
    return held().msgs.size();
}

void *takeHeld(size_t i)
{
    std::lock_guard<std::mutex> lock(held().mu);
    void *m = held().msgs.at(i);
    held().msgs[i] = nullptr;
    return m;
}

// Answers a held request with the pattern of seed; the library's result.
s32 answer(void *req, u32 seed)
{
    return replyAsycRpmACK(req, patternMsg(32, seed), 32);
}

class ReplyIdentityTest : public FabricFixture {
protected:
    void SetUp() override
    {
        FabricFixture::SetUp();
        std::lock_guard<std::mutex> lock(held().mu);
        held().msgs.clear();
    }
    void TearDown() override
    {
        client_.reset();
        for (void *m : held().msgs) {
            freeRemoteProcessMsg(m);
        }
        held().msgs.clear();
        FabricFixture::TearDown();
    }
    // The holding server: node 1, sid 2.
    FabricEndpoint *startServer()
    {
        FabricEndpoint *s = start(1, 2);
        if (s != nullptr) {
            s->registerHandler(kServerPid, &holdHandler);
        }
        return s;
    }
    // A client process on node 0, sid 7; a new one replaces the last.
    FabricEndpoint *startClient()
    {
        client_.reset();
        EndpointOptions o;
        o.config = config(0);
        o.sid = 7;
        std::string error;
        client_ = FabricEndpoint::start(o, error);
        EXPECT_NE(client_, nullptr) << error;
        return client_.get();
    }
    void request(FabricEndpoint *from, u64 opcode, u32 timeoutUnits, int *ctx)
    {
        ScopedFabric use(from);
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, opcode, 8, timeoutUnits);
        ASYNC_RPM_CONTEXT_S c = ackContext(ctx);
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(8, 0), &c), 0);
    }
    // The server, and a first client whose request (held by the server)
    // times out; nullptr when that did not happen.
    FabricEndpoint *firstRequestTimesOut(u64 opcode)
    {
        FabricEndpoint *server = startServer();
        if (server == nullptr) {
            return nullptr;
        }
        request(startClient(), opcode, 20, &first_);
        auto acks = AckLog::instance().waitFor(1);
        bool ok = waitUntil([] { return heldCount() == 1; }) && acks.size() == 1 &&
                  acks[0].result == RPM_ACK_TIMEOUT;
        return ok ? server : nullptr;
    }
    // The second acknowledgement answers the request of context with the
    // pattern of seed.
    void expectSecondAnswer(const int *context, u32 seed)
    {
        auto acks = AckLog::instance().waitFor(2);
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_EQ(acks[1].context, context);
        EXPECT_EQ(acks[1].result, RPM_ACK_OK);
        EXPECT_TRUE(hasPattern(acks[1].payload, 32, seed));
    }
    std::unique_ptr<FabricEndpoint> client_;
    int first_ = 1;
};

// The answer to a process that gave up and ended was already on its way
// (held back by a delay) when a new process took the same sid and asked the
// same server: the new process must not take that answer for its own.
TEST_F(ReplyIdentityTest, LateAnswerForAnEndedProcessIsNotTakenByItsSuccessor)
{
    FabricEndpoint *server = firstRequestTimesOut(501);
    ASSERT_NE(server, nullptr);
    // The answer leaves while its requester still listens, and arrives late.
    ASSERT_EQ(server->setFaultRules("delay 600"), 0);
    ASSERT_EQ(answer(takeHeld(0), 1), 0);
    int second = 2;
    request(startClient(), 502, 2000, &second);
    ASSERT_TRUE(waitUntil([] { return heldCount() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto acks = AckLog::instance().snapshot();
    ASSERT_EQ(acks.size(), 1u) << "the new process took the ended one's answer (result " << acks.back().result
                               << ", opcode " << acks.back().info.rpmOpCode << ")";
    ASSERT_EQ(server->setFaultRules(""), 0);
    ASSERT_EQ(answer(takeHeld(1), 2), 0);
    expectSecondAnswer(&second, 2);
}

// An answer written after its requester closed the connection the request
// came on is dropped, not delivered to whoever listens on that sid now.
TEST_F(ReplyIdentityTest, AnswerAfterTheRequesterClosedIsDropped)
{
    FabricEndpoint *server = firstRequestTimesOut(601);
    ASSERT_NE(server, nullptr);
    FabricEndpoint *next = startClient();  // the first process ends here
    ASSERT_TRUE(waitUntil([&] { return server->stats().connections == 0; }));
    EXPECT_NE(answer(takeHeld(0), 1), 0);
    EXPECT_EQ(server->stats().repliesToClosed, 1u);
    int second = 2;
    request(next, 602, 2000, &second);
    ASSERT_TRUE(waitUntil([] { return heldCount() == 2; }));
    EXPECT_EQ(answer(takeHeld(1), 2), 0) << "an answer to an open connection was dropped";
    expectSecondAnswer(&second, 2);
    EXPECT_EQ(server->stats().repliesToClosed, 1u);
}

// A rule that drops one opcode's answers loses just those: the request still
// reaches the server and is handled, its requester waits out its time-out as
// for an answer lost on the way, and another opcode's answer on the same
// connection arrives.
TEST_F(ReplyIdentityTest, OneOpcodesAnswersAreLostAndNothingElse)
{
    FabricEndpoint *server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->setFaultRules("drop 1 from 1 to 0 opcode 23 kind reply\n"), 0);
    FabricEndpoint *client = startClient();
    int lost = 1;
    int kept = 2;
    request(client, 23, 200, &lost);
    request(client, 24, 200, &kept);
    ASSERT_TRUE(waitUntil([] { return heldCount() == 2; })) << "a request was dropped with the answers";
    ASSERT_EQ(answer(takeHeld(0), 1), 0) << "an answer lost on the way is still accepted";
    ASSERT_EQ(answer(takeHeld(1), 2), 0);
    auto acks = AckLog::instance().waitFor(2);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].context, &kept);
    EXPECT_EQ(acks[0].result, RPM_ACK_OK);
    EXPECT_TRUE(hasPattern(acks[0].payload, 32, 2));
    EXPECT_EQ(acks[1].context, &lost);
    EXPECT_EQ(acks[1].result, RPM_ACK_TIMEOUT);
    EXPECT_EQ(server->stats().faultDrops, 1u);
}

}  // namespace
