#include "sentinel/cls_mon_frame_cli_msg_proc_func.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "sentinel/sentinel_seam.h"

namespace {

// The information lines of the library, as the node's log would keep them.
std::mutex s_mu;
std::vector<std::string> s_infoLines;

void keepInfo(u32 level, const char *text)
{
    if (level == DBG_LOG_INFO) {
        std::lock_guard<std::mutex> lock(s_mu);
        s_infoLines.emplace_back(text);
    }
}

struct AckRunCase {
    const char *name;
    std::vector<s32> results;           // the acknowledgements in order: 0 answered, else timed out
    std::vector<std::string> expected;  // the information lines they leave
};

void PrintTo(const AckRunCase &c, std::ostream *os) { *os << c.name; }

class ClsMonOperAckLog : public ::testing::TestWithParam<AckRunCase> {
protected:
    void SetUp() override
    {
        // Whatever an earlier case left, an answer starts this one with the
        // monitor heard.
        clsMonOperAck(0, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(s_mu);
        s_infoLines.clear();
        setClsMonLogHook(keepInfo);
    }
    void TearDown() override { setClsMonLogHook(nullptr); }
};

const std::string kTimeout = "cluster monitor client receive a timeout msg.";
std::string answersAgain(unsigned timeouts)
{
    return "cluster monitor client receive a ack msg again, after " + std::to_string(timeouts) + " timeout msgs.";
}

std::vector<s32> repeated(std::vector<std::pair<s32, int>> runs)
{
    std::vector<s32> out;
    for (auto [result, times] : runs) {
        out.insert(out.end(), static_cast<size_t>(times), result);
    }
    return out;
}

TEST_P(ClsMonOperAckLog, ATimeOutIsLoggedOncePerChangeOfState)
{
    const AckRunCase &c = GetParam();
    for (s32 result : c.results) {
        clsMonOperAck(result, nullptr, nullptr);
    }
    std::lock_guard<std::mutex> lock(s_mu);
    EXPECT_EQ(s_infoLines, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ClsMonOperAckLog,
    ::testing::Values(
        AckRunCase{"AnswersOnly", repeated({{0, 20}}), {}},
        AckRunCase{"OneTimeOut", repeated({{1, 1}}), {kTimeout}},
        // A node cut from the monitor: about 16 time-outs a second.
        AckRunCase{"ALongCut", repeated({{1, 160}}), {kTimeout}},
        AckRunCase{"ACutThatHeals", repeated({{1, 48}, {0, 10}}), {kTimeout, answersAgain(48)}},
        AckRunCase{"TwoCuts", repeated({{1, 5}, {0, 3}, {-1, 7}, {0, 1}}),
                   {kTimeout, answersAgain(5), kTimeout, answersAgain(7)}}),
    [](const ::testing::TestParamInfo<AckRunCase> &info) { return std::string(info.param.name); });

}  // namespace
