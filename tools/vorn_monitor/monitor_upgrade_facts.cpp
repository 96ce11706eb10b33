/*
 * Sets two upgrade lines in the nodes' configuration files and then has the serving nodes reread
 * them. A file's text is read, changed in memory and put through the configuration parser, and
 * only then written over the old content. The multi-node call runs this for each node of one bit
 * map and starts the reloads of the second map after all those files have succeeded. Failures
 * return -1 with a reason in *why, so callers must pass a valid pointer.
 */
#include "tools/vorn_monitor/monitor_upgrade_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "outside/nodefabric/node_config.h"
#include "tools/vorn_monitor/monitor_core.h"

namespace vornmonitor {

namespace {

constexpr const char *kStateKey = "upgrade_state";
constexpr const char *kFinishKey = "sys_upgrade_finish";

// The "=" right after the key is part of the match, so "upgrade_state_x=5" is not taken for
// "upgrade_state". A line with leading blanks does not match either.
bool isKeyLine(const std::string &line, const std::string &key) { return line.rfind(key + "=", 0) == 0; }

s32 writeInPlace(const std::string &path, const std::string &text, std::string *why)
{
    // There is no O_CREAT, so a file that has vanished is an error and not a new file. O_NOFOLLOW
    // refuses a link as the last part of the path.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *why = path + ": " + strerror(errno);
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

std::string nodeConfigPathBeside(const std::string &monitorConfig, u16 monitorNode, u16 node)
{
    const std::string own = "/node" + std::to_string(monitorNode) + "/vorn-node.conf";
    // "<=" also refuses a path with nothing before "/node<M>". For monitor node 0 and node 2,
    // "/tmp/c/node0/vorn-node.conf" loses its last 21 characters and becomes
    // "/tmp/c/node2/vorn-node.conf".
    if (monitorConfig.size() <= own.size() ||
        monitorConfig.compare(monitorConfig.size() - own.size(), own.size(), own) != 0) {
        return "";
    }
    return monitorConfig.substr(0, monitorConfig.size() - own.size()) + "/node" + std::to_string(node) +
           "/vorn-node.conf";
}

std::string withUpgradeFacts(const std::string &text, const UpgradeFacts &facts)
{
    const std::pair<std::string, u32> wanted[] = {{kStateKey, facts.upgradeState},
                                                  {kFinishKey, facts.sysUpgradeFinish}};
    bool seen[2] = {false, false};
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // There is no break after a match, and repeated lines of one key are all set to the same
        // value.
        for (size_t i = 0; i < 2; ++i) {
            if (isKeyLine(line, wanted[i].first)) {
                line = wanted[i].first + "=" + std::to_string(wanted[i].second);
                seen[i] = true;
            }
        }
        // The last line gains a newline if it had none, which alone makes the result differ from
        // the input.
        out += line + "\n";
    }
    for (size_t i = 0; i < 2; ++i) {
        if (!seen[i]) {
            out += wanted[i].first + "=" + std::to_string(wanted[i].second) + "\n";
        }
    }
    return out;
}

s32 recordUpgradeFactsIn(const std::string &path, const UpgradeFacts &facts, std::string *why)
{
    std::string text;
    bool absent = false;
    std::string err;
    if (readPrivateTextFile(path, false, text, absent, err) != 0 || absent) {
        *why = absent ? path + ": no such configuration" : err;
        return -1;
    }
    std::string updated = withUpgradeFacts(text, facts);
    NodeConfig parsed;
    if (parseNodeConfig(updated, parsed, err) != 0) {
        *why = path + ": " + err;
        return -1;
    }
    // An unchanged text is not written, so recording the same facts again leaves the file
    // untouched.
    return updated == text ? 0 : writeInPlace(path, updated, why);
}

s32 recordUpgradeFacts(const UpgradeFacts &facts, u32 allNodes, u32 servingNodes,
                       const std::function<std::string(u16 node)> &pathOf, const NodeReloader &reload,
                       std::string *why)
{
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((allNodes & (1u << n)) == 0) {
            continue;
        }
        std::string path = pathOf(n);
        if (path.empty()) {
            *why = "no configuration file known for node " + std::to_string(n);
            return -1;
        }
        if (recordUpgradeFactsIn(path, facts, why) != 0) {
            return -1;
        }
    }
    // A separate second pass: a missing path or failed write above returns before any node is
    // asked to reread.
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((servingNodes & (1u << n)) != 0 && reload(n) != 0) {
            *why = "node " + std::to_string(n) + " not asked to reread its configuration";
            return -1;
        }
    }
    return 0;
}

}  // namespace vornmonitor
