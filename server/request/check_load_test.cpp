// Loading the check index: descriptions into table and column keys, record
// keys lazily from SQLite, and the text helpers of the loader.
#include "server/core/cls_info.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

TEST(CheckLoadText, ConvertKeyValueDoublesQuotesWithinBounds)
{
    char out[512];
    ASSERT_EQ(vornCheckConvertKeyValue("it's", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "it''s");
    EXPECT_EQ(vornCheckConvertKeyValue(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(512, 'a').c_str(), out, sizeof(out)), -1);
    // More than 509 characters written while input remains fails.
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(300, '\'').c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(511, 'a').c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(510, 'a').c_str(), out, sizeof(out)), 0);
}

TEST(CheckLoadText, ViewTableListNames)
{
    struct Case {
        std::string list;
        std::vector<std::string> names;
    } cases[] = {
        {"a,b,", {"a", "b"}},
        {",a", {}},
        {"a," + std::string(100, 'x') + ",c", {"a"}},
        {"one", {"one"}},
    };
    for (const Case &c : cases) {
        u32 pos = 0;
        char name[100];
        std::vector<std::string> got;
        while (getTableName(c.list.c_str(), &pos, name) == 0) {
            got.push_back(name);
        }
        EXPECT_EQ(got, c.names) << c.list;
    }
}

class CheckLoadTest : public RequestSystem {};

TEST_F(CheckLoadTest, DescriptionsGiveTableAndColumnKeysOnce)
{
    store_->add(1, "d1", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);
    DBHashTable *index = getCheckHashTable(1);
    u32 count = index->nodeNum;
    const char *keys[] = {"VORN_TABLE|disk_item", "VORN_COLUMN|disk_item|amount",
                          "VORN_COLUMN|disk_item|vorn_resverved_version"};
    for (const char *k : keys) {
        EXPECT_EQ(isElementExist(index, k), 1) << k;
    }
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);  // loading again adds nothing
    EXPECT_EQ(index->nodeNum, count);
}

TEST_F(CheckLoadTest, LazyLoadFindsQuotedAndUnsignedKeys)
{
    store_->add(1, "c1", "cfg_database");
    sqlite3 *c = store_->open(store_->db(1));
    ASSERT_EQ(sqlite3_exec(c,
                           "INSERT INTO cfg_node(node_name, vorn_resverved_version) VALUES('o''brien', 7);"
                           "INSERT INTO cfg_param(param_id, vorn_resverved_version) VALUES(-2, 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(c);
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    DBHashTable *index = getCheckHashTable(1);
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_node", "cfg_node", "o'brien"), 0);
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateKeyStr(key, "cfg_node", "o'brien"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 7u);
    // A key SQLite returns as a negative integer is loaded unsigned.
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_param", "cfg_param", "18446744073709551614"), 0);
    ASSERT_EQ(generateKeyStr(key, "cfg_param", "18446744073709551614"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 3u);
    // A missing record inserts nothing.
    u32 before = index->nodeNum;
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_node", "cfg_node", "nobody"), 0);
    EXPECT_EQ(index->nodeNum, before);
}

// A corrupt file is a failure, never "busy, try again"; busy and locked
// databases are worth a retry.
TEST_F(CheckLoadTest, LoadFailuresMapToRetryOnlyWhenBusy)
{
    store_->add(1, "d1", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    DBHashTable *index = getCheckHashTable(1);
    struct Case {
        s32 sqlite;
        s32 expected;
    } cases[] = {{SQLITE_CORRUPT, -1}, {SQLITE_BUSY, 87}, {SQLITE_LOCKED, 87}, {SQLITE_IOERR, -1}};
    for (const Case &c : cases) {
        store_->readRecordVersionFailure = c.sqlite;
        EXPECT_EQ(loadKeyAndVersionInfo(index, 1, "disk_item", "disk_item", "k"), c.expected) << c.sqlite;
    }
    store_->readRecordVersionFailure = 0;
}

void setMaster(u16 nid)
{
    std::lock_guard<std::mutex> g(g_vornClsInfoLock);
    g_vornClsInfo.masterNid = nid;
}

// The start steps build units on the master only; the view step takes the
// view instances of the priority, the disk step the disk ones, and a failing
// step releases every unit, those of other priorities too.
TEST_F(CheckLoadTest, StartStepsByStoreTypeOnTheMasterOnly)
{
    store_->add(1, "d1", "disk_database");  // priority 3
    store_->add(2, "v2", "disk_database", VORN_DB_STORE_VIEW);
    store_->add(3, "c3", "cfg_database");  // priority 2
    setMaster(1);  // this process is node 0
    EXPECT_EQ(startDiskDbCheckModule(3), 0);
    EXPECT_EQ(startViewDbCheckModule(3), 0);
    EXPECT_EQ(isHashTableExist(1), 0);
    EXPECT_EQ(isHashTableExist(2), 0);

    setMaster(0);
    ASSERT_EQ(startOpsCheckModule(2), 0);
    EXPECT_EQ(isHashTableExist(3), 1);
    ASSERT_EQ(startDiskDbCheckModule(3), 0);
    EXPECT_EQ(isHashTableExist(1), 1);
    EXPECT_EQ(isHashTableExist(2), 0);  // a view waits for its own step
    EXPECT_EQ(isElementExist(getCheckHashTable(1), "VORN_TABLE|disk_item"), 1);

    // The view's table list cannot be read here: the step fails and no
    // unit of any priority is left.
    EXPECT_EQ(startViewDbCheckModule(3), -1);
    EXPECT_EQ(isHashTableExist(1), 0);
    EXPECT_EQ(isHashTableExist(2), 0);
    EXPECT_EQ(isHashTableExist(3), 0);
}

TEST_F(CheckLoadTest, ViewStepLoadsTheListedTables)
{
    store_->add(2, "v2", "disk_database", VORN_DB_STORE_VIEW);
    VornReqEnv env = fakeEnv();
    env.getViewTablesByDbId = [](s32, std::string *list) {
        *list = "disk_item,";
        return 0;
    };
    installVornReqEnv(env);
    setMaster(0);
    ASSERT_EQ(startViewDbCheckModule(3), 0);
    ASSERT_EQ(isHashTableExist(2), 1);
    EXPECT_EQ(isElementExist(getCheckHashTable(2), "VORN_COLUMN|disk_item|amount"), 1);
}

// A disk database gets the keys of its schema catalogue's tables besides
// those of its type; the configuration database is never asked for any.
TEST_F(CheckLoadTest, SchemaCatalogueTablesJoinTheIndex)
{
    store_->add(1, "d1", "disk_database");
    static std::vector<s32> asked;
    asked.clear();
    VornReqEnv env = fakeEnv();
    env.getDbSchemaTables = [](s32 dbId, std::vector<VornSchemaTable> *out) {
        asked.push_back(dbId);
        out->push_back(VornSchemaTable{"sch_t", {"f1", "f2"}});
        return 0;
    };
    installVornReqEnv(env);
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);
    DBHashTable *index = getCheckHashTable(1);
    for (const char *k : {"VORN_TABLE|sch_t", "VORN_COLUMN|sch_t|f1", "VORN_COLUMN|sch_t|f2",
                          "VORN_COLUMN|sch_t|vorn_resverved_version", "VORN_TABLE|disk_item"}) {
        EXPECT_EQ(isElementExist(index, k), 1) << k;
    }
    ASSERT_EQ(addDBCheckUnitToList(0), 0);
    ASSERT_EQ(loadDBInfo("vorn_metadata", 0), 0);
    EXPECT_EQ(asked, std::vector<s32>{1});

    // A catalogue that cannot be read fails the load and leaves the live
    // index as it was.
    env.getDbSchemaTables = [](s32, std::vector<VornSchemaTable> *) { return -1; };
    installVornReqEnv(env);
    store_->add(4, "d4", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(4), 0);
    EXPECT_EQ(loadDBInfo("disk_database", 4), -1);
    EXPECT_EQ(getCheckHashTable(4)->nodeNum, 0u);
}

// A record of a table known only to the schema catalogue is loaded through
// the description built from it.
TEST_F(CheckLoadTest, LazyLoadUsesTheCatalogueDescription)
{
    store_->add(1, "d1", "disk_database");
    sqlite3 *c = store_->open(store_->db(1));
    ASSERT_EQ(sqlite3_exec(c,
                           "CREATE TABLE sch_item(item_key TEXT UNIQUE, amount INTEGER, vorn_resverved_version INTEGER);"
                           "INSERT INTO sch_item VALUES('k1', 1, 4);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(c);
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    DBHashTable *index = getCheckHashTable(1);
    // Without a catalogue entry the object is unknown.
    EXPECT_EQ(loadKeyAndVersionInfo(index, 1, "sch_item", "sch_item", "k1"), -1);
    static u32 built = 0, freed = 0;
    VornStoragePeers peers;
    peers.schemaPlovObj = [](s32, const char *name) {
        built++;
        // The catalogue's table has the columns of disk_item.
        return strcmp(name, "sch_item") == 0 ? findObjectDescByObjName("disk_item") : nullptr;
    };
    peers.freeSchemaPlovObj = [](PLOV_OBJ_DESC_S *) { freed++; };
    (void)setStoragePeers(&peers);
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "sch_item", "sch_item", "k1"), 0);
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateKeyStr(key, "sch_item", "k1"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 4u);
    EXPECT_EQ(built, 1u);
    EXPECT_EQ(freed, 1u);
}

// The tables of a virtual database go into the live index of its real
// database under their names there; the shared descriptions keep theirs.
TEST_F(CheckLoadTest, VirtualDatabaseTablesUnderTheirRealNames)
{
    store_->add(1, "r1", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);
    ASSERT_EQ(loadDiskVirDBInfo("disk_database", 1, -100, 0), 0);
    DBHashTable *index = getCheckHashTable(1);
    EXPECT_EQ(isElementExist(index, "VORN_TABLE|disk_item_100_0"), 1);
    EXPECT_EQ(isElementExist(index, "VORN_COLUMN|disk_item_100_0|amount"), 1);
    EXPECT_EQ(isElementExist(index, "VORN_TABLE|disk_item"), 1);
    ASSERT_NE(findObjectDescByObjName("disk_item"), nullptr);
    EXPECT_STREQ(findObjectDescByObjName("disk_item")->objName, "disk_item");
    EXPECT_EQ(loadDiskVirDBInfo("disk_database", 7, -100, 0), -1);  // no unit
    EXPECT_EQ(loadDiskVirDBInfo("no_such_type", 1, -100, 0), -1);
}

// In-memory databases have ids from -2 downward: their units are built after
// their creation and by name like any other.
TEST_F(CheckLoadTest, InMemoryDatabaseWithNegativeIdGetsItsUnit)
{
    store_->add(-2, "mem2", "disk_database", VORN_DB_STORE_MEMORY);
    ASSERT_EQ(addDBCheckUnitToList(0), 0);
    auto *info = new DbOpInfo{};
    snprintf(info->name, sizeof(info->name), "mem2");
    snprintf(info->type, sizeof(info->type), "disk_database");
    info->storeType = VORN_DB_STORE_MEMORY;
    OpsInfo *op = createOpsInfo(VORN_OP_CREATE_DB, 1, 0, 0, info, freeDbOpInfo);
    ASSERT_NE(op, nullptr);
    vornServUpdateHashTable(op);
    freeOpsInfo(op);
    ASSERT_EQ(isHashTableExist(-2), 1);
    EXPECT_EQ(isElementExist(getCheckHashTable(-2), "VORN_TABLE|disk_item"), 1);
    ASSERT_EQ(removeDBCheckUnitFromList(-2), 0);
    ASSERT_EQ(loadSingleDBInfo("mem2"), 0);
    EXPECT_EQ(isHashTableExist(-2), 1);
    EXPECT_EQ(loadSingleDBInfo("nosuch"), -1);
}

// A database's deletion, once on disk, takes its entry out of the schema
// catalogue along with its check unit.
TEST_F(CheckLoadTest, ADeletedDatabaseLeavesTheSchemaCatalogue)
{
    store_->add(5, "d5", "disk_database");
    static std::vector<s32> removed;
    removed.clear();
    VornReqEnv env = fakeEnv();
    env.delSchemaDbFromList = [](s32 dbId) {
        removed.push_back(dbId);
        return 0;
    };
    installVornReqEnv(env);
    ASSERT_EQ(addDBCheckUnitToList(0), 0);
    ASSERT_EQ(addDBCheckUnitToList(5), 0);
    auto *info = new DbOpInfo{};
    info->dbId = 5;
    snprintf(info->name, sizeof(info->name), "d5");
    snprintf(info->type, sizeof(info->type), "disk_database");
    OpsInfo *op = createOpsInfo(VORN_OP_DELETE_DB, 1, 0, 0, info, freeDbOpInfo);
    ASSERT_NE(op, nullptr);
    vornServUpdateHashTable(op);
    freeOpsInfo(op);
    EXPECT_EQ(removed, std::vector<s32>{5});
    EXPECT_EQ(isHashTableExist(5), 0);
}

// A record check of an in-memory database reads its memory copy: it has no
// disk copy to read.
TEST_F(CheckLoadTest, LazyLoadOfAnInMemoryDatabaseReadsItsMemoryCopy)
{
    store_->add(-2, "mem2", "disk_database", VORN_DB_STORE_MEMORY);
    sqlite3 *c = store_->open(store_->db(-2));
    ASSERT_EQ(sqlite3_exec(c, "INSERT INTO disk_item(item_key, vorn_resverved_version) VALUES('m', 2);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close_v2(c);
    ASSERT_EQ(addDBCheckUnitToList(-2), 0);
    DBHashTable *index = getCheckHashTable(-2);
    ASSERT_EQ(loadKeyAndVersionInfo(index, -2, "disk_item", "disk_item", "m"), 0);
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateKeyStr(key, "disk_item", "m"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 2u);
}

// An in-memory database has no row in the metadata database: its delete
// finds it through the instance list and claims its name.
TEST_F(CheckLoadTest, DeleteOfAnInMemoryDatabaseClaimsItsName)
{
    store_->add(0, "vorn_cfg", "vorn_metadata");
    store_->add(-2, "mem2", "disk_database", VORN_DB_STORE_MEMORY);
    ASSERT_EQ(addDBCheckUnitToList(0), 0);
    ASSERT_EQ(addDBCheckUnitToList(-2), 0);
    auto deleteOf = [](const char *name, s32 dbId) {
        auto *info = new DbOpInfo{};
        snprintf(info->name, sizeof(info->name), "%s", name);
        info->dbId = dbId;
        return createOpsInfo(VORN_OP_DELETE_DB, 7, 0, 0, info, freeDbOpInfo);
    };
    OpsInfo *op = deleteOf("mem2", -2);
    EXPECT_EQ(checkOpVaild(op), 0);
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateDbNameKeyStr(key, "mem2"), 0);
    ASSERT_NE(lookupHashTable(getCheckHashTable(0), key), nullptr);
    EXPECT_EQ(lookupHashTable(getCheckHashTable(0), key)->procState, (u32)VORN_PROC_REQ_DOING);
    // A second delete meanwhile waits; a name nobody knows is no database.
    OpsInfo *second = deleteOf("mem2", -2);
    EXPECT_EQ(checkOpVaild(second), 87);
    OpsInfo *unknown = deleteOf("nobody", -1);
    EXPECT_EQ(checkOpVaild(unknown), 3);
    freeOpsInfo(op);
    freeOpsInfo(second);
    freeOpsInfo(unknown);

    // Admitted as a delete on the metadata database that raises no version
    // there: it is no consensus write.
    store_->add(-3, "mem3", "disk_database", VORN_DB_STORE_MEMORY);
    ASSERT_EQ(addDBCheckUnitToList(-3), 0);
    ServTrans trans{};
    trans.serialNum = 8;
    trans.dbId = -3;
    snprintf(trans.dbName, sizeof(trans.dbName), "mem3");
    ASSERT_EQ(processDeleteDBReqCheck(&trans), 0);
    EXPECT_EQ(trans.dbId, 0);
    EXPECT_EQ(trans.createdStoreType, (s32)VORN_DB_STORE_MEMORY);
}

}  // namespace
}  // namespace reqtest
