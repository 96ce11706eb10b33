// Bits of the config_attribute word of a database row, numbered as the node
// bitmaps of the cluster library number their bits (stored rows hold values
// made with it). Bit 0: a real database that carries virtual databases.
#ifndef VORN_SERVER_STORAGE_CFG_ATTRIBUTE_H
#define VORN_SERVER_STORAGE_CFG_ATTRIBUTE_H

#include "platform/types.h"

constexpr u16 VORN_CFG_ATTR_VIR_REAL_DB = 0;

void setConfigAttributeBitMap(u64 *attribute, u16 bit);
s32 checkConfigAttributeBitMap(const u64 *attribute, u16 bit);

#endif
