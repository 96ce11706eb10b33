/*
 * Sets and tests single bits of a 64-bit word by copying it through a zeroed node bitmap, so the
 * library's own calls decide where each bit lies.
 */
#include "server/storage/instance/cfg_attribute.h"

#include <string.h>

#include "outside/nodefabric/node_bitmap.h"

namespace {
constexpr size_t kBitmapBytes = 64;
}

void setConfigAttributeBitMap(u64 *attribute, u16 bit)
{
    u8 bitmap[kBitmapBytes] = {0};
    memcpy(bitmap, attribute, sizeof(*attribute));
    setNodeBitmap(bitmap, bit);
    memcpy(attribute, bitmap, sizeof(*attribute));
}

s32 checkConfigAttributeBitMap(const u64 *attribute, u16 bit)
{
    u8 bitmap[kBitmapBytes] = {0};
    memcpy(bitmap, attribute, sizeof(*attribute));
    return checkNodeBitmap(bitmap, bit) != 0 ? 1 : 0;
}
