// Who this process is in the cluster: node id, sid, site, the cluster master
// and the nodes the cluster manager sees online. Facts come from the node
// configuration file; the sid from the process's messaging endpoint.
#ifndef VORN_OUTSIDE_NODEFABRIC_NODE_IDENTITY_H
#define VORN_OUTSIDE_NODEFABRIC_NODE_IDENTITY_H

#include "outside/nodefabric/node_bitmap.h"
#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NODE_ID_INVALID 0xFFFFu

// This node's id; 0xFFFF when the configuration was refused.
u16 getLocalNodeId(void);
// This process's sid: the sid its messaging endpoint listens on, else the sid
// it asked for, else 0xFFFF.
u16 getLocalSid(void);
// 0 with this node's id, -1 when the configuration was refused or id is NULL.
s32 getCurrentNodeId(u16 *nodeId);
// 0 with the cluster master's node id, -1 otherwise.
s32 getClusterMasterId(u16 *masterId);
// Fills a node bit map (NODE_BITMAP_BYTES) with the nodes the cluster considers online.
s32 getOnlineManagerNodeMap(void *nodeMap);
// 1 when node nodeId is set in a 32-bit node map, 0 when not, -1 when the id
// cannot be in such a map.
s32 checkNodeMap(u32 nodeMap, u16 nodeId);

#ifdef __cplusplus
}
#endif

#endif
