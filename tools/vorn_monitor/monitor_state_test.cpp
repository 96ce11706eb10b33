/*
 * Checks saving, loading and refusing the monitor's state file, with a new temporary directory for
 * each test. Good states make the round trip through saveKeptState and loadKeptState, while
 * malformed ones are written straight to the path with the fixture's write(). The return code
 * tells the cases apart: 0 loaded, 1 no file, -1 refused.
 */
#include "tools/vorn_monitor/monitor_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vornmonitor {
namespace {

class MonitorStateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn_monitor_state.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/monitor.state";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string &text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(MonitorStateFile, WhatIsSavedIsLoadedAgain)
{
    // Covers the edges: an epoch close to the 32-bit limit, the highest node 7 with its bit 0x80,
    // no nodes at all, and all eight bits set. Each save after the first also replaces an existing
    // file.
    const KeptState states[] = {
        {788107, 1, 2, 0x6},
        {4294967280u, 7, kNoNode, 0x80},
        {0, kNoNode, kNoNode, 0xFF},
    };
    for (const KeptState &s : states) {
        std::string err;
        ASSERT_EQ(saveKeptState(path_, s, &err), 0) << err;
        KeptState back;
        ASSERT_EQ(loadKeptState(path_, &back, &err), 0) << err;
        EXPECT_EQ(back, s) << formatKeptState(s);
    }
    EXPECT_FALSE(std::filesystem::exists(path_ + ".new")) << "no temporary file is left";
}

TEST_F(MonitorStateFile, NoFileMeansNothingKept)
{
    // Starts with recognisable values, so that any write to the state would show.
    KeptState s{5, 1, 2, 0x6};
    std::string err;
    EXPECT_EQ(loadKeptState(path_, &s, &err), 1);
    EXPECT_EQ(s, (KeptState{5, 1, 2, 0x6})) << "left as it was";
}

TEST_F(MonitorStateFile, ALinkIsNotFollowed)
{
    std::string target = dir_ + "/elsewhere";
    // The target holds a valid state, so only the link itself can cause the refusal.
    std::ofstream(target) << formatKeptState({3, 1, 2, 0x6});
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    KeptState s;
    std::string err;
    EXPECT_EQ(loadKeptState(path_, &s, &err), -1);
    EXPECT_FALSE(err.empty());
}

TEST_F(MonitorStateFile, AnythingButOneWholeLineIsRefused)
{
    // Among the rules broken are a missing or extra key, wrong order, node 8, node -2, a map
    // without 0x, a map of 0x100, an epoch that is negative or one past 32 bits, and a second
    // line.
    const char *const texts[] = {
        "",
        "epoch=5 master=1 slave=2\n",
        "epoch=5 master=1 slave=2 current=0x6 extra=1\n",
        "master=1 epoch=5 slave=2 current=0x6\n",
        "epoch=5 master=8 slave=2 current=0x6\n",
        "epoch=5 master=1 slave=-2 current=0x6\n",
        "epoch=5 master=1 slave=2 current=6\n",
        "epoch=5 master=1 slave=2 current=0x100\n",
        "epoch=-5 master=1 slave=2 current=0x6\n",
        "epoch=4294967296 master=1 slave=2 current=0x6\n",
        "epoch=5 master= slave=2 current=0x6\n",
        "epoch=5 master=1 slave=2 current=0x6\nepoch=6 master=1 slave=2 current=0x6\n",
    };
    for (const char *text : texts) {
        write(text);
        KeptState s{5, 1, 2, 0x6};
        std::string err;
        EXPECT_EQ(loadKeptState(path_, &s, &err), -1) << text;
        // The message shows that the content was refused, not that the file failed to open.
        EXPECT_NE(err.find("not a kept monitor state"), std::string::npos) << text;
    }
    write("epoch=5 master=1 slave=-1 current=0x6");
    KeptState s;
    std::string err;
    ASSERT_EQ(loadKeptState(path_, &s, &err), 0) << "the line break is optional";
    EXPECT_EQ(s, (KeptState{5, 1, kNoNode, 0x6}));
}

}  // namespace
}  // namespace vornmonitor
