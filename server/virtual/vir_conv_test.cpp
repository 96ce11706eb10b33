/*
 * Runs whole archives through the conversion between a client's view of a virtual database and the
 * real database behind it, then reads the result back record by record. Requests are converted
 * into an archive the test supplies, with ids and table names mapped to the real side;
 * publications and version syncs go the other way, into an archive the reversion creates. readAll
 * flattens each record so that a test compares plain fields, and clientMessage supplies the sender
 * that writes are checked against and subscriptions are stamped with. The fixture registers one
 * virtual database, -100 on real database 3, before each test.
 */
#include "server/virtual/vir_conv.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/rpm_message.h"
#include "server/core/seri_id_gen.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

constexpr s32 kRealId = 3;
constexpr s32 kVirId = -100;
constexpr const char *kRealName = "realdb_vir_real_database_0";

// One record of a converted archive as the server reads it.
struct Rec {
    // Fields a record does not carry keep these defaults, so 0 or an empty string can also mean
    // that the item was absent.
    u64 opcode = 0;
    s32 dbId = 0;
    std::string table, schema, column, text, pubName;
    u16 nodeId = 0, sid = 0;
    VornSeriId seri {};
};

// Takes the record count, goes to the first record and lets each opcode pick the getters that
// match how the record was written. A record with an opcode not listed still gets an entry with
// its opcode, which is how the scan test sees VORN_OP_SCAN_EXEC.
std::vector<Rec> readAll(ARCHIVE_OBJ_S *a)
{
    std::vector<Rec> out;
    u32 n = 0;
    getArchiveObjOperNum(a, &n);
    mvArchiveObjFristOperPos(a);
    for (u32 i = 0; i < n; i++) {
        Rec r;
        IArchiveStartObjOper(a, &r.opcode);
        char *t = nullptr, *c = nullptr, *s = nullptr;
        switch (r.opcode) {
            case VORN_OP_SCAN_DB_ID:
                IArchiveDBIdDes(a, &r.dbId);
                break;
            case VORN_OP_SET_DB_ID:
                getSetDBIdFromArch(a, &r.dbId);
                break;
            case VORN_OP_SCAN_WHERE: {
                u32 cmp = 0;
                VornValue v {};
                IArchiveScanWhere(a, &t, &c, &cmp, &v);
                break;
            }
            case VORN_OP_SCAN_SIMPLE_WHERE:
                IArchiveScanSimpleWhere(a, &s);
                r.text = s != nullptr ? s : "";
                break;
            case VORN_OP_SET_SERI_ID: {
                bool present = false;
                getSetSeriIdFromArch(a, &r.seri, &present);
                break;
            }
            case VORN_OP_SET_TABLE_NAME: {
                const char *names = nullptr;
                u32 k = 0;
                getSetTableNamesFromArch(a, &names, &k);
                // The getter gives a list of k names; the first is enough here because each test
                // archive writes to one table.
                r.table = k > 0 ? names : "";
                break;
            }
            case VORN_OP_INSERT:
            case VORN_OP_UPDATE: {
                RowOperation op {};
                getSetOpFromArch(a, &op);
                t = op.tableName;
                c = op.columnName;
                break;
            }
            case VORN_OP_SCAN_ALL_COLUMN:
                IArchiveScanAllColumn(a, &t);
                break;
            case VORN_OP_REG_SUB:
            case VORN_OP_DEL_SUB:
            case VORN_OP_SYNC_REG_SUB: {
                SubInfo info {};
                IArchiveSubinfo(a, &info);
                // The publication name has a getter of its own, called after the one for the
                // SubInfo items; info.pubName is not consulted.
                char *p = nullptr;
                IArchivePubNameInfo(a, &p);
                r.dbId = info.dbId;
                t = info.tableName;
                r.pubName = p != nullptr ? p : "";
                r.nodeId = info.nodeId;
                r.sid = info.sessionId;
                break;
            }
            case VORN_OP_PUB_INFO: {
                u64 x = 0, y = 0;
                IArchivePubInfo(a, &r.dbId, &t, &x, &y);
                char *p = nullptr;
                IArchivePubNameInfo(a, &p);
                r.pubName = p != nullptr ? p : "";
                break;
            }
            case VORN_OP_SYNC_DB_VERSION: {
                u64 v = 0;
                IArchiveSyncDbInfo(a, &r.dbId, &v);
                IArchiveSyncTblName(a, &t);
                break;
            }
            default:
                break;
        }
        // VORN_OP_SET_TABLE_NAME has already filled r.table and leaves t null, so the old value
        // has to survive here.
        r.table = t != nullptr ? t : r.table;
        r.column = c != nullptr ? c : "";
        // Asked of every record whatever its opcode; one without the item keeps an empty schema,
        // which the publication test relies on.
        if (getTableSchemaFromArch(a, &s) == 0 && s != nullptr) {
            r.schema = s;
        }
        // A record that lacks an item is no failure here, so an error left by the reads above is
        // cleared before the next record is read.
        a->ops->clearLastError(a);
        out.push_back(r);
    }
    return out;
}

// A client message from (node, sid) holding the archive.
void *clientMessage(ARCHIVE_OBJ_S *a, u16 node, u16 sid)
{
    u32 len = 0;
    getArchiveObjLen(a, &len);
    void *msg = allocRemoteProcessMsg(len);
    serArchiveObj(a, msg, len);
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    rec->head.sNid = node;
    rec->head.sSid = sid;
    return msg;
}

class VirConvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        // The registry is global and outlives a test, so records of an earlier one are cleared
        // before -100 is added.
        resetRegistry();
        // Registered as already created and with serial number 0, which fixes the mapped name of
        // vir_item at vir_item_100_0 for the tests below.
        ASSERT_EQ(0, addLoadedVirDbInfo(kVirId, "vd1", VORN_VIR_DB_STATUS_CREATED, kRealId, kRealName, kType, 0));
        src_ = createArchiveObj();
        dst_ = createArchiveObj();
    }
    void TearDown() override
    {
        freeArchiveObj(src_);
        freeArchiveObj(dst_);
        resetRegistry();
    }
    ARCHIVE_OBJ_S *src_ = nullptr;
    ARCHIVE_OBJ_S *dst_ = nullptr;
};

// The database id record has to lead, since the table records after it are mapped by the virtual
// id it names. Four records go in and four come out: the mapped name takes the place of the table,
// and the client's own name is added as the schema item.
TEST_F(VirConvTest, AScanNamesTheRealDatabaseAndTheMappedTableWithItsOwnNameBeside)
{
    VornValue v {};
    setVornValueString(&v, "k1");
    ASSERT_EQ(0, addScanDbIdToArchive(src_, kVirId));
    ASSERT_EQ(0, addScanAllColumnToArch(src_, "vir_item"));
    ASSERT_EQ(0, addScanWhereToArch(src_, "vir_item", "vir_key", VORN_SCAN_EQ, &v, VORN_OP_SCAN_WHERE));
    ASSERT_EQ(0, addScanExecToArch(src_));
    ASSERT_EQ(0, requestArchiveObjConversion(src_, dst_));
    std::vector<Rec> r = readAll(dst_);
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(kRealId, r[0].dbId);
    EXPECT_EQ("vir_item_100_0", r[1].table);
    EXPECT_EQ("vir_item", r[1].schema);
    EXPECT_EQ("vir_item_100_0", r[2].table);
    EXPECT_EQ("vir_key", r[2].column);
    EXPECT_EQ("vir_item", r[2].schema);
    EXPECT_EQ((u64)VORN_OP_SCAN_EXEC, r[3].opcode);
}

TEST_F(VirConvTest, AFreeConditionIsMappedAndOneReachingAnotherTableRefusesTheScan)
{
    ASSERT_EQ(0, addScanDbIdToArchive(src_, kVirId));
    ASSERT_EQ(0, addScanSimpleWhereToArch(src_, "vir_item.vir_key = 'a'"));
    ASSERT_EQ(0, requestArchiveObjConversion(src_, dst_));
    // Index 1 is the condition, right after the database id record.
    EXPECT_EQ("vir_item_100_0.vir_key = 'a'", readAll(dst_)[1].text);

    // A fresh pair of archives, since src_ and dst_ already hold the first request. The subquery
    // names a table in the mapped form of virtual database -101, so passing the text through could
    // read rows that are not those of -100.
    ARCHIVE_OBJ_S *bad = createArchiveObj();
    ARCHIVE_OBJ_S *out = createArchiveObj();
    addScanDbIdToArchive(bad, kVirId);
    addScanSimpleWhereToArch(bad, "vir_key IN (SELECT vir_key FROM vir_item_101_0)");
    EXPECT_EQ(VORN_ERR_REQ_REFUSED, requestArchiveObjConversion(bad, out));
    freeArchiveObj(bad);
    freeArchiveObj(out);
}

// The server sends the write on under its own node and session, so the client's pair has to travel
// elsewhere in the id: its session in reserved, its node folded into the time by exclusive or. For
// node 7 the time is changed by 7 << 20 = 7340032, and doing the same again with node 7 gives the
// client's time back.
TEST_F(VirConvTest, AWriteKeepsTheClientsSerialIdInsideTheServersOwn)
{
    VornSeriId client {};
    makeVornSeriId(7, 321, &client);
    VornValue v {};
    setVornValueString(&v, "x");
    SetOpDes *des = createSetOpDes();
    ASSERT_EQ(0, addSetDBIdToArch(des->archive, kVirId));
    ASSERT_EQ(0, addSetSeriIdToArch(des->archive, &client));
    ASSERT_EQ(0, createVornSetOp(des, "vir_item", "k1", "vir_value", &v, VORN_OP_INSERT));
    ASSERT_EQ(0, addSetTableNameToArch(des->archive, des));
    // Node 7 and session 321 in the head are the pair the serial id was made with; the write is
    // accepted because they agree.
    void *msg = clientMessage(des->archive, 7, 321);
    ASSERT_EQ(0, requestArchiveObjConversion(des->archive, dst_, msg));
    std::vector<Rec> r = readAll(dst_);
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(kRealId, r[0].dbId);
    VornSeriId own {};
    generateVORNSeriId(&own);
    EXPECT_EQ(own.nodeId, r[1].seri.nodeId) << "the server sends it: its own node";
    EXPECT_EQ(own.sid, r[1].seri.sid);
    EXPECT_EQ(client.time ^ (7u << 20), r[1].seri.time);
    EXPECT_EQ(client.counter, r[1].seri.counter);
    EXPECT_EQ(321, r[1].seri.reserved);
    EXPECT_EQ("vir_item_100_0", r[2].table);
    EXPECT_EQ("vir_item", r[2].schema);
    EXPECT_EQ("vir_item_100_0", r[3].table);

    // The same write from another client under that client's id is refused.
    ARCHIVE_OBJ_S *out = createArchiveObj();
    // The archive is the same, but the head now says session 322 while the serial id inside still
    // says 321; that difference alone causes the refusal.
    void *forged = clientMessage(des->archive, 7, 322);
    EXPECT_EQ(VORN_ERR_REQ_REFUSED, requestArchiveObjConversion(des->archive, out, forged));
    freeRemoteProcessMsg(forged);
    freeRemoteProcessMsg(msg);
    freeArchiveObj(out);
    destorySetOpDes(des);
}

// In the first case the table is one of the type's own and the missing database id is the reason
// for the refusal. In the other three the id is good and the table name is what fails.
TEST_F(VirConvTest, OnlyTheVirtualDatabasesOwnTablesAreMapped)
{
    struct Case {
        bool withDbId;
        const char *table;
    } cases[] = {
        {false, "vir_item"},          // no database named first
        {true, "vir_db_record"},      // a table of another type
        {true, "db_instance_record"}, // a server table
        {true, "vir_item_101_0"},     // another virtual database's table
    };
    for (const Case &c : cases) {
        SetOpDes *des = createSetOpDes();
        ARCHIVE_OBJ_S *out = createArchiveObj();
        VornValue v {};
        setVornValueString(&v, "x");
        if (c.withDbId) {
            addSetDBIdToArch(des->archive, kVirId);
        }
        createVornSetOp(des, c.table, "1", "vir_value", &v, VORN_OP_INSERT);
        EXPECT_NE(0, requestArchiveObjConversion(des->archive, out)) << c.table;
        freeArchiveObj(out);
        destorySetOpDes(des);
    }
}

// A virtual database's tables are its type's, made and dropped with it: a
// client's create or delete of one is refused as a table that may not be
// modified (12), where it once failed without a reason.
TEST_F(VirConvTest, ATableOperationOnAVirtualDatabaseIsRefused)
{
    // Both requests carry a registered database id and one of its own tables, so the refusal can
    // come only from the operation itself. The exact code is compared, not just a nonzero result,
    // because the client is told the reason by it.
    for (u64 op : {VORN_OP_CREATE_TABLE, VORN_OP_DELETE_TABLE}) {
        SetOpDes *des = createSetOpDes();
        ARCHIVE_OBJ_S *out = createArchiveObj();
        VornValue v {};
        ASSERT_EQ(0, addSetDBIdToArch(des->archive, kVirId));
        ASSERT_EQ(0, createVornSetOp(des, "vir_item", "", "", &v, static_cast<u32>(op)));
        EXPECT_EQ(VORN_ERR_NOT_DISK_DB, requestArchiveObjConversion(des->archive, out)) << op;
        freeArchiveObj(out);
        destorySetOpDes(des);
    }
}

// SetUp registers -100 alone, so -105 is in the range of virtual ids but has no record behind it.
TEST_F(VirConvTest, ARequestOnAVirtualDatabaseThatIsGoneIsRefused)
{
    ASSERT_EQ(0, addScanDbIdToArchive(src_, -105));
    EXPECT_NE(0, requestArchiveObjConversion(src_, dst_));
}

TEST_F(VirConvTest, SubscriptionsPointAtTheRealDatabaseForTheClientThatSentThem)
{
    // Either the id or the publication name can lead to the virtual database. In the first row the
    // id does: -100 becomes 3 and the default name stays. In the other two the id is not a virtual
    // one and passes unchanged, while the name vd1 is looked up and replaced by the real
    // database's name; the table is mapped in all three.
    struct Case {
        s32 dbId;
        const char *pubName;
        s32 wantId;
        const char *wantPub;
    } cases[] = {
        {kVirId, VORN_DB_DEFAULT_NAME, kRealId, VORN_DB_DEFAULT_NAME},
        {888888, "vd1", 888888, kRealName},
        {0, "vd1", 0, kRealName},  // a name without the id, as the server reads one
    };
    for (const Case &c : cases) {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        ARCHIVE_OBJ_S *out = createArchiveObj();
        SubInfo info {};
        info.nodeId = 1;  // the record's own address items are not trusted
        info.sessionId = 1;
        info.dbId = c.dbId;
        info.tableName = const_cast<char *>("vir_item");
        info.pubName = c.pubName;
        OArchiveStartObjOper(a, VORN_OP_REG_SUB);
        OArchiveSubinfo(a, &info);
        // The record claims node 1 and session 1 but the message comes from node 4 and session
        // 200, and the result must carry the second pair.
        void *msg = clientMessage(a, 4, 200);
        ASSERT_EQ(0, requestArchiveObjConversion(a, out, msg));
        std::vector<Rec> r = readAll(out);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.wantId, r[0].dbId);
        EXPECT_EQ(c.wantPub, r[0].pubName);
        EXPECT_EQ("vir_item_100_0", r[0].table);
        EXPECT_EQ(4, r[0].nodeId);
        EXPECT_EQ(200, r[0].sid);
        freeRemoteProcessMsg(msg);
        freeArchiveObj(a);
        freeArchiveObj(out);
    }
}

TEST_F(VirConvTest, ASubscriptionOfADeletedVirtualDatabaseIsDroppedAndARealOnePassesUnchanged)
{
    SubInfo gone {};
    gone.dbId = -150;
    gone.tableName = const_cast<char *>("vir_item");
    SubInfo real {};
    real.dbId = 5;
    real.tableName = const_cast<char *>("disk_item");
    // Both records share one archive, with the lost database first, to show that it costs its own
    // record and not the one after it. The call still returns 0, unlike a scan of a missing
    // database, which is refused as a whole.
    for (const SubInfo *info : {&gone, &real}) {
        OArchiveStartObjOper(src_, VORN_OP_DEL_SUB);
        OArchiveSubinfo(src_, info);
    }
    ASSERT_EQ(0, requestArchiveObjConversion(src_, dst_));
    std::vector<Rec> r = readAll(dst_);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(5, r[0].dbId);
    EXPECT_EQ("disk_item", r[0].table);
}

// The record holds the same items as a plain subscription, so it is the opcode that the request
// path turns down. The second half proves this with the same src_, which must still be readable
// from its first record after the failed attempt.
TEST_F(VirConvTest, ARecordOutsideTheTableFailsTheWholeConversion)
{
    SubInfo info {};
    info.dbId = kVirId;
    info.tableName = const_cast<char *>("vir_item");
    OArchiveStartObjOper(src_, VORN_OP_SYNC_REG_SUB);
    OArchiveSubinfo(src_, &info);
    EXPECT_NE(0, requestArchiveObjConversion(src_, dst_));
    // A re-subscribe reads every record as a subscription.
    ARCHIVE_OBJ_S *out = createArchiveObj();
    ASSERT_EQ(0, resubscribeArchiveObjConversion(src_, out, nullptr));
    std::vector<Rec> r = readAll(out);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(kRealId, r[0].dbId);
    freeArchiveObj(out);
}

// Nothing is registered for -123, so the virtual id and the table name must come from the mapped
// name alone. Five records go in and five come out in the same order: database id, serial id,
// update, table names, publication.
TEST_F(VirConvTest, APublicationOfAMappedTableReachesItsSubscriberInTheVirtualForm)
{
    VornSeriId seri {};
    makeVornSeriId(1, 2, &seri);
    VornValue v {};
    setVornValueString(&v, "x");
    SetOpDes *des = createSetOpDes();
    addSetDBIdToArch(des->archive, kRealId);
    addSetSeriIdToArch(des->archive, &seri);
    createVornSetOp(des, "vir_item_123_4", "k", "vir_value", &v, VORN_OP_UPDATE);
    // Added straight after the set operation so that it becomes the schema item of that record,
    // the one at index 2.
    addSetTableSchemaToArch(des->archive, "vir_item");
    addSetTableNameToArch(des->archive, des);
    OArchiveStartObjOper(des->archive, VORN_OP_PUB_INFO);
    OArchivePubInfo(des->archive, kRealId, VORN_DB_DEFAULT_NAME, "vir_item_123_4", 6, 7);
    // The reversion creates this archive and the test frees it.
    ARCHIVE_OBJ_S *out = nullptr;
    ASSERT_EQ(0, requestArchiveObjReversion("vir_item_123_4", des->archive, &out));
    std::vector<Rec> r = readAll(out);
    ASSERT_EQ(5u, r.size());
    EXPECT_EQ(-123, r[0].dbId);
    EXPECT_EQ((u64)VORN_OP_SET_SERI_ID, r[1].opcode);
    EXPECT_EQ("vir_item", r[2].table);
    EXPECT_EQ("", r[2].schema) << "item 15 is not written back";
    EXPECT_EQ("vir_item", r[3].table);
    EXPECT_EQ(-123, r[4].dbId);
    EXPECT_EQ("vir_item", r[4].table);
    EXPECT_EQ(VORN_DB_DEFAULT_NAME, r[4].pubName);
    freeArchiveObj(out);
    // The publication's own archive is left where its writer had it: the
    // next subscriber's items go into the publication record.
    OArchivePubInfo(des->archive, kRealId, VORN_DB_DEFAULT_NAME, "vir_item_123_4", 8, 9);
    // Had the reversion moved the write position, the items just added would have landed in
    // another record. The last record must still be the publication, and the update at index 2
    // must still name the mapped table.
    std::vector<Rec> again = readAll(des->archive);
    EXPECT_EQ((u64)VORN_OP_PUB_INFO, again.back().opcode);
    EXPECT_EQ((u64)VORN_OP_UPDATE, again[2].opcode);
    EXPECT_EQ("vir_item_123_4", again[2].table);
    destorySetOpDes(des);
}

// A table record has nothing to tell a client of the virtual database, so it drops out while the
// call succeeds: two records go in and one comes out.
TEST_F(VirConvTest, AVersionSyncIsRevertedAndTableRecordsAreDropped)
{
    OArchiveStartObjOper(src_, VORN_OP_SYNC_DB_VERSION);
    OArchiveSyncDbInfo(src_, kRealId, "vir_item_100_0", 42);
    OArchiveStartObjOper(src_, VORN_OP_CREATE_TABLE);
    ARCHIVE_OBJ_S *out = nullptr;
    ASSERT_EQ(0, requestArchiveObjReversion("vir_item_100_0", src_, &out));
    std::vector<Rec> r = readAll(out);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(kVirId, r[0].dbId);
    EXPECT_EQ("vir_item", r[0].table);
    freeArchiveObj(out);
    // A table name that is not mapped gives nothing to send.
    EXPECT_NE(0, requestArchiveObjReversion("vir_item", src_, &out));
    // The variable still held the address of the freed archive when the second call began, so a
    // null here shows that a failed reversion resets it and leaves the caller nothing to free.
    EXPECT_EQ(nullptr, out);
}

}  // namespace
