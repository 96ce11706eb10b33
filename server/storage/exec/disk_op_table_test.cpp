/*
 * Runs rows of the operation table against real SQLite files and checks each effect in the file,
 * in the in-memory instance list and in the reply. Most tests create a database by a write on
 * database 0, the metadata database, look up its id by name and then send requests to that id. The
 * write and read helpers of the base fixture free the request archive, and a read hands its reply
 * to the test. Direct runs of a row use a context of their own and skip the transaction and
 * version steps that write adds. Storage peers and server facts are process-wide, so a test that
 * replaces them puts them back.
 */
#include "server/storage/exec/disk_op_table.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_peers.h"
#include "server/storage/exec/disk_op_test_support.h"

namespace {

using storage_test::DiskOpTest;
using storage_test::FakeEnv;
using storage_test::FakePaxos;
using storage_test::resultRows;

// A read-only query of a file through the sqlite3 tool.
std::string query(const std::string &file, const std::string &sql)
{
    // Read-only mode keeps a check from changing the file it looks at. The SQL stands between
    // double quotes, so it may hold single-quoted literals but no double quotes. Columns come back
    // joined by a bar and each row ends with a newline, as in "b|9|0\n"; no rows give an empty
    // string.
    return sqlite_cli::run("-readonly '" + file + "' \"" + sql + "\"");
}

bool exists(const std::string &path) { return std::filesystem::exists(path); }

// Parent and table list stay empty except for views. The archive goes to write, which frees it, so
// a test builds a new one for each request.
ARCHIVE_OBJ_S *createArch(const char *name, const char *type, s32 storeType, const char *parent = "",
                          const char *tables = "")
{
    return createDbDesArch(name, type, storeType, parent, 1, tables, 0);
}

// The value points at the caller's characters, so they must outlive its use; the length leaves out
// the terminating zero.
VornValue text(const char *s)
{
    VornValue v{};
    v.type = VORN_CELL_STRING;
    v.value.str = s;
    v.length = (u32)strlen(s);
    return v;
}
VornValue number(s64 n)
{
    VornValue v{};
    v.type = 3;
    v.value.s = n;
    return v;
}

// One cell of one record. Several entries with the same table and key describe one record, column
// by column.
struct RowOp {
    u32 code;
    const char *table, *key, *column;
    VornValue value;
};

// A set request: its database id, row operations and closing table names.
ARCHIVE_OBJ_S *setArch(s32 dbId, std::initializer_list<RowOp> ops)
{
    // The objects go in by order of execution: the database id first, then the row operations,
    // then the table names that close the set.
    SetOpDes *des = createSetOpDes();
    EXPECT_EQ(0, addSetDBIdToArch(des->archive, dbId));
    for (const RowOp &op : ops) {
        EXPECT_EQ(0, createVornSetOp(des, op.table, op.key, op.column, &op.value, op.code));
    }
    EXPECT_EQ(0, addSetTableNameToArch(des->archive, des));
    // The filled archive is taken out and an empty one put in its place, so that destroying the
    // descriptor does not take the returned archive with it.
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archive;
}

class DiskOpRows : public DiskOpTest {
protected:
    // Creates a database through operation 18 on the metadata database.
    s32 create(const char *name, const char *type, s32 storeType = DB_STORE_DISK)
    {
        return write(0, createArch(name, type, storeType));
    }
    s32 idOf(const char *name) { return getDbInstByDbName(name); }

    // A null column means that the scan has no condition; the value is read only when a column is
    // given.
    struct AtLeast {
        const char *column;
        const VornValue *value;
    };
    // The rows of a scan of every column of a table, optionally where one
    // column is at least a value.
    std::vector<std::vector<std::string>> scanAll(s32 id, const char *table, AtLeast where = {nullptr, nullptr})
    {
        // The objects run in the order they are added, so the database id, the columns and the
        // condition must all be in the archive before the object that executes the scan.
        ARCHIVE_OBJ_S *scan = createArchiveObj();
        EXPECT_EQ(0, addScanDbIdToArchive(scan, id));
        EXPECT_EQ(0, addScanAllColumnToArch(scan, table));
        if (where.column != nullptr) {
            EXPECT_EQ(0, addScanWhereToArch(scan, table, where.column, VORN_SCAN_GE, where.value, VORN_OP_SCAN_WHERE));
        }
        EXPECT_EQ(0, addScanExecToArch(scan));
        ARCHIVE_OBJ_S *reply = nullptr;
        // The read frees the scan archive whatever its result; the reply belongs to this method,
        // which frees it once its rows are copied out as text.
        EXPECT_EQ(0, read(id, scan, &reply));
        auto rows = resultRows(reply);
        freeArchiveObj(reply);
        return rows;
    }
};

TEST_F(DiskOpRows, TableHasEveryRowOnceAndUnknownCodesFail)
{
    // Inserting into a set reports false for a value already there, so a repeated opcode fails at
    // its own row and is named in the message.
    std::set<u64> codes;
    for (const DbDiskOp &row : g_sqliteOperTbl) {
        EXPECT_TRUE(codes.insert(row.opCode).second) << row.opCode;
    }
    EXPECT_EQ(51u, codes.size());
    DbProcReqContext *context = createDbProcReqContext(0, 0);
    ASSERT_NE(nullptr, context);
    // The scan code has no row of its own in the table, so the lookup fails with -1 before an
    // archive is needed; that is why null can be passed.
    EXPECT_EQ(-1, execDbDiskOp(VORN_OP_SCAN, nullptr, context));
    destoryDbProcReqContext(context);
}

TEST_F(DiskOpRows, CreateDiskDatabaseRecordsItStartsItAndEndsItsStart)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    ASSERT_GT(id, 0);
    // The id in the record must equal the id in the instance list, since later requests find the
    // database by that id.
    EXPECT_EQ(std::to_string(id) + "|0|disk_database\n",
              query(cfgFile(), "SELECT id, db_store_type, db_type FROM db_instance_record WHERE db_file_name='demo'"));
    std::string file = storeFile("demo");
    EXPECT_EQ("disk_item\n", query(file, "SELECT name FROM sqlite_master WHERE name='disk_item'"));
    EXPECT_EQ("dbId|" + std::to_string(id) + "\n", query(file, "SELECT key, value FROM db_info_tbl"));
    // The snapshot version is still 0: write raises it only for a database other than 0, and the
    // create ran on database 0.
    EXPECT_EQ("0|20170937\n", query(file, "SELECT version, schema_version FROM db_snapshot_version_tbl"));
    EXPECT_EQ("2\n", query(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'vorn_%schema_info'"));
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("demo", &info));
    // Created while serving: its consensus instance runs at once, and its
    // start has ended (no flow will clear the mark of a run-time creation).
    EXPECT_EQ(1u, FakePaxos::started.count(info.paxosInstId));
    EXPECT_EQ(0, info.isStarting);
    EXPECT_EQ(1, info.poolReady[PROC_MODE_DISK]);
}

TEST_F(DiskOpRows, CreateOfAnExistingNameChangesNothing)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    ASSERT_EQ(0, create("demo", "disk_database"));
    EXPECT_EQ(id, idOf("demo"));
    EXPECT_EQ("1\n", query(cfgFile(), "SELECT count(*) FROM db_instance_record"));
    u32 n = 0;
    // Walks the whole list instead of looking up the name, because a lookup returns one instance
    // and would hide a second entry of the same name.
    forEachDbInstRead([&](const DbInstInfo &i) {
        n += isSameDbName(i.dbName, "demo") ? 1 : 0;
        return 0;
    });
    EXPECT_EQ(1u, n);
}

TEST_F(DiskOpRows, CreateRefusesANameThatWouldLeaveItsDirectory)
{
    EXPECT_NE(0, create("../evil", "disk_database"));
    EXPECT_EQ("0\n", query(cfgFile(), "SELECT count(*) FROM db_instance_record"));
    // With the name "../evil" the directory store/../evil_0 would resolve to evil_0 beside the
    // store directory, so that is the place to look.
    EXPECT_FALSE(exists(root() + "/ORX/vorn/evil_0"));
}

// What the create rules refuse is refused at execution with their code, the
// same on every copy, before anything is written or started.
TEST_F(DiskOpRows, CreateRefusedByTheRulesAnswersItsCode)
{
    // The parent exists, so the two view cases are refused for their empty name and their bad
    // table list, not for a missing parent.
    ASSERT_EQ(0, create("parent", "vp_database"));
    // The names cover a space, a quote, bytes that are not UTF-8 and a path; then come an empty
    // view name, a bad byte in the table list and a store type of 4194305. A null table list is
    // sent as an empty one.
    struct Case {
        const char *name;
        s32 storeType;
        const char *tables;
    } cases[] = {{"a b", DB_STORE_DISK, nullptr},      {"x'", DB_STORE_DISK, nullptr},
                 {"\xff\xfe", DB_STORE_DISK, nullptr}, {"../../x", DB_STORE_DISK, nullptr},
                 {"", DB_STORE_VIEW, "vp_item"},       {"v1", DB_STORE_VIEW, "vp_item,\xff"},
                 {"n1", 4194305, nullptr}};
    for (const Case &c : cases) {
        const char *parent = c.storeType == DB_STORE_VIEW ? "parent" : "";
        EXPECT_EQ(VORN_ERR_REQ_REFUSED,
                  write(0, createArch(c.name, "vp_database", c.storeType, parent, c.tables != nullptr ? c.tables : "")))
            << c.name;
    }
    // Only the parent has a record, so each refusal came before its insert.
    EXPECT_EQ("parent\n", query(cfgFile(), "SELECT db_file_name FROM db_instance_record"));
    EXPECT_EQ(0, checkDbIsExist("v1"));
    EXPECT_EQ(0, checkDbIsExist("n1"));
}

// A create decided beside another at the last free consensus instance meets
// the room check at execution, where every copy counts the same databases.
TEST_F(DiskOpRows, DiskDatabasePastTheInstancesIsRefusedAtExecution)
{
    // Fills the limit with list entries alone, without records or files. The ids start at 101, and
    // the names run from listed1 up to the limit.
    for (u32 i = 1; i <= VORN_DISK_DB_MAX; i++) {
        std::string name = "listed" + std::to_string(i);
        DbInstElement *e = createDbInst((s32)i + 100, DB_STORE_DISK, "disk_database", name.c_str(), 0);
        ASSERT_NE(nullptr, e);
        ASSERT_EQ(0, addInstToDbList(e));
    }
    EXPECT_EQ(VORN_ERR_DB_MAX, create("one_more", "disk_database"));
    EXPECT_EQ("0\n", query(cfgFile(), "SELECT count(*) FROM db_instance_record"));
    EXPECT_EQ(0, checkDbIsExist("one_more"));
    // One gone makes room for exactly one.
    ASSERT_EQ(0, removeInstByDbName("listed1"));
    // The list is one below the limit after the removal. The first create fills that place, and
    // the second meets the full list again.
    EXPECT_EQ(0, create("one_more", "disk_database"));
    EXPECT_EQ(VORN_ERR_DB_MAX, create("two_more", "disk_database"));
}

TEST_F(DiskOpRows, InMemoryDatabaseLivesOnTheMasterOnlyWithoutARecord)
{
    ASSERT_EQ(0, create("mem", "dd_database", DB_STORE_MEMORY));
    s32 id = idOf("mem");
    // An in-memory database has an id below -1, which keeps it apart from the positive ids of
    // recorded databases and from -1 itself.
    EXPECT_LT(id, -1);
    EXPECT_EQ("0\n", query(cfgFile(), "SELECT count(*) FROM db_instance_record"));
    EXPECT_EQ("dd_item\n", query(cacheFile("mem"), "SELECT name FROM sqlite_master WHERE name='dd_item'"));
    EXPECT_EQ(DB_STORE_MEMORY, getDbStoreTypeByDbId(id));

    // On a slave the same create still succeeds, so the request has one result on every node, but
    // no cache directory is made.
    FakeEnv::role = VORN_SLAVE_ROLE;
    ASSERT_EQ(0, create("mem2", "dd_database", DB_STORE_MEMORY));
    EXPECT_FALSE(exists(root() + "/ORX/vorn/cache/mem2"));
}

TEST_F(DiskOpRows, ViewCreatedWhileNotServingIsListedButNotStarted)
{
    ASSERT_EQ(0, create("parent", "vp_database"));
    // The parent is created while serving and the state is changed only afterwards, so the view
    // alone meets the state in which databases are listed but not started.
    setVornServState(VORN_READY_STATE);
    ASSERT_EQ(0, write(0, createArch("view", "vp_database", DB_STORE_VIEW, "parent", "vp_item")));
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("view", &info));
    EXPECT_EQ(DB_STORE_VIEW, info.storeType);
    // A view works from the memory pool, so that pool shows whether it was started; the list entry
    // alone does not.
    EXPECT_EQ(0, info.poolReady[PROC_MODE_MEMORY]);
}

TEST_F(DiskOpRows, FailedViewStartGivesItsParentsCountBack)
{
    ASSERT_EQ(0, create("parent", "vp_database"));
    // The memory pool cannot be opened: a directory stands where its file goes.
    std::filesystem::create_directories(cacheFile("view"));
    EXPECT_NE(0, write(0, createArch("view", "vp_database", DB_STORE_VIEW, "parent", "vp_item")));
    DbInstInfo parent{};
    ASSERT_EQ(0, dumpVornInstByDbName("parent", &parent));
    // Starting a view counts as a use of its parent. A start that fails must give that count back
    // and also take the view off the list.
    EXPECT_EQ(0, parent.refCount);
    EXPECT_EQ(0, checkDbIsExist("view"));
}

TEST_F(DiskOpRows, DeleteRemovesRecordInstanceAndFiles)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    ASSERT_TRUE(exists(storeFile("demo")));
    ASSERT_EQ(0, write(0, deleteDbDesArch("demo")));
    EXPECT_EQ("0\n", query(cfgFile(), "SELECT count(*) FROM db_instance_record"));
    EXPECT_EQ(0, checkDbIsExist("demo"));
    // The whole directory of the database must be gone, not just the file in it.
    EXPECT_FALSE(exists(root() + "/ORX/vorn/store/demo_0"));
    // A name no instance has: nothing stops, and the delete succeeds.
    EXPECT_EQ(0, write(0, deleteDbDesArch("nobody")));

    // An in-memory database has no record, so its delete has to work from the instance list and
    // remove the cache directory.
    ASSERT_EQ(0, create("mem", "dd_database", DB_STORE_MEMORY));
    ASSERT_EQ(0, write(0, deleteDbDesArch("mem")));
    EXPECT_EQ(0, checkDbIsExist("mem"));
    EXPECT_FALSE(exists(root() + "/ORX/vorn/cache/mem"));
}

TEST_F(DiskOpRows, OpenAndCloseAnswerTheClient)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    ASSERT_EQ(0, setDbInstState(id, DB_INST_READY));
    ARCHIVE_OBJ_S *reply = nullptr;
    ASSERT_EQ(0, read(0, openDbDesArch("demo"), &reply));
    ASSERT_NE(nullptr, reply);
    u64 code = 0;
    s32 got = -1;
    // The reply is read like a request: move to the first object, start it to get its opcode, then
    // take the database id that follows.
    ASSERT_EQ(0, mvArchiveObjFristOperPos(reply));
    ASSERT_EQ(0, IArchiveStartObjOper(reply, &code));
    EXPECT_EQ((u64)VORN_OP_OPEN_DB, code);
    ASSERT_EQ(0, IArchiveDBIdDes(reply, &got));
    EXPECT_EQ(id, got);
    freeArchiveObj(reply);

    // Each request archive is built here and freed by the read in the loop. 12345 is an id that no
    // database in this test has.
    struct Case {
        ARCHIVE_OBJ_S *request;
        s32 result;
    } cases[] = {
        {openDbDesArch("nobody"), VORN_ERR_DB_NOT_EXIST},
        {closeDbDesArch(12345), VORN_ERR_DB_CLOSE},
        {closeDbDesArch(id), 0},
    };
    for (Case &c : cases) {
        reply = nullptr;
        EXPECT_EQ(c.result, read(0, c.request, &reply));
        // A reply is expected exactly when the result is 0; a refused open or close answers by its
        // code alone.
        EXPECT_EQ(c.result == 0, reply != nullptr);
        freeArchiveObj(reply);
    }
}

TEST_F(DiskOpRows, OpenOfADatabaseWhoseTypeIsNotRegisteredAnswersNotExist)
{
    DbInstElement *e = listDb(7, "no_such_type", "ghost");
    ASSERT_NE(nullptr, e);
    // The instance is listed and ready, which leaves its unregistered type as the reason for the
    // answer.
    ASSERT_EQ(0, setDbInstState(7, DB_INST_READY));
    ARCHIVE_OBJ_S *reply = nullptr;
    EXPECT_EQ(VORN_ERR_DB_NOT_EXIST, read(0, openDbDesArch("ghost"), &reply));
    EXPECT_EQ(nullptr, reply);
}

TEST_F(DiskOpRows, SetsMergePerRecordAndScansReadThemBack)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    // The two operations on key a fill two columns of one record, so this set makes two records,
    // not three.
    ASSERT_EQ(0, write(id, setArch(id, {{VORN_OP_INSERT, "disk_item", "a", "amount", number(5)},
                                        {VORN_OP_INSERT, "disk_item", "a", "flags", number(1)},
                                        {VORN_OP_INSERT, "disk_item", "b", "amount", number(7)}})));
    ASSERT_EQ(0, write(id, setArch(id, {{VORN_OP_UPDATE, "disk_item", "b", "amount", number(9)},
                                        {VORN_OP_DELETE, "disk_item", "a", "item_key", text("a")}})));
    // Record a is gone and b holds the updated amount; its flags read 0 because no operation set
    // them.
    EXPECT_EQ("b|9|0\n", query(storeFile("demo"), "SELECT item_key, amount, flags FROM disk_item"));
    // Each successful write raises the version once, however many operations it holds: two sets
    // give 2.
    EXPECT_EQ("2\n", query(storeFile("demo"), "SELECT version FROM db_snapshot_version_tbl"));

    // The bound of 8 lies below the new amount 9 and above the old 7, so the row is found only if
    // the scan sees the update. Its last cell is the record version.
    VornValue eight = number(8);
    auto rows = scanAll(id, "disk_item", {"amount", &eight});
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"b", "9", "0", "1"}), rows[0]);
}

}  // namespace

namespace {

// As the index names below show, bit 1 of the attributes gives a field an index of its own and bit
// 2 makes it a member of the table's multi-column index; 3 asks for both.
struct Field {
    const char *name;
    u64 attrs;
};

// An upgrade-table request of one table, its fields all of one exist type.
ARCHIVE_OBJ_S *upgradeArch(const char *table, u16 exist, std::initializer_list<Field> fields, u16 fieldExist = 1)
{
    // The fields are first written to an archive of their own and turned into one blob, which the
    // table object then carries.
    ARCHIVE_OBJ_S *f = createArchiveObj();
    for (const Field &x : fields) {
        EXPECT_EQ(0, OArchiveUpgradeFieldInfo(f, x.name, VORN_CELL_STRING, 64, x.attrs, fieldExist));
    }
    u8 *blob = nullptr;
    s32 len = 0;
    EXPECT_EQ(0, generateFieldsBlobFromArchive(f, &blob, &len));
    freeArchiveObj(f);
    ARCHIVE_OBJ_S *a = createArchiveObj();
    // The first field also serves as the key name, so the field list must not be empty.
    EXPECT_EQ(0, OArchiveUpgradeTableInfo(a, table, fields.begin()->name, 0, blob, (u32)len, exist));
    freeVornMemSub(blob);
    return a;
}

std::vector<std::string> s_adopted;
// Takes the place of the schema catalogue: it notes the table's name and exist type. It owns the
// table it is given and therefore destroys it.
s32 adoptForTest(s32, SchemaTableInfo *table)
{
    s_adopted.push_back(std::string(table->tableName) + ":" + std::to_string(table->existType));
    destorySchemaTableInfo(table);
    return 0;
}

class SchemaRows : public DiskOpRows {
protected:
    void SetUp() override
    {
        DiskOpRows::SetUp();
        s_adopted.clear();
        // Starts from the peers already bound and replaces one function, so the rest of storage
        // keeps working. The recorded list is static and is cleared for each test.
        VornStoragePeers peers = storagePeers();
        peers.adoptSchemaTable = adoptForTest;
        setStoragePeers(&peers);
        ASSERT_EQ(0, create("up", "disk_database"));
        id_ = idOf("up");
    }
    void TearDown() override
    {
        // The peers are unbound before the base fixture takes down the metadata database, so the
        // test's function does not stay bound for later tests.
        setStoragePeers(nullptr);
        DiskOpRows::TearDown();
    }
    std::string indexes(const char *table)
    {
        // Leaves out the indexes that SQLite makes itself for keys, whose names begin with sqlite,
        // so only those made by the upgrade are compared.
        return query(storeFile("up"), std::string("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='") +
                                          table + "' AND name NOT LIKE 'sqlite%' ORDER BY name");
    }
    s32 id_ = -1;
};

TEST_F(SchemaRows, NewTableGetsItsRowsColumnsAndIndexes)
{
    ASSERT_EQ(0, write(id_, upgradeArch("nt", 1, {{"ka", 1}, {"kb", 3}})));
    EXPECT_EQ("nt_ka_idx\nnt_kb_idx\n", indexes("nt"));
    EXPECT_EQ("nt|ka\n", query(storeFile("up"), "SELECT table_name, key_name FROM vorn_table_schema_info"));
    EXPECT_EQ("ka|1\nkb|3\n",
              query(storeFile("up"), "SELECT field_name, extend_attr FROM vorn_field_schema_info ORDER BY rowid"));
    // The request carried exist type 1, a new table, but the catalogue gets 3, an existing one,
    // because the table has been created by then.
    EXPECT_EQ((std::vector<std::string>{"nt:3"}), s_adopted);
    // Two members of the multi-column index: it is made once, after the fields.
    ASSERT_EQ(0, write(id_, upgradeArch("mt", 1, {{"ma", 2}, {"mb", 3}})));
    // The fields ma with 2 and mb with 3 share the index mt_ma_mb_idx, and mb also gets mt_mb_idx.
    // In the table before, kb was the only member, so its joint index would have had the same name
    // as its own.
    EXPECT_EQ("mt_ma_mb_idx\nmt_mb_idx\n", indexes("mt"));
}

TEST_F(SchemaRows, NewFieldOfAnExistingTableAddsItsColumn)
{
    ASSERT_EQ(0, write(id_, upgradeArch("nt", 1, {{"ka", 0}})));
    // Exist type 3 names a table that is already there, while the field's exist type 1 marks the
    // column as new.
    ASSERT_EQ(0, write(id_, upgradeArch("nt", 3, {{"kc", 1}}, 1)));
    // SQLite rewrites the stored CREATE statement when a column is added, so the new column's name
    // can be looked for in that text.
    EXPECT_NE(std::string::npos, query(storeFile("up"), "SELECT sql FROM sqlite_master WHERE name='nt'").find("kc"));
    EXPECT_EQ("nt_kc_idx\n", indexes("nt"));
}

TEST_F(SchemaRows, FailedUpgradeLeavesTheCatalogueAlone)
{
    // A field name that is no identifier cannot become a column.
    EXPECT_NE(0, write(id_, upgradeArch("bad", 1, {{"k a", 0}})));
    // The catalogue must not learn of a table whose columns could not be made, since the
    // transaction then removes the table from the file.
    EXPECT_TRUE(s_adopted.empty());
    EXPECT_EQ("0\n", query(storeFile("up"), "SELECT count(*) FROM vorn_table_schema_info"));
    // An exist type of 7 is neither the new table's 1 nor the existing table's 3, and the row
    // refuses it.
    EXPECT_NE(0, write(id_, upgradeArch("odd", 7, {{"ka", 0}})));
    EXPECT_TRUE(s_adopted.empty());
}

// Without a schema catalogue the last step of a table upgrade refuses with a
// code of its own, the same on every copy, and the upgrade is rolled back.
TEST_F(SchemaRows, UpgradeWithoutCatalogueIsRefusedAlike)
{
    // Removes the catalogue function that the fixture bound, so the upgrade gets as far as its
    // last step.
    setStoragePeers(nullptr);
    EXPECT_EQ(VORN_ERR_REQ_REFUSED, write(id_, upgradeArch("nt", 1, {{"ka", 1}})));
    // Table and schema rows were written before the refusal; that neither is left shows the
    // rollback of the whole request.
    EXPECT_EQ("", query(storeFile("up"), "SELECT name FROM sqlite_master WHERE name='nt'"));
    EXPECT_EQ("0\n", query(storeFile("up"), "SELECT count(*) FROM vorn_table_schema_info"));
}

TEST_F(DiskOpRows, TableCreateRunsTheStatementStagedBeforeIt)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    SetOpDes *des = createSetOpDes();
    ASSERT_EQ(0, addSetDBIdToArch(des->archive, id));
    VornValue five = number(5), none = text("");
    // The insert alone would wait for a following object to end its record; here that object is
    // the table create, which must run the pending insert first.
    ASSERT_EQ(0, createVornSetOp(des, "disk_item", "a", "amount", &five, VORN_OP_INSERT));
    // The create of a table (one that is there already) ends the staging.
    ASSERT_EQ(0, createVornSetOp(des, "disk_item", "", "", &none, VORN_OP_CREATE_TABLE));
    ASSERT_EQ(0, addSetTableNameToArch(des->archive, des));
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    ASSERT_EQ(0, write(id, archive));
    // The record is in the file, so the create neither dropped the staged insert nor failed on the
    // table that exists.
    EXPECT_EQ("a|5\n", query(storeFile("demo"), "SELECT item_key, amount FROM disk_item"));
}

TEST_F(DiskOpRows, RecordVersionsOfTheAdmissionCheck)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    ASSERT_EQ(0, write(id, setArch(id, {{VORN_OP_INSERT, "disk_item", "a", "amount", number(5)},
                                        {VORN_OP_INSERT, "disk_item", "b", "amount", number(6)}})));
    DbProcReqContext *context = createDbProcReqContext((u32)id, 0);
    ASSERT_NE(nullptr, context);
    std::vector<RecordVersionRow> rows;
    // The context holds only a pointer to this vector, so the vector must live as long as the
    // context is used.
    context->recordVersions = &rows;
    context->tables.push_back(DbCtxTable{"disk_item", "disk_item"});
    // The order counts: the first column becomes the key of a result row and the second its
    // version.
    context->queryColumns = "\"item_key\",\"vorn_resverved_version\"";
    context->queryWhere = "where \"item_key\" = ?";
    context->bindValues = {"b"};
    EXPECT_EQ(0, execDbDiskOp(VORN_OP_READ_RECORD_VERSION, nullptr, context));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("b", rows[0].key);
    EXPECT_EQ(1, rows[0].version);
    // A condition that would write is refused.
    context->queryWhere = "; DELETE FROM disk_item";
    // The new condition has no placeholder, so the old bound value must go; otherwise the failure
    // could come from the binding.
    context->bindValues.clear();
    EXPECT_NE(0, execDbDiskOp(VORN_OP_READ_RECORD_VERSION, nullptr, context));
    destoryDbProcReqContext(context);
    // Both records are still there, so the appended DELETE did not run.
    EXPECT_EQ("2\n", query(storeFile("demo"), "SELECT count(*) FROM disk_item"));
}

TEST_F(DiskOpRows, AllColumnsSkipNonColumnsAndEndWithTheRecordVersion)
{
    ASSERT_EQ(0, create("cfg", "cfg_database"));
    s32 id = idOf("cfg");
    ASSERT_EQ(0, write(id, setArch(id, {{VORN_OP_INSERT, "cfg_node", "n1", "site", text("s1")}})));
    auto rows = scanAll(id, "cfg_node");
    ASSERT_EQ(1u, rows.size());
    // node_name, node_id, site, weight, payload (layout has no column), version.
    ASSERT_EQ(6u, rows[0].size());
    EXPECT_EQ("n1", rows[0][0]);
    EXPECT_EQ("s1", rows[0][2]);
    EXPECT_EQ("1", rows[0][5]);
}

}  // namespace

namespace {

// The rows that read or write one server table, each run through
// execDbDiskOp on a fresh context of a real file, with what the file or the
// result slot shows afterwards.
TEST_F(DiskOpRows, ServerTableRowsOnRealFiles)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    std::string file = storeFile("demo");
    // Runs one row and frees the archive. The result slot works both ways: some rows store a new
    // object in it, others read their input from it or fill the object it points to.
    auto run = [&](u64 code, s32 db, void **result = nullptr, ARCHIVE_OBJ_S *archive = nullptr) {
        s32 ret = execDiskOpOnDb(code, archive, db, PROC_MODE_DISK, result);
        freeArchiveObj(archive);
        return ret;
    };

    // Metadata tables and the product serial number (from the node's facts).
    const VornServFacts saved = vornServFacts();
    VornServFacts facts = saved;
    facts.productSN = [](char *out, u32 len) {
        snprintf(out, len, "SN0042");
        return 0;
    };
    setVornServFacts(&facts);
    // The metadata tables are already there, so this also shows that the row can be run again on a
    // file in use.
    EXPECT_EQ(0, run(VORN_OP_CREATE_CFG_DB, 0));
    EXPECT_EQ(0, run(VORN_OP_CREATE_SERIAL_TABLE, 0));
    void *sn = nullptr;
    EXPECT_EQ(0, run(VORN_OP_READ_SERIAL_TABLE, 0, &sn));
    ASSERT_NE(nullptr, sn);
    EXPECT_STREQ("SN0042", (char *)sn);
    EXPECT_EQ("SN0042\n", query(cfgFile(), "SELECT product_sn FROM db_product_sn"));
    // The row hands out its result on the heap and the caller releases it with free; the version
    // and owner results below are released the same way.
    free(sn);
    setVornServFacts(&saved);

    // Versions: raised by one, read back with the schema version.
    EXPECT_EQ(0, run(VORN_OP_CREATE_VERSION_TABLE, id));
    EXPECT_EQ(0, run(VORN_OP_WRITE_SNAPSHOT_VERSION, id));
    void *version = nullptr;
    EXPECT_EQ(0, run(VORN_OP_READ_SNAPSHOT_VERSION, id, &version));
    ASSERT_NE(nullptr, version);
    // The create left the version at 0 and the one write row raised it to 1. Setting up the demo
    // database through database 0 added nothing.
    EXPECT_EQ(1u, static_cast<SqlVersionResult *>(version)->version);
    EXPECT_EQ(20170937u, static_cast<SqlVersionResult *>(version)->schemaVersion);
    free(version);
    // Puts an old schema version in the file, so the next row has something to correct. It must
    // set the schema version and leave the snapshot version at 1.
    sqlite_cli::sql(file, "UPDATE db_snapshot_version_tbl SET schema_version = 1;");
    EXPECT_EQ(0, run(VORN_OP_WRITE_SCHEMA_VERSION, id));
    EXPECT_EQ("1|20170937\n", query(file, "SELECT version, schema_version FROM db_snapshot_version_tbl"));

    // The owner id of the file.
    EXPECT_EQ(0, run(VORN_OP_CREATE_DB_INFO_TABLE, id));
    void *owner = nullptr;
    EXPECT_EQ(0, run(VORN_OP_READ_DB_INFO_TABLE, id, &owner));
    ASSERT_NE(nullptr, owner);
    EXPECT_EQ(std::to_string(id), std::string((char *)owner));
    free(owner);

    // One statement of the server's upgrade file.
    char upgrade[] = "CREATE TABLE up_t(a INTEGER);";
    // Here the slot carries input: it points at the statement to run. The local name hides the
    // helper function text for the rest of this test.
    void *text = upgrade;
    EXPECT_EQ(0, run(VORN_OP_RUN_UPGRADE_SQL, id, &text));
    EXPECT_EQ("up_t\n", query(file, "SELECT name FROM sqlite_master WHERE name='up_t'"));

    // Schema meta tables and their readers.
    EXPECT_EQ(0, run(VORN_OP_CREATE_SCHEMA_TABLES, id));
    sqlite_cli::sql(file, "INSERT INTO vorn_table_schema_info VALUES('st','k',0);"
                          "INSERT INTO vorn_field_schema_info VALUES('st','k',8,64,1);");
    // The slot holds the address of the list head, so the row can set the head itself; the caller
    // then owns the whole list.
    SchemaTableInfo *head = nullptr;
    void *list = &head;
    EXPECT_EQ(0, run(VORN_OP_READ_ALL_SCHEMA, id, &list));
    ASSERT_NE(nullptr, head);
    EXPECT_STREQ("st", head->tableName);
    destorySchemaTableList(head);
    // For a single table the caller supplies the object with its name filled in, and the row adds
    // the key name and the fields to it.
    SchemaTableInfo *table = generateSchemaTableInfo();
    snprintf(table->tableName, sizeof(table->tableName), "st");
    void *slot = table;
    EXPECT_EQ(0, run(VORN_OP_READ_TABLE_SCHEMA, id, &slot));
    EXPECT_STREQ("k", table->keyName);
    ASSERT_EQ(1u, table->fieldNum);
    EXPECT_STREQ("k", table->fieldFirst->name);
    destorySchemaTableInfo(table);

    // The instance records: all of them, and one by name.
    EXPECT_EQ(0, run(VORN_OP_READ_VIEW_INFO, 0));
    // The archive of an open request is used only to carry the database name to the row.
    EXPECT_EQ(0, run(VORN_OP_READ_VIR_INST, 0, nullptr, openDbDesArch("demo")));
    EXPECT_EQ(id, idOf("demo"));
    EXPECT_EQ(0, run(VORN_OP_READ_INST_TABLE, 0));
    // Reading the records while the database is already listed leaves its id as it was.
    EXPECT_EQ(id, idOf("demo"));
    // Virtual databases' records live in a table of the virtual-database
    // subsystem: without it the row fails.
    EXPECT_NE(0, run(VORN_OP_READ_VIR_INSTS, 0));
}

// A table an upgrade added or widened keeps its columns in the order they
// were defined, whatever their names, when its schema is read back (at every
// start).
TEST_F(DiskOpRows, TableSchemaFieldsComeBackInTheOrderTheyWereDefined)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    std::string file = storeFile("demo");
    ASSERT_EQ(0, execDiskOpOnDb(VORN_OP_CREATE_SCHEMA_TABLES, nullptr, id, PROC_MODE_DISK, nullptr));
    // The names are defined as zeta, alpha, mid, while sorting would give alpha, mid, zeta, so
    // reading by name would show. The later size change of alpha checks that an updated row keeps
    // its place.
    sqlite_cli::sql(file, "INSERT INTO vorn_table_schema_info VALUES('up','zeta',0);"
                          "INSERT INTO vorn_field_schema_info VALUES('up','zeta',8,64,1);"
                          "INSERT INTO vorn_field_schema_info VALUES('up','alpha',2,4,0);"
                          "INSERT INTO vorn_field_schema_info VALUES('up','mid',8,32,0);"
                          "UPDATE vorn_field_schema_info SET field_size=128 WHERE field_name='alpha';");
    SchemaTableInfo *table = generateSchemaTableInfo();
    snprintf(table->tableName, sizeof(table->tableName), "up");
    void *slot = table;
    ASSERT_EQ(0, execDiskOpOnDb(VORN_OP_READ_TABLE_SCHEMA, nullptr, id, PROC_MODE_DISK, &slot));
    std::string order;
    for (const SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next) {
        order += std::string(f->name) + " ";
    }
    EXPECT_EQ("zeta alpha mid ", order);
    destorySchemaTableInfo(table);
}

TEST_F(DiskOpRows, RecordVersionColumnOfOneRecord)
{
    ASSERT_EQ(0, create("demo", "disk_database"));
    s32 id = idOf("demo");
    ASSERT_EQ(0, write(id, setArch(id, {{VORN_OP_INSERT, "disk_item", "a", "amount", number(5)}})));
    // The operation is filled by hand because it names the version column directly. The strings
    // are literals behind const_cast, so nothing may write through these pointers.
    RowOperation op{};
    VornValue v = number(42);
    ARCHIVE_OBJ_S *archive = createArchiveObj();
    op.value = v;
    op.tableName = const_cast<char *>("disk_item");
    op.key = const_cast<char *>("a");
    op.columnName = const_cast<char *>("vorn_resverved_version");
    // The lengths leave out the terminating zero and must match the names: disk_item has 9
    // characters, a has 1 and vorn_resverved_version has 22.
    op.tableNameLen = 9;
    op.keyLen = 1;
    op.columnNameLen = 22;
    ASSERT_EQ(0, addSetOpToArch(archive, &op, VORN_OP_SET_VERSION));
    // The archive holds no database id object; the context that write makes for this id decides
    // which file is changed.
    ASSERT_EQ(0, write(id, archive));
    EXPECT_EQ("a|42\n", query(storeFile("demo"), "SELECT item_key, vorn_resverved_version FROM disk_item"));
}

}  // namespace
