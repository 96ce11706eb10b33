// Round trip of every record kind through the archive layer: each case builds
// a record with the writers, the archive is serialised and read back as a
// receiver would, and the readers must give back what was written (or the
// defaults of absent optional items).
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Owns one archive and frees it at the end of the scope, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would free the same archive twice.
struct ArchPtr {
    ARCHIVE_OBJ_S *a = nullptr;
    explicit ArchPtr(ARCHIVE_OBJ_S *x = nullptr) : a(x) {}
    ~ArchPtr() { freeArchiveObj(a); }
    ArchPtr(const ArchPtr &) = delete;
    ArchPtr &operator=(const ArchPtr &) = delete;
};

// Serialises and deserialises, as the transport does.
ARCHIVE_OBJ_S *wire(ARCHIVE_OBJ_S *a)
{
    // Returns a new archive that the caller owns; the one passed in stays with its owner. Null
    // means that measuring, serialising or reading back failed.
    u32 len = 0;
    if (getArchiveObjLen(a, &len) != 0) {
        return nullptr;
    }
    std::vector<u8> buf(len);
    if (serArchiveObj(a, buf.data(), len) != 0) {
        return nullptr;
    }
    // buf ends with this function, so the checks rely on the received archive not pointing into
    // it.
    return deserArchiveObj(buf.data(), len);
}

// Reads the next record and checks its opcode.
void nextRecord(ARCHIVE_OBJ_S *a, u64 opcode)
{
    // Steps to the next record, so a check has to call it in the order the records were written. A
    // failed ASSERT leaves only this helper: the calling check carries on and may report follow-up
    // failures, of which the first is the one to look at.
    u64 got = 0;
    ASSERT_EQ(IArchiveStartObjOper(a, &got), 0);
    ASSERT_EQ(got, opcode);
}

// One round trip. build hands its archive to the test, which frees it; check only borrows the
// received one. A case has no access to the sent archive in check, so expected values are repeated
// there.
struct Case {
    const char *name;
    // Builds the archive to send (a new one).
    std::function<ARCHIVE_OBJ_S *()> build;
    // Reads the received archive and checks it.
    std::function<void(ARCHIVE_OBJ_S *)> check;
};

// Archive of one record opened with opcode and filled by writer.
ARCHIVE_OBJ_S *oneRecord(u64 opcode, const std::function<void(ARCHIVE_OBJ_S *)> &writer, u32 itemNum = 52)
{
    // The writer's return values are dropped here. A failed write is noticed later, when the
    // round-trip test asks the sent archive for its last error.
    ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(itemNum);
    // The null test comes first, so no record is started on an archive that could not be created.
    if (a == nullptr || OArchiveStartObjOper(a, opcode) != 0) {
        freeArchiveObj(a);
        return nullptr;
    }
    writer(a);
    return a;
}

// Starts with a zero byte, so code that handled a blob as text would see an empty string, and ends
// with bytes above 0x7f. It is kept at file level because a VornValue holds only a pointer to the
// bytes, and both build and check need them.
const u8 kBlob[] = {0, 1, 2, 0xfe, 0xff};

// Builds the full list in a fixed order. It is called once to count the cases and once more to run
// them, so the order and number of entries must not differ between calls.
std::vector<Case> cases()
{
    std::vector<Case> c;
    // Database descriptors.
    c.push_back({"create plain db, optional items absent",
                 [] {
                     return oneRecord(VORN_OP_CREATE_DB, [](ARCHIVE_OBJ_S *a) { OArchiveCreateDBDes(a, "db1", "type1"); },
                                      26);
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_CREATE_DB);
                     char *name = nullptr, *type = nullptr, *parent = nullptr, *tables = nullptr;
                     // store and opt start at 9 so that the expected 0 proves the readers wrote
                     // the default and did not merely leave the variable alone.
                     s32 store = 9, mode = 0, opt = 9;
                     EXPECT_EQ(IArchiveCreateDBDes(a, &name, &type), 0);
                     EXPECT_STREQ(name, "db1");
                     EXPECT_STREQ(type, "type1");
                     // With store 0 the reader succeeds without a parent or a table list; the case
                     // after next shows that store 1 makes the parent mandatory.
                     EXPECT_EQ(IArchiveCreateViewDBDes(a, &store, &parent, &mode, &tables), 0);
                     EXPECT_EQ(store, 0);
                     EXPECT_EQ(IArchiveCreateDBVirModeDes(a, &opt), 0);
                     EXPECT_EQ(opt, 0);
                     // Looking for an absent optional item sets an error in the archive. The
                     // readers must have cleared it, or a later reader that asks for the last
                     // error would fail for an item that may be missing.
                     EXPECT_EQ(a->ops->getLastError(a), 0);
                 }});
    c.push_back({"create view db with every item",
                 [] { return createDbDesArch("v1", "viewtype", 1, "parent", 3, "t1,t2", 2); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_CREATE_DB);
                     char *name = nullptr, *type = nullptr, *parent = nullptr, *tables = nullptr;
                     s32 store = 0, mode = 0, opt = 0;
                     EXPECT_EQ(IArchiveCreateDBDes(a, &name, &type), 0);
                     EXPECT_EQ(IArchiveCreateViewDBDes(a, &store, &parent, &mode, &tables), 0);
                     EXPECT_EQ(store, 1);
                     EXPECT_STREQ(parent, "parent");
                     EXPECT_EQ(mode, 3);
                     EXPECT_STREQ(tables, "t1,t2");
                     EXPECT_EQ(IArchiveCreateDBVirModeDes(a, &opt), 0);
                     EXPECT_EQ(opt, 2);
                 }});
    c.push_back({"view db without its parent fails",
                 [] {
                     return oneRecord(VORN_OP_CREATE_DB, [](ARCHIVE_OBJ_S *a) {
                         OArchiveCreateDBDes(a, "v", "t");
                         // Item 21 holds the store value. Setting it to 1 directly, with no parent
                         // item, gives a record that claims to be a view but names no parent.
                         a->ops->setInt32(a, 21, 1);
                     });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_CREATE_DB);
                     char *parent = nullptr, *tables = nullptr;
                     s32 store = 0, mode = 0;
                     // The view reader has to fail here: a default parent would hide a broken
                     // request, unlike the absent items of a plain database.
                     EXPECT_NE(IArchiveCreateViewDBDes(a, &store, &parent, &mode, &tables), 0);
                 }});
    c.push_back({"delete db", [] { return deleteDbDesArch("gone"); },
                 [](ARCHIVE_OBJ_S *a) {
                     char *name = nullptr;
                     // No nextRecord comes before this call: getDelDbDesArch steps to the record
                     // itself. Calling both would skip past the single record. The close, flush,
                     // database info and instance readers below work in the same way.
                     EXPECT_EQ(getDelDbDesArch(a, &name), 0);
                     EXPECT_STREQ(name, "gone");
                 }});
    c.push_back({"open db", [] { return openDbDesArch("odb"); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_OPEN_DB);
                     char *name = nullptr;
                     EXPECT_EQ(IArchiveOpenDBDes(a, &name), 0);
                     EXPECT_STREQ(name, "odb");
                 }});
    // A negative id shows that the value keeps its sign on the way.
    c.push_back({"close db", [] { return closeDbDesArch(-7); },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     EXPECT_EQ(getCloseDbDesArch(a, &id), 0);
                     EXPECT_EQ(id, -7);
                 }});
    // The record is opened with opcode 999 and id 12, and the flush reader still returns 12. It
    // does not select by opcode, so its success says nothing about what kind of request the record
    // is.
    c.push_back({"flush db read whatever the record opcode", [] { return createDbIdDesArch(12, 999); },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     EXPECT_EQ(getFlushDbDesArch(a, &id), 0);
                     EXPECT_EQ(id, 12);
                 }});
    c.push_back({"table description", [] { return createTableDesArch("tbl"); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_CREATE_TABLE_DES);
                     char *t = nullptr;
                     EXPECT_EQ(IArchiveTableDes(a, &t), 0);
                     EXPECT_STREQ(t, "tbl");
                 }});
    c.push_back({"database info", [] { return oneRecord(VORN_OP_EXPORT, [](ARCHIVE_OBJ_S *a) {
                                           // The writer takes the option before the node: 1 is
                                           // read back as opt and 3 as node.
                                           OArchiveDBInfo(a, "/pkg/x", "dbx", 1, 3);
                                       }, 5); },
                 [](ARCHIVE_OBJ_S *a) {
                     char *path = nullptr, *name = nullptr;
                     u32 opt = 0;
                     u16 node = 0;
                     EXPECT_EQ(getDBInfoFromArch(a, &path, &name, &opt, &node), 0);
                     EXPECT_STREQ(path, "/pkg/x");
                     EXPECT_STREQ(name, "dbx");
                     EXPECT_EQ(opt, 1u);
                     EXPECT_EQ(node, 3);
                 }});
    c.push_back({"instance command", [] { return createProcInstanceArch("dbi", 4, VORN_OP_STOP_INSTANCE); },
                 [](ARCHIVE_OBJ_S *a) {
                     char *name = nullptr;
                     u32 cmd = 0;
                     EXPECT_EQ(getInstanceCmdFromArch(a, &name, &cmd), 0);
                     EXPECT_STREQ(name, "dbi");
                     EXPECT_EQ(cmd, 4u);
                 }});
    // Management replies.
    c.push_back({"status reply", [] { return createVornStatusDesArch(3, VORN_OP_QUERY_STATUS); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_STATUS);
                     u16 s = 0;
                     EXPECT_EQ(IArchiveVornStatusDes(a, &s), 0);
                     EXPECT_EQ(s, 3);
                 }});
    // The state is a signed value; -2 would come back as a large positive number if either side
    // treated it as unsigned and widened it.
    c.push_back({"active ping reply", [] { return createVornActivePingArch(-2, VORN_OP_ACTIVE_PING); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_ACTIVE_PING);
                     s32 s = 0;
                     EXPECT_EQ(IArchiveVornActivePingState(a, &s), 0);
                     EXPECT_EQ(s, -2);
                 }});
    c.push_back({"log status reply", [] { return createVersionStateArch(1, VORN_OP_QUERY_LOG_STATUS); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_LOG_STATUS);
                     s32 s = 0;
                     EXPECT_EQ(IArchiveQueryVersionState(a, &s), 0);
                     EXPECT_EQ(s, 1);
                 }});
    c.push_back({"backup files reply", [] { return createVornBackupFilesDesArch("a.bak;b.bak"); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_BACKUP_FILES);
                     char *t = nullptr;
                     EXPECT_EQ(IArchiveVornBackupFilesDes(a, &t), 0);
                     EXPECT_STREQ(t, "a.bak;b.bak");
                 }});
    c.push_back({"cfgdb backup reply", [] { return createVornCfgdbBackupDesArch("prod", 20170937, 1700000000ULL); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_CFGDB_BACKUP);
                     char *n = nullptr;
                     u32 v = 0;
                     u64 t = 0;
                     EXPECT_EQ(IArchiveVornCfgdbBackupDes(a, &n, &v, &t), 0);
                     EXPECT_STREQ(n, "prod");
                     EXPECT_EQ(v, 20170937u);
                     EXPECT_EQ(t, 1700000000ULL);
                 }});
    c.push_back({"schema version reply", [] { return createVornSchemaVersionDesArch(20170937, 42); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_SCHEMA_VERSION);
                     u32 v = 0;
                     u64 t = 0;
                     EXPECT_EQ(IArchiveVornSchemaVersionDes(a, &v, &t), 0);
                     EXPECT_EQ(v, 20170937u);
                     EXPECT_EQ(t, 42u);
                 }});
    c.push_back({"fetch backup file", [] { return createVornFetchCfgdbDesArch("/bk/f.db", 2); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_FETCH_IMPORT_PKG);
                     char *p = nullptr;
                     u16 n = 0;
                     EXPECT_EQ(IArchiveVornCfgdbBackupFilenameDes(a, &p, &n), 0);
                     EXPECT_STREQ(p, "/bk/f.db");
                     EXPECT_EQ(n, 2);
                 }});
    c.push_back({"query without items", [] { return vornStatusDesArch(); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_QUERY_STATUS);
                     u16 s = 0;
                     // The record has an opcode but no items. The reader reports the absent item
                     // with its own code instead of returning 0 with an unset status, so a caller
                     // can tell an empty record from an answer.
                     EXPECT_EQ(IArchiveVornStatusDes(a, &s), VORN_ARCH_ITEM_ABSENT);
                 }});
    // Acknowledgements.
    c.push_back({"ack", [] { return createAckArchive(-1, VORN_OP_DEL_SUB); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_DEL_SUB);
                     s32 r = 0;
                     EXPECT_EQ(IArchiveAck(a, &r), 0);
                     EXPECT_EQ(r, -1);
                 }});
    // OArchiveImportAck fills the record that oneRecord has opened; unlike createAckArchive it
    // creates nothing itself. Node 5 and result 93 are read back as separate items.
    c.push_back({"import ack", [] { return oneRecord(VORN_OP_IMPORT, [](ARCHIVE_OBJ_S *a) { OArchiveImportAck(a, 5, 93); }); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_IMPORT);
                     s16 n = 0;
                     s32 r = 0;
                     EXPECT_EQ(IArchiveImportAck(a, &n, &r), 0);
                     EXPECT_EQ(n, 5);
                     EXPECT_EQ(r, 93);
                 }});
    // Schema upgrade.
    c.push_back({"upgrade table with fields",
                 [] {
                     // Field records do not go into the table's archive. They are gathered in an
                     // archive of their own, serialised to a blob, and that blob becomes one item
                     // of the table record, so the fields have to be complete before the table is
                     // written.
                     ArchPtr fields(createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM));
                     OArchiveUpgradeFieldInfo(fields.a, "f1", 6, 4, 0x10, 1);
                     OArchiveUpgradeFieldInfo(fields.a, "f2", 8, 64, 0, 0);
                     u8 *blob = nullptr;
                     s32 len = 0;
                     if (generateFieldsBlobFromArchive(fields.a, &blob, &len) != 0) {
                         // The cast gives both return statements the same type, which the lambda's
                         // deduced return type requires. fields is freed by ArchPtr on this path
                         // too.
                         return (ARCHIVE_OBJ_S *)nullptr;
                     }
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
                     // The common record has to come first: its reader takes the first record of
                     // the archive and refuses any other kind.
                     OArchiveUpgradeTableCommonInfo(a, 7, 20170938);
                     OArchiveUpgradeTableInfo(a, "tblA", "key", 0xABCD, blob, (u32)len, 1);
                     // The blob came from generateFieldsBlobFromArchive and is released with the
                     // matching memory function, not with freeArchiveObj. It is freed before the
                     // archive is serialised, so the table writer must have taken its own copy.
                     freeVornMemSub(blob);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     u64 ver = 0;
                     // Opens the first record itself and returns the database id and version;
                     // nextRecord then moves on to the table record. ASSERT is used because the
                     // later reads make no sense without this one.
                     ASSERT_EQ(IArchiveUpgradeTableCommonInfo(a, &id, &ver), 0);
                     EXPECT_EQ(id, 7);
                     EXPECT_EQ(ver, 20170938u);
                     nextRecord(a, VORN_OP_UPGRADE_TABLE_INFO);
                     char *t = nullptr, *k = nullptr;
                     u64 attr = 0;
                     u8 *blob = nullptr;
                     u32 len = 0;
                     u16 exist = 0;
                     ASSERT_EQ(IArchiveUpgradeTableInfo(a, &t, &k, &attr, &blob, &len, &exist), 0);
                     EXPECT_STREQ(t, "tblA");
                     EXPECT_STREQ(k, "key");
                     EXPECT_EQ(attr, 0xABCDu);
                     EXPECT_EQ(exist, 1);
                     // The blob is read back as a separate archive with its own record position
                     // and its own owner, while the outer archive stays with the test.
                     ArchPtr fields(deserArchiveObj(blob, len));
                     ASSERT_NE(fields.a, nullptr);
                     nextRecord(fields.a, VORN_OP_UPGRADE_FIELD_INFO);
                     char *f = nullptr;
                     u16 type = 0, fe = 9;
                     u32 size = 0;
                     u64 fattr = 0;
                     EXPECT_EQ(IArchiveUpgradeFieldInfo(fields.a, &f, &type, &size, &fattr, &fe), 0);
                     EXPECT_STREQ(f, "f1");
                     EXPECT_EQ(type, 6);
                     EXPECT_EQ(size, 4u);
                     EXPECT_EQ(fattr, 0x10u);
                     EXPECT_EQ(fe, 1);
                     // The second step moves to f2. Size 64 instead of 4 shows that the reused
                     // variables were filled again from the new record.
                     nextRecord(fields.a, VORN_OP_UPGRADE_FIELD_INFO);
                     EXPECT_EQ(IArchiveUpgradeFieldInfo(fields.a, &f, &type, &size, &fattr, &fe), 0);
                     EXPECT_STREQ(f, "f2");
                     EXPECT_EQ(size, 64u);
                 }});
    c.push_back({"upgrade table without fields carries an archive of no records",
                 [] {
                     // An archive with no record started is still serialised, so a table without
                     // fields carries a nested archive and the receiver needs no special case for
                     // a missing blob.
                     ArchPtr fields(createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM));
                     u8 *blob = nullptr;
                     s32 len = 0;
                     if (generateFieldsBlobFromArchive(fields.a, &blob, &len) != 0) {
                         return (ARCHIVE_OBJ_S *)nullptr;
                     }
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
                     OArchiveUpgradeTableCommonInfo(a, 2, 1);
                     OArchiveUpgradeTableInfo(a, "empty", "key", 0, blob, (u32)len, 0);
                     freeVornMemSub(blob);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     u64 ver = 0;
                     ASSERT_EQ(IArchiveUpgradeTableCommonInfo(a, &id, &ver), 0);
                     nextRecord(a, VORN_OP_UPGRADE_TABLE_INFO);
                     char *t = nullptr, *k = nullptr;
                     u64 attr = 9;
                     u8 *blob = nullptr;
                     u32 len = 0;
                     u16 exist = 9;
                     ASSERT_EQ(IArchiveUpgradeTableInfo(a, &t, &k, &attr, &blob, &len, &exist), 0);
                     EXPECT_STREQ(t, "empty");
                     ASSERT_GT(len, 0u);  // the serialised form of an empty archive
                     ArchPtr fields(deserArchiveObj(blob, len));
                     ASSERT_NE(fields.a, nullptr);
                     // Starts at 9 so that the expected 0 must have been set by the call.
                     u32 records = 9;
                     ASSERT_EQ(getArchiveObjOperNum(fields.a, &records), 0);
                     EXPECT_EQ(records, 0u);
                 }});
    c.push_back({"upgrade archive not starting with the common record is refused",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
                     // A field record stands where the common record belongs. The reader answers
                     // -1, so id and ver must not be used.
                     OArchiveUpgradeFieldInfo(a, "f", 1, 2, 3, 0);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     u64 ver = 0;
                     EXPECT_EQ(IArchiveUpgradeTableCommonInfo(a, &id, &ver), -1);
                 }});
    // Publish/subscribe.
    c.push_back({"subscription with every item",
                 [] {
                     // The struct is captured by value and read while oneRecord runs the writer.
                     // Its table name points at a literal, which the const_cast only adapts to the
                     // field's type; nothing may write through it.
                     SubInfo s{};
                     s.nodeId = 3;
                     s.sessionId = 150;
                     s.dbId = 9;
                     s.pubVersion = 1000;
                     s.tableName = const_cast<char *>("tab");
                     s.secondVersion = 77;
                     s.pubName = "pubA";
                     return oneRecord(VORN_OP_REG_SUB, [s](ARCHIVE_OBJ_S *a) {
                         OArchiveSubinfo(a, &s);
                         // The epoch needs 33 bits. Cut to 32 it would read back as 0x23456789, so
                         // the case fails if either side narrows it.
                         OArchiveSessionEpoch(a, 0x123456789ULL);
                     });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_REG_SUB);
                     SubInfo s{};
                     // siteName and pubName are set beforehand to show that IArchiveSubinfo leaves
                     // both alone. The publication name has its own reader below, and a caller
                     // that needs it in the struct has to store it there.
                     strcpy(s.siteName, "keep");
                     s.pubName = "untouched";
                     ASSERT_EQ(IArchiveSubinfo(a, &s), 0);
                     EXPECT_EQ(s.nodeId, 3);
                     EXPECT_EQ(s.sessionId, 150);
                     EXPECT_EQ(s.dbId, 9);
                     EXPECT_EQ(s.pubVersion, 1000u);
                     EXPECT_STREQ(s.tableName, "tab");
                     EXPECT_EQ(s.secondVersion, 77u);
                     EXPECT_STREQ(s.siteName, "keep");
                     EXPECT_STREQ(s.pubName, "untouched");
                     char *pub = nullptr;
                     EXPECT_EQ(IArchivePubNameInfo(a, &pub), 0);
                     EXPECT_STREQ(pub, "pubA");
                     u64 epoch = 0;
                     EXPECT_EQ(IArchiveSessionEpoch(a, &epoch), 0);
                     EXPECT_EQ(epoch, 0x123456789ULL);
                 }});
    c.push_back({"subscription without publication name and epoch",
                 [] {
                     // Writes the items by number, so that the record has the mandatory
                     // subscription items but neither a publication name nor a session epoch.
                     return oneRecord(VORN_OP_DEL_SUB, [](ARCHIVE_OBJ_S *a) {
                         a->ops->setUint16(a, 15, 1);
                         a->ops->setUint16(a, 16, 2);
                         a->ops->setInt32(a, 3, 4);
                         a->ops->setString(a, 5, "t");
                         a->ops->setUint64(a, 18, 0);
                         a->ops->setUint64(a, 44, 0);
                     });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_DEL_SUB);
                     SubInfo s{};
                     EXPECT_EQ(IArchiveSubinfo(a, &s), 0);
                     char *pub = nullptr;
                     EXPECT_EQ(IArchivePubNameInfo(a, &pub), VORN_ARCH_ITEM_ABSENT);
                     // Clears the error left by the missing name. Without this, the next result
                     // could be the old error, and the test would not prove that the epoch is
                     // reported absent for itself.
                     a->ops->clearLastError(a);
                     u64 epoch = 5;
                     EXPECT_EQ(IArchiveSessionEpoch(a, &epoch), VORN_ARCH_ITEM_ABSENT);
                 }});
    c.push_back({"publication info", [] { return oneRecord(VORN_OP_PUB_INFO, [](ARCHIVE_OBJ_S *a) {
                                            // The writer is given a database name as well, but
                                            // IArchivePubInfo has no output for it; only the id,
                                            // the table and the two versions are checked.
                                            OArchivePubInfo(a, 6, VORN_DB_DEFAULT_NAME, "tb", 11, 12);
                                        }); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_PUB_INFO);
                     s32 id = 0;
                     char *t = nullptr;
                     u64 v17 = 0, v18 = 0;
                     EXPECT_EQ(IArchivePubInfo(a, &id, &t, &v17, &v18), 0);
                     EXPECT_EQ(id, 6);
                     EXPECT_STREQ(t, "tb");
                     EXPECT_EQ(v17, 11u);
                     EXPECT_EQ(v18, 12u);
                 }});
    // The record pairs a 32-bit result with a signed 64-bit value, and -5 checks the sign of the
    // second.
    c.push_back({"gap answer", [] { return oneRecord(VORN_OP_PUB_GAP, [](ARCHIVE_OBJ_S *a) { OArchiveRedoAck(a, 89, -5); }); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_PUB_GAP);
                     s32 r = 0;
                     s64 v = 0;
                     EXPECT_EQ(IArchiveRedoAck(a, &r, &v), 0);
                     EXPECT_EQ(r, 89);
                     EXPECT_EQ(v, -5);
                 }});
    c.push_back({"database versions", [] { return oneRecord(VORN_OP_SYNC_DB_VERSION, [](ARCHIVE_OBJ_S *a) {
                                             OArchiveSyncDbInfo(a, 8, "tv", 99);
                                         }); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SYNC_DB_VERSION);
                     s32 id = 0;
                     u64 v = 0;
                     char *t = nullptr;
                     EXPECT_EQ(IArchiveSyncDbInfo(a, &id, &v), 0);
                     // Both readers work on the same record: reading the id and version does not
                     // move on, so the table name can be fetched afterwards without nextRecord.
                     EXPECT_EQ(IArchiveSyncTblName(a, &t), 0);
                     EXPECT_EQ(id, 8);
                     EXPECT_EQ(v, 99u);
                     EXPECT_STREQ(t, "tv");
                 }});
    c.push_back({"publication invalid", [] { return oneRecord(VORN_OP_PUB_INVALID, [](ARCHIVE_OBJ_S *a) {
                                               OArchivePubInvalidNotify(a, -3, "ti");
                                           }); },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_PUB_INVALID);
                     s32 id = 0;
                     char *t = nullptr;
                     EXPECT_EQ(IArchivePubInvalidNotify(a, &id, &t), 0);
                     EXPECT_EQ(id, -3);
                     EXPECT_STREQ(t, "ti");
                 }});
    // Scan requests.
    c.push_back({"scan request of every record kind",
                 [] {
                     // The check walks this archive from front to back, so a writer call moved or
                     // added here needs the same change there. The readers are driven by record
                     // order, not by searching for an opcode.
                     ARCHIVE_OBJ_S *a = createArchiveObj();
                     VornValue v{};
                     // The value only points at the literal; its type and its length of 3 are set
                     // by the setter.
                     setVornValueString(&v, "abc");
                     ScanJoinDes j{"t1", "c1", "t2", "c2"};
                     addScanDbIdToArchive(a, 4);
                     addScanColumnToArch(a, "t1", "c1");
                     addScanAllColumnToArch(a, "t2");
                     // The opcode argument picks the form of the condition, here the one without
                     // regard to case; the receiver learns it from the record's opcode, not from
                     // an item.
                     addScanWhereToArch(a, "t1", "c1", VORN_SCAN_CONTAINS, &v, VORN_OP_SCAN_WHERE_NOCASE);
                     addScanSimpleWhereToArch(a, "c1 > 3");
                     addScanOrderToArch(a, "t1", "c1", 1);
                     addScanLimitToArch(a, 10, 20);
                     addScanJoinToArch(a, &j);
                     addScanTableSchemaToArch(a, "T2TYPE");
                     addScanDistinctToArch(a);
                     // No column is given. The reader returns "*" for it, so an aggregation over
                     // whole rows still has a column text at the receiver.
                     addScanAggregationToArch(a, "t1", nullptr, "cnt", 1);
                     addScanIsolationLevelToArch(a, 2);
                     addScanIsolationLevelToArch(a, 5);
                     addScanExecToArch(a);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 id = 0;
                     char *t = nullptr, *col = nullptr, *t2 = nullptr, *c2 = nullptr, *txt = nullptr;
                     u32 u = 0, w = 0;
                     u64 off = 0, cnt = 0;
                     VornValue v{};
                     nextRecord(a, VORN_OP_SCAN_DB_ID);
                     EXPECT_EQ(IArchiveDBIdDes(a, &id), 0);
                     EXPECT_EQ(id, 4);
                     nextRecord(a, VORN_OP_SCAN_COLUMN);
                     EXPECT_EQ(IArchiveScanColumn(a, &t, &col), 0);
                     EXPECT_STREQ(col, "c1");
                     EXPECT_EQ(getTableSchemaFromArch(a, &txt), -1);  // absent: caller uses the table name
                     // The failed lookup left an error in the archive. It is cleared before going
                     // on, as the caller that falls back to the table name must do as well.
                     a->ops->clearLastError(a);
                     nextRecord(a, VORN_OP_SCAN_ALL_COLUMN);
                     EXPECT_EQ(IArchiveScanAllColumn(a, &t), 0);
                     EXPECT_STREQ(t, "t2");
                     nextRecord(a, VORN_OP_SCAN_WHERE_NOCASE);
                     // The where reader fills in the value's type from the record. v starts as
                     // type 0, so the expected string type proves it; getCellValFromItem, by
                     // contrast, needs the type set in advance.
                     EXPECT_EQ(IArchiveScanWhere(a, &t, &col, &u, &v), 0);
                     EXPECT_EQ(u, (u32)VORN_SCAN_CONTAINS);
                     EXPECT_EQ(v.type, (u32)VORN_CELL_STRING);
                     EXPECT_STREQ(v.value.str, "abc");
                     EXPECT_EQ(v.length, 3u);
                     nextRecord(a, VORN_OP_SCAN_SIMPLE_WHERE);
                     EXPECT_EQ(IArchiveScanSimpleWhere(a, &txt), 0);
                     EXPECT_STREQ(txt, "c1 > 3");
                     nextRecord(a, VORN_OP_SCAN_ORDER);
                     EXPECT_EQ(IArchiveScanOrder(a, &t, &col, &u), 0);
                     EXPECT_EQ(u, 1u);
                     nextRecord(a, VORN_OP_SCAN_LIMIT);
                     // Offset 10 comes first and count 20 second; the different numbers would
                     // reveal a swap.
                     EXPECT_EQ(IArchiveScanLimit(a, &off, &cnt), 0);
                     EXPECT_EQ(off, 10u);
                     EXPECT_EQ(cnt, 20u);
                     nextRecord(a, VORN_OP_SCAN_JOIN);
                     EXPECT_EQ(IArchiveScanJoin(a, &t, &col, &t2, &c2), 0);
                     EXPECT_STREQ(t2, "t2");
                     EXPECT_STREQ(c2, "c2");
                     // Called straight after the join is read, with no nextRecord between. The
                     // schema name was also written straight after the join, and the reader
                     // depends on that order.
                     EXPECT_EQ(getScanTableSchemaFromArch(a, &txt), 0);
                     EXPECT_STREQ(txt, "T2TYPE");
                     nextRecord(a, VORN_OP_SCAN_DISTINCT);
                     EXPECT_EQ(IArchiveScanDistinct(a, &w), 0);
                     EXPECT_EQ(w, 1u);
                     nextRecord(a, VORN_OP_SCAN_AGGREGATION);
                     char *res = nullptr;
                     EXPECT_EQ(IArchiveAggregation(a, &t, &col, &res, &u), 0);
                     EXPECT_STREQ(col, "*");
                     EXPECT_STREQ(res, "cnt");
                     EXPECT_EQ(u, 1u);
                     u16 level = 0;
                     // Also called without nextRecord. Levels 2 and 5 were both passed to the
                     // writer, and 2, the first one, is what must be returned. The check stops
                     // here and does not read the exec record.
                     EXPECT_EQ(getScanIsolationLevelFromArch(a, &level), 0);
                     EXPECT_EQ(level, 2);
                 }});
    c.push_back({"where with a blob keeps its length",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObj();
                     VornValue v{};
                     // There is no setter for blobs, so type, pointer and length are filled by
                     // hand. The length must be right, because a blob has no terminator to find
                     // its end by.
                     v.type = VORN_CELL_BLOB;
                     v.value.blob = kBlob;
                     v.length = sizeof(kBlob);
                     addScanWhereToArch(a, "t", "c", VORN_SCAN_EQ, &v, VORN_OP_SCAN_WHERE);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SCAN_WHERE);
                     char *t = nullptr, *c = nullptr;
                     u32 cmp = 0;
                     VornValue v{};
                     ASSERT_EQ(IArchiveScanWhere(a, &t, &c, &cmp, &v), 0);
                     // An ASSERT, since memcmp on the next line would read past a blob that came
                     // back too short.
                     ASSERT_EQ(v.length, sizeof(kBlob));
                     EXPECT_EQ(memcmp(v.value.blob, kBlob, sizeof(kBlob)), 0);
                 }});
    c.push_back({"where of cell type 11 does not decode",
                 [] {
                     return oneRecord(VORN_OP_SCAN_WHERE, [](ARCHIVE_OBJ_S *a) {
                         // Written item by item because addScanWhereToArch refuses type 11 and
                         // opens no record for it. Item 25 is the cell type, one above the last
                         // kind (10), and item 26 is the value; the rest of the record is in
                         // order, so the type alone must make the reader fail.
                         a->ops->setString(a, 22, "t");
                         a->ops->setString(a, 23, "c");
                         a->ops->setUint32(a, 24, 2);
                         a->ops->setUint32(a, 25, 11);
                         a->ops->setUint32(a, 26, 1);
                     });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SCAN_WHERE);
                     char *t = nullptr, *c = nullptr;
                     u32 cmp = 0;
                     VornValue v{};
                     EXPECT_NE(IArchiveScanWhere(a, &t, &c, &cmp, &v), 0);
                 }});
    // Set requests.
    c.push_back({"set request with every cell type",
                 [] {
                     // Collects a transaction: an archive of operation records, the distinct table
                     // names they touch, and the first thing to look at after a failure, its error
                     // field.
                     SetOpDes *des = createSetOpDes();
                     VornSeriId id{1, 150, 0, 0, 0x11223344, 7};
                     addSetDBIdToArch(des->archive, 5);
                     addSetSeriIdToArch(des->archive, &id);
                     // Runs through types 0 to 10, so every kind that a writer accepts is sent
                     // once.
                     for (u32 type = 0; type <= VORN_CELL_TYPE_MAX; type++) {
                         VornValue v{};
                         v.type = type;
                         if (type == VORN_CELL_STRING) {
                             setVornValueString(&v, "str");
                         } else if (type == VORN_CELL_BLOB) {
                             v.value.blob = kBlob;
                             v.length = sizeof(kBlob);
                         } else {
                             // Sets all 64 bits of the union. The writer cuts them to the width of
                             // each type, so one input tests the narrowing of all the numeric
                             // kinds.
                             v.value.s = -1;
                         }
                         // Even types go to tabA and odd ones to tabB. The two tables alternate,
                         // so the descriptor has to recognise a name it has seen before and not
                         // just the previous one.
                         createVornSetOp(des, type % 2 ? "tabB" : "tabA", "k1", "col", &v, VORN_OP_INSERT);
                     }
                     // A delete carries neither column nor value. It names tabA again, so the
                     // twelve operations still touch two tables.
                     createVornSetOp(des, "tabA", "k1", nullptr, nullptr, VORN_OP_DELETE);
                     // Comes last because the names are collected by the createVornSetOp calls
                     // above; written earlier, the record would miss tables added afterwards.
                     addSetTableNameToArch(des->archive, des);
                     ARCHIVE_OBJ_S *a = des->archive;
                     // The filled archive is returned to the test, so a fresh one takes its place
                     // before the descriptor is destroyed. Otherwise the returned pointer would
                     // share its owner with a descriptor that is going away.
                     des->archive = createArchiveObj();
                     destorySetOpDes(des);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     s32 dbId = 0;
                     nextRecord(a, VORN_OP_SET_DB_ID);
                     EXPECT_EQ(getSetDBIdFromArch(a, &dbId), 0);
                     EXPECT_EQ(dbId, 5);
                     nextRecord(a, VORN_OP_SET_SERI_ID);
                     VornSeriId id{};
                     bool present = false;
                     EXPECT_EQ(getSetSeriIdFromArch(a, &id, &present), 0);
                     EXPECT_TRUE(present);
                     EXPECT_EQ(id.sid, 150);
                     EXPECT_EQ(id.time, 0x11223344u);
                     EXPECT_EQ(id.counter, 7u);
                     // Expected value per type after the cut to its width.
                     const s64 signedExpect = -1;
                     // Indexed by cell type. The first four entries are fillers for the signed
                     // types; U8 to U64 follow with 8, 16, 32 and 64 bits set. Type 10 lies beyond
                     // the array and therefore has its own branch below.
                     const u64 unsignedExpect[] = {0, 0, 0, 0, 0xFF, 0xFFFF, 0xFFFFFFFFu, ~0ULL};
                     for (u32 type = 0; type <= VORN_CELL_TYPE_MAX; type++) {
                         nextRecord(a, VORN_OP_INSERT);
                         RowOperation op{};
                         ASSERT_EQ(getSetOpFromArch(a, &op), 0) << type;
                         EXPECT_EQ(op.value.type, type);
                         EXPECT_STREQ(op.tableName, type % 2 ? "tabB" : "tabA");
                         EXPECT_EQ(op.tableNameLen, 4);
                         EXPECT_STREQ(op.key, "k1");
                         EXPECT_EQ(op.keyLen, 2);
                         // No schema name was written for these operations, so the reader falls
                         // back to the table name and callers can use schemaTableName in both
                         // cases.
                         EXPECT_STREQ(op.schemaTableName, op.tableName);
                         if (type <= VORN_CELL_S64) {
                             // A signed type is cut and then widened with its sign, so -1 stays -1
                             // at each width.
                             EXPECT_EQ(op.value.value.s, signedExpect) << type;
                         } else if (type <= VORN_CELL_U64) {
                             EXPECT_EQ(op.value.value.u, unsignedExpect[type]) << type;
                         } else if (type == VORN_CELL_U64_EXT) {
                             EXPECT_EQ(op.value.value.u, ~0ULL);
                         } else if (type == VORN_CELL_STRING) {
                             EXPECT_STREQ(op.value.value.str, "str");
                             EXPECT_EQ(op.value.length, 3u);
                         } else {
                             ASSERT_EQ(op.value.length, sizeof(kBlob));
                             EXPECT_EQ(memcmp(op.value.value.blob, kBlob, sizeof(kBlob)), 0);
                         }
                     }
                     nextRecord(a, VORN_OP_DELETE);
                     RowOperation del{};
                     // A delete without column and value still has to decode; the missing items
                     // are not an error for this operation.
                     EXPECT_EQ(getSetOpFromArch(a, &del), 0);
                     nextRecord(a, VORN_OP_SET_TABLE_NAME);
                     const char *names = nullptr;
                     u32 n = 0;
                     ASSERT_EQ(getSetTableNamesFromArch(a, &names, &n), 0);
                     ASSERT_EQ(n, 2u);
                     EXPECT_STREQ(names, "tabA");
                     // The names lie back to back in fields of 64 bytes, in the order the tables
                     // were first used, so the second begins at offset 64 whatever the length of
                     // the first.
                     EXPECT_STREQ(names + 64, "tabB");
                 }});
    c.push_back({"set request without serial id item",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
                     OArchiveStartObjOper(a, VORN_OP_SET_SERI_ID);
                     // The record holds item 2 but not item 15, where the serial id belongs.
                     a->ops->setUint64(a, 2, 0);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SET_SERI_ID);
                     VornSeriId id{};
                     // Starts as true so that the false below must come from the reader. A missing
                     // id is accepted: the call returns 0, says so through present, and leaves no
                     // error in the archive.
                     bool present = true;
                     EXPECT_EQ(getSetSeriIdFromArch(a, &id, &present), 0);
                     EXPECT_FALSE(present);
                     EXPECT_EQ(a->ops->getLastError(a), 0);
                 }});
    c.push_back({"serial id of the wrong length is refused",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
                     OArchiveStartObjOper(a, VORN_OP_SET_SERI_ID);
                     // Item 15 exists, but its five bytes are not the size of a VornSeriId. Unlike
                     // a missing id this is an error: -1, with present left false, so a caller
                     // must check the return value before it looks at present.
                     a->ops->setBlob(a, 15, kBlob, sizeof(kBlob));
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SET_SERI_ID);
                     VornSeriId id{};
                     bool present = false;
                     EXPECT_EQ(getSetSeriIdFromArch(a, &id, &present), -1);
                     EXPECT_FALSE(present);
                 }});
    c.push_back({"operation with schema name and without item 12 of a valid type",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
                     // The lengths are given along with the strings, without terminators; the
                     // reader compares the two, so they have to agree.
                     RowOperation op{};
                     op.tableName = const_cast<char *>("vt");
                     op.tableNameLen = 2;
                     op.key = const_cast<char *>("k");
                     op.keyLen = 1;
                     op.columnName = const_cast<char *>("c");
                     op.columnNameLen = 1;
                     setVornValueINT32(&op.value, 44);
                     addSetOpToArch(a, &op, VORN_OP_UPDATE);
                     // The schema name becomes part of the operation just written: the check reads
                     // both from one record. It must therefore be added before the next record is
                     // started.
                     addSetTableSchemaToArch(a, "REALTYPE");
                     // The second record is complete except for item 12. It announces a signed
                     // 32-bit value in item 11 and then has none.
                     OArchiveStartObjOper(a, VORN_OP_UPDATE);
                     a->ops->setInt64(a, 4, 0);
                     a->ops->setString(a, 5, "t");
                     a->ops->setUint16(a, 8, 1);
                     a->ops->setString(a, 6, "k");
                     a->ops->setUint16(a, 9, 1);
                     a->ops->setString(a, 7, "c");
                     a->ops->setUint16(a, 10, 1);
                     a->ops->setUint16(a, 11, VORN_CELL_S32);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_UPDATE);
                     RowOperation op{};
                     ASSERT_EQ(getSetOpFromArch(a, &op), 0);
                     EXPECT_EQ(op.value.value.s, 44);
                     EXPECT_STREQ(op.schemaTableName, "REALTYPE");
                     nextRecord(a, VORN_OP_UPDATE);
                     // The missing value is refused and not read as 0, which would otherwise be
                     // stored as if the sender had asked for it.
                     EXPECT_EQ(getSetOpFromArch(a, &op), -1);
                 }});
    c.push_back({"abridged operations carry table and key only when they change",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
                     // These two buffers are the state between calls: addDifSetOpToArch compares
                     // each row with them and updates them. They start empty, so the first row
                     // writes both its table and its key.
                     char prevTable[64] = {};
                     char prevKey[256] = {};
                     struct Row {
                         const char *table;
                         const char *key;
                         const char *column;
                         s32 value;
                     };
                     // The first row writes ta and k1, the second neither, the third only its key
                     // k2, and the fourth only its table tb. Table and key are judged separately:
                     // a change of table does not cause an unchanged key to be sent again.
                     const Row rows[] = {{"ta", "k1", "c1", 1}, {"ta", "k1", "c2", 2}, {"ta", "k2", "c1", 3},
                                         {"tb", "k2", "c1", 4}};
                     for (const Row &r : rows) {
                         RowOperation op{};
                         op.tableName = const_cast<char *>(r.table);
                         op.tableNameLen = (u16)strlen(r.table);
                         op.key = const_cast<char *>(r.key);
                         op.keyLen = (u16)strlen(r.key);
                         op.columnName = const_cast<char *>(r.column);
                         op.columnNameLen = (u16)strlen(r.column);
                         setVornValueINT32(&op.value, r.value);
                         EXPECT_EQ(addDifSetOpToArch(a, &op, prevTable, prevKey, VORN_OP_UPDATE), 0);
                     }
                     // After the last row the buffers hold its table and key, even though the key
                     // was not written for that row. A receiver has to carry both forward in the
                     // same way.
                     EXPECT_STREQ(prevTable, "tb");
                     EXPECT_STREQ(prevKey, "k2");
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     // table or "" when absent, key or "" when absent, column, value
                     struct Want {
                         const char *table;
                         const char *key;
                         const char *column;
                         s32 value;
                     };
                     // The rows written above as they look on the wire; an empty string here means
                     // that the item must be absent.
                     const Want wants[] = {{"ta", "k1", "c1", 1}, {"", "", "c2", 2}, {"", "k2", "c1", 3},
                                           {"tb", "", "c1", 4}};
                     for (const Want &w : wants) {
                         nextRecord(a, VORN_OP_UPDATE);
                         char *text = nullptr;
                         // Reads the item directly, so that an omitted table shows up as an error
                         // instead of being hidden by a reader's handling.
                         a->ops->getString(a, 5, &text);
                         if (*w.table == '\0') {
                             EXPECT_NE(a->ops->getLastError(a), 0) << w.column << w.value;
                         } else {
                             EXPECT_STREQ(text, w.table);
                         }
                         // Cleared before each further item, since the error of an expected
                         // absence would otherwise be taken for a failure of the next one.
                         a->ops->clearLastError(a);
                         a->ops->getString(a, 6, &text);
                         if (*w.key == '\0') {
                             EXPECT_NE(a->ops->getLastError(a), 0) << w.column << w.value;
                         } else {
                             EXPECT_STREQ(text, w.key);
                         }
                         a->ops->clearLastError(a);
                         a->ops->getString(a, 7, &text);
                         s32 v = 0;
                         a->ops->getInt32(a, 12, &v);
                         // One question covers both the column and the value, which every row must
                         // carry, because the error was cleared just before they were read.
                         EXPECT_EQ(a->ops->getLastError(a), 0);
                         EXPECT_STREQ(text, w.column);
                         EXPECT_EQ(v, w.value);
                     }
                 }});
    // Snapshot sync.
    c.push_back({"snapshot report and decision",
                 [] {
                     ARCHIVE_OBJ_S *a = createArchiveObj();
                     // Filled by position: node, name, version, synced flag, server epoch,
                     // snapshot epoch and force. Reordering the struct's fields would silently
                     // change what this case sends.
                     SnapshotSyncDbInfo r{2, const_cast<char *>("dbs"), 1234, 1, 7, 9, 1};
                     SnapshotSyncNodeInfo d{SNAPSHOT_SYNC_COPY, 3, const_cast<char *>("dbs")};
                     addSyncDBInfoToArch(a, &r);
                     addSyncNodeInfoToArch(a, &d);
                     return a;
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SNAPSHOT_REPORT);
                     SnapshotSyncDbInfo r{};
                     ASSERT_EQ(getSyncDBInfoFromArch(a, &r), 0);
                     EXPECT_EQ(r.nodeId, 2);
                     EXPECT_STREQ(r.dbName, "dbs");
                     EXPECT_EQ(r.snapshotVersion, 1234u);
                     EXPECT_EQ(r.synced, 1);
                     EXPECT_EQ(r.servEpoch, 7u);
                     EXPECT_EQ(r.snapshotEpoch, 9u);
                     EXPECT_EQ(r.force, 1);
                     // Report and decision are separate records of one archive, each with its own
                     // reader, so the position has to be moved on between them.
                     nextRecord(a, VORN_OP_SNAPSHOT_DECISION);
                     SnapshotSyncNodeInfo d{};
                     ASSERT_EQ(getSyncNodeInfoFromArch(a, &d), 0);
                     EXPECT_EQ(d.decision, SNAPSHOT_SYNC_COPY);
                     EXPECT_EQ(d.srcNode, 3);
                     EXPECT_STREQ(d.dbName, "dbs");
                 }});
    c.push_back({"snapshot report of an older server without items 19 and 51",
                 [] {
                     return oneRecord(VORN_OP_SNAPSHOT_REPORT, [](ARCHIVE_OBJ_S *a) {
                         // Writes only items 46 to 50, as a server does that does not know the two
                         // later ones.
                         a->ops->setUint16(a, 46, 1);
                         a->ops->setString(a, 47, "old");
                         a->ops->setUint64(a, 48, 5);
                         a->ops->setInt32(a, 49, 0);
                         a->ops->setUint32(a, 50, VORN_SNAPSHOT_NO_EPOCH);
                     });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SNAPSHOT_REPORT);
                     SnapshotSyncDbInfo r{};
                     // Set to 77 so that the expected 0 shows the default being written over an
                     // old value. The missing items must also leave no error behind, since this
                     // report is a valid one.
                     r.snapshotEpoch = 77;
                     ASSERT_EQ(getSyncDBInfoFromArch(a, &r), 0);
                     EXPECT_EQ(r.snapshotEpoch, 0u);
                     EXPECT_EQ(r.force, 0);
                     EXPECT_EQ(r.servEpoch, VORN_SNAPSHOT_NO_EPOCH);
                     EXPECT_EQ(a->ops->getLastError(a), 0);
                 }});
    c.push_back({"snapshot report without its mandatory items fails",
                 [] {
                     // Only the first item is present. Defaults apply to the two optional items
                     // alone; without the name and version the report cannot be used and is
                     // refused.
                     return oneRecord(VORN_OP_SNAPSHOT_REPORT, [](ARCHIVE_OBJ_S *a) { a->ops->setUint16(a, 46, 1); });
                 },
                 [](ARCHIVE_OBJ_S *a) {
                     nextRecord(a, VORN_OP_SNAPSHOT_REPORT);
                     SnapshotSyncDbInfo r{};
                     EXPECT_EQ(getSyncDBInfoFromArch(a, &r), -1);
                 }});
    return c;
}

// The parameter is an index into the list from cases(), not the case itself.
class ArchiveRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(ArchiveRoundTrip, ReadsBackWhatWasWritten)
{
    // Built when the first of these tests runs and shared by the others in the process.
    static const std::vector<Case> all = cases();
    const Case &c = all[GetParam()];
    // The generated test names contain only the index, so this puts the readable case name into
    // each failure message.
    SCOPED_TRACE(c.name);
    ArchPtr sent(c.build());
    ASSERT_NE(sent.a, nullptr);
    // The builders ignore what their writers return. Asking here separates a failed write from a
    // failed read and stops before a broken archive is sent.
    ASSERT_EQ(sent.a->ops->getLastError(sent.a), 0);
    ArchPtr received(wire(sent.a));
    ASSERT_NE(received.a, nullptr);
    // The check sees the archive that went through serialisation, never the one that was built, so
    // values lost on the way cannot pass unnoticed.
    c.check(received.a);
}

// Range leaves out its upper end, so the indices run from 0 to one below the number of cases. A
// new case only has to be added in cases(); inserting it in the middle shifts the numbers of those
// after it.
INSTANTIATE_TEST_SUITE_P(AllRecords, ArchiveRoundTrip, ::testing::Range<size_t>(0, cases().size()));

// Writers that must refuse their input.
TEST(ArchiveWriters, RefuseWhatCannotBeSent)
{
    ArchPtr a(createArchiveObj());
    VornValue bad{};
    // One above the last cell type.
    bad.type = 11;
    EXPECT_EQ(addScanWhereToArch(a.a, "t", "c", 0, &bad, VORN_OP_SCAN_WHERE), -1);
    // A null column is refused before a record is started. Had the record been opened first, a
    // half-filled one would remain in the archive and be sent with the rest.
    EXPECT_EQ(addScanColumnToArch(a.a, "t", nullptr), -1);
    EXPECT_EQ(createDbDesArch(nullptr, "t", 0, nullptr, 0, nullptr, 0), nullptr);
    // Starts at 99, so the 0 below is a counted result.
    u32 records = 99;
    ASSERT_EQ(getArchiveObjOperNum(a.a, &records), 0);
    EXPECT_EQ(records, 0u);  // nothing was opened
}

TEST(SetOpDescriptor, BadCellTypeMarksDescriptorAndStillRecordsTable)
{
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    VornValue bad{};
    bad.type = 11;
    // The call returns 0 although the value was refused: the failure is kept in the descriptor.
    // Callers that add many operations have to look at des->error before sending, not just at each
    // return value. failOpcode tells which kind of operation failed, and the table is counted all
    // the same.
    EXPECT_EQ(createVornSetOp(des, "tabX", "k", "c", &bad, VORN_OP_INSERT), 0);
    EXPECT_EQ(des->error, -1);
    EXPECT_EQ(des->failOpcode, (u32)VORN_OP_INSERT);
    EXPECT_EQ(des->tableCount, 1u);
    destorySetOpDes(des);
}

TEST(SetOpDescriptor, TableNamesThatDoNotFitTheirFieldFailTheTransaction)
{
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    VornValue v{};
    setVornValueINT32(&v, 1);
    // 63 characters and the terminator fill the 64-byte name field exactly.
    std::string fits(63, 't');
    EXPECT_EQ(createVornSetOp(des, fits.c_str(), "k", "c", &v, VORN_OP_INSERT), 0);
    EXPECT_EQ(des->error, 0);
    // 65 characters, the first 63 of them equal to the name above. A name cut to its field would
    // match the earlier table and the operation would be counted under the wrong one.
    std::string longer = fits + "tX";
    EXPECT_EQ(createVornSetOp(des, longer.c_str(), "k", "c", &v, VORN_OP_INSERT), -1);
    // Here the call itself returns -1 as well, and the table count stays at 1 because the name was
    // not added.
    EXPECT_EQ(des->error, -1);
    EXPECT_EQ(des->tableCount, 1u);
    destorySetOpDes(des);
}

TEST(SetOpDescriptor, NoOperationMeansNoTableRecord)
{
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    // With no tables collected the call succeeds and writes nothing. A record with a count of 0
    // would be refused by getSetTableNamesFromArch.
    EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
    u32 records = 9;
    ASSERT_EQ(getArchiveObjOperNum(des->archive, &records), 0);
    EXPECT_EQ(records, 0u);
    destorySetOpDes(des);
}

TEST(SetOpDescriptor, InvalidMagicFreesNothing)
{
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    // Any value other than VORN_SET_OP_MAGIC marks the block as not being a descriptor.
    des->magic = 1;
    destorySetOpDes(des);  // refused: the block is still ours
    EXPECT_EQ(des->magic, 1u);
    EXPECT_NE(checkSetOpDes(des), 0);
    // The right value has to be put back before the final call, or the descriptor would be refused
    // again and never freed.
    des->magic = VORN_SET_OP_MAGIC;
    EXPECT_EQ(checkSetOpDes(des), 0);
    destorySetOpDes(des);
}

// The length items of an operation must match the strings they describe:
// readers rely on them, so a record whose lengths lie is refused.
TEST(SetOperations, LengthItemsMustMatchTheirStrings)
{
    // Each failing row changes one length and keeps the other two right, so the refusal can be
    // traced to that item.
    struct Row {
        const char *what;
        u16 tableLen;
        u16 keyLen;
        u16 columnLen;
        s32 expect;
    };
    // Strings "tab" (3), "key1" (4) and "col" (3).
    const Row rows[] = {
        {"all lengths right", 3, 4, 3, 0},
        {"table length past its string", 40, 4, 3, -1},
        {"table length short of its string", 2, 4, 3, -1},
        {"key length past its string", 3, 5, 3, -1},
        {"key length zero", 3, 0, 3, -1},
        {"column length past its string", 3, 4, 65535, -1},
        {"column length short of its string", 3, 4, 1, -1},
    };
    for (const Row &r : rows) {
        // The record is written by item number, which allows lengths that disagree with their
        // strings. Items 5, 6 and 7 are the table, key and column; 8, 9 and 10 are their lengths
        // in the same order.
        ArchPtr a(createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM));
        ASSERT_EQ(OArchiveStartObjOper(a.a, VORN_OP_INSERT), 0);
        a.a->ops->setInt64(a.a, 4, 0);
        a.a->ops->setString(a.a, 5, "tab");
        a.a->ops->setUint16(a.a, 8, r.tableLen);
        a.a->ops->setString(a.a, 6, "key1");
        a.a->ops->setUint16(a.a, 9, r.keyLen);
        a.a->ops->setString(a.a, 7, "col");
        a.a->ops->setUint16(a.a, 10, r.columnLen);
        a.a->ops->setUint16(a.a, 11, VORN_CELL_U32);
        a.a->ops->setUint32(a.a, 12, 9);
        ArchPtr rx(wire(a.a));
        ASSERT_NE(rx.a, nullptr);
        nextRecord(rx.a, VORN_OP_INSERT);
        RowOperation op{};
        // Lengths must match exactly. 40 for "tab" would lead a reader past the end of the string,
        // while 2 would make it work with "ta", another table.
        EXPECT_EQ(getSetOpFromArch(rx.a, &op), r.expect) << r.what;
        if (r.expect == 0) {
            EXPECT_STREQ(op.tableName, "tab");
            EXPECT_EQ(op.value.value.u, 9u);
        }
    }
}

// A set record whose cell type no writer can send is refused: its value was
// never read, and the last kind (10) is still accepted.
TEST(SetOperations, UnknownCellTypeIsRefused)
{
    // Type 10 is the last accepted kind and 11 the first refused; 65535 is the largest value that
    // the 16-bit type item can hold.
    const struct {
        u16 type;
        s32 expect;
    } rows[] = {{VORN_CELL_U64_EXT, 0}, {VORN_CELL_TYPE_MAX + 1, -1}, {223, -1}, {65535, -1}};
    for (const auto &r : rows) {
        ArchPtr a(createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM));
        ASSERT_EQ(OArchiveStartObjOper(a.a, VORN_OP_INSERT), 0);
        a.a->ops->setInt64(a.a, 4, 0);
        a.a->ops->setString(a.a, 5, "tab");
        a.a->ops->setUint16(a.a, 8, 3);
        a.a->ops->setString(a.a, 6, "key1");
        a.a->ops->setUint16(a.a, 9, 4);
        a.a->ops->setString(a.a, 7, "col");
        a.a->ops->setUint16(a.a, 10, 3);
        a.a->ops->setUint16(a.a, 11, r.type);
        // The value is written as an unsigned 64-bit item in each row, which suits type 10. Only
        // the type differs between the rows, so it alone decides the outcome.
        a.a->ops->setUint64(a.a, 12, 9);
        ArchPtr rx(wire(a.a));
        ASSERT_NE(rx.a, nullptr);
        nextRecord(rx.a, VORN_OP_INSERT);
        RowOperation op{};
        EXPECT_EQ(getSetOpFromArch(rx.a, &op), r.expect) << "type " << r.type;
        if (r.expect == 0) {
            EXPECT_EQ(op.value.value.u, 9u);
        }
    }
}

// A text too long for its 16-bit length item is not written at all: the
// transaction is marked failed instead of carrying a cut length.
TEST(SetOpDescriptor, TextLongerThanItsLengthItemFailsTheTransaction)
{
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    VornValue v{};
    setVornValueINT32(&v, 1);
    // 70000 does not fit 16 bits; a cast would leave 70000 - 65536 = 4464, a length that no longer
    // describes the key.
    std::string key(70000, 'k');
    // The outcome is read from the descriptor, where the error and the opcode of the failed
    // operation are kept.
    createVornSetOp(des, "tab", key.c_str(), "c", &v, VORN_OP_UPDATE);
    EXPECT_EQ(des->error, -1);
    EXPECT_EQ(des->failOpcode, (u32)VORN_OP_UPDATE);
    u32 records = 9;
    ASSERT_EQ(getArchiveObjOperNum(des->archive, &records), 0);
    // The length is checked before the record is opened, so no partly written operation stays
    // behind.
    EXPECT_EQ(records, 0u);
    destorySetOpDes(des);
}

// Table-name records must hold exactly n names of 64 bytes, each terminated.
TEST(SetTableNames, BlobMustMatchCountAndNamesMustEnd)
{
    struct Row {
        u32 n;
        std::vector<char> blob;
        s32 expect;
    };
    // A full 64-byte field: "ok" and zeros up to the end, so the name is terminated.
    std::vector<char> one(64, '\0');
    memcpy(one.data(), "ok", 2);
    // All 64 bytes are letters. The size fits the count, but there is no terminator, and a reader
    // using the name as a string would run on beyond the field.
    std::vector<char> unterminated(64, 'x');
    std::vector<Row> rows = {
        {1, one, 0},
        {2, one, -1},               // blob shorter than n names
        {1, std::vector<char>(63, '\0'), -1},
        {1, unterminated, -1},      // name runs past its field
        {0, {}, -1},
    };
    for (const Row &r : rows) {
        ArchPtr a(createArchiveObj());
        OArchiveStartObjOper(a.a, VORN_OP_SET_TABLE_NAME);
        // Item 13 is the count and item 14 the names. The blob must be exactly 64 times the count:
        // two names need 128 bytes and 64 are refused, as are 63 bytes for one name. A count of 0
        // is refused even with a blob that matches it.
        a.a->ops->setUint32(a.a, 13, r.n);
        a.a->ops->setBlob(a.a, 14, r.blob.data(), (u32)r.blob.size());
        ArchPtr rx(wire(a.a));
        ASSERT_NE(rx.a, nullptr);
        nextRecord(rx.a, VORN_OP_SET_TABLE_NAME);
        const char *names = nullptr;
        u32 n = 0;
        EXPECT_EQ(getSetTableNamesFromArch(rx.a, &names, &n), r.expect) << r.n << " " << r.blob.size();
    }
}

// Names are copied into 32-byte fields; one that does not fit is refused.
TEST(DbDescBuffers, LongNamesAreRefusedNotCut)
{
    struct Row {
        std::string name;
        s32 expect;
    };
    // 31 characters and the terminator fill the 32-byte field; 32 characters leave no room for the
    // terminator and are the first length to be refused.
    std::vector<Row> rows = {{std::string(31, 'a'), 0}, {std::string(32, 'a'), -1}, {std::string(40, 'b'), -1}};
    for (const Row &r : rows) {
        // The builder accepts a name of any of these lengths; the limit is applied by the reader
        // that copies it into a fixed buffer.
        ArchPtr a(deleteDbDesArch(r.name.c_str()));
        u32 len = 0;
        ASSERT_EQ(getArchiveObjLen(a.a, &len), 0);
        std::vector<u8> buf(len);
        ASSERT_EQ(serArchiveObj(a.a, buf.data(), len), 0);
        char out[32] = {};
        EXPECT_EQ(getDelDbDesFromArchBuff(buf.data(), len, out), r.expect) << r.name.size();
        if (r.expect == 0) {
            EXPECT_EQ(std::string(out), r.name);
        }
        // The name is used for the database and for its parent, so both copies meet the limit in
        // one call. Store 1 makes it a view, for which the parent is read.
        ArchPtr c(createDbDesArch(r.name.c_str(), "type", 1, r.name.c_str(), 0, "", 0));
        ASSERT_EQ(getArchiveObjLen(c.a, &len), 0);
        // The second archive has another length, so the buffer is resized to fit it before
        // serialising.
        buf.assign(len, 0);
        ASSERT_EQ(serArchiveObj(c.a, buf.data(), len), 0);
        char type[32], parent[32];
        u32 store = 0, opt = 0;
        // The call returns one result for all of its buffers, so after -1 none of them should be
        // used.
        EXPECT_EQ(getCreateDbDesFromArchBuff(buf.data(), len, out, type, &store, parent, &opt), r.expect);
    }
    char out[32];
    // Three bytes that do not form an archive must give -1 as well, before any name is looked for.
    const u8 junk[] = {1, 2, 3};
    EXPECT_EQ(getDelDbDesFromArchBuff(junk, sizeof(junk), out), -1);
}

TEST(DbDescBuffers, PackagePathsThatClimbOutAreRefused)
{
    // A path must be absolute and may contain neither ".." nor "." as a component. The third one
    // stays inside its directory and is refused all the same: the rule goes by the form of the
    // path, not by where it leads.
    const char *paths[] = {"/pkg/../../etc/passwd", "relative/pkg", "/pkg/./x"};
    for (const char *p : paths) {
        // The record is read from the archive it was written to, without a trip through wire();
        // getDBInfoFromArch steps to it.
        ArchPtr a(oneRecord(VORN_OP_IMPORT, [p](ARCHIVE_OBJ_S *x) { OArchiveDBInfo(x, p, "db", 0, 1); }, 5));
        char *path = nullptr, *name = nullptr;
        u32 opt = 0;
        u16 node = 0;
        EXPECT_EQ(getDBInfoFromArch(a.a, &path, &name, &opt, &node), -1) << p;
    }
}

TEST(ManageReplies, BackupFilePathsThatClimbOutAreRefused)
{
    struct Row {
        const char *path;
        s32 expect;
    };
    // Adds two forms to the rule for package paths: an empty component, as in a double slash, and
    // an empty path. Both are refused.
    const Row rows[] = {{"/bk/cfg.db", 0}, {"/bk/../../etc/shadow", -1}, {"bk/cfg.db", -1}, {"/bk//cfg.db", -1},
                        {"/bk/./cfg.db", -1}, {"", -1}};
    for (const Row &r : rows) {
        ArchPtr a(createVornFetchCfgdbDesArch(r.path, 1));
        // The builder must succeed for each row, the bad paths included: the check belongs to the
        // receiver, which cannot rely on the sender having made it.
        ASSERT_NE(a.a, nullptr);
        ArchPtr rx(wire(a.a));
        ASSERT_NE(rx.a, nullptr);
        nextRecord(rx.a, VORN_OP_FETCH_IMPORT_PKG);
        char *path = nullptr;
        u16 node = 0;
        EXPECT_EQ(IArchiveVornCfgdbBackupFilenameDes(rx.a, &path, &node), r.expect) << r.path;
    }
}

TEST(DbDescBuffers, CreateReadsDefaultsOfAbsentItems)
{
    // The record holds only the name and the type; store, parent and option are absent.
    ArchPtr a(oneRecord(VORN_OP_CREATE_DB, [](ARCHIVE_OBJ_S *x) { OArchiveCreateDBDes(x, "d", "t"); }));
    u32 len = 0;
    ASSERT_EQ(getArchiveObjLen(a.a, &len), 0);
    std::vector<u8> buf(len);
    ASSERT_EQ(serArchiveObj(a.a, buf.data(), len), 0);
    // The parent is filled beforehand to show that the reader does not touch it when store is 0. A
    // caller must look at store first, because the buffer may still hold whatever it held before.
    char name[32], type[32], parent[32] = "untouched";
    // Both start at 7, so the zeros below are defaults that the reader has written.
    u32 store = 7, opt = 7;
    ASSERT_EQ(getCreateDbDesFromArchBuff(buf.data(), len, name, type, &store, parent, &opt), 0);
    EXPECT_STREQ(name, "d");
    EXPECT_STREQ(type, "t");
    EXPECT_EQ(store, 0u);
    EXPECT_EQ(opt, 0u);
    EXPECT_STREQ(parent, "untouched");
}

// Names longer than the 32-byte field they are compared over are refused.
TEST(SnapshotSync, DatabaseNamesThatDoNotFitTheirFieldAreRefused)
{
    struct Row {
        std::string name;
        s32 expect;
    };
    const Row rows[] = {{std::string(31, 'd'), 0}, {std::string(32, 'd'), -1}, {std::string(45, 'e'), -1}};
    for (const Row &r : rows) {
        ArchPtr a(createArchiveObj());
        // The same name goes into a report and a decision, so one pass tests the limit in both
        // readers.
        SnapshotSyncDbInfo report{1, const_cast<char *>(r.name.c_str()), 5, 0, 2, 0, 0};
        SnapshotSyncNodeInfo decision{SNAPSHOT_SYNC_IN_SYNC, 1, const_cast<char *>(r.name.c_str())};
        // The writers take names of all three lengths; only the readers refuse those that do not
        // fit.
        ASSERT_EQ(addSyncDBInfoToArch(a.a, &report), 0);
        ASSERT_EQ(addSyncNodeInfoToArch(a.a, &decision), 0);
        ArchPtr rx(wire(a.a));
        ASSERT_NE(rx.a, nullptr);
        nextRecord(rx.a, VORN_OP_SNAPSHOT_REPORT);
        SnapshotSyncDbInfo got{};
        EXPECT_EQ(getSyncDBInfoFromArch(rx.a, &got), r.expect) << r.name.size();
        // The step to the decision must work even when the report before it was refused, so a
        // rejected record does not keep the receiver from reading the ones that follow.
        nextRecord(rx.a, VORN_OP_SNAPSHOT_DECISION);
        SnapshotSyncNodeInfo d{};
        EXPECT_EQ(getSyncNodeInfoFromArch(rx.a, &d), r.expect) << r.name.size();
    }
}

TEST(SnapshotSyncDescriptor, InvalidMagicFreesNothing)
{
    SnapshotSyncDes *des = createSnapshotSyncDes();
    ASSERT_NE(des, nullptr);
    des->magic = 0;
    // Refused because of the wrong magic, so des may still be read on the next line. The right
    // value is then restored, since without it the last call would refuse too and the block would
    // leak.
    destorySnapshotSyncDes(des);
    EXPECT_EQ(des->magic, 0u);
    des->magic = VORN_SNAPSHOT_SYNC_MAGIC;
    destorySnapshotSyncDes(des);
}

}  // namespace
