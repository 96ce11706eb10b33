// The node configuration file: who this node is, where every node's processes
// listen, and the product and cluster facts the launcher hands to a node.
//
// Format: "key=value" lines, '#' starts a comment, unknown keys are ignored,
// every known value is checked; a file with a bad value, or one that anybody
// may write, is refused as a whole and the previous configuration stays.
#ifndef VORN_OUTSIDE_NODEFABRIC_NODE_CONFIG_H
#define VORN_OUTSIDE_NODEFABRIC_NODE_CONFIG_H

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

#define NODE_CONFIG_DEFAULT_PATH "/etc/vorn-node.conf"
#define NODE_CONFIG_ENV "VORN_NODE_CONF"
#define NODE_CONFIG_MAX_NODES 16u
#define NODE_CONFIG_MAX_SID 200u
#define NODE_CONFIG_SITE_MAX 31u
// Where the local node listens when the file gives it no endpoint.
#define NODE_CONFIG_DEFAULT_RUN_DIR "/run/vorn"

enum class NodeEndpointKind : u8 { NONE = 0, UNIX_DIR = 1, TCP = 2 };

struct NodeEndpoint {
    NodeEndpointKind kind = NodeEndpointKind::NONE;
    std::string dir;   // UNIX_DIR: the process with sid S listens on <dir>/sid<S>.sock
    std::string host;  // TCP: the process with sid S listens on host:basePort+S
    u16 basePort = 0;
};

struct NodeConfig {
    u16 nodeId = 0;
    std::string site = "site0";
    u16 masterId = 0;
    u16 serverSid = 2;
    u16 monitorNode = 0;
    std::array<NodeEndpoint, NODE_CONFIG_MAX_NODES> endpoints{};
    std::string faultRulesPath;
    std::string tracePath;
    std::string productSn;
    std::string productModel;
    std::string productName;
    u32 engineId = 0;
    std::array<std::string, NODE_CONFIG_MAX_NODES> nodeIp{};
    u32 upgradeState = 0;
    std::string upgradeSrcVersion;
    u32 sysUpgradeFinish = 0;
    u64 startFeatures = 0;
    u32 nvramState = 0;
    bool onlineNodesGiven = false;
    u32 onlineNodes = 0;  // bit n: node n; meaningful when onlineNodesGiven
    std::string sourcePath;  // file the facts came from; empty for defaults
};

// Parses the text of a configuration file into out (which starts from the
// defaults). 0, or -1 with a message naming the line in error.
int parseNodeConfig(std::string_view text, NodeConfig &out, std::string &error);

// Reads a configuration file. An absent file gives the defaults and 0; an
// unreadable, oversized, world-writable or malformed file gives -1.
int readNodeConfigFile(const std::string &path, NodeConfig &out, std::string &error);

// Reads a small private text file (at most 1 MiB, regular, not world-writable;
// a link in its place is refused unless followLinks). 0 with its text, 0 with
// empty text and absent set when it does not exist, -1 with error otherwise
// (a read failing part-way included).
int readPrivateTextFile(const std::string &path, bool followLinks, std::string &text, bool &absent,
                        std::string &error);

// Bit map of the nodes the cluster considers online: the online_nodes list when
// given, else every node with an endpoint plus the local node.
u32 nodeConfigOnlineMap(const NodeConfig &config);

// The endpoint of a node, or the local default when the local node has none.
// Returns false for another node without an endpoint.
bool nodeConfigEndpoint(const NodeConfig &config, u16 nodeId, NodeEndpoint &out);

// Socket path of process sid on a Unix-directory endpoint.
std::string nodeEndpointSocketPath(const NodeEndpoint &endpoint, u16 sid);

// --- The process-wide configuration -----------------------------------------

// The file this process reads (default "/etc/vorn-node.conf"). Tools and tests
// may point elsewhere before the first use; the server never does.
std::string getNodeConfigPath();
void setNodeConfigPath(const std::string &path);

// For client tools and test programs only: takes the path from VORN_NODE_CONF
// when it is set. Returns 1 when the variable was used, 0 otherwise.
int useNodeConfigFromEnvironment();

// The current configuration; loads the file on first use. Never null.
std::shared_ptr<const NodeConfig> currentNodeConfig();

// 0 when the last load succeeded (or the file is absent), -1 when the file was
// refused; identity calls then report failure rather than guess a node id.
int nodeConfigLoadResult();

// Rereads the file. On failure the previous configuration stays and -1 is
// returned. Reload hooks run after a successful reload.
int reloadNodeConfig();

// Called after every successful reload (the transport rereads its fault rules).
// Returns a handle for removeNodeConfigReloadHook.
int addNodeConfigReloadHook(std::function<void()> hook);
void removeNodeConfigReloadHook(int handle);

#endif
