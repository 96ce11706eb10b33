// Request processors: the choice of processor, suspend and resume with
// queued work, the disk copy and its failures.
#include "server/request/req_processor.h"

#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

TEST(ReqProcessorId, ResidueClassesAndModes)
{
    struct Case {
        u32 dbId;
        u32 reqType;
        u16 mode;
        u16 expected;
    } cases[] = {
        {0, VORN_REQ_WRITE, 0, 0},  {0, VORN_REQ_READ, 0, 3},   {4, VORN_REQ_WRITE, 1, 7},
        {5, VORN_REQ_READ, 1, 11},  {0, VORN_REQ_WRITE, 2, 12}, {(u32)-1, VORN_REQ_WRITE, 2, 12},  // 2^32-1 mod 3 = 0
        {(u32)-2, VORN_REQ_READ, 2, 17}, {1, VORN_REQ_WRITE, 3, 0xffff},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getReqprocessorId(c.dbId, c.reqType, c.mode), c.expected) << c.dbId << "/" << c.mode;
    }
}

class ReqProcessorTest : public RequestSystem {
protected:
    void queueWrite(s32 dbId, u64 version, const std::string &key, u32 number)
    {
        ARCHIVE_OBJ_S *archive = buildSet(dbId, {RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(1)}});
        u32 len = 0;
        void *msg = makeMsg(archive, number, &len);
        freeArchiveObj(archive);
        PaxosResolution res{1, 1, 1, 1};
        ASSERT_EQ(insertDBReqToQueue(static_cast<u32>(dbId), version, version, deserArchiveObj(msg, len), nullptr, msg,
                                     static_cast<s32>(len), VORN_REQ_WRITE, 3, &res),
                  0);
    }
};

// Work queued while every processor is suspended all runs after resume,
// across databases of every residue class.
TEST_F(ReqProcessorTest, SuspendedProcessorsRunEverythingQueuedAfterResume)
{
    for (s32 id = 1; id <= 3; id++) {
        store_->add(id, "d" + std::to_string(id), "disk_database");
    }
    startProcessors();
    ASSERT_EQ(hangAllDbProcessor(), 0);
    u32 n = 0;
    for (u64 v = 1; v <= 40; v++) {
        for (s32 id = 1; id <= 3; id++) {
            queueWrite(id, v, "k" + std::to_string(v), ++n);
        }
    }
    EXPECT_EQ(Replies::get().size(), 0u);
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; }));
    for (s32 id = 1; id <= 3; id++) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), 40u);
    }
}

// A cache-mode write is answered at once and copied to disk by a mode 0
// processor; three failed disk copies in a row take the server to 2, 2,
// then 4 for a while, and queued work resumes when it leaves 4.
TEST_F(ReqProcessorTest, DiskCopyFailuresAndTheAbnormalPeriod)
{
    FakeDb *db = store_->add(1, "c1", "disk_database");
    db->supportCache = true;
    db->needDisk = true;
    setVornAbnormalWaitMs(300);
    startProcessors();
    queueWrite(1, 1, "a", 1);
    ASSERT_TRUE(waitUntil([&] { return db->realDisk.load() == 1 && db->realCache.load() == 1; }));
    s32 code = -9;
    ASSERT_TRUE(Replies::get().has(1, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(db->diskQueue.load(), 1u);
    // The disk copy fails three times in a row: the first two make the
    // server ready (2), the third abnormal (4). State 4 lasts only the
    // abnormal wait, which a loaded machine may let pass unseen, so the
    // third is seen by the count of abnormal periods.
    u32 entries = getVornAbnormalEntryCount();
    for (u64 v = 2; v <= 4; v++) {
        setVornServState(3);
        store_->failNextDiskCommit = 1;
        queueWrite(1, v, "k" + std::to_string(v), (u32)v);
        bool counted = waitUntil([&] { return getVornDiskWriteFailCount() == v - 1; });
        ASSERT_TRUE(counted) << "count " << (int)getVornDiskWriteFailCount() << " state " << getVornServState() << " disk " << db->realDisk.load() << " cache " << db->realCache.load() << " q " << db->diskQueue.load();
        if (v < 4) {
            EXPECT_TRUE(waitUntil([&] { return getVornServState() == 2; })) << v;
            EXPECT_EQ(getVornAbnormalEntryCount(), entries) << v;
        } else {
            EXPECT_TRUE(waitUntil([&] { return getVornAbnormalEntryCount() == entries + 1; }));
        }
    }
    // Work queued while abnormal waits, then runs when the state leaves 4.
    queueWrite(1, 5, "k5", 5);
    ASSERT_TRUE(waitUntil([] { return getVornServState() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return db->realCache.load() == 5; }));
}

}  // namespace
}  // namespace reqtest
