#include "tools/vorn_cluster/cluster_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/node_transfer/node_transfer.h"
#include "tools/vorn_cluster/cluster_layout.h"
#include "tools/vorn_cluster/tcp_network.h"

namespace vorncluster {
namespace {

constexpr size_t kMaxSiteLen = 31;

bool validKey(const std::string &key)
{
    if (key.empty() || key.size() > 64) {
        return false;
    }
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool hasLineBreak(const std::string &s)
{
    return s.find('\n') != std::string::npos || s.find('\r') != std::string::npos;
}

bool extraHas(const ClusterPlan &plan, const std::string &key)
{
    for (const auto &kv : plan.extra) {
        if (kv.first == key) {
            return true;
        }
    }
    return false;
}

std::string errnoText(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}

bool parseU32(const std::string &text, u32 *out)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || v > 0xFFFFFFFFul) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

} // namespace

std::string validatePlan(const ClusterPlan &plan)
{
    if (plan.dir.empty() || plan.dir[0] != '/') {
        return "the cluster directory must be an absolute path";
    }
    if (hasLineBreak(plan.dir)) {
        return "the cluster directory name holds a line break";
    }
    if (plan.nodeCount < 1 || plan.nodeCount > kMaxNodes) {
        return "the node count must be 1 to " + std::to_string(kMaxNodes);
    }
    if (plan.master >= plan.nodeCount) {
        return "the master must be one of the nodes";
    }
    if (plan.monitorNode >= plan.nodeCount) {
        return "the monitor node must be one of the nodes";
    }
    if (plan.serverSid > 199) {
        return "the server sid must be 0 to 199";
    }
    if (plan.site.empty() || plan.site.size() > kMaxSiteLen || hasLineBreak(plan.site) ||
        plan.site.find('=') != std::string::npos) {
        return "the site name must be 1 to 31 characters without '=' or line breaks";
    }
    if (plan.program.empty() || plan.program[0].empty()) {
        return "no program to run on the nodes";
    }
    for (const auto &arg : plan.program) {
        if (hasLineBreak(arg)) {
            return "a program argument holds a line break";
        }
    }
    for (const auto &arg : plan.monitor) {
        if (hasLineBreak(arg)) {
            return "a monitor argument holds a line break";
        }
    }
    for (const auto &kv : plan.extra) {
        if (!validKey(kv.first)) {
            return "bad configuration key '" + kv.first + "'";
        }
        if (hasLineBreak(kv.second)) {
            return "the value of " + kv.first + " holds a line break";
        }
    }
    // The longest socket the nodes bind must fit in a Unix socket address.
    u32 last = plan.nodeCount - 1;
    if (!fitsSocketPath(serverSocketPath(plan.dir, last, 199)) ||
        !fitsSocketPath(nodeSyslogSocketPath(plan.dir, last)) || !fitsSocketPath(controlSocketPath(plan.dir))) {
        return "the cluster directory path is too long for Unix socket names";
    }
    return "";
}

// Over Unix sockets the nodes need no address to talk, but the file transfer
// between nodes names its peer by address: each node gets a loopback address
// of its own so that the transfer stand-in can tell the nodes apart.
static std::string unixNodeAddress(u32 node)
{
    return "127.0.0." + std::to_string(node + 1);
}

static std::string nodeAddress(const ClusterPlan &plan, u32 node)
{
    return plan.tcp ? tcpNodeAddress(node) : unixNodeAddress(node);
}

// "<address> <node root>" for every other node: the transfer stand-in of a
// node copies into the root its peer's address names.
std::string renderNodesMap(const ClusterPlan &plan, u32 node)
{
    std::string text;
    for (u32 id = 0; id < plan.nodeCount; ++id) {
        if (id != node) {
            text += nodeAddress(plan, id) + " " + nodeDir(plan.dir, id) + "\n";
        }
    }
    return text;
}

std::string renderNodeConfig(const ClusterPlan &plan, u32 node)
{
    std::ostringstream out;
    out << "# Node " << node << " of a local cluster of " << plan.nodeCount << " nodes (written by vorn_cluster).\n";
    // Each fact is written unless the caller supplied its own value below.
    auto put = [&](const std::string &key, const std::string &value) {
        if (!extraHas(plan, key)) {
            out << key << '=' << value << '\n';
        }
    };
    put("node_id", std::to_string(node));
    put("site", plan.site);
    put("master", std::to_string(plan.master));
    put("sid", std::to_string(plan.serverSid));
    put("monitor_node", std::to_string(plan.monitorNode));
    std::string online;
    for (u32 id = 0; id < plan.nodeCount; ++id) {
        if (plan.tcp) {
            put("node." + std::to_string(id), "tcp:" + tcpNodeAddress(id) + ":" + std::to_string(kTcpBasePort));
        } else {
            put("node." + std::to_string(id), "unix:" + endpointDir(plan.dir, id));
        }
        put("node_ip." + std::to_string(id), nodeAddress(plan, id));
        if (id != 0) {
            online.push_back(',');
        }
        online += std::to_string(id);
    }
    put("online_nodes", online);
    put("fault_rules", faultRulesPath(plan.dir));
    put("product_sn", "LOCALVORN0000001");
    put("product_model", "1");
    put("product_name", "local vorn cluster");
    put("engine_id", "0");
    put("upgrade_state", "0");
    put("sys_upgrade_finish", "1");
    put("nvram_state", "0");
    // A plain start (no shared storage, NVRAM or separated deployment): the
    // monitor passes these bits on in its configure, and a server refuses a
    // configure that carries none.
    put("start_features", "1");
    for (const auto &kv : plan.extra) {
        out << kv.first << '=' << kv.second << '\n';
    }
    return out.str();
}

int ensurePrivateDir(const std::string &dir, mode_t mode, std::string *err)
{
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *err = errnoText("cannot examine", dir);
            return -1;
        }
        size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            std::string parent = dir.substr(0, slash);
            struct stat pst {};
            if (stat(parent.c_str(), &pst) != 0 && ensurePrivateDir(parent, 0755, err) != 0) {
                return -1;
            }
        }
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
            *err = errnoText("cannot create", dir);
            return -1;
        }
        if (chmod(dir.c_str(), mode) != 0) {
            *err = errnoText("cannot set the mode of", dir);
            return -1;
        }
        return 0;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        *err = dir + " exists and is not a plain directory";
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *err = dir + " belongs to another user";
        return -1;
    }
    // A directory others may write could have its node files swapped under us;
    // the sticky /dev/shm stand-in is the one wanted exception.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
        *err = dir + " is writable by other users";
        return -1;
    }
    return 0;
}

bool writeAllFd(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int writeFileAtomic(const std::string &path, const std::string &text, std::string *err)
{
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = errnoText("cannot create", tmp);
        return -1;
    }
    if (!writeAllFd(fd, text)) {
        *err = errnoText("cannot write", tmp);
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    // The mode is set explicitly so a restrictive umask cannot hide the file
    // from unprivileged readers and a loose one cannot make it writable.
    if (fchmod(fd, 0644) != 0 || close(fd) != 0) {
        *err = errnoText("cannot finish", tmp);
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *err = errnoText("cannot rename into", path);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

#ifdef VORN_ORX_SCRIPT_DIR
// The stand-in outside scripts of a node's /ORX/script/, and a device table
// with one healthy logical disk so that the RAID's member choice finds one.
static int installNodeScripts(const std::string &node, std::string *err)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = fs::path(node) / "ORX" / "script";
    fs::create_directories(target, ec);
    // The scripts, and in bin/ the stand-ins of the system tools the node
    // runs by name.
    if (!ec) {
        fs::copy(VORN_ORX_SCRIPT_DIR, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
    }
    if (ec) {
        *err = "cannot install the node scripts in " + target.string() + ": " + ec.message();
        return -1;
    }
#ifdef VORN_TRANSFER_PROGRAM
    if (!node_transfer::installTransferProgram(VORN_TRANSFER_PROGRAM, target.string(), err)) {
        return -1;
    }
#endif
#ifdef VORN_DIAGNOSE_PROGRAM
    // The console client the diagnose stand-in hands the server's commands to.
    if (fs::exists(VORN_DIAGNOSE_PROGRAM) &&
        writeFileAtomic((target / "diagnose.real").string(), std::string(VORN_DIAGNOSE_PROGRAM) + "\n", err) != 0) {
        return -1;
    }
#endif
    std::string table = node + "/etc_zul/vorn_ld_devices.conf";
    if (!fs::exists(table)) {
        return writeFileAtomic(table, "1 ld1 1\n", err);
    }
    return 0;
}
#endif

#ifdef VORN_OBJECTS_FIXTURE
// The object descriptions a node loads at start: the repository's set of
// database types for a new node. A node's own file is kept as it is from one
// "up" to the next, like its databases, so an edit (a type removed to see a
// database degraded) is never undone behind the user's back; when it differs
// from the repository's, a note says so and how to take the repository's.
static int installNodeObjects(const std::string &dir, u32 node, std::vector<std::string> *notes, std::string *err)
{
    std::ifstream in(VORN_OBJECTS_FIXTURE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
        *err = std::string("cannot read the object descriptions ") + VORN_OBJECTS_FIXTURE;
        return -1;
    }
    const std::string path = nodeObjectsPath(dir, node);
    std::ifstream own(path, std::ios::binary);
    if (!own) {
        return writeFileAtomic(path, text.str(), err);
    }
    std::ostringstream ownText;
    ownText << own.rdbuf();
    if (ownText.str() != text.str() && notes != nullptr) {
        notes->push_back("node " + std::to_string(node) + " keeps its own object descriptions " + path +
                         ", which differ from the repository's; remove the file before up to take " +
                         VORN_OBJECTS_FIXTURE);
    }
    return 0;
}
#endif

// The mount point of a mount below another one, made in the node's own copy
// of the outer directory ("/ORX/vorn/nvram" in <node>/ORX/vorn/nvram).
static int ensureInnerMountPoint(const std::string &dir, u32 node, const NodeMount &inner, std::string *err)
{
    for (const NodeMount &outer : nodeMounts(dir, node)) {
        if (outer.isDir && outer.hostMountPoint && inner.target.rfind(outer.target + "/", 0) == 0) {
            std::string path = outer.source + inner.target.substr(outer.target.size());
            return ensurePrivateDir(path, 0755, err);
        }
    }
    *err = "no node directory holds the mount point " + inner.target;
    return -1;
}

int writeClusterFiles(const ClusterPlan &plan, std::string *err, std::vector<std::string> *notes)
{
    std::string bad = validatePlan(plan);
    if (!bad.empty()) {
        *err = bad;
        return -1;
    }
    if (ensurePrivateDir(plan.dir, 0755, err) != 0 || ensurePrivateDir(runDir(plan.dir), 0755, err) != 0) {
        return -1;
    }
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        if (ensurePrivateDir(nodeDir(plan.dir, node), 0755, err) != 0 ||
            ensurePrivateDir(endpointDir(plan.dir, node), 0755, err) != 0) {
            return -1;
        }
        for (const NodeMount &m : nodeMounts(plan.dir, node)) {
            if (!m.isDir) {
                continue;
            }
            mode_t mode = (m.target == "/dev/shm") ? (01777) : 0755;
            if (ensurePrivateDir(m.source, mode, err) != 0) {
                return -1;
            }
            if (!m.hostMountPoint && ensureInnerMountPoint(plan.dir, node, m, err) != 0) {
                return -1;
            }
        }
        if (writeFileAtomic(nodeConfPath(plan.dir, node), renderNodeConfig(plan, node), err) != 0) {
            return -1;
        }
#ifdef VORN_OBJECTS_FIXTURE
        if (installNodeObjects(plan.dir, node, notes, err) != 0) {
            return -1;
        }
#endif
#ifdef VORN_ORX_SCRIPT_DIR
        if (installNodeScripts(nodeDir(plan.dir, node), err) != 0 ||
            writeFileAtomic(nodeDir(plan.dir, node) + "/ORX/script/nodes.map", renderNodesMap(plan, node), err) != 0) {
            return -1;
        }
#endif
    }
    // Fault rules are a run-time setting: a new cluster starts on a healthy
    // network even when an earlier one in the same directory left rules behind.
    if (writeFileAtomic(faultRulesPath(plan.dir), "", err) != 0) {
        return -1;
    }
    return writeFileAtomic(statePath(plan.dir), renderState(plan), err);
}

std::string renderState(const ClusterPlan &plan)
{
    std::ostringstream out;
    out << "nodes=" << plan.nodeCount << '\n'
        << "master=" << plan.master << '\n'
        << "monitor_node=" << plan.monitorNode << '\n'
        << "sid=" << plan.serverSid << '\n'
        << "site=" << plan.site << '\n'
        << "tcp=" << (plan.tcp ? 1 : 0) << '\n';
    for (const auto &arg : plan.program) {
        out << "arg=" << arg << '\n';
    }
    for (const auto &arg : plan.monitor) {
        out << "monitor_arg=" << arg << '\n';
    }
    for (const auto &kv : plan.extra) {
        out << "set=" << kv.first << '=' << kv.second << '\n';
    }
    return out.str();
}

int parseState(const std::string &text, ClusterPlan *plan, std::string *err)
{
    std::istringstream in(text);
    std::string line;
    ClusterPlan parsed;
    parsed.dir = plan->dir;
    bool sawNodes = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        u32 *number = nullptr;
        if (key == "nodes") {
            number = &parsed.nodeCount;
            sawNodes = true;
        } else if (key == "master") {
            number = &parsed.master;
        } else if (key == "monitor_node") {
            number = &parsed.monitorNode;
        } else if (key == "sid") {
            number = &parsed.serverSid;
        } else if (key == "site") {
            parsed.site = value;
        } else if (key == "tcp") {
            parsed.tcp = value == "1";
        } else if (key == "arg") {
            parsed.program.push_back(value);
        } else if (key == "monitor_arg") {
            parsed.monitor.push_back(value);
        } else if (key == "set") {
            size_t eq2 = value.find('=');
            if (eq2 == std::string::npos) {
                *err = "bad state line: " + line;
                return -1;
            }
            parsed.extra.emplace_back(value.substr(0, eq2), value.substr(eq2 + 1));
        }
        if (number != nullptr && !parseU32(value, number)) {
            *err = "bad number in state line: " + line;
            return -1;
        }
    }
    if (!sawNodes) {
        *err = "the state file names no node count";
        return -1;
    }
    std::string bad = validatePlan(parsed);
    if (!bad.empty()) {
        *err = "the state file is unusable: " + bad;
        return -1;
    }
    *plan = parsed;
    return 0;
}

int loadState(const std::string &dir, ClusterPlan *plan, std::string *err)
{
    std::ifstream in(statePath(dir));
    if (!in) {
        *err = "no cluster in " + dir + " (missing " + statePath(dir) + ")";
        return -1;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    plan->dir = dir;
    return parseState(buf.str(), plan, err);
}

} // namespace vorncluster
