// The two steps that bring an imported database up: its record read back from
// the metadata database, then its start, upgrade, check data, ready state and
// the removal of its earlier imports' directories.
#include <filesystem>
#include <string>
#include <vector>

#include "server/core/core_test_support.h"
#include "server/storage/instance/db_inst_start.h"
#include "server/storage/exec/disk_op_test_support.h"
#include "server/storage/storage_peers.h"

namespace {

namespace fs = std::filesystem;
using storage_test::DiskOpTest;
using storage_test::FakeEnv;
using storage_test::FakePaxos;

// What the import's neighbours were asked, and what they answer.
struct Neighbours {
    static std::vector<std::string> &calls()
    {
        static std::vector<std::string> c;
        return c;
    }
    static s32 &upgradeAnswer()
    {
        static s32 a = 0;
        return a;
    }
    static s32 &loadAnswer()
    {
        static s32 a = 0;
        return a;
    }
    static s32 &reloadAnswer()
    {
        static s32 a = 0;
        return a;
    }
    static s32 reload(s32 dbId)
    {
        calls().push_back("reload " + std::to_string(dbId));
        return reloadAnswer();
    }
    static s32 upgrade(const char *name)
    {
        calls().push_back(std::string("upgrade ") + name);
        return upgradeAnswer();
    }
    static s32 load(const char *name)
    {
        calls().push_back(std::string("load ") + name);
        return loadAnswer();
    }
};

class ImportStart : public DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        saved_ = storagePeers();
        Neighbours::calls().clear();
        Neighbours::upgradeAnswer() = 0;
        Neighbours::loadAnswer() = 0;
        Neighbours::reloadAnswer() = 0;
        VornStoragePeers peers = saved_;
        peers.reloadSchemaOfDb = Neighbours::reload;
        peers.upgradeDbFile = Neighbours::upgrade;
        peers.loadSingleDBInfo = Neighbours::load;
        setStoragePeers(&peers);
    }
    void TearDown() override
    {
        setStoragePeers(&saved_);
        DiskOpTest::TearDown();
    }

    // The row an import leaves in the metadata database, in every copy of
    // its file the read may use.
    void recordImported(const char *name, u64 importSeq)
    {
        std::string sql = "INSERT INTO db_instance_record(db_store_type, db_type, db_file_name, import_seq) VALUES(0, "
                          "'disk_database', '" +
                          std::string(name) + "', " + std::to_string(importSeq) + ");";
        for (const std::string &file : {cfgFile(), cacheFile(VORN_CFG_DB_NAME)}) {
            if (fs::exists(file)) {
                sqlite_cli::sql(file, sql);
            }
        }
    }
    // Directories of earlier imports of a name under the store and NVRAM
    // roots, and one of a name that only begins with it.
    void makeImportDirs(const char *name, u64 upTo)
    {
        for (const char *r : {"/ORX/vorn/store/", "/ORX/vorn/nvram/"}) {
            for (u64 i = 0; i < upTo; ++i) {
                fs::create_directories(root() + r + name + "_" + std::to_string(i));
            }
            fs::create_directories(root() + r + name + "x_0");
        }
    }
    bool importDirExists(const char *root, const std::string &entry) const
    {
        return fs::exists(this->root() + root + entry);
    }

    VornStoragePeers saved_{};
    core_test::LogWatch log_;
};

TEST_F(ImportStart, TheRecordIsReadAndTheDatabaseStartedReadyWithoutItsEarlierImports)
{
    recordImported("imp", 2);
    makeImportDirs("imp", 2);
    ASSERT_EQ(0, getSingleDbinstFromCfgDb("imp"));
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("imp", &info));
    EXPECT_EQ(2u, info.importSeq);
    EXPECT_EQ(DB_STORE_DISK, info.storeType);
    EXPECT_NE(DB_INST_READY, info.instState);

    ASSERT_EQ(0, startSingleInstanceByName("imp"));
    ASSERT_EQ(0, dumpVornInstByDbName("imp", &info));
    EXPECT_EQ(DB_INST_READY, info.instState);
    EXPECT_EQ(1, info.poolReady[PROC_MODE_DISK]);
    // The schema catalogue is reloaded from the new file before the check
    // data, which is built from it.
    EXPECT_EQ((std::vector<std::string>{"upgrade imp", "reload " + std::to_string(info.dbId), "load imp"}),
              Neighbours::calls());
    // Its new file, owned by its id.
    EXPECT_EQ("dbId|" + std::to_string(info.dbId) + "\n",
              sqlite_cli::run("-readonly '" + storeFile("imp", 2) + "' \"SELECT key, value FROM db_info_tbl\""));
    for (const char *r : {"/ORX/vorn/store/", "/ORX/vorn/nvram/"}) {
        EXPECT_FALSE(importDirExists(r, "imp_0")) << r;
        EXPECT_FALSE(importDirExists(r, "imp_1")) << r;
        EXPECT_TRUE(importDirExists(r, "impx_0")) << r;
    }
    EXPECT_TRUE(importDirExists("/ORX/vorn/store/", "imp_2"));
}

TEST_F(ImportStart, AReadOfANameWithoutARowCreatesNothingAndTheStartFindsNothing)
{
    ASSERT_EQ(0, getSingleDbinstFromCfgDb("nobody"));
    EXPECT_EQ(0, checkDbIsExist("nobody"));
    EXPECT_EQ(-1, startSingleInstanceByName("nobody"));
    EXPECT_TRUE(log_.has("not find db(nobody) info in mem."));
    EXPECT_TRUE(Neighbours::calls().empty());
    // A quote in the name stays inside the literal: no row matches it.
    recordImported("imp", 1);
    ASSERT_EQ(0, getSingleDbinstFromCfgDb("x' OR '1'='1"));
    EXPECT_EQ(0, checkDbIsExist("imp"));
}

TEST_F(ImportStart, WithoutTheMetadataDatabaseOrItsTableTheReadFails)
{
    for (const std::string &file : {cfgFile(), cacheFile(VORN_CFG_DB_NAME)}) {
        if (fs::exists(file)) {
            sqlite_cli::sql(file, "ALTER TABLE db_instance_record RENAME TO gone;");
        }
    }
    EXPECT_EQ(-1, getSingleDbinstFromCfgDb("imp"));
    EXPECT_TRUE(log_.has("get db instance info from cfg db fail, exec read cfg cmd fail."));
    (void)stopServCfgDb();
    EXPECT_EQ(-1, getSingleDbinstFromCfgDb("imp"));
    EXPECT_TRUE(log_.has("get db instance info from cfg db fail, create read req context fail."));
    ASSERT_EQ(0, startServCfgDb());
}

TEST_F(ImportStart, AFailedStartStopsBeforeTheUpgradeAndUndoesNothing)
{
    recordImported("imp", 1);
    makeImportDirs("imp", 1);
    ASSERT_EQ(0, getSingleDbinstFromCfgDb("imp"));
    // The consensus instance of a database started while serving cannot be
    // made: the start fails after its disk file was opened.
    FakePaxos::failCreateAt = FakePaxos::creates;
    EXPECT_EQ(-1, startSingleInstanceByName("imp"));
    EXPECT_TRUE(log_.has("start db(imp) inst failed."));
    EXPECT_TRUE(Neighbours::calls().empty());
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("imp", &info));
    EXPECT_NE(DB_INST_READY, info.instState);
    // What the start did stays: the record and its open disk file.
    EXPECT_EQ(1, info.poolReady[PROC_MODE_DISK]);
    EXPECT_EQ(-1, info.paxosInstId);
    EXPECT_TRUE(importDirExists("/ORX/vorn/store/", "imp_0"));
    EXPECT_TRUE(importDirExists("/ORX/vorn/nvram/", "imp_0"));
}

TEST_F(ImportStart, AFailingUpgradeOrCheckLoadLeavesTheDatabaseNotReady)
{
    struct Case {
        s32 upgrade;
        s32 reload;
        s32 load;
        const char *line;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {-1, 0, 0, "upgrade db(imp) failed.", {"upgrade imp"}},
        {0, -1, 0, "reload schema of db(imp) failed.", {"upgrade imp", "reload"}},
        {0, 0, -1, "load db(imp) info failed.", {"upgrade imp", "reload", "load imp"}},
    };
    for (const Case &c : cases) {
        recordImported("imp", 1);
        makeImportDirs("imp", 1);
        ASSERT_EQ(0, getSingleDbinstFromCfgDb("imp"));
        Neighbours::calls().clear();
        Neighbours::upgradeAnswer() = c.upgrade;
        Neighbours::loadAnswer() = c.load;
        Neighbours::reloadAnswer() = c.reload;
        log_.clear();
        EXPECT_EQ(-1, startSingleInstanceByName("imp")) << c.line;
        EXPECT_TRUE(log_.has(c.line)) << c.line;
        std::vector<std::string> calls = Neighbours::calls();
        for (std::string &call : calls) {
            // The reloaded database's id is checked by the first test.
            if (call.rfind("reload ", 0) == 0) {
                call = "reload";
            }
        }
        EXPECT_EQ(c.calls, calls);
        DbInstInfo info{};
        ASSERT_EQ(0, dumpVornInstByDbName("imp", &info));
        EXPECT_NE(DB_INST_READY, info.instState) << c.line;
        EXPECT_TRUE(importDirExists("/ORX/vorn/store/", "imp_0")) << c.line;
        EXPECT_EQ(0, stopDiskDbInst("imp"));
        for (const std::string &f : {cfgFile(), cacheFile(VORN_CFG_DB_NAME)}) {
            if (fs::exists(f)) {
                sqlite_cli::sql(f, "DELETE FROM db_instance_record WHERE db_file_name='imp';");
            }
        }
    }
}

TEST_F(ImportStart, AStandbyThatKeepsNoSuchDatabaseEndsAfterItsStart)
{
    FakeEnv::role = VORN_STANDBY_ROLE;
    recordImported("imp", 1);
    ASSERT_EQ(0, getSingleDbinstFromCfgDb("imp"));
    ASSERT_EQ(1, checkDbIsExist("imp"));
    EXPECT_EQ(0, startSingleInstanceByName("imp"));
    EXPECT_EQ(0, checkDbIsExist("imp"));
    EXPECT_TRUE(Neighbours::calls().empty());
}

TEST_F(ImportStart, TheServerAsksRequestExecutionForTheCheckData)
{
    setStoragePeers(nullptr);
    EXPECT_EQ(0, storagePeers().loadSingleDBInfo("nosuch"));
    EXPECT_EQ(0, storagePeers().upgradeDbFile("nosuch"));
    VornStoragePeers peers = absentStoragePeers();
    offerRequestToStoragePeers(peers);
    setStoragePeers(&peers);
    // Request execution knows no database of that name.
    EXPECT_EQ(-1, storagePeers().loadSingleDBInfo("nosuch"));
}

}  // namespace
