#include "server/schema/backup_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/core/serv_state.h"
#include "server/schema/backup_test_support.h"

using backup_test::entries;
using backup_test::listed;

namespace {

class BackupServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_.addDb("pool", "plain", 0, 5);
        node_.env.delays = {2, 5, 40};
        // Each run in its own second, as days apart would be.
        node_.env.nowSeconds = [this] { return node_.now + ticks_++; };
        node_.install();
    }
    void TearDown() override { finiDbBackup(); }

    std::vector<std::string> alarms()
    {
        std::lock_guard<std::mutex> g(node_.mu);
        return node_.cmds;
    }
    // Waits until cond holds (at most 10 s).
    template <typename Cond>
    bool waitFor(Cond cond)
    {
        for (int i = 0; i < 1000 && !cond(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }

    backup_test::Node node_;
    std::atomic<u64> ticks_ {0};
};

TEST_F(BackupServiceTest, NoRunBeforeStartOfWorkAndRunsAfterIt)
{
    ASSERT_EQ(initDbBackup(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(node_.env.dirs.cfgdbDir));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(entries(node_.env.dirs.backupDir).empty()) << "backups wait for the start of work";
    ASSERT_EQ(startDbBackup(), 0);
    ASSERT_TRUE(waitFor([&] { return listed(s_vornDbBackupFileList).size() == 3; }));
    // A success clears the alarm on the master.
    EXPECT_EQ(alarms().front(), "/ORX/script/vorn_alarm.sh backup 2");
    // The daily runs after the first leave protection copies.
    ASSERT_TRUE(waitFor([&] { return !listed(s_vornDbBackupProtectFileList).empty(); }));
    ASSERT_EQ(stopDbBackup(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> stopped = entries(node_.env.dirs.backupDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(entries(node_.env.dirs.backupDir), stopped) << "no run after the stop of work";
    EXPECT_TRUE(listed(s_vornDbBackupProtectFileList).empty());
}

// Every second failure in a row raises the alarm, on the master only; the
// next success clears it.
TEST_F(BackupServiceTest, TwoFailedRunsRaiseTheAlarmOnTheMasterOnly)
{
    node_.damaged["pool"] = 1;
    node_.install();
    ASSERT_EQ(initDbBackup(), 0);
    ASSERT_EQ(startDbBackup(), 0);
    ASSERT_TRUE(waitFor([&] { return alarms().size() >= 2; }));
    ASSERT_EQ(stopDbBackup(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a run under way ends
    std::vector<std::string> seen = alarms();
    for (const std::string &a : seen) {
        EXPECT_EQ(a, "/ORX/script/vorn_alarm.sh backup 1");
    }
    EXPECT_TRUE(listed(s_vornDbBackupFileList).empty());

    // On the slave the same failures call no script.
    {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.cmds.clear();
    }
    node_.role = VORN_SLAVE_ROLE;
    ASSERT_EQ(startDbBackup(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stopDbBackup(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a run under way ends
    EXPECT_TRUE(alarms().empty());

    node_.role = VORN_MASTER_ROLE;
    {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.damaged.clear();
    }
    ASSERT_EQ(startDbBackup(), 0);
    ASSERT_TRUE(waitFor([&] { return !alarms().empty(); }));
    EXPECT_EQ(alarms().front(), "/ORX/script/vorn_alarm.sh backup 2");
}

}  // namespace
