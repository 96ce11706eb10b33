#include "tools/vorn_cluster/fault_command.h"

#include <fstream>
#include <sstream>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "tools/vorn_cluster/cluster_layout.h"

namespace vorncluster {

int writeFaultRules(const ClusterSpec &spec, const std::vector<std::string> &rules, bool append, std::string *err)
{
    std::string text;
    if (append) {
        std::ifstream in(faultRulesPath(spec.dir));
        std::stringstream old;
        old << in.rdbuf();
        text = old.str();
        if (!text.empty() && text.back() != '\n') {
            text.push_back('\n');
        }
    }
    for (const std::string &rule : rules) {
        if (rule.find('\n') != std::string::npos || rule.find('\r') != std::string::npos) {
            *err = "a rule may not hold a line break";
            return -1;
        }
        text += rule + "\n";
    }
    return writeFileAtomic(faultRulesPath(spec.dir), text, err);
}

int reloadNodes(const ClusterSpec &spec, const std::vector<u32> &nodes, std::string *err)
{
    if (nodes.empty()) {
        return 0;
    }
    // The launcher speaks as a client of node 0, from a configuration without
    // fault rules, so rules aimed at the nodes never stop their own reload.
    std::string confPath = spec.dir + "/launcher.conf";
    std::string text = renderNodeConfig(spec, 0);
    std::string filtered;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fault_rules=", 0) != 0 && line.rfind("trace=", 0) != 0) {
            filtered += line + "\n";
        }
    }
    if (writeFileAtomic(confPath, filtered, err) != 0) {
        return -1;
    }
    setNodeConfigPath(confPath);
    if (initRemoteProcessMsgClientWithQueueSize(16) != 0) {
        *err = "cannot start messaging to reach the nodes";
        return -1;
    }
    std::string failed;
    for (u32 node : nodes) {
        if (rpmSendReloadControl(static_cast<u16>(node), static_cast<u16>(spec.serverSid)) != 0) {
            failed += (failed.empty() ? "" : ", ") + std::to_string(node);
        }
    }
    finiRemoteProcessMsgClient();
    if (!failed.empty()) {
        *err = "could not ask node(s) " + failed + " to reload";
        return -1;
    }
    return 0;
}

} // namespace vorncluster
