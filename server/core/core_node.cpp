#include "server/core/core_node.h"

#include <atomic>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/node_identity.h"

namespace {
std::atomic<int> s_seamNodeId{-1};
}

u16 vornLocalNodeId()
{
    int seam = s_seamNodeId.load();
    if (seam >= 0) {
        return (u16)seam;
    }
    return getLocalNodeId();
}

u16 vornLocalSid() { return getLocalSid(); }

s32 vornQueryStartWorkFeatureFacts(u64 *value)
{
    if (value == nullptr || nodeConfigLoadResult() != 0) {
        return -1;
    }
    *value = currentNodeConfig()->startFeatures;
    return 0;
}

void setVornSeamLocalNodeId(int nodeId) { s_seamNodeId.store(nodeId); }
