#include "server/storage/storage_compose.h"

#include <map>
#include <string>
#include <vector>

#include "server/proto/arch_snapshot_sync.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_test_support.h"

namespace {

class StorageComposeTest : public storage_test::StorageTest {
protected:
    // The status answer's per-database records: name to applied version.
    static std::map<std::string, u64> reportedVersions()
    {
        std::map<std::string, u64> out;
        ARCHIVE_OBJ_S *a = createArchiveObj();
        EXPECT_NE(nullptr, a);
        if (a == nullptr) {
            return out;
        }
        EXPECT_EQ(0, vornStorageTable().appendDbVersionReport(a, 1, 9));
        u32 n = 0;
        getArchiveObjOperNum(a, &n);
        mvArchiveObjFristOperPos(a);
        for (u32 i = 0; i < n; i++) {
            u64 op = 0;
            IArchiveStartObjOper(a, &op);
            SnapshotSyncDbInfo info{};
            EXPECT_EQ(0, getSyncDBInfoFromArch(a, &info));
            if (info.dbName != nullptr) {
                out[info.dbName] = info.snapshotVersion;
            }
        }
        freeArchiveObj(a);
        return out;
    }
};

// The metadata database's applied version lives in its own record, not in
// the record listed for it beside the other databases: the status must
// report the version its writes have reached.
TEST_F(StorageComposeTest, StatusReportsEachDatabasesAppliedVersionTheMetadataDatabaseIncluded)
{
    g_cfgDbInst.dbId = 0;
    g_cfgDbInst.paxosInstId = 3;
    ASSERT_EQ(0, addCfgDBToInstance(3));
    listDb(5, "disk_database", "user.db");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, updateDbRealDiskSnapshortVersion(0));
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, updateDbRealDiskSnapshortVersion(5));
    }
    std::map<std::string, u64> versions = reportedVersions();
    ASSERT_EQ(2u, versions.size());
    EXPECT_EQ(3u, versions[VORN_CFG_DB_NAME]);
    EXPECT_EQ(2u, versions["user.db"]);
}

// The core's backup and log-status checks reach storage's comparison of
// each disk database's applied version with its consensus log.
TEST_F(StorageComposeTest, VersionCheckComparesEachDiskDatabaseWithItsLog)
{
    static std::map<s32, u64> s_logVersions;
    s_logVersions = {{7, 2}};
    VornPaxosBinding binding = absentPaxosBinding();
    binding.paxosGetMaxVersion = [](s32 paxosInstId, u64 *out) {
        auto it = s_logVersions.find(paxosInstId);
        if (it == s_logVersions.end()) {
            return -1;
        }
        *out = it->second;
        return 0;
    };
    setPaxosBinding(&binding);
    DbInstElement *user = listDb(5, "disk_database", "user.db");
    ASSERT_NE(nullptr, user);
    user->info.paxosInstId = 7;
    const VornStorageOps ops = vornStorageTable();
    EXPECT_FALSE(ops.isSnapShotAndPaxosVersionEqual());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, updateDbRealDiskSnapshortVersion(5));
    }
    EXPECT_TRUE(ops.isSnapShotAndPaxosVersionEqual());
    s_logVersions[7] = 3;
    EXPECT_FALSE(ops.isSnapShotAndPaxosVersionEqual());
    setPaxosBinding(nullptr);
}

}  // namespace
