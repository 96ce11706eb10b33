#include "tools/vorn_cluster/cluster_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "outside/nodefabric/node_config.h"
#include "tools/vorn_cluster/cluster_layout.h"

using namespace vorncluster;

namespace {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vorn_cluster_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

ClusterSpec threeNodes(const std::string &dir)
{
    ClusterSpec spec;
    spec.dir = dir;
    spec.nodeCount = 3;
    spec.master = 1;
    spec.monitorNode = 2;
    spec.serverSid = 2;
    spec.site = "siteA";
    spec.program = {"/bin/echo", "two words", "x"};
    return spec;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// Every node's file is read back by the transport's own parser: each node sees
// itself, the same master, monitor and site, and every peer's endpoint.
TEST(ClusterConfig, EveryNodeFileParsesToItsOwnIdentity)
{
    ClusterSpec spec = threeNodes("/tmp/c1");
    for (u32 node = 0; node < spec.nodeCount; ++node) {
        NodeConfig cfg;
        std::string error;
        ASSERT_EQ(parseNodeConfig(renderNodeConfig(spec, node), cfg, error), 0) << error;
        EXPECT_EQ(cfg.nodeId, node);
        EXPECT_EQ(cfg.masterId, 1);
        EXPECT_EQ(cfg.monitorNode, 2);
        EXPECT_EQ(cfg.serverSid, 2);
        EXPECT_EQ(cfg.site, "siteA");
        EXPECT_EQ(cfg.faultRulesPath, "/tmp/c1/fault.rules");
        EXPECT_EQ(nodeConfigOnlineMap(cfg), 0x7u);
        EXPECT_FALSE(cfg.productSn.empty());
        // Without start-work features a server refuses the monitor's configure.
        EXPECT_EQ(cfg.startFeatures, 1u);
        for (u32 peer = 0; peer < spec.nodeCount; ++peer) {
            EXPECT_EQ(cfg.endpoints[peer].kind, NodeEndpointKind::UNIX_DIR);
            EXPECT_EQ(cfg.endpoints[peer].dir, endpointDir("/tmp/c1", peer));
            EXPECT_EQ(cfg.nodeIp[peer], "127.0.0.1");
        }
        EXPECT_EQ(cfg.endpoints[3].kind, NodeEndpointKind::NONE);
    }
}

// A fact given with --set replaces the default line instead of adding a second.
TEST(ClusterConfig, ExtraFactsReplaceDefaults)
{
    ClusterSpec spec = threeNodes("/tmp/c2");
    spec.extra = {{"upgrade_state", "1"}, {"start_features", "12"}, {"upgrade_src_version", "M300E006P00"}};
    std::string text = renderNodeConfig(spec, 0);
    EXPECT_EQ(count(text, "upgrade_state="), 1u);
    EXPECT_EQ(count(text, "start_features="), 1u);
    NodeConfig cfg;
    std::string error;
    ASSERT_EQ(parseNodeConfig(text, cfg, error), 0) << error;
    EXPECT_EQ(cfg.upgradeState, 1u);
    EXPECT_EQ(cfg.startFeatures, 12u);
    EXPECT_EQ(cfg.upgradeSrcVersion, "M300E006P00");
}

TEST(ClusterConfig, ValidationRefusesBadDescriptions)
{
    struct Case {
        const char *what;
        void (*change)(ClusterSpec &);
    };
    const Case cases[] = {
        {"no nodes", [](ClusterSpec &s) { s.nodeCount = 0; }},
        {"too many nodes", [](ClusterSpec &s) { s.nodeCount = kMaxNodes + 1; }},
        {"master outside", [](ClusterSpec &s) { s.master = 3; }},
        {"monitor outside", [](ClusterSpec &s) { s.monitorNode = 5; }},
        {"sid too big", [](ClusterSpec &s) { s.serverSid = 200; }},
        {"relative dir", [](ClusterSpec &s) { s.dir = "tmp/c"; }},
        {"site too long", [](ClusterSpec &s) { s.site = std::string(32, 'a'); }},
        {"site with =", [](ClusterSpec &s) { s.site = "a=b"; }},
        {"empty site", [](ClusterSpec &s) { s.site = ""; }},
        {"no program", [](ClusterSpec &s) { s.program.clear(); }},
        {"argument with line break", [](ClusterSpec &s) { s.program.push_back("a\nnode_id=7"); }},
        {"monitor argument with line break", [](ClusterSpec &s) { s.monitor = {"/m", "x\nnodes=9"}; }},
        {"bad key", [](ClusterSpec &s) { s.extra = {{"Node-Id", "1"}}; }},
        {"value with line break", [](ClusterSpec &s) { s.extra = {{"product_sn", "x\nmaster=2"}}; }},
        {"dir too long for sockets", [](ClusterSpec &s) { s.dir = "/tmp/" + std::string(90, 'd'); }},
    };
    EXPECT_EQ(validateSpec(threeNodes("/tmp/c3")), "");
    for (const Case &c : cases) {
        ClusterSpec spec = threeNodes("/tmp/c3");
        c.change(spec);
        EXPECT_NE(validateSpec(spec), "") << c.what;
    }
}

TEST(ClusterConfig, WritesFilesTheNodesAccept)
{
    TempDir tmp;
    ClusterSpec spec = threeNodes(tmp.path() + "/cluster");
    std::string err;
    ASSERT_EQ(writeClusterFiles(spec, &err), 0) << err;
    for (u32 node = 0; node < spec.nodeCount; ++node) {
        struct stat st {};
        ASSERT_EQ(stat(nodeConfPath(spec.dir, node).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        NodeConfig cfg;
        std::string error;
        ASSERT_EQ(readNodeConfigFile(nodeConfPath(spec.dir, node), cfg, error), 0) << error;
        EXPECT_EQ(cfg.nodeId, node);
        for (const NodeMount &m : nodeMounts(spec.dir, node)) {
            if (m.isDir) {
                ASSERT_EQ(stat(m.source.c_str(), &st), 0) << m.source;
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, m.target == "/dev/shm" ? 01777u : 0755u) << m.source;
            }
        }
        ASSERT_EQ(stat(endpointDir(spec.dir, node).c_str(), &st), 0);
    }
    struct stat st {};
    EXPECT_EQ(stat(faultRulesPath(spec.dir).c_str(), &st), 0);

    // A second "up" over the same directory keeps what the nodes stored.
    std::ofstream(nodeDir(spec.dir, 1) + "/ORX/kept") << "data";
    ASSERT_EQ(writeClusterFiles(spec, &err), 0) << err;
    EXPECT_EQ(readFile(nodeDir(spec.dir, 1) + "/ORX/kept"), "data");
}

TEST(ClusterConfig, StateRoundTrips)
{
    TempDir tmp;
    ClusterSpec spec = threeNodes(tmp.path());
    spec.extra = {{"nvram_state", "2"}};
    spec.monitor = {"/usr/bin/monitor", "--config", tmp.path() + "/node2/vorn-node.conf", "--loss-ms", "900"};
    std::string err;
    ASSERT_EQ(writeClusterFiles(spec, &err), 0) << err;
    ClusterSpec back;
    ASSERT_EQ(loadState(tmp.path(), &back, &err), 0) << err;
    EXPECT_EQ(back.dir, spec.dir);
    EXPECT_EQ(back.nodeCount, 3u);
    EXPECT_EQ(back.master, 1u);
    EXPECT_EQ(back.monitorNode, 2u);
    EXPECT_EQ(back.site, "siteA");
    EXPECT_EQ(back.program, spec.program);
    EXPECT_EQ(back.extra, spec.extra);
    EXPECT_EQ(back.monitor, spec.monitor);
}

TEST(ClusterConfig, StateWithBadNumbersIsRefused)
{
    const char *bad[] = {
        "nodes=x\narg=/bin/true\n",
        "nodes=3\nmaster=-1\narg=/bin/true\n",
        "nodes=99999999999\narg=/bin/true\n",
        "master=0\narg=/bin/true\n",
        "nodes=2\nmaster=2\narg=/bin/true\n",
    };
    for (const char *text : bad) {
        ClusterSpec spec;
        spec.dir = "/tmp/c4";
        std::string err;
        EXPECT_EQ(parseState(text, &spec, &err), -1) << text;
        EXPECT_FALSE(err.empty());
    }
}

TEST(ClusterConfig, UnsafeDirectoriesAreRefused)
{
    TempDir tmp;
    std::string err;
    std::string open = tmp.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(ensurePrivateDir(open, 0755, &err), -1);

    std::string link = tmp.path() + "/link";
    ASSERT_EQ(symlink(tmp.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(ensurePrivateDir(link, 0755, &err), -1);

    std::string file = tmp.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(ensurePrivateDir(file, 0755, &err), -1);

    std::string deep = tmp.path() + "/a/b/c";
    EXPECT_EQ(ensurePrivateDir(deep, 0755, &err), 0) << err;
    struct stat st {};
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
}
