// The rate limiter under a fake clock, and changing the limits.
#include <syslog.h>

#include <string>

#include "platform/log_test_support.h"

namespace {

// Checks the limiter through the lines it lets out, using the fixture's fake clock, which stands
// still until a test moves it. A test writes its configuration and starts the service with
// startWith, sends numbered messages with logOne, and reads the notices back from the captured
// lines. Time comparisons are tested on the last second that must not trigger and on the next one
// that must. The remaining tests call the public setters and getters and compare counts, return
// codes and exact report texts.
constexpr long kDay = 86400;

class RateLimitTest : public logtest::LogFixture {
protected:
    // Module 603 in group 10 with the given group line; the service starts afresh.
    void startWith(const std::string &gidLine)
    {
        // Both files must exist before the service initialises, as it reads them then; clearing
        // the lines last drops the start-up reports from later counts.
        writeFile("/ORX/conf/gid_print_limit.conf", gidLine + "\n");
        writeFile("/ORX/conf/gid_of_pid.conf", "pid=603,gid=10\n");
        vorn::logseam::resetForTest();
        zul_debug_module_init();
        clearLines();
    }

    // Logs one numbered message and tells whether it was written.
    bool logOne(int n)
    {
        // The closing bracket keeps message 1 from matching "[msg 10]". Numbers must not repeat
        // between two clearLines calls, or an older line would count as the new one.
        std::string tag = "[msg " + std::to_string(n) + "]";
        // ERROR lies within the default level, so a missing line means that the limiter held it
        // back.
        DBG_Log(603, DBG_LOG_ERROR, "f", 1, 0, "msg %d", n);
        return !linesWith(tag).empty();
    }

    // An unnamed module appears as its number in angle brackets, hence the fixed <603>.
    static std::string notice(int suppressed) { return "<603>: " + std::to_string(suppressed) + " callbacks suppressed[___ratelimit3].\n"; }
};

// Messages 1 and 2 use the count and 3 the burst. Message 4 makes suppressed 1 and is announced; 5
// makes it 2 with no time passed, so it stays silent.
TEST_F(RateLimitTest, CountThenBurstThenSuppressWithOneNotice)
{
    startWith("gid=10,num=2,interval=1,burst=1,resume=60");
    EXPECT_TRUE(logOne(1));
    EXPECT_TRUE(logOne(2));
    EXPECT_TRUE(logOne(3));  // the burst
    EXPECT_TRUE(linesWith("callbacks suppressed").empty());
    EXPECT_FALSE(logOne(4));
    auto notices = linesWith("callbacks suppressed");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], notice(1));
    EXPECT_FALSE(logOne(5));
    EXPECT_EQ(linesWith("callbacks suppressed").size(), 1u);
}

TEST_F(RateLimitTest, NewWindowAfterIntervalReportsSuppressedDays)
{
    startWith("gid=10,num=1,interval=1,burst=0,resume=60");
    EXPECT_TRUE(logOne(1));
    EXPECT_FALSE(logOne(2));
    EXPECT_FALSE(logOne(3));
    logtest::g_sec += kDay;  // exactly one day: still the same window
    // Elapsed is 86400, which is not more than one day, so message 4 becomes the third suppressed
    // one.
    EXPECT_FALSE(logOne(4));
    logtest::g_sec += 1;
    // At 86401 seconds the window ends: the summary reports messages 2, 3 and 4, and message 5
    // passes as the first of the new window.
    EXPECT_TRUE(logOne(5));
    // Message 4 also brought a repeated notice, being a full day after the first, so the search is
    // for the text that the summary alone has.
    auto summary = linesWith("in 1 days");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0], "<603>: 3 callbacks suppressed in 1 days[___ratelimit3].\n");
    // The new window has its own count: the next message is suppressed again
    // and announced as the window's first suppression.
    clearLines();
    EXPECT_FALSE(logOne(6));
    EXPECT_EQ(linesWith("callbacks suppressed"), std::vector<std::string>{notice(1)});
}

TEST_F(RateLimitTest, BurstRefillsAfterResumeSeconds)
{
    startWith("gid=10,num=1,interval=1,burst=2,resume=60");
    EXPECT_TRUE(logOne(1));
    // The burst starts at second 1000 and leaves one more message, which message 3 takes at 1030.
    EXPECT_TRUE(logOne(2));  // burst starts
    logtest::g_sec += 30;
    EXPECT_TRUE(logOne(3));
    EXPECT_FALSE(logOne(4));
    logtest::g_sec += 30;  // 60 s since the burst began: not yet more than resume
    // At 1060 the difference is 60, and 60 > 60 is false; one second later both burst messages are
    // back.
    EXPECT_FALSE(logOne(5));
    logtest::g_sec += 1;
    EXPECT_TRUE(logOne(6));
    EXPECT_TRUE(logOne(7));
    EXPECT_FALSE(logOne(8));
}

TEST_F(RateLimitTest, NoticeRepeatsOnlyAfterADayOfSilence)
{
    // A three-day window stays open throughout, so the second line is a repeated notice and not a
    // window summary.
    startWith("gid=10,num=1,interval=3,burst=0,resume=60");
    EXPECT_TRUE(logOne(1));
    EXPECT_FALSE(logOne(2));
    logtest::g_sec += kDay - 1;
    // 86399 seconds after the notice is one short of a day. The next second completes it, and the
    // total then covers messages 2, 3 and 4.
    EXPECT_FALSE(logOne(3));
    EXPECT_EQ(linesWith("callbacks suppressed").size(), 1u);
    logtest::g_sec += 1;
    EXPECT_FALSE(logOne(4));
    auto notices = linesWith("callbacks suppressed");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], notice(3));
}

TEST_F(RateLimitTest, IntervalZeroSwitchesTheLimitOff)
{
    // With interval 0 the limiter returns before it counts, so num=1 has no effect and the 50
    // messages leave the counters at zero.
    startWith("gid=10,num=1,interval=0");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(logOne(i)) << i;
    }
    EXPECT_TRUE(linesWith("callbacks suppressed").empty());

    // Switching it on at run time limits the next window.
    ASSERT_EQ(ZULT_set_log_num_interval(10, 2, 1), 0);
    EXPECT_TRUE(logOne(100));
    EXPECT_TRUE(logOne(101));
    EXPECT_FALSE(logOne(102));
}

TEST_F(RateLimitTest, ModuleWithoutGroupIsNeverLimited)
{
    // Module 604 is in no mapping line. Were it charged to group 10, the second message would
    // already be held back.
    startWith("gid=10,num=1,interval=1");
    for (int i = 0; i < 5; ++i) {
        DBG_Log(604, DBG_LOG_ERROR, "f", 1, 0, "free %d", i);
    }
    EXPECT_EQ(linesWith("[free ").size(), 5u);
}

TEST_F(RateLimitTest, FailingClockLetsMessagesThrough)
{
    startWith("gid=10,num=1,interval=1");
    // Set after the start so that the failure hits the limiter's own reading. The window never
    // opens, so each message reports the failure once and still passes.
    logtest::g_clockFails = true;
    EXPECT_TRUE(logOne(1));
    EXPECT_TRUE(logOne(2));
    auto errs = linesWith("Execute clock_gettime failed");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0], "Execute clock_gettime failed, errno is 22.Print limit can not take effect.[___ratelimit3].\n");
}

TEST_F(RateLimitTest, GetAndSetCountAndInterval)
{
    startWith("gid=10,num=7,interval=2");
    u32 count = 0;
    u32 interval = 0;
    EXPECT_EQ(ZULT_get_log_num_interval(10, &count, &interval), 0);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(interval, 2u);
    EXPECT_EQ(ZULT_get_log_num_interval(10, nullptr, nullptr), 0);
    // Asking for group 11 must not create it; the set call further down does, and the same query
    // then succeeds.
    EXPECT_EQ(ZULT_get_log_num_interval(11, &count, &interval), -22);
    EXPECT_EQ(linesWith("<3>ZULT_get_log_num_interval: gid 11 is not exist\n").size(), 1u);
    EXPECT_EQ(ZULT_get_log_num_interval(0, &count, &interval), -22);

    EXPECT_EQ(ZULT_set_log_num_interval(0, 1, 1), -22);
    EXPECT_EQ(ZULT_set_log_num_interval(DBG_GID_ALL, 1, 1), -22);
    EXPECT_EQ(linesWith("<3>ZULT_set_log_num_interval: gid is inval\n").size(), 2u);
    EXPECT_EQ(ZULT_set_log_num_interval(11, 5, 4), 0);  // created with defaults
    EXPECT_EQ(ZULT_get_log_num_interval(11, &count, &interval), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(interval, 4u);
}

TEST_F(RateLimitTest, MultiplyUsesBaseCountFromDefaultFiles)
{
    // The saved file changes the count but not the base count.
    writeFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf", "gid=10,num=5,interval=1,burst=0,resume=86400\n");
    startWith("gid=10,num=3,interval=1");
    u32 count = 0;
    ASSERT_EQ(ZULT_get_log_num_interval(10, &count, nullptr), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(ZULT_set_log_ratelimit(10, 2), 0);
    ASSERT_EQ(ZULT_get_log_num_interval(10, &count, nullptr), 0);
    // Twice the base count of 3, not twice the current count of 5.
    EXPECT_EQ(count, 6u);
}

TEST_F(RateLimitTest, MultiplyRefusalsAndOverflow)
{
    startWith("gid=10,num=2147483648,interval=1");
    EXPECT_EQ(ZULT_set_log_ratelimit(10, 0), -22);
    EXPECT_EQ(linesWith("<3>The input param multiple is zero[ZULT_set_log_ratelimit].\n").size(), 1u);
    // The multiplier, too, refuses an unknown group instead of creating it.
    EXPECT_EQ(ZULT_set_log_ratelimit(12, 2), -22);
    EXPECT_EQ(linesWith("<3>ZULT_set_log_ratelimit: gid=12 is inval\n").size(), 1u);
    // Twice 2147483648 is one more than a u32 can hold, the smallest overflow there is.
    EXPECT_EQ(ZULT_set_log_ratelimit(10, 2), 0);
    u32 count = 0;
    ASSERT_EQ(ZULT_get_log_num_interval(10, &count, nullptr), 0);
    EXPECT_EQ(count, 4294967295u);
    EXPECT_EQ(linesWith("<4>The number of logs of gid=10 after you have increased is more than 4294967295, it will "
                        "only be set to 4294967295 [ZULT_set_log_ratelimit].\n")
                  .size(),
              1u);
}

TEST_F(RateLimitTest, MultiplyingAGroupWithoutBaseCountDoesNotSilenceIt)
{
    startWith("gid=10,num=2,interval=1");
    ASSERT_EQ(ZULT_set_log_num_interval(20, 3, 1), 0);  // never in a default file
    writeFile("/ORX/conf/gid_of_pid.conf", "pid=603,gid=20\n");
    // Reading the mapping again moves module 603 to group 20, so the messages below are charged
    // there.
    ASSERT_EQ(read_pid_conf(path("/ORX/conf/gid_of_pid.conf").c_str()), 0);
    EXPECT_EQ(ZULT_set_log_ratelimit(20, 2), 0);
    u32 count = 0;
    ASSERT_EQ(ZULT_get_log_num_interval(20, &count, nullptr), 0);
    EXPECT_EQ(count, 6u);
    for (int i = 0; i < 6; ++i) {
        // Had a base count of zero been multiplied, the count would be 0 and the first message
        // would already fail.
        EXPECT_TRUE(logOne(i)) << i;
    }
    EXPECT_FALSE(logOne(6));
}

TEST_F(RateLimitTest, EveryGroupResetsThenMultiplies)
{
    writeFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf", "gid=10,num=50,interval=1,burst=0,resume=86400\n");
    startWith("gid=10,num=3,interval=1,burst=2,resume=10");
    ASSERT_EQ(ZULT_set_log_num_interval(30, 9, 5), 0);
    // The reset inside this call discards the saved count of 50 and the 9 and 5 set at run time
    // before anything is multiplied.
    EXPECT_EQ(ZULT_set_log_ratelimit(DBG_GID_ALL, 4), 0);
    EXPECT_EQ(linesWith("<4>Set the number of logs to 4 times for every gid[ZULT_set_log_ratelimit].\n").size(), 1u);
    EXPECT_EQ(linesWith("<4>Reset log rate setting to the default values[ZULT_reset_log_ratelimit].\n").size(), 1u);
    u32 count = 0;
    u32 interval = 0;
    // Group 10 comes back from the default file (not the saved one): 3 x 4.
    ASSERT_EQ(ZULT_get_log_num_interval(10, &count, &interval), 0);
    EXPECT_EQ(count, 12u);
    // Group 30 is in no file: reset to the defaults, then multiplied (capped).
    ASSERT_EQ(ZULT_get_log_num_interval(30, &count, &interval), 0);
    EXPECT_EQ(count, 4294967295u);
    EXPECT_EQ(interval, 1u);
    EXPECT_EQ(linesWith("gid=30 after you have increased").size(), 1u);
}

TEST_F(RateLimitTest, ResetClearsTheWindow)
{
    startWith("gid=10,num=1,interval=1");
    EXPECT_TRUE(logOne(1));
    EXPECT_FALSE(logOne(2));
    ZULT_reset_log_ratelimit();
    // Passes at the same clock second as message 2, so it is the cleared counter and not elapsed
    // time that lets it through.
    EXPECT_TRUE(logOne(3));
    EXPECT_FALSE(logOne(4));
}

}  // namespace
