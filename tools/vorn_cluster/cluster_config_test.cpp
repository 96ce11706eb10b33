/*
 * Follows a ClusterPlan through its whole life: checked by validatePlan, rendered into node
 * configurations, written to a directory and read back from the state file. What is written is
 * judged by its readers where there is one: configurations go through the transport's parser, the
 * transfer script is really run, and the state goes through loadState. Tests that only render use
 * fixed /tmp paths as text, while those that touch the disk work below a TempDir of their own.
 * Several tests call writeClusterFiles twice on one directory, since what a second "up" keeps or
 * replaces is part of the contract.
 */
#include "tools/vorn_cluster/cluster_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "outside/nodefabric/node_config.h"
#include "platform/test_tmpdir.h"
#include "tools/vorn_cluster/cluster_layout.h"

using namespace vorncluster;

namespace {

using zult_test::TempDir;

// A valid plan that the tests then alter. The master (1) and the monitor node (2) differ from each
// other and from the default 0, so a dropped or swapped field shows. The argument "two words"
// holds a space, which the state file has to bring back as one argument.
ClusterPlan threeNodes(const std::string &dir)
{
    ClusterPlan plan;
    plan.dir = dir;
    plan.nodeCount = 3;
    plan.master = 1;
    plan.monitorNode = 2;
    plan.serverSid = 2;
    plan.site = "siteA";
    plan.program = {"/bin/echo", "two words", "x"};
    return plan;
}

// A file that can't be opened reads as "", just like an empty one, so where existence matters a
// test needs a stat of its own.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts plain substrings, stepping one character after each hit, so overlapping matches count
// too: "aa" occurs twice in "aaa". A key is found inside a longer key as well, which is why
// callers pass it with its "=".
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
    ClusterPlan plan = threeNodes("/tmp/c1");
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        NodeConfig cfg;
        std::string error;
        ASSERT_EQ(parseNodeConfig(renderNodeConfig(plan, node), cfg, error), 0) << error;
        EXPECT_EQ(cfg.nodeId, node);
        EXPECT_EQ(cfg.masterId, 1);
        EXPECT_EQ(cfg.monitorNode, 2);
        EXPECT_EQ(cfg.serverSid, 2);
        EXPECT_EQ(cfg.site, "siteA");
        EXPECT_EQ(cfg.faultRulesPath, "/tmp/c1/fault.rules");
        // One bit for each of nodes 0, 1 and 2: 1 + 2 + 4 = 7.
        EXPECT_EQ(nodeConfigOnlineMap(cfg), 0x7u);
        EXPECT_FALSE(cfg.productSn.empty());
        // Without start-work features a server refuses the monitor's configure.
        EXPECT_EQ(cfg.startFeatures, 1u);
        // The loop includes the node itself, so its own endpoint and address must be in its file
        // too.
        for (u32 peer = 0; peer < plan.nodeCount; ++peer) {
            EXPECT_EQ(cfg.endpoints[peer].kind, NodeEndpointKind::UNIX_DIR);
            EXPECT_EQ(cfg.endpoints[peer].dir, endpointDir("/tmp/c1", peer));
            // Each node an address of its own: the file transfer names its peer by it.
            EXPECT_EQ(cfg.nodeIp[peer], "127.0.0." + std::to_string(peer + 1));
        }
        // Id 3 is the first one past a three-node plan and must stay without an endpoint.
        EXPECT_EQ(cfg.endpoints[3].kind, NodeEndpointKind::NONE);
    }
}

// A fact given with --set replaces the default line instead of adding a second.
TEST(ClusterConfig, ExtraFactsReplaceDefaults)
{
    ClusterPlan plan = threeNodes("/tmp/c2");
    plan.extra = {{"upgrade_state", "1"}, {"start_features", "12"}, {"upgrade_src_version", "M300E006P00"}};
    std::string text = renderNodeConfig(plan, 0);
    // Parsing alone could not show this: later lines win in the parser, so a leftover default
    // followed by the new value would still parse to the expected result. Counting the lines tells
    // replacing from appending.
    EXPECT_EQ(count(text, "upgrade_state="), 1u);
    EXPECT_EQ(count(text, "start_features="), 1u);
    NodeConfig cfg;
    std::string error;
    ASSERT_EQ(parseNodeConfig(text, cfg, error), 0) << error;
    EXPECT_EQ(cfg.upgradeState, 1u);
    EXPECT_EQ(cfg.startFeatures, 12u);
    EXPECT_EQ(cfg.upgradeSrcVersion, "M300E006P00");
}

// Each case spoils one thing in a fresh copy of a valid plan, so a refusal can only come from that
// change.
TEST(ClusterConfig, ValidationRefusesBadDescriptions)
{
    struct Case {
        const char *what;
        void (*change)(ClusterPlan &);
    };
    // The limits are tried just outside: with three nodes the ids end at 2, so master 3 is
    // refused. The line breaks matter because the files hold one "key=value" per line: a monitor
    // argument "x\nnodes=9" would put a nodes line of its own into the state. The long directory
    // has 95 characters and would fit a socket address itself, but "/run/node0/sid2.sock" adds 20,
    // and 115 is over Linux's 108.
    const Case cases[] = {
        {"no nodes", [](ClusterPlan &s) { s.nodeCount = 0; }},
        {"too many nodes", [](ClusterPlan &s) { s.nodeCount = kMaxNodes + 1; }},
        {"master outside", [](ClusterPlan &s) { s.master = 3; }},
        {"monitor outside", [](ClusterPlan &s) { s.monitorNode = 5; }},
        {"sid too big", [](ClusterPlan &s) { s.serverSid = 200; }},
        {"relative dir", [](ClusterPlan &s) { s.dir = "tmp/c"; }},
        {"site too long", [](ClusterPlan &s) { s.site = std::string(32, 'a'); }},
        {"site with =", [](ClusterPlan &s) { s.site = "a=b"; }},
        {"empty site", [](ClusterPlan &s) { s.site = ""; }},
        {"no program", [](ClusterPlan &s) { s.program.clear(); }},
        {"argument with line break", [](ClusterPlan &s) { s.program.push_back("a\nnode_id=7"); }},
        {"monitor argument with line break", [](ClusterPlan &s) { s.monitor = {"/m", "x\nnodes=9"}; }},
        {"bad key", [](ClusterPlan &s) { s.extra = {{"Node-Id", "1"}}; }},
        {"value with line break", [](ClusterPlan &s) { s.extra = {{"product_sn", "x\nmaster=2"}}; }},
        {"dir too long for sockets", [](ClusterPlan &s) { s.dir = "/tmp/" + std::string(90, 'd'); }},
    };
    // The unchanged plan has to pass first, or the refusals below would prove nothing.
    EXPECT_EQ(validatePlan(threeNodes("/tmp/c3")), "");
    for (const Case &c : cases) {
        ClusterPlan plan = threeNodes("/tmp/c3");
        c.change(plan);
        EXPECT_NE(validatePlan(plan), "") << c.what;
    }
}

TEST(ClusterConfig, WritesFilesTheNodesAccept)
{
    TempDir tmp;
    ClusterPlan plan = threeNodes(tmp.path() + "/cluster");
    std::string err;
    ASSERT_EQ(writeClusterFiles(plan, &err), 0) << err;
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        struct stat st {};
        ASSERT_EQ(stat(nodeConfPath(plan.dir, node).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        NodeConfig cfg;
        std::string error;
        ASSERT_EQ(readNodeConfigFile(nodeConfPath(plan.dir, node), cfg, error), 0) << error;
        EXPECT_EQ(cfg.nodeId, node);
        // Only directory mounts are looked at here. The configuration and object files are read
        // separately in this loop, and the syslog socket is not expected to exist yet.
        for (const NodeMount &m : nodeMounts(plan.dir, node)) {
            if (m.isDir) {
                ASSERT_EQ(stat(m.source.c_str(), &st), 0) << m.source;
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                // The mask 07777 keeps the sticky bit in the comparison: the source of /dev/shm
                // must be open to everyone yet sticky, as on a normal system, and the others plain
                // 0755.
                EXPECT_EQ(st.st_mode & 07777, m.target == "/dev/shm" ? 01777u : 0755u) << m.source;
            }
        }
        ASSERT_EQ(stat(endpointDir(plan.dir, node).c_str(), &st), 0);
        // The stand-in outside scripts and a device table with one disk.
        std::string script = nodeDir(plan.dir, node) + "/ORX/script/vorn_mdadm_mount.sh";
        ASSERT_EQ(stat(script.c_str(), &st), 0) << script;
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        EXPECT_EQ(readFile(nodeDir(plan.dir, node) + "/etc_zul/vorn_ld_devices.conf"), "1 ld1 1\n");
        // The database types the node loads, the metadata database's among them.
        EXPECT_NE(readFile(nodeObjectsPath(plan.dir, node)).find("vorn_metadata"), std::string::npos);
    }
    struct stat st {};
    EXPECT_EQ(stat(faultRulesPath(plan.dir).c_str(), &st), 0);

    // A second "up" over the same directory keeps what the nodes stored, but
    // not the fault rules the earlier cluster ran under.
    std::ofstream(nodeDir(plan.dir, 1) + "/ORX/kept") << "data";
    // Each of these streams is a temporary that closes at the end of its statement, so the content
    // is on disk before writeClusterFiles runs again.
    std::ofstream(faultRulesPath(plan.dir)) << "drop 0.2\n";
    ASSERT_EQ(writeClusterFiles(plan, &err), 0) << err;
    EXPECT_EQ(readFile(nodeDir(plan.dir, 1) + "/ORX/kept"), "data");
    EXPECT_EQ(readFile(faultRulesPath(plan.dir)), "");
}

// A copy pushed from one node to another lands in the other node's files: the
// transfer stand-in finds the peer's root by the address the server names.
TEST(ClusterConfig, TransferReachesThePeerItsAddressNames)
{
    TempDir tmp;
    ClusterPlan plan = threeNodes(tmp.path() + "/cluster");
    std::string err;
    ASSERT_EQ(writeClusterFiles(plan, &err), 0) << err;
    NodeConfig cfg;
    std::string error;
    // The addresses come from node 0's written configuration, not from a pattern repeated here, so
    // the test fails if that file and the script's node map disagree.
    ASSERT_EQ(readNodeConfigFile(nodeConfPath(plan.dir, 0), cfg, error), 0) << error;
    std::string node0 = nodeDir(plan.dir, 0);
    std::filesystem::create_directories(node0 + "/ORX/out");
    std::ofstream(node0 + "/ORX/out/db") << "copy";
    for (u32 peer : {1u, 2u}) {
        // Both paths are as the node sees them: /ORX/out/db is the file made above under node0,
        // and /ORX/in is looked up under the root of the peer. The test does not create /ORX/in
        // itself.
        std::string cmd = node0 + "/ORX/script/os_put_file.sh " + cfg.nodeIp[peer] + " /ORX/out/db /ORX/in 10";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(readFile(nodeDir(plan.dir, peer) + "/ORX/in/db"), "copy") << "peer " << peer;
    }
    EXPECT_FALSE(std::filesystem::exists(node0 + "/ORX/in/db")) << "a copy for a peer stayed on the sender";
}

TEST(ClusterConfig, StateRoundTrips)
{
    TempDir tmp;
    ClusterPlan plan = threeNodes(tmp.path());
    plan.extra = {{"nvram_state", "2"}};
    // Options with leading dashes and a path are included because each argument has to come back
    // unchanged and in order.
    plan.monitor = {"/usr/bin/monitor", "--config", tmp.path() + "/node2/vorn-node.conf", "--loss-ms", "900"};
    std::string err;
    ASSERT_EQ(writeClusterFiles(plan, &err), 0) << err;
    // Starts from the defaults, with a node count of 0 and no program, so the values compared
    // below must come from the file.
    ClusterPlan back;
    ASSERT_EQ(loadState(tmp.path(), &back, &err), 0) << err;
    EXPECT_EQ(back.dir, plan.dir);
    EXPECT_EQ(back.nodeCount, 3u);
    EXPECT_EQ(back.master, 1u);
    EXPECT_EQ(back.monitorNode, 2u);
    EXPECT_EQ(back.site, "siteA");
    EXPECT_EQ(back.program, plan.program);
    EXPECT_EQ(back.extra, plan.extra);
    EXPECT_EQ(back.monitor, plan.monitor);
}

TEST(ClusterConfig, StateWithBadNumbersIsRefused)
{
    // In order: not a number, negative, too large for 32 bits (the maximum is 4294967295), no node
    // count at all, and a master equal to the node count, where two nodes allow only 0 and 1.
    const char *bad[] = {
        "nodes=x\narg=/bin/true\n",
        "nodes=3\nmaster=-1\narg=/bin/true\n",
        "nodes=99999999999\narg=/bin/true\n",
        "master=0\narg=/bin/true\n",
        "nodes=2\nmaster=2\narg=/bin/true\n",
    };
    for (const char *text : bad) {
        ClusterPlan plan;
        // These texts carry no directory, so a valid one is set to keep it from being the reason
        // for the refusal.
        plan.dir = "/tmp/c4";
        std::string err;
        EXPECT_EQ(parseState(text, &plan, &err), -1) << text;
        EXPECT_FALSE(err.empty());
    }
}

TEST(ClusterConfig, UnsafeDirectoriesAreRefused)
{
    TempDir tmp;
    std::string err;
    std::string open = tmp.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod is needed to make
    // the directory really writable by others.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(ensurePrivateDir(open, 0755, &err), -1);

    std::string link = tmp.path() + "/link";
    // The link leads to an existing directory, so a check that followed links would see a
    // directory here.
    ASSERT_EQ(symlink(tmp.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(ensurePrivateDir(link, 0755, &err), -1);

    std::string file = tmp.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(ensurePrivateDir(file, 0755, &err), -1);

    // None of the three levels exists, so the missing parents have to be made as well.
    std::string deep = tmp.path() + "/a/b/c";
    EXPECT_EQ(ensurePrivateDir(deep, 0755, &err), 0) << err;
    struct stat st {};
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
}

// A node's object descriptions survive the next "up": an edit (a type taken
// out to see its databases degraded) is kept and said to differ; a node
// without a file gets the repository's, and an unedited one passes silently.
TEST(ClusterConfig, UpKeepsANodesOwnObjectDescriptions)
{
    TempDir tmp;
    ClusterPlan plan = threeNodes(tmp.path() + "/cluster");
    std::string err;
    std::vector<std::string> notes;
    ASSERT_EQ(writeClusterFiles(plan, &err, &notes), 0) << err;
    EXPECT_TRUE(notes.empty());
    // Nothing has been edited yet, so node 0's file serves as the repository's text for the
    // comparisons below.
    const std::string repository = readFile(nodeObjectsPath(plan.dir, 0));
    ASSERT_NE(repository.find("vorn_metadata"), std::string::npos);

    // From here the nodes cover the three cases: node 0 unedited, node 1 edited, node 2 without a
    // file.
    std::ofstream(nodeObjectsPath(plan.dir, 1), std::ios::trunc) << "# edited by hand\n";
    std::filesystem::remove(nodeObjectsPath(plan.dir, 2));
    ASSERT_EQ(writeClusterFiles(plan, &err, &notes), 0) << err;
    EXPECT_EQ(readFile(nodeObjectsPath(plan.dir, 1)), "# edited by hand\n");
    EXPECT_EQ(readFile(nodeObjectsPath(plan.dir, 2)), repository);
    EXPECT_EQ(readFile(nodeObjectsPath(plan.dir, 0)), repository);
    // The first run left the vector empty, so this one line is from the second run and belongs to
    // node 1. Restoring node 2's file adds no note.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("node 1 keeps its own object descriptions " + nodeObjectsPath(plan.dir, 1)),
              std::string::npos)
        << notes[0];
    EXPECT_NE(notes[0].find("remove the file"), std::string::npos) << notes[0];
}
