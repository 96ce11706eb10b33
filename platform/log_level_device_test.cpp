// Module levels through the level device, module names, and concurrent use.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_test_support.h"

namespace {

// Runs the service against a simulated device whose levels, failures and received requests are
// held in logtest variables.
class LevelDeviceTest : public logtest::LogFixture {
protected:
    void start(bool deviceOpens)
    {
        // Has to be set before initialisation, which opens the device once and keeps the
        // descriptor.
        logtest::g_deviceOpens = deviceOpens;
        vorn::logseam::resetForTest();
        zul_debug_module_init();
        // Drops the lines and requests of the start itself, so that tests can compare exact
        // counts.
        clearLines();
        logtest::g_requests.clear();
    }
};

TEST_F(LevelDeviceTest, SetLevelStoresItInTheDeviceAndTheRecord)
{
    start(true);
    EXPECT_EQ(DBG_SetPidLevel(603, 5), 0);
    EXPECT_EQ(logtest::g_deviceLevels[603], 5);
    DbgPidConf *conf = search_pid_conf(603);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->level, 5);
    // A module first seen through its level has a record but neither a group nor a name.
    EXPECT_EQ(conf->gidConf, nullptr);
    EXPECT_STREQ(conf->name, "");
    EXPECT_EQ(DBG_GetPidLevel(603), 5u);
    // DBG_Log refreshes the cached level from the device.
    logtest::g_deviceLevels[603] = 3;
    DBG_Log(603, DBG_LOG_ERROR, "f", 1, 0, "m");
    EXPECT_EQ(conf->level, 3);
}

TEST_F(LevelDeviceTest, WithoutDeviceTheSharedDefaultApplies)
{
    start(false);
    EXPECT_EQ(iFd_log_level, -1);
    EXPECT_EQ(DBG_GetPidLevel(603), 4u);
    EXPECT_EQ(DBG_SetPidLevel(603, 5), -1);
    EXPECT_EQ(ZULT_save_log_level(), -1);
    EXPECT_EQ(DBG_SetDefLogLevel(5), 1);
    // The fallback reads the shared record on each call, so a changed default shows at once: 4
    // before, 5 now.
    EXPECT_EQ(DBG_GetPidLevel(603), 5u);
}

TEST_F(LevelDeviceTest, StartReportsMissingDevice)
{
    // Does not use start(), which would clear the very line this test looks for.
    logtest::g_deviceOpens = false;
    vorn::logseam::resetForTest();
    zul_debug_module_init();
    EXPECT_EQ(linesWith("open /proc/zul/log_level fail\n").size(), 1u);
}

TEST_F(LevelDeviceTest, FailingRequests)
{
    start(true);
    // Set after the start, so the device is open and it is the requests that fail, not the open.
    logtest::g_deviceFails = true;
    EXPECT_EQ(DBG_GetPidLevel(603), 4u);
    EXPECT_EQ(linesWith("execute ioctl get log level fail\n").size(), 1u);
    EXPECT_EQ(DBG_SetPidLevel(603, 2), -1);
    EXPECT_EQ(linesWith("execute ioctl set log level fail\n").size(), 1u);
    // A level the device refused must not leave a module record behind.
    EXPECT_EQ(search_pid_conf(603), nullptr);
    EXPECT_EQ(ZULT_save_log_level(), -1);
    char array[64];
    EXPECT_EQ(DBG_GetAllPidLevel(array, 4), -1);
    EXPECT_EQ(linesWith("execute ioctl get all pid log level fail\n").size(), 1u);
    EXPECT_EQ(ZULT_get_num_of_pid(), 0u);
    EXPECT_EQ(linesWith("execute ioctl get pid num fail\n").size(), 1u);
}

TEST_F(LevelDeviceTest, OneShotRequests)
{
    start(true);
    logtest::g_deviceLevels = {{1, 2}, {2, 3}, {3, 4}};
    EXPECT_EQ(ZULT_get_num_of_pid(), 3u);
    char array[64];
    EXPECT_EQ(DBG_GetAllPidLevel(array, 3), 0);
    // A null array is turned down before the device is opened, which is why the request list below
    // has one GET_ALL entry and not two.
    EXPECT_EQ(DBG_GetAllPidLevel(nullptr, 3), -1);
    EXPECT_EQ(linesWith("<3>param array is NULL\n").size(), 1u);
    EXPECT_EQ(ZULT_save_log_level(), 0);
    EXPECT_EQ(logtest::g_requests,
              (std::vector<unsigned long>{DBG_IOCTL_GET_PID_NUM, DBG_IOCTL_GET_ALL_LEVEL, DBG_IOCTL_SAVE_LEVEL}));

    logtest::g_deviceOpens = false;  // the one-shot calls open the device anew
    EXPECT_EQ(ZULT_get_num_of_pid(), 0u);
    EXPECT_EQ(DBG_GetAllPidLevel(array, 3), -1);
    // One line from each of the two calls, because each tries its own open.
    EXPECT_EQ(linesWith("open /proc/zul/log_level fail\n").size(), 2u);
}

TEST_F(LevelDeviceTest, ModuleNameRules)
{
    start(false);
    // The number is refused although the name is good.
    DBG_SetPidName(0, "x");
    EXPECT_EQ(linesWith("DBG_SetPidName: pid is inval\n").size(), 1u);
    DBG_SetPidName(5, "");
    DBG_SetPidName(5, nullptr);
    // 32 characters are one too many: the name field has 32 bytes and needs one for the
    // terminator, so 31 is the limit.
    DBG_SetPidName(5, std::string(32, 'n').c_str());
    EXPECT_EQ(linesWith("DBG_SetPidName: pid_name is inval\n").size(), 3u);
    // None of the refused names created the module.
    EXPECT_EQ(search_pid_conf(5), nullptr);
    const std::string longest(31, 'n');
    DBG_SetPidName(5, longest.c_str());
    EXPECT_EQ(DBG_GetPidName(5), longest);
    // A name set by call replaces the earlier one, unlike a name in a configuration file, which a
    // known module ignores.
    DBG_SetPidName(5, "short");
    EXPECT_STREQ(DBG_GetPidName(5), "short");
    EXPECT_STREQ(DBG_GetPidName(4294967295U), "<4294967295>");
}

TEST_F(LevelDeviceTest, PidNamesOfDifferentThreadsDoNotMix)
{
    start(false);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // The numbers are 1000, 112111, 223222 and 334333, so text from another thread's call
            // cannot pass for a thread's own.
            u32 pid = 1000 + t * 111111;
            std::string want = "<" + std::to_string(pid) + ">";
            for (int i = 0; i < 20000; ++i) {
                const char *name = DBG_GetPidName(pid);
                // Compares the text, not the pointer. Mismatches are counted and checked after the
                // join, when no thread is running.
                if (want != name) {
                    wrong++;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LevelDeviceTest, ConcurrentLoggingAndConfiguration)
{
    // The limit of 100000 is far above the 6000 lines logged, so none may be held back.
    writeFile("/ORX/conf/gid_print_limit.conf", "gid=10,num=100000,interval=1\n");
    writeFile("/ORX/conf/gid_of_pid.conf", "pid=603,gid=10\n");
    start(false);
    std::atomic<bool> stop{false};
    std::thread changer([&stop] {
        u32 pid = 2000;
        while (!stop) {
            // Each new number inserts a module while the loggers look up theirs. The groups run
            // from 10 to 14, so the loggers' own group 10 is also rewritten, with the same limit.
            DBG_SetPidName(pid++, "mod");
            (void)ZULT_set_log_num_interval(10 + pid % 5, 100000, 1);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                DBG_Log(603, DBG_LOG_ERROR, "f", t, 0, "t%d i%d", t, i);
            }
        });
    }
    for (auto &th : loggers) {
        th.join();
    }
    // Set only after the loggers are joined, so configuration changes can go on for as long as
    // lines are being written.
    stop = true;
    changer.join();
    // Three threads with 2000 lines each; a lost or garbled line would change the count. Module
    // 603 has no name, so it is written as <603>.
    EXPECT_EQ(linesWith("[<603>][f,").size(), 6000u);
}

}  // namespace
