// Diagnose counters: counting writes, the ring of the last 500, the two
// commands' answers within the caller's buffer, and the recent-writes file.
#include "ballot/lib/paxos_diagnose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

std::string getInfo(int32_t id, int32_t maxLen = 4096)
{
    std::vector<char> buf(maxLen + 8, '#');
    EXPECT_EQ(paxosDiagnoseCmd("paxos_getinfo", id, buf.data(), maxLen), 0);
    return std::string(buf.data());
}

std::vector<std::string> fileLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

class Diagnose : public ::testing::Test {
protected:
    void SetUp() override { paxosDiagnoseSeamSetFile(file_.c_str()); }
    void TearDown() override { paxosDiagnoseSeamSetFile(nullptr); }
    zult_test::TempDir dir_;
    std::string file_ = dir_.path() + "/paxos_count_info";
};

TEST_F(Diagnose, OneWriteIsCountedWithItsDates)
{
    Instance inst(301);
    paxosDiagnoseCountWrite(inst.engine(), 7);
    std::string info = getInfo(inst.id);
    EXPECT_NE(info.find("   TotalNumOfWrite  : 1    \n"), std::string::npos) << info;
    EXPECT_NE(info.find("   AverWriteTime    : 7 ms    \n"), std::string::npos);
    EXPECT_NE(info.find("   MinWriteTime     : 7 ms    \n"), std::string::npos);
    EXPECT_NE(info.find("   MaxWriteTime     : 7 ms    \n"), std::string::npos);
    EXPECT_NE(info.find("   Cluster's ID     : 301    \n"), std::string::npos);
    EXPECT_NE(info.find("   Node's Type      : LEADER    \n"), std::string::npos);
    EXPECT_NE(info.find("---Recent 1 VERSION Info---\n" + file_), std::string::npos);
    EXPECT_EQ(strlen(inst.engine()->stDiagnose.diagnoseMinWriteDate), 19U);
    std::vector<std::string> lines = fileLines(file_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(" 7 ms] "), std::string::npos) << lines[0];
}

TEST_F(Diagnose, RingKeepsTheLast500OldestFirst)
{
    Instance inst(302);
    for (uint64_t ms = 1; ms <= 501; ms++) {
        paxosDiagnoseCountWrite(inst.engine(), ms);
    }
    std::string info = getInfo(inst.id);
    EXPECT_NE(info.find("TotalNumOfWrite  : 501 "), std::string::npos);
    EXPECT_NE(info.find("---Recent 500 VERSION Info---"), std::string::npos);
    std::vector<std::string> lines = fileLines(file_);
    ASSERT_EQ(lines.size(), 500U);
    EXPECT_NE(lines.front().find(" 2 ms] "), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find(" 501 ms] "), std::string::npos) << lines.back();
}

TEST_F(Diagnose, NoWritesGivesTheEmptyAnswerAndNoFile)
{
    Instance inst(303);
    EXPECT_EQ(getInfo(inst.id), "get empty info, no one paxos instance!\n");
    EXPECT_EQ(getInfo(0), "get empty info, no one paxos instance!\n");
    EXPECT_NE(access(file_.c_str(), F_OK), 0);
}

TEST_F(Diagnose, ClearResetsAnExistingInstanceAndReportsAnUnknownOne)
{
    Instance inst(304);
    paxosDiagnoseCountWrite(inst.engine(), 5);
    char buf[100];
    EXPECT_EQ(paxosDiagnoseCmd("paxos_clearinfo", inst.id, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, ("init success, instance id : " + std::to_string(inst.id) + " ").c_str());
    EXPECT_EQ(inst.engine()->stDiagnose.diagnoseAllWriteNum, 0U);
    EXPECT_EQ(inst.engine()->stDiagnose.diagnoseMinWriteTime, 1000U);
    EXPECT_EQ(paxosDiagnoseCmd("paxos_clearinfo", 250, buf, sizeof(buf)), PAXOS_ERROR_INSTANCE_NOT_EXIST);
    EXPECT_EQ(std::string(buf).find("init success"), std::string::npos) << buf;
    EXPECT_EQ(paxosDiagnoseCmd("paxos_other", inst.id, buf, sizeof(buf)), PAXOS_ERROR_ARGS_INVALID);
}

TEST_F(Diagnose, AnswersStayWithinTheBufferAndAreTerminated)
{
    Instance inst(305);
    paxosDiagnoseCountWrite(inst.engine(), 3);
    for (int32_t maxLen : {1, 2, 17, 100}) {
        std::vector<char> buf(maxLen + 16, '#');
        ASSERT_EQ(paxosDiagnoseCmd("paxos_getinfo", inst.id, buf.data(), maxLen), 0);
        EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(maxLen - 1));
        for (size_t i = maxLen; i < buf.size(); i++) {
            ASSERT_EQ(buf[i], '#') << "written past " << maxLen;
        }
    }
}

TEST_F(Diagnose, RecentWritesFileIsNotFollowedThroughALink)
{
    Instance inst(306);
    paxosDiagnoseCountWrite(inst.engine(), 4);
    std::string target = dir_.path() + "/elsewhere";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    getInfo(inst.id);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
}

TEST_F(Diagnose, CommitsAreCounted)
{
    Instance inst(307);
    ASSERT_EQ(inst.start(), 0);
    // The store counts every transaction it commits (the start's epoch write
    // too); one proposal adds its one commit log, counted once.
    uint64_t before = inst.engine()->stDiagnose.diagnoseAllWriteNum;
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    EXPECT_EQ(inst.engine()->stDiagnose.diagnoseAllWriteNum, before + 1);
    std::string expect = "TotalNumOfWrite  : " + std::to_string(before + 1) + " ";
    EXPECT_NE(getInfo(inst.id).find(expect), std::string::npos);
}

}  // namespace
