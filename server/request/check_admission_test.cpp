// Admission end to end in one process: check queue, check processors,
// consensus stand-in, request processors and the answers clients get.
#include "server/request/check_admission.h"

#include "server/storage/sql/check_fields.h"

#include "server/proto/arch_db_desc.h"
#include "server/storage/exec/request_opcodes.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

constexpr u16 kSet = 2;   // admission type of a set request
constexpr u16 kScan = 5;  // and of a scan

class AdmissionTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(0, "vorn_cfg", "vorn_metadata");
    }
    // Starts the check engine and builds the units of the databases.
    void ready(std::initializer_list<s32> ids)
    {
        startCheck();
        for (s32 id : ids) {
            ASSERT_EQ(addDBCheckUnitToList(id), 0);
            ASSERT_EQ(loadDBInfo(store_->db(id)->type.c_str(), id), 0);
        }
    }
    // Submits a request archive as a client message numbered n.
    void submit(ARCHIVE_OBJ_S *archive, u32 n, u16 type)
    {
        u32 len = 0;
        void *msg = makeMsg(archive, n, &len);
        freeArchiveObj(archive);
        ASSERT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), type), 0);
    }
    s32 answer(u32 n)
    {
        s32 code = -100;
        EXPECT_TRUE(waitUntil([&] { return Replies::get().has(n, &code); })) << "request " << n << " never answered";
        return code;
    }
    static RowOp insert(const std::string &key, s64 amount)
    {
        return RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(amount)};
    }
};

TEST_F(AdmissionTest, TenThousandVersionedWritesOverSixDatabasesAllLand)
{
    for (s32 id = 1; id <= 6; id++) {
        store_->add(id, "d" + std::to_string(id), "disk_database");
    }
    ready({1, 2, 3, 4, 5, 6});
    startConsensus();
    startProcessors();
    constexpr u32 kWrites = 10000;
    std::map<s32, u64> perDb;
    for (u32 n = 1; n <= kWrites; n++) {
        // Like a client with a bounded window: the check queues hold 6144.
        ASSERT_TRUE(waitUntil([&] { return Replies::get().size() + 2000 >= n; }));
        s32 id = static_cast<s32>(n % 6) + 1;
        perDb[id]++;
        submit(buildSet(id, {insert("k" + std::to_string(n), n)}), n, kSet);
    }
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == kWrites; }, 240));
    for (u32 n = 1; n <= kWrites; n++) {
        s32 code = -100;
        ASSERT_TRUE(Replies::get().has(n, &code));
        ASSERT_EQ(code, 0) << "request " << n << " of db " << (n % 6) + 1;
    }
    for (auto &[id, count] : perDb) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), count) << id;
        EXPECT_EQ(store_->storedVersion(id), (s64)count) << id;
        u32 waiting = 1;
        ASSERT_EQ(getOpsNumFromOpsQueue(id, &waiting), 0);
        EXPECT_EQ(waiting, 0u) << "claims left in db " << id;
    }
}

// Result table of the check engine per operation, on real SQLite rows.
TEST_F(AdmissionTest, CheckResultsPerOperation)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    submit(buildSet(1, {insert("a", 1)}), 1, kSet);
    ASSERT_EQ(answer(1), 0);
    VornValue v2 = u64Value(2), v3 = u64Value(3), v5 = u64Value(5);
    struct Case {
        std::vector<RowOp> ops;
        s32 expected;
    } cases[] = {
        {{insert("a", 2)}, 5},                                                          // key exists
        {{RowOp{VORN_OP_UPDATE, "disk_item", "zz", "amount", intValue(1)}}, 6},         // no such record
        {{RowOp{VORN_OP_DELETE, "disk_item", "zz", "", intValue(0)}}, 6},               // no such record
        {{RowOp{VORN_OP_UPDATE, "disk_item", "a", "vorn_resverved_version", v5}}, 9},   // version 1 -> 5
        {{RowOp{VORN_OP_INSERT, "no_such_table", "a", "x", intValue(1)}}, 12},          // no description
        {{RowOp{VORN_OP_UPDATE, "disk_item", "a", "vorn_resverved_version", v2}}, 0},   // 1 -> 2
        // Table and column names in another ASCII case are the stored ones.
        {{RowOp{VORN_OP_UPDATE, "DISK_ITEM", "a", "VORN_RESVERVED_VERSION", v5}}, 9},   // version 2 -> 5
        {{RowOp{VORN_OP_UPDATE, "Disk_Item", "a", "Vorn_Resverved_Version", v3}}, 0},   // 2 -> 3
        {{RowOp{VORN_OP_UPDATE, "DISK_ITEM", "a", "AMOUNT", intValue(4)}}, 0},
        {{RowOp{VORN_OP_INSERT, "DISK_ITEM", "a", "AMOUNT", intValue(4)}}, 5},          // key exists
    };
    u32 n = 100;
    for (const Case &c : cases) {
        submit(buildSet(1, c.ops), ++n, kSet);
        EXPECT_EQ(answer(n), c.expected) << "case " << n;
    }
    u32 waiting = 1;
    ASSERT_TRUE(waitUntil([&] { return getOpsNumFromOpsQueue(1, &waiting) == 0 && waiting == 0; }));
}

TEST_F(AdmissionTest, SchemaVersionsAbove)
{
    // cfg_node's table and attributes carry schema versions; a transaction
    // of an older service schema version is refused.
    store_->add(1, "c1", "cfg_database");
    ready({1});
    PLOV_OBJ_DESC_S *desc = findObjectDescByObjName("cfg_node");
    ASSERT_NE(desc, nullptr);
    u32 saved = desc->version;
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(desc, "weight");
    u32 savedAttr = attr->version;
    static u32 s_schema;
    s_schema = (saved > savedAttr ? saved : savedAttr) + 10;
    VornReqEnv env = fakeEnv();
    env.getServiceSchemaVersion = [] { return s_schema; };
    installVornReqEnv(env);
    startConsensus();
    startProcessors();
    desc->version = s_schema + 1;
    submit(buildSet(1, {RowOp{VORN_OP_INSERT, "cfg_node", "n1", "weight", intValue(1)}}), 1, kSet);
    EXPECT_EQ(answer(1), 18);
    desc->version = 0;
    attr->version = s_schema + 1;
    submit(buildSet(1, {RowOp{VORN_OP_INSERT, "cfg_node", "n1", "weight", intValue(1)}}), 2, kSet);
    EXPECT_EQ(answer(2), 19);
    attr->version = savedAttr;
    desc->version = saved;
    // Both refusals left nothing claimed: the insert now goes through.
    submit(buildSet(1, {RowOp{VORN_OP_INSERT, "cfg_node", "n1", "weight", intValue(1)}}), 3, kSet);
    EXPECT_EQ(answer(3), 0);
}

TEST_F(AdmissionTest, RepeatedSerialIdIsAnsweredAlreadyDone)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    // A serial id counts only from the sender it names: the node and sid of
    // the test's message heads (none set: 0 and 0).
    VornSeriId seri{};
    seri.nodeId = 0;
    seri.sid = 0;
    seri.time = 3;
    seri.counter = 4;
    submit(buildSet(1, {insert("a", 1)}, &seri), 1, kSet);
    ASSERT_EQ(answer(1), 0);
    u32 before = consensus_->proposals.load();
    submit(buildSet(1, {insert("a", 1)}, &seri), 2, kSet);
    EXPECT_EQ(answer(2), 0);  // 91: answered OK at once
    EXPECT_EQ(consensus_->proposals.load(), before);
}

// A refused request leaves the index as it was: its first operation's claim
// is released, so the same key can be written at once.
TEST_F(AdmissionTest, FailedCheckRollsBackEarlierClaims)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    DBHashTable *index = getCheckHashTable(1);
    u32 nodesBefore = index->nodeNum;
    submit(buildSet(1, {insert("x", 1), RowOp{VORN_OP_UPDATE, "disk_item", "nope", "amount", intValue(1)}}), 1,
           kSet);
    EXPECT_EQ(answer(1), 6);
    lockHash(index);
    EXPECT_EQ(index->nodeNum, nodesBefore);
    unlockHash(index);
    submit(buildSet(1, {insert("x", 1)}), 2, kSet);
    EXPECT_EQ(answer(2), 0);
}

// Insert then delete of one record in one request meet their own claim.
TEST_F(AdmissionTest, InsertAndDeleteOfOneRecordInOneRequest)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    submit(buildSet(1, {insert("t", 1), RowOp{VORN_OP_DELETE, "disk_item", "t", "", intValue(0)}}), 1, kSet);
    EXPECT_EQ(answer(1), 0);
    EXPECT_EQ(store_->dump(1, "disk_item"), "");
    submit(buildSet(1, {insert("t", 2)}), 2, kSet);
    EXPECT_EQ(answer(2), 0);
}

// Requests that keep meeting a claim are answered 87 after the last retry,
// and one whose proposal fails is answered, not dropped.
TEST_F(AdmissionTest, BusyAndFailedProposalAreAnswered)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    // A claim no write will ever release.
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateKeyStr(key, "disk_item", "held"), 0);
    CheckHashNode held{999999, 1, VORN_PROC_REQ_DOING};
    DBHashTable *index = getCheckHashTable(1);
    lockHash(index);
    ASSERT_EQ(insertDBHashTable(index, key, &held), 0);
    unlockHash(index);
    submit(buildSet(1, {insert("held", 1)}), 1, kSet);
    EXPECT_EQ(answer(1), 87);
    consensus_->accept = false;
    submit(buildSet(1, {insert("other", 1)}), 2, kSet);
    EXPECT_EQ(answer(2), -1);
    consensus_->accept = true;
    submit(buildSet(1, {insert("other", 1)}), 3, kSet);  // its claim was rolled back
    EXPECT_EQ(answer(3), 0);
}

// An archive with an operation its type does not allow is refused at
// admission; a set without a database-id record does not fall through to
// the metadata database.
TEST_F(AdmissionTest, RefusedOperationCodesAndMissingDatabaseId)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    ARCHIVE_OBJ_S *smuggled = buildSet(1, {insert("a", 1)});
    ASSERT_EQ(OArchiveStartObjOper(smuggled, VORN_OP_RUN_UPGRADE_SQL), 0);
    submit(smuggled, 1, kSet);
    EXPECT_EQ(answer(1), -1);
    ARCHIVE_OBJ_S *noDb = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(noDb, VORN_OP_INSERT), 0);
    submit(noDb, 2, kSet);
    EXPECT_EQ(answer(2), -1);
    ARCHIVE_OBJ_S *scanWithWrite = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(scanWithWrite, VORN_OP_SCAN_DB_ID), 0);
    scanWithWrite->ops->setInt32(scanWithWrite, 21, 1);
    ASSERT_EQ(OArchiveStartObjOper(scanWithWrite, VORN_OP_DELETE), 0);
    submit(scanWithWrite, 3, kScan);
    EXPECT_EQ(answer(3), -1);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
}

// A text cell over text that outlives the request built from it.
VornValue textValue(const std::string &text)
{
    VornValue v{};
    v.type = VORN_CELL_STRING;
    v.value.str = text.c_str();
    v.length = static_cast<u32>(text.size());
    return v;
}

// A key is claimed in the form its column stores it: in the integer key
// column of cfg_param, "abc" and "xyz" would both be stored as 0 and replace
// the acknowledged row 0, so they are refused; "05" is the row 5.
TEST_F(AdmissionTest, KeysAreClaimedInTheirStoredForm)
{
    store_->add(1, "c1", "cfg_database");
    ready({1});
    startConsensus();
    startProcessors();
    struct Case {
        std::string key;
        s32 expected;
    } cases[] = {{"5", 0}, {"5", VORN_ERR_KEY_EXIST}, {"0", 0}, {"abc", VORN_ERR_REQ_REFUSED},
                 {"xyz", VORN_ERR_REQ_REFUSED}, {"05", VORN_ERR_KEY_EXIST}, {"-1", VORN_ERR_REQ_REFUSED}};
    u32 n = 0;
    for (const Case &c : cases) {
        std::string value = "v" + c.key;
        submit(buildSet(1, {RowOp{VORN_OP_INSERT, "cfg_param", c.key, "value", textValue(value)}}), ++n, kSet);
        EXPECT_EQ(answer(n), c.expected) << "key " << c.key;
    }
    EXPECT_EQ(store_->dump(1, "cfg_param"), "0|v0|1|\n5|v5|1|\n");
    EXPECT_EQ(consensus_->proposals.load(), 2u);
}

// What the object description says does not fit is refused at admission,
// nothing of it claimed or proposed.
TEST_F(AdmissionTest, ValuesThatDoNotFitTheirColumnsAreRefused)
{
    store_->add(1, "d1", "disk_database");
    store_->add(2, "c1", "cfg_database");
    ready({1, 2});
    startConsensus();
    startProcessors();
    const std::string big(100 * 1024, 'v'), fits(256, 'v'), abc = "abc";
    struct Case {
        s32 dbId;
        RowOp op;
    } cases[] = {
        {1, RowOp{VORN_OP_INSERT, "disk_item", "a", "amount", textValue(abc)}},        // integer column
        {1, RowOp{VORN_OP_INSERT, "disk_item", "a", "amount", intValue(99999999999LL)}},  // 4-byte column
        {1, RowOp{VORN_OP_INSERT, "disk_item", "a", "flags", intValue(300)}},             // 1-byte column
        {1, RowOp{VORN_OP_INSERT, "disk_item", std::string(200, 'k'), "amount", intValue(1)}},  // 128-byte key
        {2, RowOp{VORN_OP_INSERT, "cfg_param", "1", "value", textValue(big)}},            // 256-byte column
        {1, RowOp{VORN_OP_INSERT, "x'", "a", "amount", intValue(1)}},                     // table name
        {1, RowOp{VORN_OP_CREATE_TABLE, "x'", "", "", intValue(0)}},                      // createtable 1 "x'"
    };
    u32 n = 0;
    for (const Case &c : cases) {
        const RowOp &op = c.op;
        // A table under a name of its own names its described object.
        const char *object = op.table != "x'" ? "" : op.code == VORN_OP_CREATE_TABLE ? "cfg_param" : "disk_item";
        SetOpDes *des = createSetOpDes();
        ASSERT_EQ(addSetDBIdToArch(des->archive, c.dbId), 0);
        ASSERT_EQ(createVornSetOp(des, op.table.c_str(), op.key.c_str(), op.column.c_str(), &op.value, (u32)op.code), 0);
        ASSERT_TRUE(object[0] == '\0' || addSetTableSchemaToArch(des->archive, object) == 0);
        ASSERT_EQ(addSetTableNameToArch(des->archive, des), 0);
        ARCHIVE_OBJ_S *archive = des->archive;
        des->archive = createArchiveObj();
        destorySetOpDes(des);
        submit(archive, ++n, kSet);
        EXPECT_EQ(answer(n), VORN_ERR_REQ_REFUSED) << "case " << n;
    }
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    // The refusals claimed nothing: the same keys with values that fit go on.
    submit(buildSet(1, {insert("a", 2147483647)}), ++n, kSet);
    EXPECT_EQ(answer(n), 0);
    submit(buildSet(2, {RowOp{VORN_OP_INSERT, "cfg_param", "1", "value", textValue(fits)}}), ++n,
           kSet);
    EXPECT_EQ(answer(n), 0);
}

// Create requests whose execution would fail on every copy are refused
// before they are proposed; so is an upgrade-table request while no schema
// catalogue serves its last step.
TEST_F(AdmissionTest, CreateRequestsExecutionWouldRefuseAreRefusedFirst)
{
    store_->add(1, "d1", "disk_database");
    ready({1});
    startConsensus();
    startProcessors();
    struct Case {
        const char *name;
        s32 storeType;
        const char *parent;
        const char *tables;
        s32 want = VORN_ERR_REQ_REFUSED;
    } cases[] = {
        {"a b", 0, nullptr, nullptr},         {"x'", 0, nullptr, nullptr},
        {"a\"b", 0, nullptr, nullptr},        {"\xff\xfe", 0, nullptr, nullptr},
        {"../../x", 0, nullptr, nullptr},     {"", 1, "d1", "disk_item"},
        {"v1", 1, "d1", "disk_item,\xff\xfe"}, {"n1", 4194305, nullptr, nullptr},
        {"abcdefghijabcdefghijabcdefghij123", 0, nullptr, nullptr},
        // A name whose consensus log the log store refuses, names read as
        // all databases.
        {"a..b", 0, nullptr, nullptr},        {"vorn", 0, nullptr, nullptr},
        {"VORN_DB_DEFAULT_NAME", 2, nullptr, nullptr},
        // Views whose file cannot be copied from their parent's.
        {"v2", 1, "d1", "sqlite_master"},     {"v3", 1, "d1", "disk_item,db_snapshot_version_tbl"},
        {"v4", 1, "d1", "no_such_table"},
        // The metadata database exists, though no row of its own table says so.
        {"vorn_metadata.db", 0, nullptr, nullptr, VORN_ERR_DB_EXIST},
    };
    u32 n = 0;
    for (const Case &c : cases) {
        submit(createDbDesArch(c.name, "disk_database", c.storeType, c.parent, 0, c.tables, 0), ++n, 0);
        EXPECT_EQ(answer(n), c.want) << "case " << n << " " << c.name;
    }
    ARCHIVE_OBJ_S *upgrade = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(upgrade, VORN_OP_UPGRADE_COMMON_INFO), 0);
    submit(upgrade, ++n, 6);
    EXPECT_EQ(answer(n), VORN_ERR_UNKNOWN_OPCODE);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
}

// Past the last free consensus instance a disk database is refused with its
// own code; an in-memory one, which needs none, still goes on.
TEST_F(AdmissionTest, DiskDatabasePastTheInstancesIsRefused)
{
    ready({});
    VornReqEnv env = fakeEnv();
    env.getAllDBInsts = [](std::vector<ReqInstElement> *out) {
        for (s32 id = 1; id <= static_cast<s32>(VORN_DISK_DB_MAX); id++) {
            out->push_back(ReqInstElement{id, "x", 0, false});
        }
        return 0;
    };
    env.getDbStoreTypeByDbId = [](s32) { return VORN_DB_STORE_DISK; };
    installVornReqEnv(env);
    startConsensus();
    startProcessors();
    submit(createDbDesArch("one_more", "disk_database", 0, nullptr, 0, nullptr, 0), 1, 0);
    EXPECT_EQ(answer(1), VORN_ERR_DB_MAX);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    submit(createDbDesArch("mem1", "disk_database", 2, nullptr, 0, nullptr, 0), 2, 0);
    EXPECT_NE(answer(2), VORN_ERR_DB_MAX);
}

// Reads and in-memory databases skip consensus and run at once.
TEST_F(AdmissionTest, ScanAndInMemoryWriteRunWithoutConsensus)
{
    store_->add(1, "m1", "disk_database", VORN_DB_STORE_MEMORY);
    ready({1});
    startConsensus();
    startProcessors();
    submit(buildSet(1, {insert("a", 1)}), 1, kSet);
    EXPECT_EQ(answer(1), 0);
    ARCHIVE_OBJ_S *scan = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(scan, VORN_OP_SCAN_DB_ID), 0);
    scan->ops->setInt32(scan, 21, 1);
    ASSERT_EQ(OArchiveStartObjOper(scan, VORN_OP_SCAN_COLUMN), 0);
    scan->ops->setString(scan, 22, "disk_item");
    ASSERT_EQ(OArchiveStartObjOper(scan, VORN_OP_SCAN_EXEC), 0);
    submit(scan, 2, kScan);
    EXPECT_EQ(answer(2), 0);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    EXPECT_EQ(store_->dump(1, "disk_item"), "a|1|NULL|1|\n");
}

// A view is a read-only copy of its parent, rebuilt from it at each flush: a
// write to it is refused with its code and reaches nothing, while a write to
// an in-memory database, which also runs without consensus, lands.
TEST_F(AdmissionTest, AWriteToAViewIsRefused)
{
    store_->add(1, "v1", "disk_database", VORN_DB_STORE_VIEW);
    store_->add(2, "m2", "disk_database", VORN_DB_STORE_MEMORY);
    VornReqEnv env = fakeEnv();
    env.getViewTablesByDbId = [](s32, std::string *list) {
        *list = "disk_item,";
        return 0;
    };
    installVornReqEnv(env);
    ready({1, 2});
    startConsensus();
    startProcessors();
    submit(buildSet(1, {insert("a", 1)}), 1, kSet);
    EXPECT_EQ(answer(1), VORN_ERR_NOT_DISK_DB);
    submit(buildSet(2, {insert("a", 1)}), 2, kSet);
    EXPECT_EQ(answer(2), 0);
    EXPECT_EQ(store_->dump(1, "disk_item"), "");
    EXPECT_EQ(store_->dump(2, "disk_item"), "a|1|NULL|1|\n");
    EXPECT_EQ(consensus_->proposals.load(), 0u);
}

// A request queue that is full answers busy to a request that has not been
// through consensus; the process goes on and the queued ones still run.
TEST_F(AdmissionTest, FullQueueAnswersBusyInsteadOfEndingTheProcess)
{
    store_.reset();
    store_ = std::make_unique<FakeStore>(2);
    store_->add(0, "vorn_cfg", "vorn_metadata");
    store_->add(1, "m1", "disk_database", VORN_DB_STORE_MEMORY);
    ready({1});
    startProcessors();
    ASSERT_EQ(hangAllDbProcessor(), 0);
    for (u32 n = 1; n <= 4; n++) {
        submit(buildSet(1, {insert("q" + std::to_string(n), n)}), n, kSet);
    }
    EXPECT_EQ(answer(3), 87);
    EXPECT_EQ(answer(4), 87);
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    EXPECT_EQ(answer(1), 0);
    EXPECT_EQ(answer(2), 0);
    // The refused requests left no claim: they can be sent again.
    submit(buildSet(1, {insert("q3", 3)}), 5, kSet);
    EXPECT_EQ(answer(5), 0);
}

// A close reaches execution as a read (or is checked as a scan): allowed
// there, and nothing else of the write side comes with it.
TEST(AdmissionOpcodes, CloseTravelsAsARead)
{
    EXPECT_TRUE(isOpAllowedForReqType(VORN_REQ_READ, VORN_OP_CLOSE_DB));
    EXPECT_TRUE(isOpAllowedForTransType(kScan, VORN_OP_CLOSE_DB));
    EXPECT_FALSE(isOpAllowedForTransType(kSet, VORN_OP_CLOSE_DB));
    EXPECT_FALSE(isOpAllowedForReqType(VORN_REQ_READ, VORN_OP_TRANS_BEGIN));
    EXPECT_FALSE(isOpAllowedForReqType(VORN_REQ_READ, VORN_OP_INSERT));
}

TEST(AdmissionSerial, ConsecutiveSerialNumbers)
{
    ServTrans a{}, b{};
    vornServSetTranServSN(&a);
    vornServSetTranServSN(&b);
    EXPECT_EQ(b.serialNum, a.serialNum + 1);
}

}  // namespace
}  // namespace reqtest
