/*
 * Tests the registry of virtual databases through its free functions, which keep the record list
 * and id counter as process-wide state. Tests fill the registry either with rows as if read from
 * the metadata database or with new records built the way a create does, and some add served
 * instances as well. They then check the ids handed out, the real database chosen, the capacity
 * limits, the grouping and recovery lists, the mapped table names and the types that support
 * virtual databases.
 */
#include "server/virtual/vir_db_info.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

// The registry is reset both before and after each test, because records or a lowered id counter
// left by one test would change the ids and choices seen by the next.
class VirDbInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        resetRegistry();
    }
    void TearDown() override
    {
        resetRegistry();
        freeDbInstance();
    }
    static void load(s32 id, const char *name, u32 status, s32 realId, const char *realName = "realdb_a")
    {
        // A failed ASSERT here only leaves this helper; the calling test carries on with the row
        // missing.
        ASSERT_EQ(0, addLoadedVirDbInfo(id, name, status, realId, realName, kType, 0));
    }
    // Creates a record as the create check does and answers its real db.
    static s32 createOne(const std::string &name)
    {
        // Zero-initialised, so copying at most size - 1 characters below leaves both strings
        // terminated.
        auto *rec = new VirDbInfo {};
        assignVirDbIdByType(&rec->virDbId);
        strncpy(rec->virDbName, name.c_str(), sizeof(rec->virDbName) - 1);
        strncpy(rec->dbType, kType, sizeof(rec->dbType) - 1);
        // The record is not in the list yet, so a refused choice must free it here. The -1 tells
        // the caller that nothing was inserted.
        if (assignRealDbInfoByType(kType, &rec->realDbId, rec->realDbName) != 0) {
            delete rec;
            return -1;
        }
        writeLockVirDbInfoList();
        addVirDbInfoToList(rec);
        unLockVirDbInfoList();
        return rec->realDbId;
    }
};

TEST_F(VirDbInfoTest, IdsGoDownAndAreNeverHandedOutTwiceInOneLife)
{
    s32 id = 0;
    assignVirDbIdByType(&id);
    EXPECT_EQ(-100, id);
    resetRegistry();
    // Loading -100 down to -105 lowers the counter to -105, so the next id is -106.
    for (s32 v = -100; v >= -105; v--) {
        load(v, ("v" + std::to_string(-v)).c_str(), VORN_VIR_DB_STATUS_CREATED, 3);
    }
    assignVirDbIdByType(&id);
    EXPECT_EQ(-106, id);
    writeLockVirDbInfoList();
    delVirDbInfoFromList(-106);
    unLockVirDbInfoList();
    // The lowest record in the list is still -105, yet the answer is -107: the next id comes from
    // the counter, not from the records present.
    assignVirDbIdByType(&id);
    EXPECT_EQ(-107, id);
    EXPECT_FALSE(isOperVirDbById(-99));
    EXPECT_TRUE(isOperVirDbById(-100));
}

TEST_F(VirDbInfoTest, ALoadedRowReplacesTheRecordOfItsId)
{
    // Same id twice: the second row takes the first one's place, so the count stays 1 and the old
    // name no longer finds anything.
    load(-100, "first", VORN_VIR_DB_STATUS_CREATING, 3);
    load(-100, "second", VORN_VIR_DB_STATUS_CREATED, 3);
    readLockVirDbInfoList();
    EXPECT_EQ(1, virDbInfoCount());
    VirDbInfo *r = getVirDbInfoByDbId(-100);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("second", r->virDbName);
    EXPECT_EQ(nullptr, getVirDbInfoByName("first"));
    EXPECT_EQ(nullptr, getVirDbInfoByName("secon"));  // same length only
    unLockVirDbInfoList();
}

TEST_F(VirDbInfoTest, ATypeIsFullAt256RecordsInAnyStatus)
{
    // 255 records, one short of the limit. The 256th below is being deleted and still fills the
    // type, while another type keeps its own count.
    for (s32 i = 0; i < 255; i++) {
        load(-100 - i, ("v" + std::to_string(i)).c_str(), VORN_VIR_DB_STATUS_CREATED, 3);
    }
    EXPECT_FALSE(isVirDbNumReachMax(kType));
    load(-400, "going", VORN_VIR_DB_STATUS_DELETING, 3);
    EXPECT_TRUE(isVirDbNumReachMax(kType));
    EXPECT_FALSE(isVirDbNumReachMax("disk_database"));
}

TEST_F(VirDbInfoTest, TheNewOneGoesToTheFirstRealDbWithFewestMembers)
{
    // A (id 3) holds three, B (4) one, C (5) one: B occurs first. D (6),
    // named by a record but no longer served, is never chosen.
    addInstance(3, kType, "A", 2);
    addInstance(4, kType, "B", 2);
    addInstance(5, kType, "C", 2);
    // Loaded first, so D precedes B with the same single member and would win the tie if unserved
    // databases were considered.
    load(-99, "gone1", VORN_VIR_DB_STATUS_CREATED, 6, "D");
    load(-100, "a1", VORN_VIR_DB_STATUS_CREATED, 3, "A");
    load(-101, "b1", VORN_VIR_DB_STATUS_CREATED, 4, "B");
    load(-102, "a2", VORN_VIR_DB_STATUS_CREATED, 3, "A");
    // A member being deleted still counts. Otherwise C would hold none and be chosen before B.
    load(-103, "c1", VORN_VIR_DB_STATUS_DELETING, 5, "C");
    load(-104, "a3", VORN_VIR_DB_STATUS_CREATED, 3, "A");
    s32 real = 0;
    char name[VORN_VIR_NAME_LEN] = {};
    ASSERT_EQ(0, assignRealDbInfoByType(kType, &real, name));
    EXPECT_EQ(4, real);
    EXPECT_STREQ("B", name);
    // A real instance of the type that holds none is preferred; another
    // type's real instance and a plain instance of the type are not.
    addInstance(9, "disk_database", "other_real", 2);
    addInstance(8, kType, "plain", 0);
    // Added last and still chosen: its zero members beat B's one, so the order matters only
    // between equal counts.
    addInstance(7, kType, "realdb_empty", 2);
    ASSERT_EQ(0, assignRealDbInfoByType(kType, &real, name));
    EXPECT_EQ(7, real);
    EXPECT_STREQ("realdb_empty", name);
}

TEST_F(VirDbInfoTest, NoRealDatabaseOfTheTypeMeansNoChoiceAndAFullOneIsNeverChosen)
{
    s32 real = 0;
    char name[VORN_VIR_NAME_LEN] = {};
    EXPECT_EQ(-1, assignRealDbInfoByType(kType, &real, name));
    addInstance(7, kType, "realdb_0", 2);
    // With a single real database, each of the 256 creations must land on 7. The next one gets -1
    // from the choice itself, since createOne does no separate check of the type's limit.
    for (s32 i = 0; i < 256; i++) {
        ASSERT_EQ(7, createOne("v" + std::to_string(i))) << i;
    }
    EXPECT_EQ(-1, createOne("one_more"));
}

TEST_F(VirDbInfoTest, GroupingListsKeepRegistryOrderAndRecoveryListsTheUnfinished)
{
    load(-100, "a1", VORN_VIR_DB_STATUS_CREATED, 3, "A");
    load(-101, "b1", VORN_VIR_DB_STATUS_CREATING, 4, "B");
    load(-102, "a2", VORN_VIR_DB_STATUS_DELETING, 3, "A");
    RealDbList list;
    // a1 and a2 share real database 3 although b1 lies between them, so the result is two groups,
    // A then B, ordered by first appearance.
    ASSERT_EQ(0, getAllRealDbOfExistVirDb(&list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(3, list.front().realDbId);
    ASSERT_EQ(2, list.front().count);
    EXPECT_EQ(-102, list.front().members[1].virDbId);
    EXPECT_EQ(VORN_VIR_DB_STATUS_DELETING, list.front().members[1].status);
    VirDbNodeList need;
    // Both a half-made and a half-deleted database need recovery; only the created one, -100, is
    // left out.
    ASSERT_EQ(0, findAllNeedRecoverVirDb(&need));
    ASSERT_EQ(2u, need.size());
    EXPECT_EQ(-101, need[0].virDbId);
    EXPECT_EQ(-102, need[1].virDbId);
    EXPECT_FALSE(isAllVirDbRecover());
    // Status changes and deletions need the caller's write lock, whereas isAllVirDbRecover takes
    // the lock itself and so is called only outside this section. By then -100 and -101 remain,
    // both created.
    writeLockVirDbInfoList();
    EXPECT_EQ(0, updateVirDbStatus(-101, VORN_VIR_DB_STATUS_CREATED));
    EXPECT_EQ(-1, updateVirDbStatus(-999, VORN_VIR_DB_STATUS_CREATED));
    delVirDbInfoFromList(-102);
    unLockVirDbInfoList();
    EXPECT_TRUE(isAllVirDbRecover());
}

// Mapped names stop at 63 characters and are never cut: with a 60-character
// table name, virtual databases -100 to -109 would all have become the same
// name had it been cut to fit.
TEST_F(VirDbInfoTest, MappedNamesNeverPass63CharactersAndAreNeverCut)
{
    // A want of "fits" is only a marker: the expected name is then built from the table and id.
    // The last case would need 60 + 6 = 66 characters.
    struct Case {
        std::string table;
        s32 id;
        u32 sn;
        const char *want;  // nullptr: refused, name untouched
    } cases[] = {
        {"T", -123, 0, "T_123_0"},
        {"vir_item", -100, 0, "vir_item_100_0"},
        {std::string(57, 'a'), -100, 0, "fits"},    // 57 + "_100_0": 63
        {std::string(56, 'a'), -1000, 0, "fits"},   // 56 + "_1000_0": 63
        {std::string(57, 'a'), -1000, 0, nullptr},  // 64
        {std::string(60, 'a'), -105, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table + " " + std::to_string(c.id));
        // makeVirDbName rewrites this buffer in place, so a refusal must leave the original table
        // name in it.
        char name[128] = {};
        snprintf(name, sizeof(name), "%s", c.table.c_str());
        if (c.want == nullptr) {
            EXPECT_EQ(-1, makeVirDbName(name, c.id, c.sn));
            EXPECT_EQ(c.table, name);
            continue;
        }
        ASSERT_EQ(0, makeVirDbName(name, c.id, c.sn));
        EXPECT_LE(strlen(name), 63u);
        if (strcmp(c.want, "fits") != 0) {
            EXPECT_STREQ(c.want, name);
        } else {
            EXPECT_EQ(c.table + "_" + std::to_string(-c.id) + "_0", name);
        }
    }
    EXPECT_EQ(0, checkVirDbNamesFit(kType, -100, 0));
    // An unknown type is a failure, not a type with no tables that trivially fits.
    EXPECT_EQ(-1, checkVirDbNamesFit("no_such_type", -100, 0));
}

TEST_F(VirDbInfoTest, OnlyTypesWithTheVirtualFlagServeVirtualDatabases)
{
    bool support = true;
    ASSERT_EQ(0, isDbTypeSupportVirDb(kType, &support));
    EXPECT_TRUE(support);
    // support is still true from the call before, so the false must come from this one. A known
    // type without the flag is a successful answer of false; an unknown type returns an error
    // instead.
    ASSERT_EQ(0, isDbTypeSupportVirDb("disk_database", &support));
    EXPECT_FALSE(support);
    EXPECT_NE(0, isDbTypeSupportVirDb("no_such_type", &support));
    EXPECT_FALSE(support);
}

}  // namespace
