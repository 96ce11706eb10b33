/*
 * Answers identity questions from one configuration snapshot, taken from the endpoint in use on
 * the calling thread or else from the process. The sid is looked up separately, from the endpoint
 * or the requested value. Getters with an output pointer write to it only on success.
 */
#include "outside/nodefabric/node_identity.h"

#include <cstring>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/transport_endpoint.h"

namespace {

// The facts of the endpoint in use on this thread (tests run several), else
// the process's configuration; null when that was refused.
std::shared_ptr<const NodeConfig> facts()
{
    FabricEndpoint *ep = currentFabric();
    if (ep != nullptr) {
        return ep->config();
    }
    std::shared_ptr<const NodeConfig> c = currentNodeConfig();
    return nodeConfigLoadResult() == 0 ? c : nullptr;
}

}  // namespace

extern "C" {

u16 getLocalNodeId(void)
{
    std::shared_ptr<const NodeConfig> c = facts();
    return c ? c->nodeId : NODE_ID_INVALID;
}

u16 getLocalSid(void)
{
    FabricEndpoint *ep = currentFabric();
    if (ep != nullptr) {
        return ep->sid();
    }
    int requested = requestedProcessSid();
    return requested >= 0 ? static_cast<u16>(requested) : NODE_ID_INVALID;
}

s32 getCurrentNodeId(u16 *nodeId)
{
    std::shared_ptr<const NodeConfig> c = facts();
    if (nodeId == nullptr || !c) {
        return -1;
    }
    *nodeId = c->nodeId;
    return 0;
}

s32 getClusterMasterId(u16 *masterId)
{
    std::shared_ptr<const NodeConfig> c = facts();
    if (masterId == nullptr || !c) {
        return -1;
    }
    *masterId = c->masterId;
    return 0;
}

s32 getOnlineManagerNodeMap(void *nodeMap)
{
    std::shared_ptr<const NodeConfig> c = facts();
    if (nodeMap == nullptr || !c) {
        return -1;
    }
    // Built locally and copied whole, so bits from 64 up go out as zero and nodeMap needs no
    // 8-byte alignment.
    u64 words[NODE_BITMAP_BYTES / 8] = {};
    words[0] = nodeConfigOnlineMap(*c);
    memcpy(nodeMap, words, sizeof(words));
    return 0;
}

s32 checkNodeMap(u32 nodeMap, u16 nodeId)
{
    // Shifting a 32-bit value by 32 or more is undefined, so the id is bounded first. In map 0x5,
    // node 2 gives 1, node 1 gives 0 and node 40 gives -1.
    if (nodeId >= 32) {
        return -1;
    }
    return ((nodeMap >> nodeId) & 1u) != 0 ? 1 : 0;
}

}  // extern "C"
