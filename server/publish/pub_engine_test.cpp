/*
 * Runs the publication engine against a simulated log, clock and sender, and checks what each
 * subscriber is sent. A test subscribes, applies writes, drains the publication queue and collects
 * the captured messages with takeSent. It then plays the client by calling a message's done with
 * an answer or a failure, which decides whether the engine moves on or sends again. Registry state
 * is read under g_pubMutex, which is released before the engine is called again.
 */
#include "server/publish/pub_engine.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "server/publish/pub_ack.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"
#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
constexpr s32 DB = 7;

class PubEngineTest : public PubEngineFixture {
protected:
    // Applies a write: logged, applied, and queued for publication unless lost.
    void apply(u64 v, std::initializer_list<const char *> tables, bool queued = true)
    {
        // The log and the applied version are set even when queued is false, so a lost entry is
        // still a version the engine can find in the log.
        logWrite(DB, v, tables);
        world().applied[DB] = v;
        if (queued) {
            std::vector<u8> bytes = world().log[DB][v];
            ASSERT_EQ(vornputcontextToPubQueue(DB, v, bytes.data(), (u32)bytes.size()), 0);
        }
    }
    // Takes no lock itself: callers hold g_pubMutex while they use the returned record.
    static SubRegInfo *sub(const char *table, u16 sid = 5) { return findSub(DB, table, "s", 2, sid); }
    static void subscribe(const char *table, u64 at, u16 sid = 5)
    {
        // g_pubMutex is not recursive, so subscribe must not be called with it held.
        std::lock_guard<std::mutex> g(g_pubMutex);
        ASSERT_NE(addSub("s", 2, sid, DB, table, at, at), nullptr);
    }
    static std::string tableOf(const Sent &s)
    {
        ARCHIVE_OBJ_S *a = deserArchiveObj(s.body.data(), (u32)s.body.size());
        s32 db = 0;
        char *table = nullptr;
        u64 a17 = 0, a18 = 0;
        (void)mvArchiveObjLastOperPos(a);
        (void)IArchivePubInfo(a, &db, &table, &a17, &a18);
        std::string out = table != nullptr ? table : "";
        freeArchiveObj(a);
        return out;
    }
};
}  // namespace

TEST_F(PubEngineTest, WriteToUnsubscribedDatabaseSendsNothingAndMakesNoRecord)
{
    apply(1, {"T"});
    drainPubQueue();
    EXPECT_TRUE(takeSent().empty());
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(DB), nullptr);
}

// T and U both start at 6. Version 7 goes to U, which is then publishing. Version 8 is missing
// from the queue, so the entry of 9 makes the engine read 8 from the log first. U has not answered
// 7, so neither is sent to it, while T moves from 6 to 9.
TEST_F(PubEngineTest, LostQueueEntryIsReadFromLogAndVersionsStayInOrder)
{
    subscribe("T", 6);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        vornFindSubMgDbInfoByDbid(DB)->lastPubVersion = 6;
        sub("T")->status = VORN_SUB_IDLE;
    }
    subscribe("U", 6);
    apply(7, {"U"});
    apply(8, {"U"}, false);  // refused by a full queue
    apply(9, {"U"});
    apply(9, {"U"});         // a second entry of 9 is skipped
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    std::vector<u64> versions;
    for (const Sent &s : sent) {
        if (s.opcode == VORN_PUB_NOTIFY_OPCODE) {
            versions.push_back(publishedVersion(s));
        }
    }
    {
        // Checked before any answer is given: virPubVersion of U stays at 6 because 7 is sent but
        // not yet acknowledged.
        std::lock_guard<std::mutex> g(g_pubMutex);
        EXPECT_EQ(sub("U")->status, VORN_SUB_PUBLISHING);
        EXPECT_EQ(sub("U")->virPubVersion, 6u);
    }
    for (Sent &s : sent) {
        s.done(0, s.opcode == VORN_PUB_NOTIFY_OPCODE ? normalAck(0) : nullptr, s.context);
    }
    // Only 7 went out directly: 8 and 9 wait for its answer (catch-up).
    EXPECT_EQ(versions, (std::vector<u64> {7}));
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(DB)->lastPubVersion, 9u);
    EXPECT_EQ(sub("T")->virPubVersion, 9u);  // untouched table moved silently
}

// The last published version is 6, and 7 and 8 were never logged, so handing in 9 opens a gap
// whose first read fails. Keeping 6 means the missing versions are not counted as published.
TEST_F(PubEngineTest, GapWhoseFirstVersionCannotBeReadLeavesLastPublished)
{
    subscribe("T", 6);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        vornFindSubMgDbInfoByDbid(DB)->lastPubVersion = 6;
    }
    std::vector<u8> nine = writeOf({"T"});
    EXPECT_EQ(vornProcPub(DB, 9, nine.data(), (u32)nine.size()), -1);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(DB)->lastPubVersion, 6u);
}

// Version 1 is one write but gives two messages, in the order the write names its tables: A to
// session 5, then B to session 6.
TEST_F(PubEngineTest, WriteTouchingTwoTablesSendsEachSubscriberItsOwnTable)
{
    subscribe("A", 0);
    subscribe("B", 0, 6);
    apply(1, {"A", "B"});
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(tableOf(sent[0]), "A");
    EXPECT_EQ(sent[0].sid, 5);
    EXPECT_EQ(tableOf(sent[1]), "B");
    EXPECT_EQ(sent[1].sid, 6);
    for (Sent &s : sent) {
        s.done(0, normalAck(0), s.context);
    }
}

// A write may name its table in another ASCII case than the subscription;
// to SQLite it is the same table, and its subscriber gets the change under
// the subscription's spelling.
TEST_F(PubEngineTest, AWriteNamingTheTableInAnotherCaseReachesItsSubscriber)
{
    subscribe("cfg_param", 0);
    apply(1, {"CFG_PARAM"});
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(tableOf(sent[0]), "cfg_param");
    sent[0].done(0, normalAck(0), sent[0].context);
}

// A database holding virtual databases' tables: each subscriber gets the
// archive in the form the reversion gives for its own table, and nothing
// when the reversion fails; the archive the engine keeps writing is its own.
TEST_F(PubEngineTest, APublicationOfADatabaseOfVirtualTablesIsSentInTheFormTheReversionGives)
{
    // The table is installed whole, so the change starts from a copy that keeps the other slots.
    VornPubEnv env = vornPubEnv();
    env.isNeedConversionPubData = [](s32 db) { return db == DB; };
    env.requestArchiveObjReversion = [](const char *table, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S **out) {
        *out = nullptr;
        if (strcmp(table, "B") == 0) {
            return -1;
        }
        // The prefixed name marks this archive as the reversion's own, so the checks below can
        // tell it from the one the engine passed in.
        ARCHIVE_OBJ_S *a = createArchiveObj();
        OArchiveStartObjOper(a, VORN_PUB_INFO_RECORD);
        OArchivePubInfo(a, -100, VORN_DB_DEFAULT_NAME, (std::string("own_") + table).c_str(), 0, 0);
        *out = a;
        return 0;
    };
    registerVornPubEnv(env);
    subscribe("A", 0);
    subscribe("B", 0, 6);
    subscribe("C", 0, 7);
    apply(1, {"A", "B", "C"});
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u) << "the subscriber whose reversion failed gets nothing";
    EXPECT_EQ(tableOf(sent[0]), "own_A");
    EXPECT_EQ(tableOf(sent[1]), "own_C");
    for (Sent &s : sent) {
        s.done(0, normalAck(0), s.context);
    }
}

// C is never written, so its subscribers get no publication in 60 writes. With a gap of 30,
// session 5 is sent 60 / 30 = 2 sync messages, and the kernel session one per write, 60.
TEST_F(PubEngineTest, UntouchedTableGetsVersionSyncEveryThirtiethWriteOrEveryWriteForKernelClient)
{
    subscribe("C", 0);
    subscribe("C", 0, VORN_SUB_KERNEL_SID);
    std::map<u16, u32> syncs;
    for (u64 v = 1; v <= 60; v++) {
        apply(v, {"T"});
        drainPubQueue();
        for (Sent &s : takeSent()) {
            ASSERT_EQ(s.opcode, VORN_PUB_SYNC_DB_VERS_OPCODE);
            syncs[s.sid]++;
            s.done(0, nullptr, s.context);
        }
    }
    EXPECT_EQ(syncs[5], 2u);
    EXPECT_EQ(syncs[VORN_SUB_KERNEL_SID], 60u);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(sub("C")->virPubVersion, 60u);
    EXPECT_EQ(sub("C")->reltPubVersion, 0u);
}

// Version 2 is applied while 1 awaits its answer, so only 1 goes out. Answering 1 leads to a
// catch-up that brings 2, and the subscriber is idle only after 2 is answered as well.
TEST_F(PubEngineTest, PublishingSubscriberGetsNoSecondDirectMessage)
{
    subscribe("T", 0);
    apply(1, {"T"});
    apply(2, {"T"});
    drainPubQueue();
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(publishedVersion(sent[0]), 1u);
    sent[0].done(0, normalAck(0), sent[0].context);
    ASSERT_EQ(vornRetryPubNotify(1), 0);  // the catch-up brings 2
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(publishedVersion(sent[0]), 2u);
    sent[0].done(0, normalAck(0), sent[0].context);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(sub("T")->status, VORN_SUB_IDLE);
}

// Under a sender that loses messages, refuses sends and loses queue entries,
// every change of the subscribed table reaches the subscriber exactly once
// and in version order.
TEST_F(PubEngineTest, EveryChangeArrivesOnceInOrderUnderLoss)
{
    for (u32 seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        installWorld();
        std::mt19937 rng(seed);
        auto chance = [&rng](u32 percent) { return rng() % 100 < percent; };
        subscribe("T", 0);
        std::vector<u64> expected;
        std::vector<u64> received;
        // The newest version the simulated client has. Anything at or below it is a repeat or out
        // of order: after 5, both 5 and 4 count as duplicates.
        u64 held = 0;
        bool duplicate = false;
        auto deliver = [&]() {
            for (Sent &s : takeSent()) {
                if (s.opcode != VORN_PUB_NOTIFY_OPCODE) {
                    s.done(0, nullptr, s.context);
                    continue;
                }
                if (chance(30)) {
                    s.done(1, nullptr, s.context);  // lost on the way: time-out
                    continue;
                }
                u64 v = publishedVersion(s);
                if (v <= held) {
                    duplicate = true;
                } else {
                    received.push_back(v);
                    held = v;
                }
                s.done(0, normalAck(0), s.context);
            }
        };
        for (u64 v = 1; v <= 200; v++) {
            // U has no subscriber here, so only writes to T are expected: T, U, T as versions 1 to
            // 3 gives {1, 3}.
            bool touches = chance(60);
            if (touches) {
                expected.push_back(v);
            }
            apply(v, {touches ? "T" : "U"}, !chance(20));
            world().sendResult = chance(10) ? -1 : 0;
            drainPubQueue();
            world().sendResult = 0;
            deliver();
            // Moves the clock on by the longest retry delay, so that contexts held back become
            // due.
            world().nowMs += VORN_PUB_RETRY_MAX_MS;
            // The depth is read once, so contexts queued again during the loop do not lengthen it.
            for (u32 n = retryQueueDepth(1); n > 0; n--) {
                world().sendResult = chance(10) ? -1 : 0;
                (void)vornRetryPubNotify(1);
                world().sendResult = 0;
                deliver();
            }
        }
        // Versions lost from the queue at the very end are found by the next
        // write; one more write flushes them.
        apply(201, {"U"});
        drainPubQueue();
        // Sends are no longer refused, but messages are still lost 30 times in 100. The bound
        // turns a subscriber that never settles into failed checks below instead of an endless
        // loop.
        for (int round = 0; round < 10000; round++) {
            deliver();
            world().nowMs += VORN_PUB_RETRY_MAX_MS;
            bool idle = false;
            {
                std::lock_guard<std::mutex> g(g_pubMutex);
                idle = sub("T")->status == VORN_SUB_IDLE && sub("T")->virPubVersion == 201;
            }
            if (idle && retryQueueDepth(1) == 0) {
                break;
            }
            (void)vornRetryPubNotify(1);
        }
        EXPECT_FALSE(duplicate);
        EXPECT_EQ(received, expected);
        std::lock_guard<std::mutex> g(g_pubMutex);
        EXPECT_EQ(sub("T")->virPubVersion, 201u);
        EXPECT_EQ(sub("T")->status, VORN_SUB_IDLE);
    }
}
