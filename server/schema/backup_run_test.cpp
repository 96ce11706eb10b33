#include "server/schema/backup_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_test_support.h"

using backup_test::entries;
using backup_test::listed;
using backup_test::tarMembers;

namespace {

class BackupRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_.addDb("cfg", "cfg_database", 0, 3);
        node_.addDb("pool", "plain", 2, 50);
        node_.install();
    }
    std::string dir() const { return node_.env.dirs.backupDir; }
    backup_test::Node node_;
};

// A run leaves one packed file of mode 0600 whose members are
// "<staging>/<name>_<import sequence>/<name>" (the staging path less its
// leading "/"), each an intact database equal to its live copy less the
// identity table; the staging directory is gone and the file is listed.
TEST_F(BackupRunTest, ARunPacksACheckedCopyOfEveryDiskDatabase)
{
    ASSERT_EQ(startHandleVornBackup(0), 0);
    std::string name = vornBackupFileName(node_.now);
    ASSERT_EQ(entries(dir()), (std::vector<std::string> {name}));
    EXPECT_EQ(listed(s_vornDbBackupFileList), (std::vector<std::string> {name}));
    struct stat st {};
    ASSERT_EQ(stat((dir() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(node_.env.dirs.protectDir)) << "no protection copy was asked for";

    std::string staging = dir().substr(1) + "/" + name.substr(0, name.size() - 4);
    EXPECT_EQ(tarMembers(dir() + "/" + name),
              (std::vector<std::string> {staging, staging + "/cfg_0", staging + "/cfg_0/cfg", staging + "/pool_2",
                                         staging + "/pool_2/pool"}));
    zult_test::TempDir out;
    ASSERT_EQ(system(("tar -xzf '" + dir() + "/" + name + "' -C '" + out.path() + "'").c_str()), 0);
    for (const char *db : {"cfg", "pool"}) {
        std::string copy = out.path() + "/" + staging + "/" + db + (db[0] == 'c' ? "_0/" : "_2/") + db;
        EXPECT_EQ(sqlite_cli::sql(copy, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(sqlite_cli::sql(copy, "SELECT * FROM t;"), sqlite_cli::sql(node_.live(db), "SELECT * FROM t;"));
        EXPECT_EQ(sqlite_cli::sql(copy, "SELECT count(*) FROM sqlite_master WHERE name='db_info_tbl';"), "0\n");
    }
}

// A copy that is no database fails the run: no file, no staging
// directory, the list as it was.
TEST_F(BackupRunTest, ADamagedCopyFailsTheRunAndLeavesNothing)
{
    ASSERT_EQ(startHandleVornBackup(0), 0);
    std::vector<std::string> before = entries(dir());
    node_.damaged["pool"] = 1;
    node_.now += 5;
    node_.install();
    EXPECT_EQ(startHandleVornBackup(0), -1);
    EXPECT_EQ(entries(dir()), before);
    EXPECT_EQ(listed(s_vornDbBackupFileList), before);
}

TEST_F(BackupRunTest, ADamagedLiveDatabaseTakesTheNodeOutOfService)
{
    node_.connMalformed = 1;
    EXPECT_EQ(startHandleVornBackup(0), -1);
    EXPECT_EQ(node_.left, 1);
    EXPECT_TRUE(entries(dir()).empty());
}

// After four runs three files remain, oldest first; a second run within
// the same second rewrites its file and is listed once; a protected run
// leaves its copy in the protection directory.
TEST_F(BackupRunTest, TheThreeNewestRunsAreKept)
{
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
        node_.now += 61;
        ASSERT_EQ(startHandleVornBackup(i == 3 ? 1 : 0), 0);
        names.push_back(vornBackupFileName(node_.now));
    }
    std::vector<std::string> last3(names.begin() + 1, names.end());
    EXPECT_EQ(listed(s_vornDbBackupFileList), last3);
    EXPECT_EQ(entries(dir()), last3);
    ASSERT_EQ(startHandleVornBackup(0), 0);
    EXPECT_EQ(listed(s_vornDbBackupFileList), (std::vector<std::string> {names[1], names[2], names[3]}));
    EXPECT_EQ(entries(dir()), last3);
    EXPECT_EQ(entries(node_.env.dirs.protectDir), (std::vector<std::string> {names[3]}));
    EXPECT_EQ(listed(s_vornDbBackupProtectFileList), (std::vector<std::string> {names[3]}));
}

// A node that holds no database copy (a standby) makes no backup: its runs
// succeed, leave no file and keep the real backups it made before.
TEST_F(BackupRunTest, ANodeWithoutCopiesKeepsItsBackups)
{
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) {
        node_.now += 61;
        ASSERT_EQ(startHandleVornBackup(0), 0);
        names.push_back(vornBackupFileName(node_.now));
    }
    node_.dbs.clear();
    node_.install();
    for (int i = 0; i < 2; i++) {
        node_.now += 61;
        EXPECT_EQ(startHandleVornBackup(0), 0);
    }
    EXPECT_EQ(listed(s_vornDbBackupFileList), names);
    EXPECT_EQ(entries(dir()), names);
}

// A run asked for while another is copying does not wait: it answers busy
// and touches nothing of the running one.
TEST_F(BackupRunTest, ASecondRunWhileOneRunsAnswersBusy)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<bool> first {true};
    node_.exportHook = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            go.wait();
        }
    };
    node_.install();
    std::future<s32> running = std::async(std::launch::async, [] { return startHandleVornBackup(0); });
    entered.get_future().wait();
    EXPECT_EQ(startHandleVornBackup(0), VORN_ERR_IN_PROCESS);
    release.set_value();
    EXPECT_EQ(running.get(), 0);
    std::string name = vornBackupFileName(node_.now);
    EXPECT_EQ(listed(s_vornDbBackupFileList), (std::vector<std::string> {name}));
    EXPECT_EQ(tarMembers(dir() + "/" + name).size(), 5u) << "the running backup's copies are whole";
}

}  // namespace
