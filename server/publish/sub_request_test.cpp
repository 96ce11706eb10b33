/*
 * Tests subscription requests end to end: a request archive goes through serialise and
 * deserArchiveObj as if it came off the wire, a handler processes it, and the test checks the
 * captured reply and the registry. The fixture replaces some environment and lookup hooks, so
 * database ids and table names decide which refusal a request meets, and sender() sets who the
 * message head names. Handlers run one at a time on the test's thread. The registry is shared
 * state, so it is read under g_pubMutex.
 */
#include "server/publish/sub_request.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <strings.h>

#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"
#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
constexpr s32 DB = 7;

// The body is the whole archive, opcode included, so answered() has to read the opcode again
// before the publish fields.
struct Reply {
    u64 opcode = 0;
    std::vector<u8> body;
};
// File scope, because the postAck hook is a lambda without captures and has nowhere else to put a
// reply. It outlives each test, hence the clear in SetUp.
std::vector<Reply> s_replies;

class SubRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installWorld();
        s_replies.clear();
        // The current hooks are copied, changed in part and registered again, so the ones
        // installWorld put in place stay for the slots not named here.
        VornPubEnv env = vornPubEnv();
        env.postAck = [](void *, ARCHIVE_OBJ_S *a) {
            if (a == nullptr) {
                return -1;
            }
            Reply r;
            (void)mvArchiveObjFristOperPos(a);
            (void)IArchiveStartObjOper(a, &r.opcode);
            r.body = serialise(a);
            s_replies.push_back(r);
            return 0;
        };
        // Every table exists except NOPE, which gives the refusal tests a missing table.
        env.isTableInCheckIndex = [](s32, const char *t) { return std::string(t) != "NOPE"; };
        registerVornPubEnv(env);
        VornInstLookup lookup = vornInstLookup();
        // Database 8 alone has another storage type, which registration answers with
        // VORN_SUB_NOT_DISK_DB.
        lookup.storeTypeById = [](s32 db) { return db == 8 ? 1 : 0; };
        // Databases 9 and 10 are unreadable with different codes, 4 and 3, so a test can tell that
        // the code itself reaches the caller.
        lookup.readableById = [](s32 db) { return db == 9 ? 4 : db == 10 ? 3 : 0; };
        (void)registerVornInstLookup(lookup);
        // The consensus version a new subscription to DB starts from; the first test expects 120
        // in the reply and in the registry.
        world().maxVersion[DB] = 120;
        sender(3, 7, "siteA");
        ASSERT_EQ(initServRetryPubQueue(), 0);
    }
    void TearDown() override { exitServRetryPubQueue(); }

    static void sender(u16 node, u16 sid, const char *site)
    {
        world().senderNode = node;
        world().senderSid = sid;
        world().senderSite = site;
    }
    // A request archive of records naming (node, sid) in their body.
    static ARCHIVE_OBJ_S *request(u64 opcode, std::vector<SubInfo> subs, u64 epoch = 0)
    {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        for (SubInfo &s : subs) {
            (void)OArchiveStartObjOper(a, opcode);
            (void)OArchiveSubinfo(a, &s);
            // Epoch 0 means that the record carries no epoch at all, not an epoch of zero.
            if (epoch != 0) {
                (void)OArchiveSessionEpoch(a, epoch);
            }
        }
        // As received: a fresh archive from the wire.
        std::vector<u8> bytes = serialise(a);
        freeArchiveObj(a);
        return deserArchiveObj(bytes.data(), (u32)bytes.size());
    }
    // The archive is freed here after the handler returns, so a handler under test must leave it
    // alone. The message is only an address to pass on: the sender comes from world().
    static s32 run(s32 (*handler)(void *, ARCHIVE_OBJ_S *), ARCHIVE_OBJ_S *a)
    {
        int msg = 0;
        s32 ret = handler(&msg, a);
        freeArchiveObj(a);
        return ret;
    }
    // The record's site is "x" while the sender's is "siteA", so finding the subscriber under
    // "siteA" shows that the site was not taken from the record.
    static s32 reg(u16 bodyNode, u16 bodySid, s32 db = DB, const char *table = "T")
    {
        return run(vornProcessRegSubInfo, request(9, {subInfo("x", bodyNode, bodySid, db, table)}));
    }
    static s32 cancel(u16 bodyNode, u16 bodySid, const char *table = "T")
    {
        return run(vornProcessDelSubInfo, request(14, {subInfo("x", bodyNode, bodySid, DB, table)}));
    }
    // What a registration's reply says: database, table, start version and
    // its second version field.
    struct Answered {
        s32 db = 0;
        std::string table;
        u64 from = 0;
        // Starts at 1 so that a reply which never writes the field cannot pass the check for 0.
        u64 zero = 1;
    };
    // Returns through a pointer because ASSERT_NE can only be used in a function returning void.
    static void answered(const Reply &reply, Answered *out)
    {
        ARCHIVE_OBJ_S *a = deserArchiveObj(reply.body.data(), (u32)reply.body.size());
        ASSERT_NE(a, nullptr);
        u64 op = 0;
        char *table = nullptr;
        EXPECT_EQ(IArchiveStartObjOper(a, &op), 0);
        EXPECT_EQ(IArchivePubInfo(a, &out->db, &table, &out->from, &out->zero), 0);
        // Copied into a string before the archive is freed, so the result does not depend on the
        // archive's memory.
        out->table = table != nullptr ? table : "";
        freeArchiveObj(a);
    }
};
}  // namespace

TEST_F(SubRequestTest, RegistrationStartsAtConsensusVersionAndRepliesIt)
{
    ASSERT_EQ(reg(3, 7), 0);
    ASSERT_EQ(s_replies.size(), 1u);
    EXPECT_EQ(s_replies[0].opcode, 9u);
    Answered reply;
    answered(s_replies[0], &reply);
    EXPECT_EQ(reply.db, DB);
    EXPECT_EQ(reply.table, "T");
    EXPECT_EQ(reply.from, 120u);
    EXPECT_EQ(reply.zero, 0u);
    std::lock_guard<std::mutex> g(g_pubMutex);
    SubRegInfo *r = findSub(DB, "T", "siteA", 3, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->virPubVersion, 120u);
    // The database's own published version starts at the same 120, so the new subscriber is not
    // behind it.
    EXPECT_EQ(vornFindSubMgDbInfoByDbid(DB)->lastPubVersion, 120u);
}

// A subscription naming its table in another ASCII case is the table's:
// registered and answered under the spelling the database gives it, one
// list of subscribers whatever case each client wrote, and cancelled in any
// case.
TEST_F(SubRequestTest, ATableNamedInAnotherCaseIsRegisteredUnderItsStoredSpelling)
{
    VornPubEnv env = vornPubEnv();
    // Stands for the database's own lookup: it matches without regard to case, writes the stored
    // spelling to out, and returns -1 for a name it does not know.
    env.storedTableName = [](s32, const char *t, char *out, u32 size) -> s32 {
        if (strcasecmp(t, "cfg_param") != 0) {
            return -1;
        }
        snprintf(out, size, "%s", "cfg_param");
        return 0;
    };
    registerVornPubEnv(env);
    ASSERT_EQ(reg(3, 7, DB, "CFG_PARAM"), 0);
    ASSERT_EQ(s_replies.size(), 1u);
    Answered reply;
    answered(s_replies[0], &reply);
    EXPECT_EQ(reply.table, "cfg_param");
    sender(4, 8, "siteA");
    ASSERT_EQ(reg(4, 8, DB, "Cfg_Param"), 0);
    {
        // The guard lives in its own block so that the mutex is free again before the next request
        // runs; a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubMgDbInfo *d = vornFindSubMgDbInfoByDbid(DB);
        ASSERT_NE(d, nullptr);
        // CFG_PARAM and Cfg_Param must share one table entry with two subscribers; two entries
        // would split the list by spelling.
        ASSERT_EQ(d->tables.size(), 1u);
        EXPECT_STREQ(d->tables.front().tableName, "cfg_param");
        EXPECT_EQ(d->tables.front().subscribers.size(), 2u);
    }
    EXPECT_EQ(cancel(4, 8, "CFG_PARAM"), 0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(findSub(DB, "cfg_param", "siteA", 4, 8), nullptr);
    EXPECT_NE(findSub(DB, "cfg_param", "siteA", 3, 7), nullptr);
}

// Each case trips one check: storage type, readability with two codes, and a missing table.
TEST_F(SubRequestTest, RefusedRegistrationsAnswerTheirCode)
{
    struct Case {
        s32 db;
        const char *table;
        s32 expect;
    } cases[] = {{8, "T", VORN_SUB_NOT_DISK_DB}, {9, "T", 4}, {10, "T", 3}, {DB, "NOPE", -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(reg(3, 7, c.db, c.table), c.expect) << c.db << c.table;
    }
    std::lock_guard<std::mutex> g(g_pubMutex);
    // A refusal leaves nothing behind, not even an empty database entry.
    EXPECT_TRUE(g_SubMgDb->empty());
}

// The subscriber is the sender named by the message head, whatever the body
// says: one client cannot subscribe or cancel for another.
TEST_F(SubRequestTest, ClientCannotSubscribeOrCancelForAnother)
{
    ASSERT_EQ(reg(9, 9), 0);  // body names client (9, 9); the sender is (3, 7)
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        EXPECT_EQ(findSub(DB, "T", "siteA", 9, 9), nullptr);
        EXPECT_NE(findSub(DB, "T", "siteA", 3, 7), nullptr);
    }
    sender(4, 8, "siteA");
    // The cancel succeeds because it looks for (4, 8), which has no subscription, and an unknown
    // one is no error.
    EXPECT_EQ(cancel(3, 7), 0);  // another client asks to cancel (3, 7)
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        EXPECT_NE(findSub(DB, "T", "siteA", 3, 7), nullptr);
    }
    sender(3, 7, "siteA");
    // The record names (1, 1), yet the sender's own subscription (3, 7) is the one removed.
    EXPECT_EQ(cancel(1, 1), 0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(findSub(DB, "T", "siteA", 3, 7), nullptr);
}

// This node's own server registers and cancels for the client whose
// virtual-database request it passed on: the record names that client.
TEST_F(SubRequestTest, TheOwnServerSubscribesAndCancelsForTheClientItNames)
{
    VornPubEnv env = vornPubEnv();
    env.isFromOwnServer = [](void *) { return true; };
    registerVornPubEnv(env);
    ASSERT_EQ(reg(9, 9), 0);  // the sender is (3, 7), this node's server here
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        // Node and session come from the record here, but the site is still "siteA" and not the
        // record's "x".
        EXPECT_NE(findSub(DB, "T", "siteA", 9, 9), nullptr);
        EXPECT_EQ(findSub(DB, "T", "siteA", 3, 7), nullptr);
    }
    EXPECT_EQ(cancel(9, 9), 0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(findSub(DB, "T", "siteA", 9, 9), nullptr);
}

// A wildcard node or session is refused as a subscriber address, and a session end naming a
// wildcard node returns 0 without removing anyone.
TEST_F(SubRequestTest, WildcardSenderIsRefusedAndCannotWipeOthers)
{
    ASSERT_EQ(reg(3, 7), 0);
    sender(VORN_SUB_ANY_NODE, 5, "siteA");
    EXPECT_EQ(reg(3, 7), -1);
    sender(2, VORN_SUB_ANY_SID, "siteA");
    EXPECT_EQ(reg(3, 7), -1);
    EXPECT_EQ(vornSyncProcessDelSubInfo("siteA", VORN_SUB_ANY_NODE, 0), 0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_NE(findSub(DB, "T", "siteA", 3, 7), nullptr);
    // The count also shows that neither refused registration left a wildcard subscriber in the
    // list.
    EXPECT_EQ(vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(DB), "T")->subscribers.size(), 1u);
}

// The client gets its cancel reply even when there was nothing to remove.
TEST_F(SubRequestTest, CancellingUnknownSubscriptionSucceeds)
{
    EXPECT_EQ(cancel(3, 7, "NONE"), 0);
    ASSERT_EQ(s_replies.size(), 1u);
    EXPECT_EQ(s_replies[0].opcode, 14u);
}

TEST_F(SubRequestTest, ResubscriptionChecksGapEpochAndVirtualIds)
{
    // With the newest version at 1100, a client at 100 is 1000 behind, which already reaches
    // VORN_SUB_MAX_GAP and is refused. One at 150 is 950 behind and passes the gap check.
    world().maxVersion[DB] = 1100;
    EXPECT_EQ(run(vornProcessAddAllRegSubInfo, request(11, {subInfo("x", 3, 7, DB, "T", 100, 100)})),
              VORN_SUB_GAP_TOO_LARGE);
    // The gap is acceptable here, so the epoch 42 is what gets the request refused.
    EXPECT_EQ(run(vornProcessAddAllRegSubInfo, request(11, {subInfo("x", 3, 7, DB, "T", 150, 150)}, 42)),
              VORN_SUB_EPOCH_MISMATCH);
    // A virtual database id such as -100 does not make the request fail.
    EXPECT_EQ(run(vornProcessAddAllRegSubInfo, request(11, {subInfo("x", 3, 7, -100, "T", 150, 150)})), 0);
    // One request carries two records: T is behind at 150, and U is already at 1100.
    EXPECT_EQ(run(vornProcessAddAllRegSubInfo, request(11, {subInfo("x", 3, 7, DB, "T", 150, 150),
                                                            subInfo("x", 3, 7, DB, "U", 1100, 1100)})),
              0);
    ASSERT_FALSE(s_replies.empty());
    EXPECT_EQ(s_replies.back().opcode, 11u);
    std::lock_guard<std::mutex> g(g_pubMutex);
    SubRegInfo *behind = findSub(DB, "T", "siteA", 3, 7);
    ASSERT_NE(behind, nullptr);
    EXPECT_EQ(behind->status, VORN_SUB_PUBLISHING);
    PubContext *c = fetchDueRetryContext(1);
    ASSERT_NE(c, nullptr);
    // Catching up starts with the version after the one the client holds, 150 + 1.
    EXPECT_EQ(c->version, 151u);
    // The fetched context belongs to the test, which has to free it.
    vornFreeContextOfPubAck(c);
    // U has nothing to catch up on, so no publishing starts for it.
    EXPECT_EQ(findSub(DB, "U", "siteA", 3, 7)->status, VORN_SUB_IDLE);
}

// Both clients share a site, so node and session must tell them apart.
TEST_F(SubRequestTest, SessionEndRemovesOnlyThatClient)
{
    ASSERT_EQ(reg(3, 7), 0);
    sender(4, 8, "siteA");
    ASSERT_EQ(reg(4, 8), 0);
    EXPECT_EQ(vornSyncProcessDelSubInfo("siteA", 3, 7), 0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    EXPECT_EQ(findSub(DB, "T", "siteA", 3, 7), nullptr);
    EXPECT_NE(findSub(DB, "T", "siteA", 4, 8), nullptr);
}

TEST_F(SubRequestTest, TableDropNoticesEverySubscriberOfTheTable)
{
    ASSERT_EQ(reg(3, 7), 0);
    sender(4, 8, "siteB");
    ASSERT_EQ(reg(4, 8), 0);
    ASSERT_EQ(reg(4, 8, DB, "U"), 0);
    // Empties the list of sent messages, so that only the notices of the drop are counted below.
    takeSent();
    EXPECT_EQ(vornDelSubInfoByTable(DB, "T"), 0);
    std::vector<Sent> sent = takeSent();
    // One notice for each subscriber of T; the second client's subscription to U adds none.
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent &s : sent) {
        EXPECT_EQ(s.opcode, VORN_PUB_INVALID_OPCODE);
        EXPECT_EQ(invalidNotice(s), std::make_pair(DB, std::string("T")));
    }
    EXPECT_EQ(sent[0].nodeId, 3);
    EXPECT_EQ(sent[1].nodeId, 4);
    std::lock_guard<std::mutex> g(g_pubMutex);
    // The table's entry goes with its subscribers, while U in the same database keeps its own.
    EXPECT_EQ(vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(DB), "T"), nullptr);
    EXPECT_NE(findSub(DB, "U", "siteB", 4, 8), nullptr);
}
