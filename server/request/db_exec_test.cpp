// Execution of packages on real SQLite: packaging, one transaction per
// package, a savepoint per request, version checks.
#include "server/storage/exec/db_exec.h"

#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

class DbExecTest : public RequestSystem {
protected:
    // Queues a decided write of db with the given version; its request
    // number is its version.
    void queueWrite(s32 dbId, u64 version, const std::vector<RowOp> &ops)
    {
        ARCHIVE_OBJ_S *archive = buildSet(dbId, ops);
        u32 len = 0;
        void *msg = makeMsg(archive, static_cast<u32>(version), &len);
        freeArchiveObj(archive);
        ARCHIVE_OBJ_S *req = deserArchiveObj(msg, len);
        PaxosResolution res{1, 1, 1, 1};
        ASSERT_EQ(insertDBReqToQueue(static_cast<u32>(dbId), version, version, req, nullptr, msg, static_cast<s32>(len),
                                     VORN_REQ_WRITE, 3, &res),
                  0);
    }
    RowOp insertItem(const std::string &key, s64 amount)
    {
        return RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(amount)};
    }
};

TEST_F(DbExecTest, ThirtyOneWritesMakeTwoPackagesAndTwoCommits)
{
    store_->add(1, "d1", "disk_database");
    startProcessors();
    ASSERT_EQ(hangAllDbProcessor(), 0);
    for (u64 v = 1; v <= 31; v++) {
        queueWrite(1, v, {insertItem("k" + std::to_string(v), (s64)v)});
    }
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 31; }));
    EXPECT_EQ(store_->commits.load(), 2u);
    EXPECT_EQ(store_->db(1)->realDisk.load(), 31u);
    EXPECT_EQ(store_->storedVersion(1), 31);
    s32 code = -9;
    for (u32 v = 1; v <= 31; v++) {
        ASSERT_TRUE(Replies::get().has(v, &code));
        EXPECT_EQ(code, 0) << v;
    }
}

// A request that breaks a constraint fails alone inside its savepoint: the
// others commit, every version moves, and running the same decided values
// on a second copy gives the same rows.
TEST_F(DbExecTest, PoisonedRequestFailsAloneAndCopiesStayEqual)
{
    std::string firstCopy;
    for (s32 copy = 0; copy < 2; copy++) {
        s32 id = copy + 1;
        store_->add(id, "copy" + std::to_string(copy), "disk_database");
    }
    startProcessors();
    for (s32 id = 1; id <= 2; id++) {
        ASSERT_EQ(hangAllDbProcessor(), 0);
        queueWrite(id, 1, {insertItem("a", 1)});
        queueWrite(id, 2, {insertItem("b", 2), insertItem("a", 9)});  // duplicate key: constraint
        queueWrite(id, 3, {insertItem("c", 3)});
        ASSERT_EQ(wakeupAllDbProcessor(), 0);
        ASSERT_TRUE(waitUntil([&] { return store_->db(id)->realDisk.load() == 3; }));
    }
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 3; }));  // numbers repeat per copy
    s32 code = 0;
    ASSERT_TRUE(Replies::get().has(2, &code));
    EXPECT_EQ(code, 1);  // a failed write is answered 1
    ASSERT_TRUE(Replies::get().has(3, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store_->dump(1, "disk_item"), store_->dump(2, "disk_item"));
    EXPECT_EQ(store_->dump(1, "disk_item"), "a|1|NULL|1|\nc|3|NULL|1|\n");
    EXPECT_EQ(store_->storedVersion(1), 3);
    EXPECT_EQ(store_->storedVersion(2), 3);
    // The next package is in order: nothing is stuck behind the failure.
    queueWrite(1, 4, {insertItem("d", 4)});
    ASSERT_TRUE(waitUntil([&] { return store_->db(1)->realDisk.load() == 4; }));
    EXPECT_EQ(getVornServState(), 3);
}

// A decided request that the server's own rules refuse (here a value its
// column cannot hold, let past admission) fails alone on every copy with its
// refusal code: the others commit, every version moves, the server serves.
TEST_F(DbExecTest, RefusedRequestFailsAloneWithItsCode)
{
    for (s32 id = 1; id <= 2; id++) {
        store_->add(id, "copy" + std::to_string(id), "disk_database");
    }
    startProcessors();
    for (s32 id = 1; id <= 2; id++) {
        ASSERT_EQ(hangAllDbProcessor(), 0);
        queueWrite(id, 1, {insertItem("a", 1)});
        queueWrite(id, 2, {insertItem("b", 2), insertItem("c", 99999999999LL)});
        queueWrite(id, 3, {insertItem("d", 3)});
        ASSERT_EQ(wakeupAllDbProcessor(), 0);
        ASSERT_TRUE(waitUntil([&] { return store_->db(id)->realDisk.load() == 3; }));
    }
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 3; }));
    s32 code = 0;
    ASSERT_TRUE(Replies::get().has(2, &code));
    EXPECT_EQ(code, VORN_ERR_REQ_REFUSED);
    ASSERT_TRUE(Replies::get().has(3, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store_->dump(1, "disk_item"), "a|1|NULL|1|\nd|3|NULL|1|\n");
    EXPECT_EQ(store_->dump(1, "disk_item"), store_->dump(2, "disk_item"));
    EXPECT_EQ(store_->commits.load(), 2u);
    EXPECT_EQ(getVornServState(), 3);
}

// An error of the node's environment still fails the whole package and no
// version moves.
TEST_F(DbExecTest, EnvironmentErrorFailsWholePackage)
{
    store_->add(1, "d1", "disk_database");
    startProcessors();
    ASSERT_EQ(hangAllDbProcessor(), 0);
    queueWrite(1, 1, {insertItem("a", 1)});
    queueWrite(1, 2, {insertItem("b", 1)});
    store_->failNextCommit = 1;
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 2; }));
    s32 code = 0;
    for (u32 v = 1; v <= 2; v++) {
        ASSERT_TRUE(Replies::get().has(v, &code));
        EXPECT_EQ(code, 1);
    }
    EXPECT_EQ(store_->db(1)->realDisk.load(), 0u);
    EXPECT_EQ(store_->dump(1, "disk_item"), "");
}

TEST_F(DbExecTest, OutOfOrderFirstVersionRunsNothing)
{
    store_->add(1, "d1", "disk_database");
    startProcessors();
    queueWrite(1, 2, {insertItem("a", 1)});
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 1; }));
    s32 code = 0;
    ASSERT_TRUE(Replies::get().has(2, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(store_->dump(1, "disk_item"), "");
}

// A decided value whose archive holds a transaction operation is refused at
// execution, alone, on every copy alike.
TEST_F(DbExecTest, OperationCodeOutsideTheTypeIsRefusedAtExecution)
{
    store_->add(1, "d1", "disk_database");
    startProcessors();
    ARCHIVE_OBJ_S *archive = buildSet(1, {insertItem("a", 1)});
    ASSERT_EQ(OArchiveStartObjOper(archive, VORN_OP_TRANS_COMMIT), 0);
    u32 len = 0;
    void *msg = makeMsg(archive, 1, &len);
    freeArchiveObj(archive);
    PaxosResolution res{1, 1, 1, 1};
    ASSERT_EQ(hangAllDbProcessor(), 0);
    ASSERT_EQ(insertDBReqToQueue(1, 1, 1, deserArchiveObj(msg, len), nullptr, msg, (s32)len, VORN_REQ_WRITE, 3, &res), 0);
    queueWrite(1, 2, {insertItem("b", 2)});
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 2; }));
    s32 code = 0;
    ASSERT_TRUE(Replies::get().has(1, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(store_->dump(1, "disk_item"), "b|2|NULL|1|\n");
    EXPECT_EQ(store_->commits.load(), 1u);
}

// The metadata database's write at the service schema version (the
// schema's upgrade) runs without following the disk's version; any other
// version that does not follow it runs nothing.
TEST_F(DbExecTest, MetadataWriteAtTheSchemaVersionSkipsTheVersionCheck)
{
    store_->add(0, "vorn_cfg", "vorn_metadata");
    startProcessors();
    u64 schema = vornReqEnv().getServiceSchemaVersion();
    queueWrite(0, 5, {});
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 1; }));
    s32 code = 0;
    ASSERT_TRUE(Replies::get().has(5, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(store_->storedVersion(0), 0);
    queueWrite(0, schema, {});
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 2; }));
    ASSERT_TRUE(Replies::get().has(static_cast<u32>(schema), &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store_->storedVersion(0), 1);
}

TEST(DbExecClassify, DeterministicAndEnvironmentCodes)
{
    struct Case {
        s32 code;
        bool deterministic;
    } cases[] = {{SQLITE_CONSTRAINT, true}, {SQLITE_CONSTRAINT_UNIQUE, true}, {SQLITE_ERROR, true},
                 {SQLITE_MISMATCH, true},   {SQLITE_FULL, false},             {SQLITE_IOERR_WRITE, false},
                 {SQLITE_CORRUPT, false},   {SQLITE_BUSY, false},             {SQLITE_NOMEM, false},
                 {-1, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(isDeterministicSqlError(c.code), c.deterministic) << c.code;
    }
    // The server's own refusals, apart from -1, which may mean memory ran out.
    struct Refusal {
        s32 code;
        bool alike;
    } refusals[] = {{VORN_ERR_REQ_REFUSED, true}, {VORN_ERR_DB_MAX, true}, {-1, false}, {0, false}, {1, false}};
    for (const Refusal &r : refusals) {
        EXPECT_EQ(isDeterministicRefusal(r.code), r.alike) << r.code;
    }
}

}  // namespace
}  // namespace reqtest
