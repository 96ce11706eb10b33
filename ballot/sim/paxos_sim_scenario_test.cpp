// Every scenario file of the scenarios folder, run with the standard checks.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/sim/paxos_sim_scenario.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new engine_test::LibraryEnv);

// Names only, without the folder, since both the path and the test name are built from them.
std::vector<std::string> scenarioFiles()
{
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(BALLOT_SCENARIO_DIR)) {
        if (e.path().extension() == ".scn") {
            files.push_back(e.path().filename().string());
        }
    }
    // Directory order is unspecified, so sorting keeps the test order the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, RunsWithEveryCheckHolding)
{
    std::ifstream in(std::string(BALLOT_SCENARIO_DIR) + "/" + GetParam());
    std::stringstream text;
    text << in.rdbuf();
    zult_test::TempDir dir;
    // An empty string is success; any other text names the failing line, and GetParam() adds the
    // file.
    EXPECT_EQ(ballot_sim::runScenario(text.str(), dir.path()), "") << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Files, Scenario, ::testing::ValuesIn(scenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             // Drops the four characters of ".scn", then turns what gtest refuses
                             // in a test name into '_': "lost-ack.scn" becomes "lost_ack". Two
                             // files must not end up with the same name.
                             std::string n = i.param.substr(0, i.param.size() - 4);
                             for (char &c : n) {
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

}  // namespace
