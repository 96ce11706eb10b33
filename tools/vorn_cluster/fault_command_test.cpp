/*
 * Checks that faultRulesText replaces or extends the rules text, ends each rule with a line break
 * and refuses a rule that holds one, using a rules file in a temporary directory.
 */
#include "tools/vorn_cluster/fault_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/test_tmpdir.h"
#include "tools/vorn_cluster/cluster_layout.h"

using namespace vorncluster;

TEST(FaultCommand, SetReplacesAndAddAppends)
{
    zult_test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    ClusterPlan plan;
    plan.dir = tmp.path();
    std::string text, err;
    ASSERT_EQ(faultRulesText(plan, {"seed 3", "drop 0.2 from 0 to 1"}, false, &text, &err), 0);
    EXPECT_EQ(text, "seed 3\ndrop 0.2 from 0 to 1\n");

    // "add" extends the file as it stands, even one without a final line break.
    std::ofstream(faultRulesPath(plan.dir)) << "partition 0 1";
    ASSERT_EQ(faultRulesText(plan, {"delay 5"}, true, &text, &err), 0);
    EXPECT_EQ(text, "partition 0 1\ndelay 5\n");
    // The file still holds the partition rule, but without append it is not read.
    ASSERT_EQ(faultRulesText(plan, {"delay 5"}, false, &text, &err), 0);
    EXPECT_EQ(text, "delay 5\n");

    // This is the delay rule from the call before, so an overwrite on failure would show.
    std::string before = text;
    EXPECT_EQ(faultRulesText(plan, {"drop 1\nseed 9"}, false, &text, &err), -1);
    EXPECT_EQ(text, before) << "a refused rule leaves the text alone";
    EXPECT_FALSE(err.empty());
}
