// Node bit maps, addressed byte by byte so the layout does not depend on
// the host's word order.
#include "outside/nodefabric/node_bitmap.h"

namespace {

bool valid(const void *bitmap, u32 nodeId) {
    return bitmap != nullptr && nodeId < NODE_BITMAP_MAX_NODES;
}

u8 mask(u32 nodeId) {
    return static_cast<u8>(1u << (nodeId % 8));
}

}  // namespace

extern "C" {

s32 setNodeBitmap(void *bitmap, u32 nodeId) {
    if (!valid(bitmap, nodeId)) {
        return -1;
    }
    static_cast<u8 *>(bitmap)[nodeId / 8] |= mask(nodeId);
    return 0;
}

s32 clearNodeBitmap(void *bitmap, u32 nodeId) {
    if (!valid(bitmap, nodeId)) {
        return -1;
    }
    static_cast<u8 *>(bitmap)[nodeId / 8] &= static_cast<u8>(~mask(nodeId));
    return 0;
}

s32 checkNodeBitmap(const void *bitmap, u32 nodeId) {
    if (!valid(bitmap, nodeId)) {
        return 0;
    }
    return (static_cast<const u8 *>(bitmap)[nodeId / 8] & mask(nodeId)) != 0 ? 1 : 0;
}

}  // extern "C"
