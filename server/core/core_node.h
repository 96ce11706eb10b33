// This node's identity and product facts as the server core reads them, with a
// test seam for the local node id.
#ifndef VORN_SERVER_CORE_CORE_NODE_H
#define VORN_SERVER_CORE_CORE_NODE_H

#include "platform/types.h"

u16 vornLocalNodeId();
u16 vornLocalSid();
// Start-work features of this installation from the product facts; 0 or -1.
s32 vornQueryStartWorkFeatureFacts(u64 *value);

// Tests: a node id below 0 restores the real one.
void setVornSeamLocalNodeId(int nodeId);

#endif
