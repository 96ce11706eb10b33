/*
 * Checks the answers by writing record fields directly; the tests themselves open no database file
 * or pool. They set poolReady, the versions and the cache flags through the pointer that add()
 * returns, then ask the functions. Node role, write mode and NVRAM presence come from FakeEnv,
 * which has to be set before the call that depends on it.
 */
#include "server/storage/copies/cache_query.h"

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

class CacheQuery : public StorageTest {
protected:
    DbInstInfo *add(s32 id, const char *type, const char *name)
    {
        DbInstElement *e = listDb(id, type, name);
        return e != nullptr ? &e->info : nullptr;
    }
};

TEST_F(CacheQuery, ServedFromCacheOnlyWhileTheCachePoolIsOpen)
{
    DbInstInfo *rc = add(1, "rc_database", "rc");
    ASSERT_EQ(1, rc->isSupportCache);
    EXPECT_EQ(0, getDbIsSupportCacheOfDbInst(1));
    rc->poolReady[PROC_MODE_CACHE] = 1;
    EXPECT_EQ(1, getDbIsSupportCacheOfDbInst(1));
    DbInstInfo *plain = add(2, "disk_database", "d");
    // An open cache pool is not enough: without isSupportCache the answer stays 0.
    plain->poolReady[PROC_MODE_CACHE] = 1;
    EXPECT_EQ(0, getDbIsSupportCacheOfDbInst(2));
    EXPECT_EQ(0, getDbIsSupportCacheOfDbInst(-1));
    EXPECT_EQ(0, getDbIsSupportCacheOfDbInst(99));
}

// One row of inputs with the isNeedWriteDisk answer expected for them; name labels the row in a
// failure.
struct WriteDiskCase {
    const char *name;
    u16 role;
    u32 mode;
    u16 writeMode;
    bool writeCache;
    u8 diskReady;
    s32 answer;
};

TEST_F(CacheQuery, WhetherTheDiskCopyStillReceivesAWrite)
{
    const WriteDiskCase cases[] = {
        {"read cache, disk pool open", 1, PROC_MODE_CACHE, 1, false, 1, 1},
        {"read cache, disk pool closed", 1, PROC_MODE_CACHE, 1, false, 0, 0},
        {"standby", 3, PROC_MODE_CACHE, 1, false, 1, 0},
        {"disk mode write", 1, PROC_MODE_DISK, 1, false, 1, 0},
        {"write cache in write-back", 2, PROC_MODE_CACHE, 1, true, 1, 0},
        {"write cache in write-through", 2, PROC_MODE_CACHE, 2, true, 1, 1},
        {"write cache in write-through, disk closed", 2, PROC_MODE_CACHE, 2, true, 0, 0},
    };
    // The rows share this one record, so the loop sets the role, write mode, write-cache flag and
    // disk-pool flag anew each time, and no row inherits from the one before.
    DbInstInfo *db = add(1, "rc_database", "db");
    for (const WriteDiskCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnv::role = c.role;
        FakeEnv::writeMode = c.writeMode;
        db->isSupportWriteCache = c.writeCache ? 1 : 0;
        db->poolReady[PROC_MODE_DISK] = c.diskReady;
        EXPECT_EQ(c.answer, isNeedWriteDisk(1, c.mode));
    }
    EXPECT_EQ(0, isNeedWriteDisk(-1, PROC_MODE_CACHE));
    EXPECT_EQ(0, isNeedWriteDisk(42, PROC_MODE_CACHE));
}

TEST_F(CacheQuery, RealVersionAndTheRequestControlCycle)
{
    DbInstInfo *rc = add(1, "rc_database", "rc");
    DbInstInfo *d = add(2, "disk_database", "d");
    rc->realCacheVersion = 9;
    rc->realDiskVersion = 4;
    // A decoy: reading the cache version of this plain disk database would give 9 where 5 is
    // expected.
    d->realCacheVersion = 9;
    d->realDiskVersion = 5;
    u64 v = 1;
    ASSERT_EQ(0, getDbRealSnapshotVersionById(1, &v));
    EXPECT_EQ(9u, v);
    ASSERT_EQ(0, getDbRealSnapshotVersionById(2, &v));
    EXPECT_EQ(5u, v);
    EXPECT_EQ(-1, getDbRealSnapshotVersionById(7, &v));
    // v held 5 from the call before, so 0 shows that the failed lookup cleared it.
    EXPECT_EQ(0u, v);
    setCycleReqCtrlInfo();
    EXPECT_EQ(9u, rc->reqCtrlStartVersion);
    EXPECT_EQ(5u, d->reqCtrlStartVersion);
}

TEST_F(CacheQuery, PauseAndResumeOfWriteCacheDatabases)
{
    FakeEnv::nvram = true;
    DbInstInfo *wc = add(1, "wc_database", "wc");
    DbInstInfo *d = add(2, "disk_database", "d");
    ASSERT_EQ(1, wc->isSupportWriteCache);
    chgWriteCacheInstRunStatus(1);
    EXPECT_EQ(1, wc->runStatus);
    EXPECT_EQ(0, d->runStatus);
    EXPECT_EQ(1, getCfgDbRunStatus());
    // The by-id call pauses the plain disk database too, which the call for all write-cache
    // databases had left at 0.
    chgDbWriteCacheInstRunStatus(2, 1);
    EXPECT_EQ(1, d->runStatus);
    chgDbWriteCacheInstRunStatus(0, 0);
    EXPECT_EQ(0, getCfgDbRunStatus());
    EXPECT_EQ(1, isDbSupportWriteCacheByName("wc"));
    EXPECT_EQ(0, isDbSupportWriteCacheByName("d"));
    EXPECT_EQ(0, isDbSupportWriteCacheByName("unknown"));
    EXPECT_EQ(0, isDbSupportWriteCacheByName(nullptr));
}

}  // namespace
