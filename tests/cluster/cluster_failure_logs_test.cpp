// What a failed cluster test prints of a cluster directory: the monitor's
// and launcher's logs, and each node's log and output, cut to their tails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

// Checks printClusterLogs against made-up logs, with no cluster running. Each test gets its own
// temporary directory, fills it through write(), then calls printed(), which captures stdout
// around the call and returns the text to search. The files must be written before printed() runs,
// since the directory is read only then.
class ClusterLogsPrinted : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlogs.XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and the
        // name is copied only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { run({"/bin/rm", "-rf", dir_}); }
    void write(const std::string &file, const std::string &text)
    {
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
            // An ofstream does not create missing directories, so "node0/node.log" needs node0
            // made first.
            run({"/bin/mkdir", "-p", dir_ + "/" + file.substr(0, slash)});
        }
        std::ofstream(dir_ + "/" + file) << text;
    }
    std::string printed()
    {
        ::testing::internal::CaptureStdout();
        printClusterLogs(dir_);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string dir_;
};

std::string numbered(const std::string &what, int count)
{
    std::string text;
    for (int i = 1; i <= count; i++) {
        text += what + " line " + std::to_string(i) + "\n";
    }
    return text;
}

TEST_F(ClusterLogsPrinted, EveryNodesLogTailAndTheMonitorsLog)
{
    write("monitor.log", numbered("monitor", 3));
    write("launcher.log", numbered("launcher", 2));
    // Nodes are numbered from 0 without a gap because printClusterLogs stops at the first nodeN
    // that does not exist.
    for (int n : {0, 1, 2}) {
        write("node" + std::to_string(n) + "/node.log", numbered("node" + std::to_string(n), 1000));
        write("node" + std::to_string(n) + "/output.log", numbered("out" + std::to_string(n), 5));
    }
    std::string out = printed();
    for (const char *whole : {"monitor line 1\n", "monitor line 3\n", "launcher line 2\n", "out2 line 1\n"}) {
        EXPECT_NE(out.find(whole), std::string::npos) << whole;
    }
    for (int n : {0, 1, 2}) {
        std::string node = "node" + std::to_string(n);
        // Of 1000 lines the last 400 stay, 601 to 1000, and "[...]" stands for the cut ones.
        EXPECT_NE(out.find(dir_ + "/" + node + "/node.log (last 400 lines)\n[...]\n" + node + " line 601\n"),
                  std::string::npos)
            << node << ": the tail starts at the 400th line from the end";
        EXPECT_NE(out.find(node + " line 1000\n"), std::string::npos) << node;
        EXPECT_EQ(out.find(node + " line 600\n"), std::string::npos) << node;
    }
}

TEST_F(ClusterLogsPrinted, ALogShorterThanItsTailIsPrintedWhole)
{
    write("node0/node.log", "only line, no newline");
    std::string out = printed();
    // The newline after the text comes from the printf format, not from the log.
    EXPECT_NE(out.find("node.log (last 400 lines)\nonly line, no newline\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[...]"), std::string::npos) << out;
}

}  // namespace
