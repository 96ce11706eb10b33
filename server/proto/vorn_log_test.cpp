#include "server/proto/vorn_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/proto/proto_seam.h"
#include "server/proto/clock_test_support.h"

namespace {

std::vector<std::pair<u32, std::string>> s_lines;
u64 s_nowNs = 1;

void keepLine(u32 level, const char *text) { s_lines.emplace_back(level, text); }
u64 nowNs() { return s_nowNs; }

// The level of the suppression count a site of level writes after six
// lines in a burst and one more 21 s later.
u32 suppressionLevel(u32 level)
{
    s_lines.clear();
    VornLogSite site;
    for (int i = 0; i < 6; i++) {
        if (vornLogSiteAllow(&site, 20, level, "f", 1)) {
            VORN_LOG(level, "the line");
        }
    }
    s_nowNs += 21ULL * 1000000000ULL;
    (void)vornLogSiteAllow(&site, 20, level, "f", 1);
    for (const auto &[lineLevel, text] : s_lines) {
        if (text.find("5 messages suppressed.") != std::string::npos) {
            return lineLevel;
        }
    }
    return 0;
}

// A rate-limited debug line that no one sees (the usual level) must not
// make its suppression count a warning of its own every 20 s.
TEST(VornLogSite, SuppressionCountIsWrittenAtTheSitesLevelAtMostAWarning)
{
    setVornSeamLogHook(keepLine);
    useTestClock(nowNs, nullptr);
    const std::pair<u32, u32> rows[] = {
        {DBG_LOG_DEBUG, DBG_LOG_DEBUG},
        {DBG_LOG_INFO, DBG_LOG_INFO},
        {DBG_LOG_WARNING, DBG_LOG_WARNING},
        {DBG_LOG_ERROR, DBG_LOG_WARNING},
    };
    for (const auto &[site, expected] : rows) {
        EXPECT_EQ(suppressionLevel(site), expected) << "site level " << site;
    }
    setVornSeamLogHook(nullptr);
    useRealClock();
}

}  // namespace
