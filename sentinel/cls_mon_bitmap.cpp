/*
 * Tests, sets and clears single node bits in a 32-bit map through a table of one-bit masks.
 */
#include "sentinel/cls_mon_bitmap.h"

namespace {
constexpr u32 kBits = 32;
}

const u32 matrix[32] = {
    1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
    1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
    1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
    1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31,
};

s32 clsMonitorCheckNodeBitmap(u32 nodeMap, u16 nodeId)
{
    // An id of 32 would index past the end of matrix, so the range is checked before the lookup.
    if (nodeId >= kBits) {
        return -1;
    }
    // Success is 0, so the result must not be used as a boolean.
    return (nodeMap & matrix[nodeId]) != 0 ? 0 : -1;
}

void clsMonitorSetNodeBitmap(u32 *bitmap, u16 nodeId)
{
    if (bitmap != nullptr && nodeId < kBits) {
        *bitmap |= matrix[nodeId];
    }
}

void clsMonitorClearNodeBitmap(u32 *bitmap, u16 nodeId)
{
    if (bitmap != nullptr && nodeId < kBits) {
        *bitmap &= ~matrix[nodeId];
    }
}
