// Node bit maps: 64 bytes, one bit per node id 0 to 511. Bit n is byte n / 8,
// mask 1 << (n % 8); on little-endian machines the first 64-bit word of the
// map therefore holds nodes 0 to 63 as bits 0 to 63. Stored files keep maps
// and words made this way, so the numbering must never change.
#ifndef VORN_OUTSIDE_NODEFABRIC_NODE_BITMAP_H
#define VORN_OUTSIDE_NODEFABRIC_NODE_BITMAP_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NODE_BITMAP_BYTES 64u
#define NODE_BITMAP_MAX_NODES (NODE_BITMAP_BYTES * 8u)

// Sets / clears the bit of a node: 0, or -1 for a NULL map or a node id of
// NODE_BITMAP_MAX_NODES or more (the map is then unchanged).
s32 setNodeBitmap(void *bitmap, u32 nodeId);
s32 clearNodeBitmap(void *bitmap, u32 nodeId);
// 1 when the node's bit is set; 0 when it is clear, the map is NULL or the
// node id is out of range.
s32 checkNodeBitmap(const void *bitmap, u32 nodeId);

#ifdef __cplusplus
}
#endif

#endif
