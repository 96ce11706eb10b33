/*
 * These tests check how the answer to a publication moves a subscriber's versions, and what the
 * retry queue then does. A test makes a subscriber with one context in flight, then either hands
 * that context straight to the answer handler or puts it on the retry queue and runs the retry
 * step. Sent messages are collected, and the test plays the client by calling their completions.
 * Time is simulated, so a context in back-off becomes due only when a test moves nowMs forward.
 */
#include "server/publish/pub_ack.h"

#include <gtest/gtest.h>

#include <set>

#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"
#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
constexpr s32 DB = 7;

class PubAckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installWorld();
        ASSERT_EQ(initServRetryPubQueue(), 0);
    }
    void TearDown() override { exitServRetryPubQueue(); }

    // A subscriber of table T at `held`, publishing `version` (in flight).
    PubContext *inFlight(u64 held, u64 version, u16 sid = 5, u64 lastPub = 15)
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubRegInfo *r = addSub("s", 2, sid, DB, "T", held, lastPub);
        // Nothing is really sent here, so the status is set by hand. Otherwise the record would
        // look idle while its context is out.
        r->status = VORN_SUB_PUBLISHING;
        return vornCreatePubContext(r, version, DB, "T");
    }
    SubRegInfo *sub(u16 sid = 5) { return findSub(DB, "T", "s", 2, sid); }
    // Null means that no context is due. A returned context belongs to the caller, which must free
    // it or pass it on. Contexts of sid 5 are found with blocking 1, those of sid 1 with 0.
    PubContext *takeRetry(u8 blocking = 1)
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        return fetchDueRetryContext(blocking);
    }
    void applied(u64 v) { world().applied[DB] = v; }
};
}  // namespace

TEST_F(PubAckTest, AcceptedAnswerMovesVersionsAndQueuesNextUntilCaughtUp)
{
    applied(15);
    EXPECT_EQ(procVornRegPubInfoAck(0, normalAck(0), inFlight(11, 12)), 0);
    EXPECT_EQ(sub()->virPubVersion, 12u);
    EXPECT_EQ(sub()->reltPubVersion, 12u);
    // The answer covered 12 and the applied version is 15, so the chain queues 13 next, with no
    // failures counted against it.
    PubContext *next = takeRetry();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->version, 13u);
    EXPECT_EQ(next->retryCount, 0u);
    vornFreeContextOfPubAck(next);
    // The answer for the applied version ends the chain.
    PubContext *last = vornCreatePubContext(sub(), 15, DB, "T");
    // This context was made by hand for 15, which skips 13 and 14. Its answer reaches the applied
    // version, so nothing more is queued.
    EXPECT_EQ(procVornRegPubInfoAck(0, normalAck(0), last), 0);
    EXPECT_EQ(sub()->virPubVersion, 15u);
    EXPECT_EQ(sub()->status, VORN_SUB_IDLE);
    EXPECT_EQ(takeRetry(), nullptr);
}

// Error answers, undecodable answers and time-outs all send the same version
// again, but only after a back-off that grows with each failure in a row.
TEST_F(PubAckTest, FailedAnswersResendSameVersionAfterGrowingBackoff)
{
    // A gap version of -5 cannot be a position to move to, so it must count as a failure and leave
    // the versions at 11.
    struct Case {
        const char *name;
        s32 result;
        ARCHIVE_OBJ_S *(*answer)();
    } cases[] = {
        {"error answer", 0, [] { return normalAck(3); }},
        {"time-out", 1, []() -> ARCHIVE_OBJ_S * { return nullptr; }},
        {"negative gap version", 0, [] { return gapAck(-5); }},
    };
    applied(15);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        installWorld();
        applied(15);
        PubContext *k = inFlight(11, 12);
        // The waits are 20, 40 and 80 ms. The context fetched at the end of one round is the one
        // that fails in the next, which is how its failure count builds up.
        for (u64 failures = 1; failures <= 3; failures++) {
            (void)procVornRegPubInfoAck(c.result, c.answer(), k);
            EXPECT_EQ(sub()->virPubVersion, 11u);
            EXPECT_EQ(sub()->status, VORN_SUB_PUBLISHING);
            EXPECT_EQ(takeRetry(), nullptr) << "resent before its back-off";
            // Moving the clock by exactly the back-off is enough, because a context is due at its
            // due time and not only after it.
            world().nowMs += vornPubRetryBackoffMs(failures);
            k = takeRetry();
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->version, 12u);
            EXPECT_EQ(k->retryCount, failures);
        }
        vornFreeContextOfPubAck(k);
    }
}

TEST_F(PubAckTest, GapAnswerMovesBackOrForwardButNeverPastLastPublished)
{
    // The applied version is 18 in each case, and the limit is the larger of that and lastPub.
    // With lastPub 25 a report of 900 is cut to 25, while 8 and 0 move the subscriber back. With
    // lastPub 10 the limit is 18, so 16 stands and 30 becomes 18.
    struct Case {
        s64 reported;
        u64 lastPub;
        u64 expect;
    } cases[] = {{20, 25, 20}, {8, 25, 8}, {900, 25, 25}, {0, 25, 0},
                   // a record made anew below the applied version its catch-up reaches
                   {16, 10, 16}, {30, 10, 18}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        installWorld();
        // The queue is made anew so that a context left by one case cannot be fetched in the next.
        exitServRetryPubQueue();
        ASSERT_EQ(initServRetryPubQueue(), 0);
        applied(18);
        (void)procVornRegPubInfoAck(0, gapAck(c.reported), inFlight(11, 12, 5, c.lastPub));
        EXPECT_EQ(sub()->virPubVersion, c.expect);
        EXPECT_EQ(sub()->reltPubVersion, c.expect);
        // At or past the applied version there is nothing to catch up on. Below it the chain goes
        // on from the reported version: a report of 8 queues 9.
        if (c.expect >= 18) {
            EXPECT_EQ(sub()->status, VORN_SUB_IDLE);
        } else {
            PubContext *next = takeRetry();
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->version, c.expect + 1);
            vornFreeContextOfPubAck(next);
        }
    }
}

// A context carries the epoch its subscriber had when it was made. Registering again gives the
// record a new one, so the late answer for 12 no longer matches and must not move the new record
// from 14.
TEST_F(PubAckTest, AnswerOfEarlierRegistrationIsDroppedAndNewOneUntouched)
{
    applied(15);
    PubContext *old = inFlight(11, 12);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        addSub("s", 2, 5, DB, "T", 14);  // registered again: reset, new epoch
    }
    EXPECT_EQ(procVornRegPubInfoAck(0, normalAck(0), old), -1);
    EXPECT_EQ(sub()->virPubVersion, 14u);
    EXPECT_EQ(sub()->status, VORN_SUB_IDLE);
    EXPECT_EQ(takeRetry(), nullptr);
}

TEST_F(PubAckTest, RetryResendsFromLogAndPassesOverUntouchedVersionWithVersionSync)
{
    applied(13);
    logWrite(DB, 12, {"T"});
    logWrite(DB, 13, {"U"});
    PubContext *k = inFlight(11, 12);
    ASSERT_EQ(addContextToRetryPubQueue(k), 0);
    ASSERT_EQ(vornRetryPubNotify(1), 0);
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, VORN_PUB_NOTIFY_OPCODE);
    EXPECT_EQ(publishedVersion(sent[0]), 12u);
    sent[0].done(0, normalAck(0), sent[0].context);  // queues 13
    ASSERT_EQ(vornRetryPubNotify(1), 0);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, VORN_PUB_SYNC_DB_VERS_OPCODE);
    sent[0].done(0, nullptr, sent[0].context);
    EXPECT_EQ(sub()->virPubVersion, 13u);
    // Version 13 changed only table U. The version sync moves virPubVersion past it, while
    // reltPubVersion stays at 12, the last version delivered with changes to T.
    EXPECT_EQ(sub()->reltPubVersion, 12u);
    EXPECT_EQ(sub()->status, VORN_SUB_IDLE);
}

// A log read that fails for a while no longer leaves the subscriber stuck:
// the version is tried again after its back-off and then delivered.
TEST_F(PubAckTest, PassingLogReadFailureIsRetriedUntilItSucceeds)
{
    applied(12);
    ASSERT_EQ(addContextToRetryPubQueue(inFlight(11, 12, 1)), 0);  // kernel client: a version gone from the log is not final
    // Version 12 is not in the log yet. The read error is returned, but the context goes back on
    // its queue.
    EXPECT_EQ(vornRetryPubNotify(0), (s32)PAXOS_ERROR_READ_DB_NOT_EXIST);
    EXPECT_TRUE(takeSent().empty());
    logWrite(DB, 12, {"T"});
    EXPECT_EQ(vornRetryPubNotify(0), 0) << "retried before its back-off";
    EXPECT_TRUE(takeSent().empty());
    world().nowMs += VORN_PUB_RETRY_BASE_MS;
    EXPECT_EQ(vornRetryPubNotify(0), 0);
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(publishedVersion(sent[0]), 12u);
    sent[0].done(0, normalAck(0), sent[0].context);
    EXPECT_EQ(sub(1)->status, VORN_SUB_IDLE);
}

// Once a version is gone from the log, the catch-up of this client cannot be completed. Its
// subscriptions to T and U in this database are both dropped, with one notice each, while its
// subscription in another database and the other client's stay.
TEST_F(PubAckTest, VersionGoneFromLogNoticesEverySubscriptionOfClientInDatabase)
{
    PubContext *k = inFlight(11, 12);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        addSub("s", 2, 5, DB, "U", 11);
        addSub("s", 2, 5, DB + 1, "T", 11);
        addSub("other", 4, 5, DB, "T", 11);
    }
    ASSERT_EQ(addContextToRetryPubQueue(k), 0);
    EXPECT_EQ(vornRetryPubNotify(1), (s32)PAXOS_ERROR_READ_DB_NOT_EXIST);
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    std::set<std::string> tables;
    for (const Sent &s : sent) {
        EXPECT_EQ(s.opcode, VORN_PUB_INVALID_OPCODE);
        EXPECT_EQ(s.nodeId, 2);
        auto [db, table] = invalidNotice(s);
        EXPECT_EQ(db, DB);
        tables.insert(table);
    }
    EXPECT_EQ(tables, (std::set<std::string> {"T", "U"}));
    EXPECT_EQ(findSub(DB, "U", "s", 2, 5), nullptr);
    EXPECT_NE(findSub(DB + 1, "T", "s", 2, 5), nullptr);
    EXPECT_NE(findSub(DB, "T", "other", 4, 5), nullptr);
}

// The log holds version 12, so the read could succeed. The missing subscriber alone must stop the
// send, and the context must not return to the queue.
TEST_F(PubAckTest, CancelledSubscriberContextIsFreedWithoutSending)
{
    logWrite(DB, 12, {"T"});
    PubContext *k = inFlight(11, 12);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubMgDbInfo *d = vornFindSubMgDbInfoByDbid(DB);
        vornDelRegSubInfo(d, vornFindSubMgTabInfoByTab(d, "T"), "s", 2, 5);
    }
    ASSERT_EQ(addContextToRetryPubQueue(k), 0);
    EXPECT_EQ(vornRetryPubNotify(1), 0);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(retryQueueDepth(1), 0u);
}

TEST_F(PubAckTest, FailedSendIsRetriedAfterBackoff)
{
    applied(12);
    logWrite(DB, 12, {"T"});
    ASSERT_EQ(addContextToRetryPubQueue(inFlight(11, 12)), 0);
    world().sendResult = -1;
    // The step returns 0 although the send failed, because the failure is handled by queueing the
    // context again with a back-off.
    EXPECT_EQ(vornRetryPubNotify(1), 0);
    world().sendResult = 0;
    EXPECT_EQ(vornRetryPubNotify(1), 0);
    EXPECT_TRUE(takeSent().empty());
    world().nowMs += VORN_PUB_RETRY_BASE_MS;
    EXPECT_EQ(vornRetryPubNotify(1), 0);
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    sent[0].done(0, normalAck(0), sent[0].context);
    EXPECT_EQ(sub()->virPubVersion, 12u);
}
