// vornc subscribe through the real processes: the client joins a session on
// the master it finds and registers; a registration the master refuses for
// good ends the command with the refusal named, at once, instead of asking
// again for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN)

TEST(SubscribeCluster, ARefusedRegistrationEndsWithItsReason)
{
    std::string why = clusterUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    LauncherDir dir(VORN_CLUSTER_BIN, "vsb");
    RunResult up = dir.vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    struct Case {
        const char *database;
        const char *reason;
    } cases[] = {
        {"nosuchdb", "subscription refused by node"},  // unknown name
        {"977", "VORN_ERR_NOT_DISK_DB (12)"},           // unknown id
    };
    for (const Case &c : cases) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = dir.vc({"exec", "1", "/bin/sh", "-c",
                              std::string(VORNC_BIN) + " subscribe " + c.database + " cfg_param --seconds 60 2>&1"});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answers as master"), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(30)) << "asked again instead of giving up: " << r.out;
    }
}

#endif

}  // namespace
