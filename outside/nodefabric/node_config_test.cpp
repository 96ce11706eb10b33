/*
 * Checks the parser on plain text first, then file reading, reloading and hooks on real files in a
 * temporary directory. Path, snapshot and hooks are process-wide, so the tests that use them set
 * their own path first and remove the hooks they add; a hook left behind would later run with
 * references to dead locals. The threaded test uses promises to bring a reload to a known point
 * before it removes a hook.
 */
#include "outside/nodefabric/node_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/test_tmpdir.h"

namespace {

TEST(NodeConfigParse, FullFileGivesEveryFact)
{
    // Besides the facts, the text exercises the lenient parts of the format: blanks around key and
    // value, a hexadecimal number, a space after a comma and an unknown key.
    const char *text =
        "# node 3 of a two-node cluster\n"
        "node_id=3\n"
        "site = siteA \n"
        "master=1\nsid=5\nmonitor_node=1\n"
        "node.1=unix:/run/x/n1\n"
        "node.3=tcp:10.0.0.3:7000\n"
        "fault_rules=/tmp/rules\ntrace=/tmp/trace\n"
        "product_sn=SN 123\nproduct_model=M9\nproduct_name=Box\nengine_id=0x10\n"
        "node_ip.1=192.168.1.1\nnode_ip.3=fe80::1\n"
        "upgrade_state=2\nupgrade_src_version=V1.2\nsys_upgrade_finish=1\n"
        "start_features=0xFF00000000\nnvram_state=4\n"
        "online_nodes=1, 3\n"
        "some_future_key=whatever\n";
    NodeConfig c;
    std::string err;
    ASSERT_EQ(parseNodeConfig(text, c, err), 0) << err;
    EXPECT_EQ(c.nodeId, 3);
    EXPECT_EQ(c.site, "siteA");
    EXPECT_EQ(c.masterId, 1);
    EXPECT_EQ(c.serverSid, 5);
    EXPECT_EQ(c.monitorNode, 1);
    EXPECT_EQ(c.endpoints[1].kind, NodeEndpointKind::UNIX_DIR);
    EXPECT_EQ(c.endpoints[1].dir, "/run/x/n1");
    EXPECT_EQ(c.endpoints[3].kind, NodeEndpointKind::TCP);
    EXPECT_EQ(c.endpoints[3].host, "10.0.0.3");
    EXPECT_EQ(c.endpoints[3].basePort, 7000);
    EXPECT_EQ(c.endpoints[0].kind, NodeEndpointKind::NONE);
    EXPECT_EQ(c.faultRulesPath, "/tmp/rules");
    EXPECT_EQ(c.tracePath, "/tmp/trace");
    EXPECT_EQ(c.productSn, "SN 123");
    EXPECT_EQ(c.engineId, 16u);
    EXPECT_EQ(c.nodeIp[1], "192.168.1.1");
    EXPECT_EQ(c.nodeIp[3], "fe80::1");
    EXPECT_EQ(c.upgradeState, 2u);
    EXPECT_EQ(c.upgradeSrcVersion, "V1.2");
    EXPECT_EQ(c.sysUpgradeFinish, 1u);
    // Needs 40 bits, so it would show a cut to 32 bits on the way.
    EXPECT_EQ(c.startFeatures, 0xFF00000000ull);
    EXPECT_EQ(c.nvramState, 4u);
    EXPECT_EQ(nodeConfigOnlineMap(c), (1u << 1) | (1u << 3));
    EXPECT_EQ(nodeEndpointSocketPath(c.endpoints[1], 7), "/run/x/n1/sid7.sock");
}

TEST(NodeConfigParse, DefaultsAndOnlineMapFromEndpoints)
{
    NodeConfig c;
    std::string err;
    ASSERT_EQ(parseNodeConfig("", c, err), 0);
    EXPECT_EQ(c.nodeId, 0);
    EXPECT_EQ(c.masterId, 0);
    EXPECT_EQ(c.serverSid, 2);
    EXPECT_EQ(c.site, "site0");
    // Without endpoints only the local node counts, and node 0 is bit 0.
    EXPECT_EQ(nodeConfigOnlineMap(c), 1u);
    NodeEndpoint ep;
    ASSERT_TRUE(nodeConfigEndpoint(c, 0, ep));
    EXPECT_EQ(ep.dir, NODE_CONFIG_DEFAULT_RUN_DIR);
    EXPECT_FALSE(nodeConfigEndpoint(c, 1, ep));

    // c is reused on purpose: a successful parse replaces the whole object, so nothing of the
    // earlier text remains.
    ASSERT_EQ(parseNodeConfig("node_id=2\nnode.0=unix:/a\nnode.5=unix:/b\n", c, err), 0);
    EXPECT_EQ(nodeConfigOnlineMap(c), (1u << 0) | (1u << 2) | (1u << 5));
    // A list given as empty still counts as given, so the map is 0 although node 0 is local and
    // has an endpoint.
    ASSERT_EQ(parseNodeConfig("online_nodes=\nnode.0=unix:/a\n", c, err), 0);
    EXPECT_EQ(nodeConfigOnlineMap(c), 0u);
}

TEST(NodeConfigParse, BadValuesRefuseTheFile)
{
    // Several values lie just past a limit: node 16 of 0 to 15, sid 200 of 0 to 199, a site of 32
    // characters where 31 fit, and base port 65500 where 65336 is the highest.
    const char *bad[] = {
        "node_id=16",          "node_id=-1",       "node_id=1x",          "node_id=",
        "master=99",           "sid=200",          "monitor_node=abc",    "site=",
        "site=a name",         "site=abcdefghijabcdefghijabcdefghij12",   "node.16=unix:/a",
        "node.x=unix:/a",      "node.1=unix:rel",  "node.1=udp:/a",       "node.1=tcp:host",
        "node.1=tcp:host:0",   "node.1=tcp:host:65500",                   "node.1=tcp::80",
        "node_ip.2=300.1.1.1", "node_ip.2=host",   "sys_upgrade_finish=2", "engine_id=4294967296",
        "online_nodes=1,,2",   "online_nodes=1,",  "online_nodes=16",     "fault_rules=relative",
        "no equals sign",
        "node.1=unix:/a/very/long/directory/name/that/does/not/fit/in/a/unix/socket/address/at/all/because/it/is/long",
    };
    for (const char *line : bad) {
        NodeConfig c;
        // 9 is neither the default nor in the text, so both a reset to defaults and a partial
        // write of the good first line would show.
        c.nodeId = 9;
        std::string err;
        EXPECT_EQ(parseNodeConfig(std::string("node_id=1\n") + line + "\n", c, err), -1) << line;
        EXPECT_FALSE(err.empty()) << line;
        EXPECT_EQ(c.nodeId, 9) << "a refused file must leave the output alone: " << line;
    }
}

// Gives each test a directory of its own and a path in it. The file itself appears only when a
// test calls write.
class NodeConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        path_ = tmp_.file("vorn-node.conf");
    }
    void write(const std::string &text, mode_t mode = 0644)
    {
        std::ofstream(path_) << text;
        // The mode is set explicitly because creation is subject to the umask and rewriting an
        // existing file keeps its old mode. The stream above is a temporary, already closed here.
        chmod(path_.c_str(), mode);
    }
    zult_test::TempDir tmp_;
    std::string dir_;
    std::string path_;
};

TEST_F(NodeConfigFile, AbsentFileGivesDefaults)
{
    NodeConfig c;
    // A value other than the default shows that an absent file resets the output instead of
    // leaving it alone.
    c.nodeId = 7;
    std::string err;
    EXPECT_EQ(readNodeConfigFile(path_, c, err), 0);
    EXPECT_EQ(c.nodeId, 0);
}

TEST_F(NodeConfigFile, WorldWritableFileIsRefused)
{
    write("node_id=4\n", 0666);
    NodeConfig c;
    std::string err;
    EXPECT_EQ(readNodeConfigFile(path_, c, err), -1);
    EXPECT_NE(err.find("world-writable"), std::string::npos);
    write("node_id=4\n", 0644);
    EXPECT_EQ(readNodeConfigFile(path_, c, err), 0);
    EXPECT_EQ(c.nodeId, 4);
}

TEST_F(NodeConfigFile, PrivateTextFileRefusesALinkUnlessLinksAreFollowed)
{
    write("drop 0.5\n", 0644);
    std::string link = dir_ + "/rules.link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    // text and absent start out wrong, so the failing call has to reset both.
    std::string text = "stale";
    std::string err;
    bool absent = true;
    EXPECT_EQ(readPrivateTextFile(link, false, text, absent, err), -1);
    EXPECT_FALSE(absent);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(readPrivateTextFile(link, true, text, absent, err), 0) << err;
    EXPECT_EQ(text, "drop 0.5\n");
    ASSERT_EQ(unlink(link.c_str()), 0);
    // With the link gone, the same call that failed before now reports an absent file, which is a
    // success.
    EXPECT_EQ(readPrivateTextFile(link, false, text, absent, err), 0);
    EXPECT_TRUE(absent);
    EXPECT_TRUE(text.empty());
}

// A directory can be opened for reading, so it is the file type check after open that must refuse
// it.
TEST_F(NodeConfigFile, PrivateTextFileRefusesADirectory)
{
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string text;
    std::string err;
    bool absent = false;
    EXPECT_EQ(readPrivateTextFile(sub, true, text, absent, err), -1);
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(NodeConfigFile, ReloadKeepsPreviousOnBadFileAndRunsHooks)
{
    write("node_id=4\nmaster=2\n");
    setNodeConfigPath(path_);
    // The path change dropped the old snapshot, so this call loads the new file without a reload.
    EXPECT_EQ(currentNodeConfig()->nodeId, 4);
    EXPECT_EQ(nodeConfigLoadResult(), 0);
    int calls = 0;
    int h = addNodeConfigReloadHook([&] { ++calls; });

    write("node_id=5\nmaster=3\n");
    EXPECT_EQ(reloadNodeConfig(), 0);
    EXPECT_EQ(currentNodeConfig()->masterId, 3);
    EXPECT_EQ(calls, 1);

    // node_id is good and master is not; that node 5 stays shows the file is refused as a whole,
    // with no mix of old and new.
    write("node_id=6\nmaster=bad\n");
    EXPECT_EQ(reloadNodeConfig(), -1);
    EXPECT_EQ(currentNodeConfig()->nodeId, 5);
    EXPECT_EQ(nodeConfigLoadResult(), -1);
    EXPECT_EQ(calls, 1);

    removeNodeConfigReloadHook(h);
    write("node_id=6\n");
    EXPECT_EQ(reloadNodeConfig(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(currentNodeConfig()->nodeId, 6);
}

// An endpoint removes its hook when it stops and is freed right after, so a
// reload running on another thread must never call a hook once its removal
// has returned: not one removed while the reload calls an earlier hook, nor
// one running at the time of the removal, which is waited for.
TEST_F(NodeConfigFile, AHookIsNeverRunningOnceItsRemovalReturns)
{
    write("node_id=1\n");
    setNodeConfigPath(path_);
    ASSERT_EQ(nodeConfigLoadResult(), 0);

    std::promise<void> firstEntered;
    std::promise<void> releaseFirst;
    std::shared_future<void> released = releaseFirst.get_future().share();
    // Added first and therefore called first. While it blocks, the reload has already copied both
    // hooks but not reached the second.
    int first = addNodeConfigReloadHook([&] {
        firstEntered.set_value();
        released.wait();
    });
    std::atomic<int> laterCalls{0};
    int later = addNodeConfigReloadHook([&] { ++laterCalls; });
    std::thread reload([] { EXPECT_EQ(reloadNodeConfig(), 0); });
    firstEntered.get_future().wait();
    // Must return at once, as no thread is inside this hook. Waiting for the whole reload would
    // hang, because the first hook is released only afterwards.
    removeNodeConfigReloadHook(later);  // the reload holds it, not yet called
    releaseFirst.set_value();
    reload.join();
    EXPECT_EQ(laterCalls.load(), 0);
    // Has to go before the next reload: a second call would set firstEntered again, which throws.
    removeNodeConfigReloadHook(first);

    std::promise<void> slowEntered;
    std::atomic<bool> slowDone{false};
    int slow = addNodeConfigReloadHook([&] {
        slowEntered.set_value();
        // Keeps the hook running long enough that a removal which did not wait would return before
        // slowDone is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slowDone = true;
    });
    std::thread second([] { EXPECT_EQ(reloadNodeConfig(), 0); });
    slowEntered.get_future().wait();
    removeNodeConfigReloadHook(slow);
    EXPECT_TRUE(slowDone.load());  // the removal waited for the call in progress
    second.join();
}

TEST_F(NodeConfigFile, EnvironmentSeamForTools)
{
    write("node_id=11\n");
    setenv(NODE_CONFIG_ENV, path_.c_str(), 1);
    EXPECT_EQ(useNodeConfigFromEnvironment(), 1);
    EXPECT_EQ(getNodeConfigPath(), path_);
    EXPECT_EQ(currentNodeConfig()->nodeId, 11);
    // The variable would otherwise stay set for the rest of the process and name a file in this
    // test's temporary directory.
    unsetenv(NODE_CONFIG_ENV);
    EXPECT_EQ(useNodeConfigFromEnvironment(), 0);
}

}  // namespace
