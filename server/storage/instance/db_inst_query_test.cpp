/*
 * Tests the registry queries against real records added through the fixture, with the consensus
 * version read replaced by a map. Each test fills the registry with add, sets versions or fields
 * as needed and then checks both the results and the copied lists. The map is shared static state,
 * so SetUp clears it before every test.
 */
#include "server/storage/instance/db_inst_query.h"

#include <map>

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

std::map<s32, u64> s_paxosVersions;
s32 fakeMaxVersion(s32 paxosInstId, u64 *out)
{
    auto it = s_paxosVersions.find(paxosInstId);
    // An id missing from the map makes the read fail, which lets a test provoke that case by
    // erasing an entry.
    if (it == s_paxosVersions.end()) {
        return -1;
    }
    *out = it->second;
    return 0;
}

class DbInstQuery : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        s_paxosVersions.clear();
        VornPaxosBinding binding = absentPaxosBinding();
        binding.paxosGetMaxVersion = fakeMaxVersion;
        setPaxosBinding(&binding);
    }
    // Returns a pointer to the record that was added to the registry, not to a copy, so tests can
    // change fields through it and see updates made by the code under test.
    DbInstInfo *add(s32 id, DbStoreType store, const char *type, const char *name, s32 paxosId = -1, u64 disk = 0)
    {
        DbInstElement *e = createDbInst(id, store, type, name, 0);
        EXPECT_NE(e, nullptr);
        e->info.paxosInstId = paxosId;
        e->info.realDiskVersion = disk;
        EXPECT_EQ(0, addInstToDbList(e));
        return &e->info;
    }
};

TEST_F(DbInstQuery, VersionTestComparesDiskDatabasesOnly)
{
    add(1, DB_STORE_DISK, "disk_database", "d1", 11, 5);
    add(2, DB_STORE_DISK, "disk_database", "d2", 12, 7);
    s_paxosVersions = {{11, 5}, {12, 7}};
    EXPECT_EQ(1, isSnapShotAndPaxosVersionEqual());
    // An in-memory and a view database have no consensus group: they do not
    // make a backup refuse.
    add(-1, DB_STORE_MEMORY, "dd_database", "mem");
    add(3, DB_STORE_VIEW, "vp_database", "view");
    EXPECT_EQ(1, isSnapShotAndPaxosVersionEqual());
    // The consensus version moves to 8 while the copy of d2 stays at 7, so the two differ.
    s_paxosVersions[12] = 8;
    EXPECT_EQ(0, isSnapShotAndPaxosVersionEqual());
    // With the entry gone the version read itself fails, which must also give 0.
    s_paxosVersions.erase(12);
    EXPECT_EQ(0, isSnapShotAndPaxosVersionEqual());
}

TEST_F(DbInstQuery, CopiesByIdPriorityNameAndRole)
{
    add(1, DB_STORE_DISK, "disk_database", "d1");
    add(2, DB_STORE_DISK, "cfg_database", "c1");
    DbInstInfo *real = add(3, DB_STORE_DISK, "vir_real_database", "r1");
    real->virOption = 2;
    DbInstList list {};
    ASSERT_EQ(0, dumpDbInstById(2, &list));
    ASSERT_EQ(1u, list.count);
    EXPECT_STREQ(list.first->info.dbName, "c1");
    freeInstElementList(&list);
    // The failed lookup leaves the list empty, so it can be reused at once without a release.
    EXPECT_EQ(-1, dumpDbInstById(9, &list));
    EXPECT_EQ(0u, list.count);
    // The two copies are records 1 and 3: the schema lookups below find id 1 in the list and miss
    // id 2.
    ASSERT_EQ(0, dumpDbInstByPrio(3, &list));
    EXPECT_EQ(2u, list.count);
    u32 schema = 0;
    ASSERT_EQ(0, getDbSchemaByDbId(&list, 1, &schema));
    EXPECT_EQ(-1, getDbSchemaByDbId(&list, 2, &schema));
    freeInstElementList(&list);
    ASSERT_EQ(0, getRealDBInsts(&list));
    ASSERT_EQ(1u, list.count);
    EXPECT_STREQ(list.first->info.dbName, "r1");
    freeInstElementList(&list);
    ASSERT_EQ(0, getDbInstanceByName("d1", &list));
    EXPECT_EQ(1u, list.count);
    freeInstElementList(&list);
    // Here, too, the failed search leaves nothing in the list to release.
    EXPECT_EQ(-1, getDbInstanceByName("nope", &list));
    EXPECT_EQ(1, checkDbisRealdbByDbId(3));
    EXPECT_EQ(0, checkDbisRealdbByDbId(1));
}

TEST_F(DbInstQuery, SchemaExportAndStarting)
{
    DbInstInfo *d = add(1, DB_STORE_DISK, "disk_database", "d1");
    add(-1, DB_STORE_MEMORY, "dd_database", "mem");
    ASSERT_EQ(0, updateDbInstSchemaById(1, 42));
    EXPECT_EQ(42u, d->schemaVersion);
    EXPECT_EQ(-1, updateDbInstSchemaById(77, 1));
    EXPECT_EQ(1, checkDbSupportExport("d1"));
    EXPECT_EQ(0, checkDbSupportExport("mem"));
    // An unknown name gets the same 0 as the in-memory database, not an error.
    EXPECT_EQ(0, checkDbSupportExport("unknown"));
    DbInstElement element {};
    element.info.isStarting = 1;
    EXPECT_EQ(1, isDbInstIsStart(&element));
    element.info.isStarting = 0;
    EXPECT_EQ(0, isDbInstIsStart(&element));
}

TEST_F(DbInstQuery, LogFileFaultRaisesExceptionSeven)
{
    paxosHandleLogFileException(5);
    EXPECT_EQ(7u, FakeEnv::lastException.load());
}

}  // namespace
