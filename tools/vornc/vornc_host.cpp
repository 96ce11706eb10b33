/*
 * Picks the node configuration a vornc run works with and translates a node's own paths into ones
 * this process can open. The choice comes back as one value: all fields empty means the defaults
 * stay in force, a filled error means no node can be reached, and otherwise the paths all lie
 * under node0 of one cluster directory. The node root is also kept in a process-wide string
 * without a lock, so it has to be set before other threads read it.
 */
#include "tools/vornc/vornc_host.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vornc {
namespace {

constexpr const char *kDefaultClusterDir = "/tmp/vorn_cluster";

bool nonEmptyFile(const std::string &path)
{
    // An empty file counts as absent, which is how an unused mount point is told from a real
    // configuration.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ConfigChoice chooseNodeConfig(const std::string &clusterDir, const std::string &nodeConfPath,
                              const char *envNodeConf)
{
    ConfigChoice c;
    // A non-empty VORN_NODE_CONF wins even over an explicit cluster directory; the cluster is then
    // not looked at.
    if (envNodeConf != nullptr && envNodeConf[0] != '\0') {
        return c;
    }
    // An explicit cluster directory skips this test, so it takes effect even where the node's own
    // file is filled.
    if (clusterDir.empty() && nonEmptyFile(nodeConfPath)) {
        return c;
    }
    std::string dir = clusterDir;
    if (dir.empty()) {
        const char *env = getenv("VORN_CLUSTER_DIR");
        dir = env != nullptr && env[0] != '\0' ? env : kDefaultClusterDir;
    }
    std::string conf = dir + "/node0/vorn-node.conf";
    std::string exec = "vorn_cluster --dir " + dir + " exec N vornc ...";
    if (!nonEmptyFile(conf)) {
        c.error = "no node configuration here (" + nodeConfPath + " is empty) and no local cluster in " + dir +
                  ": start one (vorn_cluster up N), run vornc inside a node (" + exec +
                  "), or give --cluster DIR or VORN_NODE_CONF=FILE";
        return c;
    }
    // The search covers the whole text, so a single TCP entry anywhere is enough to refuse the
    // cluster.
    if (readAll(conf).find("=tcp:") != std::string::npos) {
        c.error = "the cluster in " + dir + " speaks TCP inside a network of its own, which the host does not reach: " +
                  "run vornc inside a node (" + exec + ")";
        return c;
    }
    c.nodeConf = conf;
    c.objects = dir + "/node0/vorn-objects.conf";
    c.nodeRoot = dir + "/node0";
    return c;
}

std::string pathSeenHere(const std::string &nodeRoot, const std::string &nodePath)
{
    for (const char *own : {"/ORX", "/startup_disk"}) {
        std::string prefix = own;
        // The added slash keeps a mere name prefix from matching: with root /tmp/c/node0, /ORX/a
        // becomes /tmp/c/node0/ORX/a, while /ORX2/a comes back unchanged.
        if (!nodeRoot.empty() && (nodePath == prefix || nodePath.rfind(prefix + "/", 0) == 0)) {
            return nodeRoot + nodePath;
        }
    }
    return nodePath;
}

namespace {
std::string s_nodeRoot;
}

void setNodeRootHere(const std::string &nodeRoot) { s_nodeRoot = nodeRoot; }

const std::string &nodeRootHere() { return s_nodeRoot; }

}  // namespace vornc
