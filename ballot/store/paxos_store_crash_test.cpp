// The kill -9 runs of the log store: each plan is one program's schedule of
// kills (its own seed), on the disk log or with the log moved between NVRAM
// and disk while it runs. The plans run as shards of this program (see
// CMakeLists.txt), so each ctest entry stays short.
#include <string>

#include "ballot/store/paxos_store_crash_harness.h"

namespace {

class StoreCrash : public ::testing::TestWithParam<crash_harness::Plan> {};

TEST_P(StoreCrash, AcknowledgedVersionsSurviveKillNine)
{
    crash_harness::runHarness(GetParam());
}

// Disk log: 200 kills in four schedules; NVRAM with moves: 60 in two.
const crash_harness::Plan kPlans[] = {
    {false, false, 50, 20000, 20261214U}, {false, false, 50, 20000, 20261215U},
    {false, false, 50, 20000, 20261216U}, {false, false, 50, 20000, 20261217U},
    {true, true, 30, 60000, 20261213U},   {true, true, 30, 60000, 20261212U},
};

std::string planName(const ::testing::TestParamInfo<crash_harness::Plan> &info)
{
    return std::string(info.param.moves ? "NvramDiskMoves" : "Disk") + "Seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(Schedules, StoreCrash, ::testing::ValuesIn(kPlans), planName);

}  // namespace
