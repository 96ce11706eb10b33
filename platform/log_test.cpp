// Lines written by DBG_Log and ZULT_log, captured through the sink.
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "platform/log_test_support.h"

namespace {

using logtest::LogFixture;

// Initialisation reports (no device here) are cleared so that each test sees
// only its own lines.
class LogLineTest : public LogFixture {
protected:
    // The base class installs the fakes first, so that the initialisation in reinit already runs
    // against them.
    void SetUp() override
    {
        LogFixture::SetUp();
        reinit();
    }

    // A test that changes what initialisation looks at, such as g_deviceOpens, must call this
    // again for the change to count.
    static void reinit()
    {
        vorn::logseam::resetForTest();
        zul_debug_module_init();
        clearLines();
    }
};

TEST_F(LogLineTest, GoldenLineThroughSink)
{
    logtest::g_sec = 12;
    logtest::g_nsec = 345678901;
    DBG_Log(603, DBG_LOG_INFO, "myFunc", 42, 258, "hello %d", 7);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].priority, LOG_NOTICE);
    // The nanoseconds are cut and not rounded: 345678901 shows as 345678. The second field ends in
    // 25b0102, where 25b is 603 in hex and 0102 is 258.
    EXPECT_EQ(got[0].line, "[   12.345678][15000025b0102][INFO][hello 7][<603>][myFunc,42][platform_log_test]\n");
}

TEST_F(LogLineTest, ZultLogCarriesProcessId)
{
    logtest::g_sec = 5;
    ZULT_log(605, DBG_LOG_ERROR, "f", 1, 0x12345, "x");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].priority, LOG_ERR);
    // Of 0x12345 only the low 16 bits appear, as 2345, after 25d for module 605. The process id
    // follows the program name, which DBG_Log leaves without one.
    std::string expect = "[    5.000000][15000025d2345][ERR][x][<605>][f,1][platform_log_test," +
                         std::to_string(getpid()) + "]\n";
    EXPECT_EQ(got[0].line, expect);
}

TEST_F(LogLineTest, PriorityAndNameOfEachLevel)
{
    logtest::g_deviceOpens = true;
    reinit();
    // Level 5 lets the debug row through, which the default level would drop.
    logtest::g_deviceLevels[700] = 5;
    struct Row {
        u32 level;
        int priority;
        const char *name;
    };
    const Row rows[] = {{1, LOG_EMERG, "[CRI]"}, {2, LOG_ERR, "[ERR]"}, {3, LOG_WARNING, "[WARN]"},
                        {4, LOG_NOTICE, "[INFO]"}, {5, LOG_DEBUG, "[DBG]"}};
    for (const Row &r : rows) {
        clearLines();
        DBG_Log(700, r.level, "f", 1, 0, "m");
        auto got = lines();
        ASSERT_EQ(got.size(), 1u) << r.level;
        EXPECT_EQ(got[0].priority, r.priority);
        EXPECT_NE(got[0].line.find(r.name), std::string::npos) << got[0].line;
    }
}

TEST_F(LogLineTest, LongFunctionNameIsShortened)
{
    const std::string func = "abcdefghijklmnopqrstuvwxyz0123456789ABCZ";  // 40 characters
    ASSERT_EQ(func.size(), 40u);
    DBG_Log(603, DBG_LOG_ERROR, func.c_str(), 9, 0, "m");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The shortened name is again 32 characters long: the first 29, two dots and the last one.
    EXPECT_NE(got[0].line.find("][abcdefghijklmnopqrstuvwxyz012..Z,9]"), std::string::npos) << got[0].line;

    clearLines();
    // Exactly 32 characters is the longest name that stays whole.
    const std::string exact(32, 'q');
    DBG_Log(603, DBG_LOG_ERROR, exact.c_str(), 9, 0, "m");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].line.find("[" + exact + ",9]"), std::string::npos);
}

TEST_F(LogLineTest, TextIsCutAt159Characters)
{
    std::string text(300, 'a');
    for (size_t i = 0; i < text.size(); ++i) {
        // A repeating alphabet, unlike a run of one letter, would also show a lost or shifted
        // character.
        text[i] = static_cast<char>('a' + i % 26);
    }
    DBG_Log(603, DBG_LOG_ERROR, "f", 1, 0, "%s", text.c_str());
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].line.find("[ERR][" + text.substr(0, 159) + "][<603>]"), std::string::npos) << got[0].line;
}

TEST_F(LogLineTest, NamedModuleUsesItsName)
{
    DBG_SetPidName(603, "vorn_serv");
    DBG_Log(603, DBG_LOG_ERROR, "f", 1, 0, "m");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].line.find("[m][vorn_serv][f,1]"), std::string::npos) << lines()[0].line;
    EXPECT_STREQ(DBG_GetPidName(603), "vorn_serv");
    // A module without a name falls back to its number, and naming 603 does not affect 604.
    EXPECT_STREQ(DBG_GetPidName(604), "<604>");
}

TEST_F(LogLineTest, LevelSixDoesNothingLevelZeroWritesNothing)
{
    DBG_Log(603, 6, "f", 1, 0, "m");
    // Level 6 must leave no line of any kind, so all captured lines count here; for level 0 only
    // the message text itself is looked for.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(logtest::g_requests.empty());
    DBG_Log(603, 0, "f", 1, 0, "m");
    EXPECT_TRUE(linesWith("[m]").empty());
}

TEST_F(LogLineTest, DeviceLevelZeroFallsBackToSharedDefault)
{
    logtest::g_deviceOpens = true;
    reinit();
    // Zero from the device means that the module has no level of its own, so the shared INFO
    // decides: info passes and debug does not.
    logtest::g_deviceLevels[603] = 0;
    DBG_Log(603, DBG_LOG_INFO, "f", 1, 0, "info");
    DBG_Log(603, DBG_LOG_DEBUG, "f", 1, 0, "debug");
    EXPECT_EQ(linesWith("[info]").size(), 1u);
    EXPECT_TRUE(linesWith("[debug]").empty());
    ASSERT_NE(DBG_GetLogConfig(), nullptr);
    EXPECT_EQ(DBG_GetLogConfig()->level, DBG_LOG_INFO);

    // A module level from the device wins over the default both ways.
    logtest::g_deviceLevels[603] = 2;
    DBG_Log(603, DBG_LOG_WARNING, "f", 1, 0, "warn");
    EXPECT_TRUE(linesWith("[warn]").empty());
    logtest::g_deviceLevels[603] = 5;
    DBG_Log(603, DBG_LOG_DEBUG, "f", 1, 0, "debug2");
    EXPECT_EQ(linesWith("[debug2]").size(), 1u);
}

// DBG_LogEnabled answers what DBG_Log would do, so callers may skip building
// text that would be dropped; checked against the lines actually written.
TEST_F(LogLineTest, LogEnabledAgreesWithWhatIsWritten)
{
    logtest::g_deviceOpens = true;
    reinit();
    struct Row {
        u8 moduleLevel;
        u32 level;
    };
    const Row rows[] = {{0, DBG_LOG_INFO}, {0, DBG_LOG_DEBUG}, {2, DBG_LOG_ERROR}, {2, DBG_LOG_WARNING},
                        {5, DBG_LOG_DEBUG}, {5, DBG_LOG_BUTT}};
    int n = 0;
    for (const Row &r : rows) {
        logtest::g_deviceLevels[603] = r.moduleLevel;
        // A separate text for each row keeps a line from an earlier row from satisfying a later
        // check.
        std::string text = "row" + std::to_string(n++);
        bool enabled = DBG_LogEnabled(603, r.level) != 0;
        DBG_Log(603, r.level, "f", 1, 0, "%s", text.c_str());
        EXPECT_EQ(enabled, linesWith("[" + text + "]").size() == 1u) << text;
    }
    // The loop shows only that both functions agree, so these checks pin the answers themselves.
    // The last row left the module at level 5, where debug is enabled.
    EXPECT_EQ(DBG_LogEnabled(603, DBG_LOG_DEBUG), 1);
    logtest::g_deviceLevels[603] = 0;
    EXPECT_EQ(DBG_LogEnabled(603, DBG_LOG_DEBUG), 0);
}

TEST_F(LogLineTest, SharedDefaultLevelGovernsWithoutDevice)
{
    // Returns 1 for success and 0 for refusal, not the 0 and -1 of other calls.
    EXPECT_EQ(DBG_SetDefLogLevel(2), 1);
    DBG_Log(603, DBG_LOG_WARNING, "f", 1, 0, "warn");
    DBG_Log(603, DBG_LOG_ERROR, "f", 1, 0, "err");
    EXPECT_TRUE(linesWith("[warn]").empty());
    EXPECT_EQ(linesWith("[err]").size(), 1u);
    // The record lives in the file, so another process sees the level.
    std::string data = readFile(path("/dev/shm/dbglog.cfg"));
    // Stops the test before the index below could run past a short file; the level is the byte at
    // offset 4.
    ASSERT_GE(data.size(), 16u);
    EXPECT_EQ(static_cast<u8>(data[4]), 2);
}

TEST_F(LogLineTest, SetDefLogLevelRefusals)
{
    // The accepted levels are 1 to 5, so 6 and 0 are the nearest values outside the range.
    EXPECT_EQ(DBG_SetDefLogLevel(6), 0);
    EXPECT_EQ(DBG_SetDefLogLevel(0), 0);
    EXPECT_EQ(linesWith("DBG_SetLogLevel error,v_iLogLevel (6) gid (0).").size(), 1u);
    vorn::logseam::resetForTest();
    logtest::g_gid = 100;
    // Level 3 is valid, so the refusal comes from group id 100 alone.
    EXPECT_EQ(DBG_SetDefLogLevel(3), 0);
    EXPECT_EQ(linesWith("DBG_SetLogLevel error,v_iLogLevel (3) gid (100).").size(), 1u);
}

TEST_F(LogLineTest, LevelNames)
{
    const char *expect[] = {"Default", "CRI", "ERR", "WARN", "INFO", "DBG", "Default"};
    // Zero and anything above 5 share the name Default; 200 checks a value far outside the table.
    for (u8 l = 0; l <= 6; ++l) {
        EXPECT_STREQ(DBG_GetLevelName(l), expect[l]);
    }
    EXPECT_STREQ(DBG_GetLevelName(200), "Default");
}

}  // namespace

namespace {

// Uses the base fixture directly, so the test has to initialise the service and clear the start-up
// lines itself.
class LogFormatFailure : public logtest::LogFixture {};

TEST_F(LogFormatFailure, FailedFormattingReportsInsteadOfWriting)
{
    zul_debug_module_init();
    clearLines();
    // A wide character the C locale cannot convert makes the formatter fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    DBG_Log(603, DBG_LOG_ERROR, "caller", 17, 0, "bad %ls", bad);
    ZULT_log(603, DBG_LOG_ERROR, "caller", 18, 0, "bad %ls", bad);
    auto got = lines();
    // One report for each call and nothing else, so the failed message itself was not written.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].priority, LOG_INFO);
    // rfind with position 0 tests for a prefix, leaving the rest after the bracket open. Only the
    // report of DBG_Log begins with its function name.
    EXPECT_EQ(got[0].line.rfind("DBG_Log: vsnprintf_s fail, err is -1 in caller func, 17 line [", 0), 0u)
        << got[0].line;
    EXPECT_EQ(got[1].line.rfind("vsnprintf_s fail, err is -1 in caller func, 18 line [", 0), 0u) << got[1].line;
}

}  // namespace
