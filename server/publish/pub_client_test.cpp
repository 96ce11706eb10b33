// The subscriber's side (vornc's subscription client) against the real
// publication engine: real set requests are applied and published, the
// client decides on each publication and its answers go back to the engine.
#include <gtest/gtest.h>

#include <random>

#include "server/proto/vorn_msg_code.h"
#include "server/publish/pub_ack.h"
#include "server/publish/pub_engine.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"
#include "server/publish/pub_test_support.h"
#include "server/publish/sub_request.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_subscribe.h"

using namespace pubtest;

namespace {
constexpr s32 DB = 7;

class PubClientTest : public PubEngineFixture {
protected:
    // A client write of one insert into table, logged, applied and queued.
    void apply(u64 v, const std::string &table, const std::string &key, bool queued = true)
    {
        ARCHIVE_OBJ_S *a = vornc::buildSetRequest(DB, {{VORN_OP_INSERT, table, key, "c", "v" + key}});
        ASSERT_NE(a, nullptr);
        std::vector<u8> bytes = serialise(a);
        freeArchiveObj(a);
        {
            std::lock_guard<std::mutex> g(world().lock);
            world().log[DB][v] = bytes;
            world().applied[DB] = v;
            world().maxVersion[DB] = v;
        }
        if (queued) {
            ASSERT_EQ(vornputcontextToPubQueue(DB, v, bytes.data(), (u32)bytes.size()), 0);
        }
        drainPubQueue();
    }
    static void subscribe(const char *table, u64 at)
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        ASSERT_NE(addSub("s", 2, 5, DB, table, at, at), nullptr);
    }
    static SubRegInfo *sub(const char *table) { return findSub(DB, table, "s", 2, 5); }

    // Hands every sent publication to the client; lost answers time out.
    // Returns the lines the client showed.
    std::string deliver(vornc::SubscriptionState &client, u32 losePercent = 0)
    {
        std::string shown;
        for (Sent &s : takeSent()) {
            if (s.opcode != VORN_PUB_NOTIFY_OPCODE) {
                s.done(0, nullptr, s.context);
                continue;
            }
            vornc::Publication p;
            EXPECT_EQ(vornc::decodePublication(s.body.data(), (u32)s.body.size(), &p), 0);
            bool taken = client.take(p);
            if (taken) {
                shown += vornc::describePublication(p);
            }
            ARCHIVE_OBJ_S *answer = vornc::publicationAnswer(p, taken, client.have());
            if (rng_() % 100 < losePercent) {
                freeArchiveObj(answer);
                s.done(1, nullptr, s.context);  // the answer was lost: time-out
                continue;
            }
            // The engine takes the answer as the transport hands it over.
            std::vector<u8> bytes = serialise(answer);
            freeArchiveObj(answer);
            s.done(0, deserArchiveObj(bytes.data(), (u32)bytes.size()), s.context);
        }
        return shown;
    }
    // Runs the retries until the subscriber is idle at the last version.
    std::string settle(vornc::SubscriptionState &client, u64 last, u32 losePercent = 0)
    {
        std::string shown;
        for (int round = 0; round < 10000; round++) {
            shown += deliver(client, losePercent);
            world().nowMs += VORN_PUB_RETRY_MAX_MS;
            {
                std::lock_guard<std::mutex> g(g_pubMutex);
                if (sub("T")->status == VORN_SUB_IDLE && sub("T")->virPubVersion == last &&
                    retryQueueDepth(1) == 0) {
                    break;
                }
            }
            (void)vornRetryPubNotify(1);
        }
        return shown;
    }
    std::mt19937 rng_{7};
};

std::string expectedLines(const std::vector<u64> &versions)
{
    std::string out;
    for (u64 v : versions) {
        out += std::to_string(v) + " T insert k" + std::to_string(v) + " c=vk" + std::to_string(v) + "\n";
    }
    return out;
}

}  // namespace

TEST_F(PubClientTest, DecodesTheChangesOfItsTableFromAPublication)
{
    subscribe("T", 0);
    ARCHIVE_OBJ_S *a = vornc::buildSetRequest(
        DB, {{VORN_OP_INSERT, "T", "k1", "c", "42"}, {VORN_OP_UPDATE, "U", "k2", "c", "x"},
             {VORN_OP_DELETE, "T", "k3", "", ""}});
    ASSERT_NE(a, nullptr);
    std::vector<u8> bytes = serialise(a);
    freeArchiveObj(a);
    world().log[DB][1] = bytes;
    world().applied[DB] = 1;
    ASSERT_EQ(vornputcontextToPubQueue(DB, 1, bytes.data(), (u32)bytes.size()), 0);
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    vornc::Publication p;
    ASSERT_EQ(vornc::decodePublication(sent[0].body.data(), (u32)sent[0].body.size(), &p), 0);
    EXPECT_EQ(p.dbId, DB);
    EXPECT_EQ(p.table, "T");
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(vornc::describePublication(p), "1 T insert k1 c=42\n1 T delete k3\n");
    sent[0].done(0, normalAck(0), sent[0].context);
    // A body that is no publication is refused.
    vornc::Publication none;
    EXPECT_EQ(vornc::decodePublication(bytes.data(), (u32)bytes.size(), &none), -1) << "no publication record";
    EXPECT_EQ(vornc::decodePublication(bytes.data(), 3, &none), -1);
}

// Every change of the table is shown once and in order, although answers are
// lost (the engine sends again what the client already showed) and queue
// entries are lost (the engine reads them from the log).
TEST_F(PubClientTest, EveryChangeIsShownOnceInOrderWhenAnswersAreLost)
{
    subscribe("T", 0);
    vornc::SubscriptionState client(0);
    std::vector<u64> expected;
    std::string shown;
    for (u64 v = 1; v <= 150; v++) {
        bool touches = rng_() % 100 < 70;
        if (touches) {
            expected.push_back(v);
        }
        apply(v, touches ? "T" : "U", "k" + std::to_string(v), rng_() % 100 >= 15);
        shown += deliver(client, 30);
        world().nowMs += VORN_PUB_RETRY_MAX_MS;
        for (u32 n = retryQueueDepth(1); n > 0; n--) {
            (void)vornRetryPubNotify(1);
            shown += deliver(client, 30);
        }
    }
    apply(151, "U", "k151");
    shown += settle(client, 151, 30);
    EXPECT_EQ(shown, expectedLines(expected));
    EXPECT_EQ(client.have(), expected.back());
}

// A client that restarted from its journal holds less than the server counts
// as acknowledged (the journal is behind its last answers): its gap answer
// moves the server back, and the versions after what it holds come again.
TEST_F(PubClientTest, AClientBehindTheServersViewIsSentAgainWhatItLacks)
{
    subscribe("T", 0);
    vornc::SubscriptionState before(0);
    for (u64 v = 1; v <= 5; v++) {
        apply(v, "T", "k" + std::to_string(v));
        (void)settle(before, v);
    }
    ASSERT_EQ(before.have(), 5u);
    vornc::SubscriptionState restarted(3);  // its journal ends at version 3
    apply(6, "T", "k6");
    std::string shown = settle(restarted, 6);
    EXPECT_EQ(shown, expectedLines({4, 5, 6}));
    EXPECT_EQ(restarted.have(), 6u);
}

// A client whose subscriptions went with its session comes back a few hundred
// versions behind: the database's record is made anew at the version it
// holds, and the catch-up runs from the log while answers are lost, so some
// publications it already showed come again and are answered with the
// version it holds. Those answers move it forward, never back to where the
// record began: it is caught up to the last version.
TEST_F(PubClientTest, AResubscriptionFarBehindIsCaughtUpWhileAnswersAreLost)
{
    constexpr u64 kLast = 300;
    std::vector<u64> expected;
    for (u64 v = 1; v <= kLast; v++) {
        apply(v, "T", "k" + std::to_string(v), false);
        expected.push_back(v);
    }
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        ASSERT_EQ(vornFindSubMgDbInfoByDbid(DB), nullptr);
        SubInfo info = subInfo("s", 2, 5, DB, "T", 0, 0);
        ASSERT_EQ(vornRegSubInfo(&info, 0), 0);
    }
    vornc::SubscriptionState client(0);
    std::string shown = settle(client, kLast, 30);
    EXPECT_EQ(shown, expectedLines(expected));
    EXPECT_EQ(client.have(), kLast);
}
