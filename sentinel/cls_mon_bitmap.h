// 32-bit node bit maps of the monitor protocol: bit i stands for node id i.
#ifndef VORN_SENTINEL_CLS_MON_BITMAP_H
#define VORN_SENTINEL_CLS_MON_BITMAP_H

#include "platform/types.h"

extern const u32 matrix[32];

// 0 when nodeId is below 32 and its bit is set, otherwise -1.
s32 clsMonitorCheckNodeBitmap(u32 nodeMap, u16 nodeId);
// Node ids of 32 and above leave the bit map unchanged.
void clsMonitorSetNodeBitmap(u32 *bitmap, u16 nodeId);
void clsMonitorClearNodeBitmap(u32 *bitmap, u16 nodeId);

#endif
