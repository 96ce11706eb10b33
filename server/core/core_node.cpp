/*
 * Answers identity and product-fact queries from the platform's own calls, except that a node id
 * of 0 or above stored in the seam replaces the real one.
 */
#include "server/core/core_node.h"

#include <atomic>

#include "outside/nodefabric/node_identity.h"
#include "outside/sysfacts/sysfacts.h"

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
    if (value == nullptr) {
        return -1;
    }
    return handleGetSysInfo(2, 0, 0, 20, value);
}

void setVornSeamLocalNodeId(int nodeId) { s_seamNodeId.store(nodeId); }
