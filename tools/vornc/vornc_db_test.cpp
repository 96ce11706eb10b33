/*
 * Checks the request builders by walking the archives they return record by record, and the answer
 * readers by feeding them replies made by hand. No server is involved: opcodes gives the order of
 * the records, the protocol's own getters read single items back, and replyOf serialises an
 * archive into the Reply a call would deliver. Reading moves a position inside the archive, so a
 * test goes back to the first record before it reads items, and starts each record before reading
 * from it. Archives from the builders are freed by the test, those given to replyOf by replyOf.
 */
#include "tools/vornc/vornc_db.h"

#include <gtest/gtest.h>

#include "outside/nodefabric/node_identity.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// Walks from the first record until no further one starts. The read position is left at the end,
// so items can be read afterwards only after going back to the start.
std::vector<u64> opcodes(ARCHIVE_OBJ_S *a)
{
    std::vector<u64> out;
    u64 code = 0;
    (void)mvArchiveObjFristOperPos(a);
    while (IArchiveStartObjOper(a, &code) == 0) {
        out.push_back(code);
    }
    return out;
}

// Takes the archive over and frees it, which lets a test pass a freshly created one in the same
// expression. The opcode is set separately because a Reply holds it beside the payload.
Reply replyOf(ARCHIVE_OBJ_S *a, u64 opcode)
{
    Reply r;
    r.opcode = opcode;
    u32 len = 0;
    EXPECT_EQ(getArchiveObjLen(a, &len), 0);
    r.payload.resize(len);
    EXPECT_EQ(serArchiveObj(a, r.payload.data(), len), 0);
    freeArchiveObj(a);
    return r;
}

TEST(VorncDb, SetRequestCarriesDatabaseOperationsAndTables)
{
    ARCHIVE_OBJ_S *a = buildSetRequest(4, {SetOperation{VORN_OP_INSERT, "disk_item", "k1", "amount", "12"},
                                           SetOperation{VORN_OP_UPDATE, "disk_item", "k1", "note", "x y"}});
    ASSERT_NE(a, nullptr);
    // Two operations give five records: the database and serial ids lead, the operations keep the
    // order of the vector, and the table names come once at the end.
    EXPECT_EQ(opcodes(a), (std::vector<u64>{VORN_OP_SET_DB_ID, VORN_OP_SET_SERI_ID, VORN_OP_INSERT, VORN_OP_UPDATE,
                                            VORN_OP_SET_TABLE_NAME}));
    (void)mvArchiveObjFristOperPos(a);
    u64 code = 0;
    s32 dbId = 0;
    ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);
    ASSERT_EQ(getSetDBIdFromArch(a, &dbId), 0);
    EXPECT_EQ(dbId, 4);
    // Starting a record without reading its items is enough to step over it.
    ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);  // the serial id: see below
    RowOperation op{};
    ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);
    ASSERT_EQ(getSetOpFromArch(a, &op), 0);
    EXPECT_EQ(op.value.type, 3u);  // a whole number travels as s64
    EXPECT_EQ(op.value.value.s, 12);
    ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);
    ASSERT_EQ(getSetOpFromArch(a, &op), 0);
    EXPECT_EQ(op.value.type, 8u);
    // The length is used to build the string, as the value is not taken to be terminated.
    EXPECT_EQ(std::string(op.value.value.str, op.value.length), "x y");
    freeArchiveObj(a);
}

// The serial id of a write, as the server reads it; fails the test when
// the request carries none.
VornSeriId seriIdOf(ARCHIVE_OBJ_S *a)
{
    VornSeriId id{};
    bool present = false;
    u64 code = 0;
    (void)mvArchiveObjFristOperPos(a);
    // Only the first two records are searched, so a serial id placed after an operation counts as
    // missing.
    for (u32 i = 0; i < 2 && IArchiveStartObjOper(a, &code) == 0; i++) {
        if (code == VORN_OP_SET_SERI_ID) {
            EXPECT_EQ(getSetSeriIdFromArch(a, &id, &present), 0);
        }
    }
    EXPECT_TRUE(present) << "a write without a serial id";
    return id;
}

// Every write carries a serial id of its own, right behind the database id
// (so the server knows a repeated copy before it checks an operation), made
// for this process's node and sid.
TEST(VorncDb, EveryWriteCarriesItsOwnSerialId)
{
    const std::vector<SetOperation> ops = {SetOperation{VORN_OP_INSERT, "disk_item", "k1", "amount", "1"}};
    // Both requests are built from the same operations, so nothing but the serial id can tell them
    // apart.
    ARCHIVE_OBJ_S *a = buildSetRequest(4, ops);
    ARCHIVE_OBJ_S *b = buildSetRequest(4, ops);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    VornSeriId first = seriIdOf(a);
    VornSeriId second = seriIdOf(b);
    EXPECT_EQ(compareVORNSeriId(&first, &second), 0) << "two writes share a serial id";
    EXPECT_EQ(first.nodeId, getLocalNodeId());
    EXPECT_EQ(first.sid, getLocalSid());
    freeArchiveObj(a);
    freeArchiveObj(b);
}

// A frame built for another process to send (vornc raw) carries no serial
// id: the server would refuse one that does not name its sender.
TEST(VorncDb, AFrameForAnotherSenderCarriesNoSerialId)
{
    ARCHIVE_OBJ_S *a = buildSetRequest(4, {SetOperation{VORN_OP_INSERT, "disk_item", "k1", "amount", "1"}}, false);
    ASSERT_NE(a, nullptr);
    u64 code = 0;
    (void)mvArchiveObjFristOperPos(a);
    // The first two records cover the place right behind the database id, where a serial id would
    // stand.
    for (u32 i = 0; i < 2 && IArchiveStartObjOper(a, &code) == 0; i++) {
        EXPECT_NE(code, (u64)VORN_OP_SET_SERI_ID);
    }
    freeArchiveObj(a);
}

TEST(VorncDb, CreateTableCarriesTheObjectOfANewTable)
{
    struct Case {
        const char *table;
        const char *object;
        const char *schemaRead;  // what the server reads as the table's object
    };
    // The second case gives no object, and the reader then answers the table's own name as its
    // object.
    const Case cases[] = {{"newtab", "disk_item", "disk_item"}, {"disk_item", "", "disk_item"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        ARCHIVE_OBJ_S *a = buildSetRequest(4, {SetOperation{VORN_OP_CREATE_TABLE, c.table, "", "", "", c.object}});
        ASSERT_NE(a, nullptr);
        (void)mvArchiveObjFristOperPos(a);
        u64 code = 0;
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);  // database id
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);  // serial id
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);
        EXPECT_EQ(code, (u64)VORN_OP_CREATE_TABLE);
        RowOperation op{};
        ASSERT_EQ(getSetOpFromArch(a, &op), 0);
        EXPECT_STREQ(op.tableName, c.table);
        // The object is read from the create record itself, which shows that it was attached to
        // that operation.
        EXPECT_STREQ(op.schemaTableName, c.schemaRead);
        freeArchiveObj(a);
    }
}

// A row operation on a table created under a new name carries the object
// whose layout the table has; on the object's own table it carries none.
TEST(VorncDb, SetOnARenamedTableCarriesItsObject)
{
    struct Case {
        u64 opcode;
        const char *object;
        const char *schemaRead;
    };
    // The three row operations must carry the object alike. The last case leaves it out, so the
    // reader falls back to the table name, "newtab", and not to "disk_item".
    const Case cases[] = {{VORN_OP_INSERT, "disk_item", "disk_item"},
                          {VORN_OP_UPDATE, "disk_item", "disk_item"},
                          {VORN_OP_DELETE, "disk_item", "disk_item"},
                          {VORN_OP_INSERT, "", "newtab"}};
    for (const Case &c : cases) {
        // The trace joins opcode and object, since the opcode alone would not tell the two insert
        // cases apart.
        SCOPED_TRACE(std::to_string(c.opcode) + c.object);
        ARCHIVE_OBJ_S *a = buildSetRequest(4, {SetOperation{c.opcode, "newtab", "k1", "amount", "5", c.object}});
        ASSERT_NE(a, nullptr);
        (void)mvArchiveObjFristOperPos(a);
        u64 code = 0;
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);  // database id
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);  // serial id
        ASSERT_EQ(IArchiveStartObjOper(a, &code), 0);
        EXPECT_EQ(code, c.opcode);
        RowOperation op{};
        ASSERT_EQ(getSetOpFromArch(a, &op), 0);
        EXPECT_STREQ(op.tableName, "newtab");
        EXPECT_STREQ(op.key, "k1");
        EXPECT_STREQ(op.schemaTableName, c.schemaRead);
        freeArchiveObj(a);
    }
}

TEST(VorncDb, ScanRequestOrderAndConditions)
{
    ScanRequest scan;
    scan.dbId = 2;
    scan.table = "disk_item";
    scan.columns = {"item_key", "amount"};
    scan.conditions = {ScanCondition{"amount", VORN_SCAN_GE, "3"}};
    scan.freeCondition = "amount < 10";
    // The offset stays 0, so the limit alone has to bring the limit record.
    scan.limit = 5;
    ARCHIVE_OBJ_S *a = buildScanRequest(scan);
    ASSERT_NE(a, nullptr);
    // Two columns give two column records, then come the condition, the free text, the limit and
    // the exec record, whatever order the fields were set in.
    EXPECT_EQ(opcodes(a), (std::vector<u64>{VORN_OP_SCAN_DB_ID, VORN_OP_SCAN_COLUMN, VORN_OP_SCAN_COLUMN,
                                            VORN_OP_SCAN_WHERE, VORN_OP_SCAN_SIMPLE_WHERE, VORN_OP_SCAN_LIMIT,
                                            VORN_OP_SCAN_EXEC}));
    freeArchiveObj(a);
    // Emptying the optional fields of the same scan leaves the smallest request: database id, all
    // columns, exec.
    scan.columns.clear();
    scan.conditions.clear();
    scan.freeCondition.clear();
    scan.limit = 0;
    a = buildScanRequest(scan);
    EXPECT_EQ(opcodes(a), (std::vector<u64>{VORN_OP_SCAN_DB_ID, VORN_OP_SCAN_ALL_COLUMN, VORN_OP_SCAN_EXEC}));
    freeArchiveObj(a);
}

// A scan of a table created under a new name names the table's object in
// every record that names the table; without an object none does.
TEST(VorncDb, ScanOfARenamedTableCarriesItsObject)
{
    // The empty string is the case without an object, where the field must add nothing.
    for (const char *object : {"disk_item", ""}) {
        SCOPED_TRACE(object);
        ScanRequest scan;
        scan.dbId = 2;
        scan.table = "newtab";
        scan.conditions = {ScanCondition{"amount", VORN_SCAN_GT, "3"}};
        scan.object = object;
        // Both ways of asking for columns are tried, because the builder attaches the object in
        // separate branches for them.
        for (bool all : {true, false}) {
            scan.columns = all ? std::vector<std::string>{} : std::vector<std::string>{"amount"};
            ARCHIVE_OBJ_S *a = buildScanRequest(scan);
            ASSERT_NE(a, nullptr);
            (void)mvArchiveObjFristOperPos(a);
            u64 code = 0;
            u32 naming = 0;
            while (IArchiveStartObjOper(a, &code) == 0) {
                // The database id and exec records name no table, so no object is looked for in
                // them.
                if (code != VORN_OP_SCAN_ALL_COLUMN && code != VORN_OP_SCAN_COLUMN && code != VORN_OP_SCAN_WHERE) {
                    continue;
                }
                naming++;
                char *schema = nullptr;
                s32 got = getTableSchemaFromArch(a, &schema);
                if (object[0] != '\0') {
                    ASSERT_EQ(got, 0);
                    EXPECT_STREQ(schema, object);
                } else {
                    // A missing object may show as a failed read or as a null name; either is
                    // accepted.
                    EXPECT_TRUE(got != 0 || schema == nullptr);
                    // The failed read may leave an error set on the archive, so it is cleared
                    // before the walk goes on.
                    a->ops->clearLastError(a);
                }
            }
            // One column record, of either kind, and one condition make two. The count also keeps
            // the test from passing when the loop met no such record.
            EXPECT_EQ(naming, 2u);
            freeArchiveObj(a);
        }
    }
}

TEST(VorncDb, ComparisonsAndCodeNames)
{
    // The start value differs from the expected code, so the check below shows that the call wrote
    // it.
    u32 c = 99;
    EXPECT_TRUE(parseComparison(">=", &c));
    EXPECT_EQ(c, (u32)VORN_SCAN_GE);
    EXPECT_FALSE(parseComparison("=>", &c));
    EXPECT_STREQ(resultCodeName(5), "VORN_ERR_KEY_EXIST");
    EXPECT_STREQ(resultCodeName(87), "VORN_ERR_IN_PROCESS");
    EXPECT_STREQ(resultCodeName(12345), "unknown");
    // Code 6 in an error answer must come out as name, number and meaning together.
    EXPECT_EQ(describeAnswer(replyOf(createAckArchive(6, VORN_OP_ERROR), VORN_OP_ERROR)),
              "error VORN_ERR_KEY_NOT_EXIST (6): no row has that key (or, deleting a table, no such table)");
    // An acknowledgement that carries code 0 is no refusal, so the text is a plain "ok".
    EXPECT_EQ(describeAnswer(replyOf(createAckArchive(0, VORN_OP_SET), VORN_OP_SET)), "ok");
}

// An open is answered with the database's id (in-memory ones negative).
TEST(VorncDb, OpenAnswerCarriesTheDatabaseId)
{
    s32 id = 0;
    EXPECT_TRUE(dbIdOfAnswer(replyOf(createDbIdDesArch(-2, VORN_OP_OPEN_DB), VORN_OP_OPEN_DB), &id));
    EXPECT_EQ(id, -2);
    // A plain acknowledgement decodes well but its first record is not the db-id record, so no id
    // is found.
    EXPECT_FALSE(dbIdOfAnswer(replyOf(createAckArchive(0, VORN_OP_SET), VORN_OP_SET), &id));
    // An error answer is turned down by its opcode, before its payload is decoded.
    EXPECT_FALSE(dbIdOfAnswer(replyOf(createAckArchive(3, VORN_OP_ERROR), VORN_OP_ERROR), &id));
}

TEST(VorncDb, ScanResultAsTable)
{
    ARCHIVE_OBJ_S *summary = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(summary, VORN_OP_RESULT_COLUMN_NUM), 0);
    // The column count written here must agree with the number of column records added below.
    summary->ops->setUint32(summary, 33, 2);
    const char *names[] = {"item_key", "amount"};
    // The types match the rows below: 8 for the text key and 3 for the whole number, as valueOf
    // assigns them.
    const s32 types[] = {8, 3};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(OArchiveStartObjOper(summary, VORN_OP_RESULT_COLUMN_INFO), 0);
        summary->ops->setString(summary, 36, "disk_item");
        summary->ops->setString(summary, 35, names[i]);
        summary->ops->setInt32(summary, 34, types[i]);
    }
    u32 len = 0;
    ASSERT_EQ(getArchiveObjLen(summary, &len), 0);
    // The summary travels as bytes inside the result, so it is serialised on its own first and its
    // archive is freed before the result is built.
    std::vector<u8> blob(len);
    ASSERT_EQ(serArchiveObj(summary, blob.data(), len), 0);
    freeArchiveObj(summary);
    ARCHIVE_OBJ_S *result = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(result, VORN_OP_RESULT_SUMMARY), 0);
    result->ops->setBlob(result, 38, blob.data(), len);
    struct Row {
        const char *key;
        s64 amount;
    } rows[] = {{"alpha", 1}, {"b", 12345}};
    for (const Row &r : rows) {
        ASSERT_EQ(OArchiveStartObjOper(result, VORN_OP_RESULT_RECORD), 0);
        // The cells of a record are numbered by column from 0, so item 0 is the key and item 1 the
        // amount.
        result->ops->setString(result, 0, r.key);
        result->ops->setInt64(result, 1, r.amount);
    }
    std::string text;
    // This overload passes no real limit, so the count line carries no note that more rows may
    // exist.
    ASSERT_EQ(formatScanResult(replyOf(result, VORN_OP_SCAN), &text), 0);
    // The header sets both widths here: "item_key" is 8 wide and "amount" 6, so "12345" gets one
    // space and "1" gets five. The rule has 8 dashes, "-+-", then 6 dashes. The last column is
    // padded too, which is why the lines end in spaces.
    EXPECT_EQ(text,
              "item_key | amount\n"
              "---------+-------\n"
              "alpha    | 1     \n"
              "b        | 12345 \n"
              "(2 rows)\n");
    // The opcode says scan, but the payload starts with no summary record, and that alone makes
    // the formatter answer -1.
    Reply notScan = replyOf(createAckArchive(0, VORN_OP_SCAN), VORN_OP_SCAN);
    EXPECT_EQ(formatScanResult(notScan, &text), -1);
}

}  // namespace
}  // namespace vornc
