/*
 * Builds the new text of the fault rules and brings it to the running processes. faultRulesText
 * only composes the text, reading the existing file when appending; applyFaultRules then checks
 * it, writes the file and sends the reloads. The file has to be in place before the first reload,
 * since the message makes the receiver reread it.
 */
#include "tools/vorn_cluster/fault_command.h"

#include <fstream>
#include <sstream>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "tools/vorn_cluster/cluster_layout.h"
#include "tools/vorn_cluster/tcp_network.h"

namespace vorncluster {

int faultRulesText(const ClusterPlan &plan, const std::vector<std::string> &rules, bool append, std::string *text,
                   std::string *err)
{
    std::string out;
    if (append) {
        std::ifstream in(faultRulesPath(plan.dir));
        std::stringstream old;
        old << in.rdbuf();
        out = old.str();
        if (!out.empty() && out.back() != '\n') {
            out.push_back('\n');
        }
    }
    for (const std::string &rule : rules) {
        // Each rule becomes one line of the file, so a break inside would turn one argument into
        // several rules. Returning before *text is assigned leaves the caller's text alone.
        if (rule.find('\n') != std::string::npos || rule.find('\r') != std::string::npos) {
            *err = "a rule may not hold a line break";
            return -1;
        }
        out += rule + "\n";
    }
    *text = out;
    return 0;
}

int applyFaultRules(const ClusterPlan &plan, const std::string &text, const std::vector<u32> &nodes,
                    bool monitorRunning, std::string *err)
{
    // The launcher speaks as a client of node 0, from a configuration without
    // fault rules; control messages pass every rule anyway.
    std::string confPath = plan.dir + "/launcher.conf";
    std::string filtered;
    std::istringstream in(renderNodeConfig(plan, 0));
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
    // Over TCP only node 0's address may speak as node 0.
    if (plan.tcp && enterTcpNodeNetwork(plan, 0, err) != 0) {
        return -1;
    }
    if (initRemoteProcessMsgClientWithQueueSize(16) != 0) {
        *err = "cannot start messaging to reach the nodes";
        return -1;
    }
    int rc = 0;
    // Installing the text in this process is the parse check. On a refusal rc becomes -1, which
    // skips the write and the reloads but still reaches the shutdown of messaging at the end.
    if (rpmSetFaultRules(text.c_str()) != 0) {
        *err = "the transport refuses these rules; the rules file is unchanged";
        rc = -1;
    } else {
        rpmSetFaultRules("");
        rc = writeFileAtomic(faultRulesPath(plan.dir), text, err);
    }
    // One node that cannot be asked does not stop the others; the failures are collected, for
    // example "1, 3", and reported together after messaging has ended. The new file stays in place
    // then.
    std::string failed;
    for (u32 node : nodes) {
        if (rc == 0 && rpmSendReloadControl(static_cast<u16>(node), static_cast<u16>(plan.serverSid)) != 0) {
            if (!failed.empty()) {
                failed += ", ";
            }
            failed += std::to_string(node);
        }
    }
    // The monitor speaks as sid 1 of the monitor node.
    if (rc == 0 && monitorRunning && rpmSendReloadControl(static_cast<u16>(plan.monitorNode), 1) != 0) {
        failed += failed.empty() ? "monitor" : ", monitor";
    }
    finiRemoteProcessMsgClient();
    if (rc == 0 && !failed.empty()) {
        *err = "could not ask node(s) " + failed + " to reload";
        rc = -1;
    }
    return rc;
}

} // namespace vorncluster
