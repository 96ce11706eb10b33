#include "server/schema/import_fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/db_name_test_cases.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_test_support.h"
#include "server/schema/import_task.h"
#include "server/schema/import_test_support.h"

using backup_test::entries;

namespace {

constexpr const char *kSn = "SN-0123456789";

// A package as export makes it: database files named as their databases,
// the metadata database with each one's type, and the serial-number file.
struct Package {
    std::map<std::string, std::string> dbs {};    // name -> type in the metadata database
    std::map<std::string, std::string> texts {};  // other files: name -> content
    std::map<std::string, std::string> links {};  // name -> target
    bool meta = true;
    std::string sn = kSn;
};

class ImportFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.stageDir = tmp_.file("zozove/vorn_import");
        env_.storeDir = tmp_.file("store");
        env_.nvramDir = tmp_.file("nvram");
        std::filesystem::create_directories(env_.storeDir);
        std::filesystem::create_directories(tmp_.file("client"));
        env_.fetch = [](u16, const char *path, const char *dir) {
            return system(("cp '" + std::string(path) + "' '" + dir + "/'").c_str()) == 0 ? 0 : -1;
        };
        env_.productSN = [](char *sn, u32 len) {
            snprintf(sn, len, "%s", kSn);
            return 0;
        };
        env_.existing = [this](const char *name, u64 *seq, std::string *type) {
            auto it = existing_.find(name);
            if (it == existing_.end()) {
                return false;
            }
            *seq = it->second.first;
            *type = it->second.second;
            return true;
        };
        env_.typeKnown = [](const char *t) { return std::string(t) != "bogus"; };
        env_.typeImportable = [](const char *t) { return std::string(t) != "unexportable"; };
        env_.nvramCopy = [](const char *) { return false; };
        import_test::installFileFakes(&env_);
    }
    void TearDown() override { import_test::installFileFakes(nullptr); }

    std::string pack(const Package &p)
    {
        std::string dir = tmp_.file("pkgsrc" + std::to_string(++made_));
        std::filesystem::create_directories(dir);
        std::string meta = "CREATE TABLE db_instance_record(db_file_name TEXT, db_type TEXT);";
        for (const auto &[name, type] : p.dbs) {
            sqlite_cli::sql(dir + "/" + name, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1,'" +
                                                  name + "');");
            meta += "INSERT INTO db_instance_record VALUES('" + name + "','" + type + "');";
        }
        if (p.meta) {
            sqlite_cli::sql(dir + "/vorn_metadata.db", meta);
        }
        for (const auto &[name, content] : p.texts) {
            tmp_.write(dir.substr(tmp_.path().size() + 1) + "/" + name, content);
        }
        for (const auto &[name, target] : p.links) {
            EXPECT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
        }
        if (!p.sn.empty()) {
            tmp_.write(dir.substr(tmp_.path().size() + 1) + "/ExportProductSN.ini", "SN=" + p.sn);
        }
        std::string file = tmp_.file("client/pkg" + std::to_string(made_) + ".tgz");
        EXPECT_EQ(system(("tar -czf '" + file + "' -C '" + dir + "' .").c_str()), 0);
        return file;
    }
    std::vector<std::string> store() { return entries(env_.storeDir); }

    zult_test::TempDir tmp_;
    import_test::FileFakes env_;
    std::map<std::string, std::pair<u64, std::string>> existing_;
    int made_ = 0;
};

// An import takes a database by the name rule its create would meet.
TEST(ImportDbNames, FollowTheNameRuleOfEveryCreate)
{
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        EXPECT_EQ(c.ok, isImportDbName(c.name)) << "'" << c.name << "'";
    }
}

// Each case: a package, what the node has, the import asked for, and the
// instance directories the store then holds (none after a refusal).
TEST_F(ImportFetchTest, PackagesAreCheckedBeforeAnyCopyAndARefusalLeavesNothing)
{
    zult_test::TempDir outside;
    std::string secret = outside.write("secret.db", "");
    sqlite_cli::sql(secret, "CREATE TABLE s(x); INSERT INTO s VALUES('secret');");
    struct Case {
        const char *what;
        Package pkg;
        std::map<std::string, std::pair<u64, std::string>> existing;
        const char *name;
        u32 option;
        s32 ret;
        std::vector<std::string> store;
        std::string holds = "";  // the package database a copy holds, when not the one of its name
    } cases[] = {
        {"a new database", {{{"c1", "cfg_database"}}}, {}, "c1", 0, 0, {"c1_0"}},
        {"a package exported under another name: its database under the name asked", {{{"c1", "cfg_database"}}},
         {}, "copy1", 0, 0, {"copy1_0"}, "c1"},
        {"the same, over a database at sequence 1", {{{"c1", "cfg_database"}}}, {{"copy1", {1, "cfg_database"}}},
         "copy1", 0, 0, {"copy1_2"}, "c1"},
        {"the same, over a database of another type", {{{"c1", "cfg_database"}}},
         {{"copy1", {1, "disk_database"}}}, "copy1", 0, -1, {}},
        {"a package of several databases, none of the name asked", {{{"c1", "cfg_database"}, {"d1", "disk_database"}}},
         {}, "copy1", 0, VORN_ERR_REQ_REFUSED, {}},
        {"over a database at sequence 2", {{{"c1", "cfg_database"}}}, {{"c1", {2, "cfg_database"}}}, "c1", 0, 0,
         {"c1_3"}},
        {"another serial number", {{{"c1", "cfg_database"}}, {}, {}, true, "SN-9"}, {}, "c1", 0, -1, {}},
        {"the same 32 characters, another length",
         {{{"c1", "cfg_database"}}, {}, {}, true, std::string(kSn) + "X"}, {}, "c1", 0, -1, {}},
        {"no serial-number file (an older package)", {{{"c1", "cfg_database"}}, {}, {}, true, ""}, {}, "c1", 0, 0,
         {"c1_0"}},
        {"a link member", {{}, {}, {{"c1", secret}}}, {{"c1", {0, "cfg_database"}}}, "c1", 0, -1, {}},
        {"a member that is no database", {{}, {{"c1", "not sqlite"}}}, {{"c1", {0, "cfg_database"}}}, "c1", 0, -1,
         {}},
        {"an empty member (SQLite would open it as an empty database)", {{}, {{"c1", ""}}},
         {{"c1", {0, "cfg_database"}}}, "c1", 0, -1, {}},
        {"an unknown type", {{{"c1", "bogus"}}}, {}, "c1", 0, -1, {}},
        {"a type not importable", {{{"c1", "unexportable"}}}, {}, "c1", 0, -1, {}},
        {"another type than the database's", {{{"c1", "disk_database"}}}, {{"c1", {0, "cfg_database"}}}, "c1", 0,
         -1, {}},
        {"a new database without metadata (no type)", {{{"c1", "cfg_database"}}, {}, {}, false}, {}, "c1", 0, -1,
         {}},
        {"a name that climbs", {{{"c1", "cfg_database"}}}, {}, "../c1", 0, -1, {}},
        // An import makes databases: a name no create is admitted with
        // would fail where the create's would.
        {"a name with \"..\"", {{{"a..b", "cfg_database"}}}, {}, "a..b", 0, -1, {}},
        {"all databases, one named as no database may be: it stays behind",
         {{{"c1", "cfg_database"}, {"a..b", "cfg_database"}, {"vorn", "cfg_database"}}}, {}, "x", 1, 0, {"c1_0"}},
        {"all databases", {{{"c1", "cfg_database"}, {"d1", "disk_database"}}}, {{"d1", {4, "disk_database"}}}, "x",
         1, 0, {"c1_0", "d1_5"}},
        {"all databases without metadata", {{{"c1", "cfg_database"}}, {}, {}, false}, {}, "x", 1, -1, {}},
        {"all databases, one of another type: none copied",
         {{{"c1", "cfg_database"}, {"d1", "disk_database"}}}, {{"d1", {0, "cfg_database"}}}, "x", 1, -1, {}},
        {"all databases, only a serial-number file and metadata", {{}}, {}, "x", 1, -1, {}},
    };
    for (Case &c : cases) {
        std::filesystem::remove_all(env_.storeDir);
        std::filesystem::create_directories(env_.storeDir);
        existing_ = c.existing;
        std::string file = pack(c.pkg);
        EXPECT_EQ(prepareImportDbFile(1, file.c_str(), c.name, c.option), c.ret) << c.what;
        EXPECT_EQ(store(), c.store) << c.what;
        for (const std::string &dir : c.store) {
            std::string db = dir.substr(0, dir.rfind('_'));
            std::string copy = env_.storeDir + "/" + dir + "/" + db;
            EXPECT_EQ(sqlite_cli::sql(copy, "SELECT v FROM t;"), (c.holds.empty() ? db : c.holds) + "\n") << c.what;
            struct stat st {};
            ASSERT_EQ(lstat(copy.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        }
    }
    EXPECT_EQ(sqlite_cli::sql(secret, "SELECT x FROM s;"), "secret\n");
}

// The removal the master asks for when a later step of the import failed:
// the copies the fetch made go, the served copies (a lower sequence) and
// other databases' directories stay.
TEST_F(ImportFetchTest, TheRemovalOfAFailedImportTakesOnlyItsCopies)
{
    struct Case {
        const char *what;
        Package pkg;
        std::map<std::string, std::pair<u64, std::string>> existing;
        const char *name;
        u32 option;
        std::vector<std::string> kept;  // the store after the removal
    } cases[] = {
        {"over a database at sequence 2", {{{"c1", "cfg_database"}}}, {{"c1", {2, "cfg_database"}}}, "c1", 0,
         {"c1_2", "other_0"}},
        {"a new database", {{{"c1", "cfg_database"}}}, {}, "c1", 0, {"other_0"}},
        {"all databases", {{{"c1", "cfg_database"}, {"d1", "disk_database"}}}, {{"d1", {4, "disk_database"}}},
         "VORN_DB_DEFAULT_NAME", 1, {"d1_4", "other_0"}},
    };
    for (Case &c : cases) {
        std::filesystem::remove_all(env_.storeDir);
        for (const auto &[name, at] : c.existing) {
            std::filesystem::create_directories(env_.storeDir + "/" + name + "_" + std::to_string(at.first));
        }
        std::filesystem::create_directories(env_.storeDir + "/other_0");
        existing_ = c.existing;
        std::string file = pack(c.pkg);
        ASSERT_EQ(prepareImportDbFile(1, file.c_str(), c.name, c.option), 0) << c.what;
        ASSERT_GT(store().size(), c.kept.size()) << c.what;
        EXPECT_EQ(cleanImportTmpFile(c.name), 0) << c.what;
        EXPECT_EQ(store(), c.kept) << c.what;
    }
    EXPECT_EQ(cleanImportTmpFile("../store"), -1);
    EXPECT_EQ(cleanImportTmpFile(""), -1);
}

// The virtual metadata database of an all-databases package names real
// databases by the exporting cluster's ids: the virtual layer is handed its
// new directory to rewrite them, and its failure fails the import and leaves
// no copy behind. Other databases are not handed over.
TEST_F(ImportFetchTest, AnImportedVirtualMetadataDatabaseIsRewrittenByTheVirtualLayer)
{
    static std::vector<std::string> handed;
    static s32 answer = 0;
    VornVirtualOps ops;
    ops.startCheckVirDbImportUpdate = [](const char *dir) {
        handed.push_back(dir);
        return answer;
    };
    for (s32 result : {0, -1}) {
        handed.clear();
        answer = result;
        (void)registerVornVirtualOps(ops);
        std::filesystem::remove_all(env_.storeDir);
        std::filesystem::create_directories(env_.storeDir);
        std::string file = pack({{{"c1", "cfg_database"}, {"vorn_vir_metadb", "vorn_vir_metadata"}}});
        EXPECT_EQ(prepareImportDbFile(1, file.c_str(), "VORN_DB_DEFAULT_NAME", 1), result);
        core_test::resetSubsysTables();
        EXPECT_EQ(handed, std::vector<std::string> {env_.storeDir + "/vorn_vir_metadb_0"}) << result;
        if (result == 0) {
            EXPECT_EQ(store(), (std::vector<std::string> {"c1_0", "vorn_vir_metadb_0"}));
        } else {
            EXPECT_TRUE(store().empty()) << store().size();
        }
    }
}

// The store's copy may take the staged file itself, but it is owned and
// moded as a copy, outlives the stage, and a write to it never reaches the
// NVRAM copy made beside it.
TEST_F(ImportFetchTest, EachCopyIsAFileOfItsOwn)
{
    env_.nvramCopy = [](const char *) { return true; };
    import_test::installFileFakes(&env_);
    std::string file = pack({{{"c1", "cfg_database"}}});
    ASSERT_EQ(prepareImportDbFile(1, file.c_str(), "c1", 0), 0);
    const std::string store = env_.storeDir + "/c1_0/c1";
    const std::string nvram = env_.nvramDir + "/c1_0/c1";
    struct stat s {};
    struct stat n {};
    ASSERT_EQ(lstat(store.c_str(), &s), 0);
    ASSERT_EQ(lstat(nvram.c_str(), &n), 0);
    EXPECT_TRUE(S_ISREG(s.st_mode) && S_ISREG(n.st_mode));
    EXPECT_NE(s.st_ino, n.st_ino);
    EXPECT_EQ(s.st_mode & 07777, 0660u);
    EXPECT_EQ(n.st_mode & 07777, 0660u);
    std::filesystem::remove_all(env_.stageDir);
    sqlite_cli::sql(store, "UPDATE t SET v = 'written';");
    EXPECT_EQ(sqlite_cli::sql(store, "SELECT v FROM t;"), "written\n");
    EXPECT_EQ(sqlite_cli::sql(nvram, "SELECT v FROM t;"), "c1\n");
}

// A server's step is given time by what the package unpacks to: a well
// compressed package of a large database is small, its unpacking is not.
TEST_F(ImportFetchTest, APackageSpansWhatItUnpacksTo)
{
    std::string dir = tmp_.file("big");
    std::filesystem::create_directories(dir);
    ASSERT_EQ(system(("head -c 8388608 /dev/zero > '" + dir + "/d1'").c_str()), 0);
    std::string pkg = tmp_.file("client/big.tgz");
    ASSERT_EQ(system(("tar -czf '" + pkg + "' -C '" + dir + "' .").c_str()), 0);
    std::string unpacked = tmp_.file("big.tar");
    ASSERT_EQ(system(("gzip -dc '" + pkg + "' > '" + unpacked + "'").c_str()), 0);
    ASSERT_LT(std::filesystem::file_size(pkg), 1u << 20);
    EXPECT_EQ(importPkgSpan(pkg.c_str()), std::filesystem::file_size(unpacked));
    EXPECT_GT(importFetchTimeout(importPkgSpan(pkg.c_str())), importFetchTimeout(std::filesystem::file_size(pkg)));

    // A stream's recorded length is modulo 4 GiB: never taken below the
    // package's own size.
    std::string wrapped(100, '\0');
    wrapped[0] = '\x1f';
    wrapped[1] = '\x8b';
    wrapped[96] = 5;
    std::string wrappedFile = tmp_.write("client/wrapped.tgz", wrapped);
    EXPECT_EQ(importPkgSpan(wrappedFile.c_str()), (1ULL << 32) + 5);
    EXPECT_EQ(importPkgSpan(unpacked.c_str()), std::filesystem::file_size(unpacked)) << "no gzip stream";
    EXPECT_EQ(importPkgSpan(tmp_.file("client/absent.tgz").c_str()), 0u);
}

}  // namespace

namespace {

// A server takes a step of an import only from the master, and places a
// copy only while it serves: a fetch that reaches a server still starting
// (sent before its restart) is refused, while removing copies is not.
TEST(ImportStepRefusal, OnlyTheMastersStepsAndOnlyAServingServerPlacesACopy)
{
    struct Case {
        bool fromMaster;
        u16 state;
        u32 option;
        bool taken;
    } cases[] = {
        {true, VORN_NORMAL_STATE, VORN_IMPORT_SINGLE, true},
        {true, VORN_UPGRADE_STATE, VORN_IMPORT_ALL, true},
        {true, VORN_READY_STATE, VORN_IMPORT_SINGLE, false},
        {true, VORN_INIT_STATE, VORN_IMPORT_ALL, false},
        {true, VORN_CONFIG_STATE, VORN_IMPORT_SINGLE, false},
        {true, VORN_READY_STATE, VORN_IMPORT_CLEAN, true},
        {false, VORN_NORMAL_STATE, VORN_IMPORT_SINGLE, false},
        {false, VORN_NORMAL_STATE, VORN_IMPORT_CLEAN, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(importStepRefusal(c.fromMaster, c.state, c.option) == nullptr, c.taken)
            << c.fromMaster << " " << c.state << " " << c.option;
    }
}

}  // namespace
