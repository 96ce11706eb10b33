// Every request is answered, and only by its own outcome: a client serial
// id counts only with the node and sid that sent it, a copy of a write that
// was done is answered OK, one whose first copy is still being decided waits
// for that outcome, no copy is told "busy" for a write that may yet be
// applied, and a request missing the record that runs it is answered with
// an error instead of never.
#include "outside/nodefabric/rpm_message.h"
#include "server/request/applied_seri.h"
#include "server/request/check_admission.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

constexpr u16 kSet = 2;

class RequestIdentityTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        clearAppliedSeriIds();
        store_->add(0, "vorn_cfg", "vorn_metadata");
        store_->add(1, "d1", "disk_database");
        serveDb(1, "disk_database");
    }
    void TearDown() override
    {
        (void)wakeupAllDbProcessor();
        setVornConflictIntervalMs(1);
        RequestSystem::TearDown();
    }
    // A set of one insert with serial id seri, sent by (node, sid), as
    // client message n.
    void submitFrom(u16 node, u16 sid, const std::string &key, const VornSeriId &seri, u32 n)
    {
        ARCHIVE_OBJ_S *archive =
            buildSet(1, {RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(n)}}, &seri);
        u32 len = 0;
        void *msg = makeMsg(archive, n, &len);
        freeArchiveObj(archive);
        MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
        ASSERT_NE(rec, nullptr);
        rec->head.sNid = node;
        rec->head.sSid = sid;
        ASSERT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), kSet), 0);
    }
    s32 answer(u32 n)
    {
        s32 code = -100;
        EXPECT_TRUE(waitUntil([&] { return Replies::get().has(n, &code); })) << "request " << n << " never answered";
        return code;
    }
    bool answered(u32 n)
    {
        s32 code = 0;
        return Replies::get().has(n, &code);
    }
    // A decided write applied here without a client message, as on a copy
    // that did not admit it (or a log replay): its first copy.
    void applyDecided(const std::string &key, const VornSeriId &seri, u32 value)
    {
        ARCHIVE_OBJ_S *archive =
            buildSet(1, {RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(value)}}, &seri);
        u64 version = ++consensus_->versions[1];
        ASSERT_EQ(insertDBReqToQueue(1, 0, version, archive, nullptr, nullptr, 0, VORN_REQ_WRITE, 3, nullptr), 0);
    }
    bool stored(const std::string &key) { return store_->dump(1, "disk_item").find(key + "|") != std::string::npos; }
    static VornSeriId seriId(u16 node, u16 sid, u32 counter) { return VornSeriId{node, sid, 0, 0, 1000, counter}; }
};

// A client that sends a write under another client's serial id is refused:
// a serial id is taken only from the sender it names, so the owner's own
// write is proposed and written, and the owner's repeat is known as done.
TEST_F(RequestIdentityTest, ForgedSerialIdIsRefusedAndTheOwnersWriteWritten)
{
    VornSeriId victims = seriId(1, 100, 7);
    submitFrom(2, 130, "forged", victims, 1);  // sent by another process
    EXPECT_EQ(answer(1), VORN_ERR_REQ_REFUSED);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    submitFrom(1, 100, "own", victims, 2);
    ASSERT_EQ(answer(2), 0);
    EXPECT_EQ(consensus_->proposals.load(), 1u) << "the owner's write was answered without being proposed";
    EXPECT_TRUE(waitUntil([&] { return stored("own"); })) << "the owner's write was answered OK and never written";
    EXPECT_FALSE(stored("forged"));
    // The owner's own repeat is known as done.
    submitFrom(1, 100, "own", victims, 3);
    EXPECT_EQ(answer(3), 0);
    EXPECT_EQ(consensus_->proposals.load(), 1u);
}

// A node learns the serial id of every write it applies, admitted here or
// not: after a failover the new master answers a repeated copy of a write
// its predecessor admitted as done, without proposing it again (and without
// meeting the rows the first copy wrote: VORN_ERR_KEY_EXIST).
TEST_F(RequestIdentityTest, AWriteAppliedHereIsKnownDoneWhoeverAdmittedIt)
{
    VornSeriId seri = seriId(1, 100, 20);
    applyDecided("moved", seri, 5);
    // The row is in the file a moment before its apply ends and the id is
    // learned: a copy sent in between is answered as the README says of a
    // repeat after a failover.
    ASSERT_TRUE(waitUntil([&] { return stored("moved") && isSeriIdApplied(1, seri); }));
    submitFrom(1, 100, "moved", seri, 1);
    EXPECT_EQ(answer(1), 0) << "VORN_ERR_KEY_EXIST is 5";
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    // Another client's id of the same numbers is not the same write.
    submitFrom(1, 101, "other", seriId(1, 101, 20), 2);
    EXPECT_EQ(answer(2), 0);
    EXPECT_EQ(consensus_->proposals.load(), 1u);
}

// A repeated copy that reaches a new master before it has applied the first
// copy is admitted and decided after it; applied, it fails alone on the
// first copy's rows. Its client is answered by the first copy's outcome.
TEST_F(RequestIdentityTest, ARepeatDecidedAfterItsFirstCopyIsAnsweredByIt)
{
    ASSERT_EQ(hangAllDbProcessor(), 0);
    VornSeriId seri = seriId(1, 100, 21);
    applyDecided("twice", seri, 6);
    submitFrom(1, 100, "twice", seri, 1);
    ASSERT_TRUE(waitUntil([&] { return consensus_->proposals.load() == 1; }));
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    EXPECT_EQ(answer(1), 0) << "VORN_ERR_KEY_EXIST is 5";
    EXPECT_TRUE(stored("twice"));
    // A write that fails alone on its own is still answered its failure.
    submitFrom(1, 100, "twice", seriId(1, 100, 22), 2);
    EXPECT_EQ(answer(2), VORN_ERR_KEY_EXIST);
}

// A repeated copy that arrives while its first copy is decided but not yet
// written gets the first copy's outcome (OK), not a refusal of the key its
// first copy claimed.
TEST_F(RequestIdentityTest, CopyOfAWriteInFlightGetsItsOutcome)
{
    setVornConflictIntervalMs(50);  // 160 retries: 8 s, far beyond this test's wait
    ASSERT_EQ(hangAllDbProcessor(), 0);
    VornSeriId seri = seriId(1, 100, 8);
    submitFrom(1, 100, "dup", seri, 1);
    ASSERT_TRUE(waitUntil([&] { return consensus_->proposals.load() == 1; }));
    submitFrom(1, 100, "dup", seri, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(answered(2)) << "the copy was answered before its first copy was written";
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    EXPECT_EQ(answer(1), 0);
    EXPECT_EQ(answer(2), 0) << "VORN_ERR_KEY_EXIST is 5";
    EXPECT_EQ(consensus_->proposals.load(), 1u);
}

// A copy whose retries run out while its first copy is still undecided is
// dropped without an answer: the first copy's answer is the outcome, and a
// "busy" answer would tell the client that a write failed which is then
// applied. A request that was never proposed is still answered busy.
TEST_F(RequestIdentityTest, BusyIsNeverAnsweredForACopyOfAProposedWrite)
{
    ASSERT_EQ(hangAllDbProcessor(), 0);
    VornSeriId seri = seriId(1, 100, 9);
    submitFrom(1, 100, "late", seri, 1);
    ASSERT_TRUE(waitUntil([&] { return consensus_->proposals.load() == 1; }));
    submitFrom(1, 100, "late", seri, 2);
    // Another request on the key its first copy claimed: never proposed.
    submitFrom(1, 100, "late", seriId(1, 100, 10), 3);
    EXPECT_EQ(answer(3), 87);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the copy's 160 retries are spent too
    EXPECT_FALSE(answered(2)) << "the copy of a proposed write was answered";
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    EXPECT_EQ(answer(1), 0);
    EXPECT_TRUE(waitUntil([&] { return stored("late"); }));
    EXPECT_FALSE(answered(2));
}

// A write whose proposal failed leaves its serial id free: a copy sent
// again is checked as new and written, instead of waiting for an outcome
// that has already come.
TEST_F(RequestIdentityTest, CopyOfAWriteThatFailedIsCheckedAgain)
{
    VornSeriId seri = seriId(1, 100, 12);
    consensus_->accept = false;
    submitFrom(1, 100, "retry", seri, 1);
    EXPECT_EQ(answer(1), -1);
    consensus_->accept = true;
    submitFrom(1, 100, "retry", seri, 2);
    EXPECT_EQ(answer(2), 0);
    EXPECT_TRUE(waitUntil([&] { return stored("retry"); }));
}

// A set whose operations are not closed by a table-name record (none at
// all, or an operation after it) would never run: it is refused at
// admission, answered, and leaves no claim behind. A scan without its exec
// record runs without a result and is answered with an error.
TEST_F(RequestIdentityTest, RequestsMissingTheRecordThatRunsThemAreAnswered)
{
    auto rowOp = [](SetOpDes *des, const char *key) {
        VornValue v = intValue(1);
        EXPECT_EQ(createVornSetOp(des, "disk_item", key, "amount", &v, VORN_OP_INSERT), 0);
    };
    struct Case {
        const char *name;
        bool namesBefore;  // a table-name record before the (last) operation
    } cases[] = {{"no table names", false}, {"operation after the table names", true}};
    u32 n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetOpDes *des = createSetOpDes();
        ASSERT_EQ(addSetDBIdToArch(des->archive, 1), 0);
        if (c.namesBefore) {
            rowOp(des, "named");
            ASSERT_EQ(addSetTableNameToArch(des->archive, des), 0);
        }
        rowOp(des, "unnamed");
        u32 len = 0;
        void *msg = makeMsg(des->archive, ++n, &len);
        destorySetOpDes(des);
        ASSERT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), kSet), 0);
        EXPECT_EQ(answer(n), -1);
    }
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    u32 waiting = 1;
    ASSERT_EQ(getOpsNumFromOpsQueue(1, &waiting), 0);
    EXPECT_EQ(waiting, 0u) << "a refused set left claims";

    ARCHIVE_OBJ_S *scan = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(scan, VORN_OP_SCAN_DB_ID), 0);
    scan->ops->setInt32(scan, 21, 1);
    ASSERT_EQ(OArchiveStartObjOper(scan, VORN_OP_SCAN_COLUMN), 0);
    scan->ops->setString(scan, 22, "disk_item");
    u32 len = 0;
    void *msg = makeMsg(scan, ++n, &len);
    freeArchiveObj(scan);
    ASSERT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), 5), 0);
    EXPECT_EQ(answer(n), -1);
}

}  // namespace
}  // namespace reqtest
