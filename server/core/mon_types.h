// Records exchanged with the cluster-monitor client library (its public
// header), and the server's names for the dirty-flag rows and node limits.
#ifndef VORN_SERVER_CORE_MON_TYPES_H
#define VORN_SERVER_CORE_MON_TYPES_H

#include "platform/types.h"
#include "sentinel/sentinel.h"

constexpr u32 VORN_MAX_NODE_NUM = 8;
constexpr u32 VORN_DIRTY_FLAG_TYPE_NUM = CLS_MON_DIRTY_ROW_NUM;

typedef enum {
    VORN_DIRTY_NODE_TYPE = 0,
    VORN_DIRTY_NVRAM_TYPE = 1,
    VORN_DIRTY_RECOVERABLE_TYPE = 2,
    VORN_VALID_TYPE_BUTT = 3,
} VORN_DIRTY_FLAG_TYPE_E;

// Dirty-flag byte values.
constexpr u8 VORN_DIRTY_FLAG_NOT_SET = 0;
constexpr u8 VORN_DIRTY_FLAG_VALID = 1;
constexpr u8 VORN_DIRTY_FLAG_INVALID = 2;

static_assert(sizeof(VORN_DIRTY_FLAG_VALID_S) == 24, "dirty-flag block is 24 bytes");

constexpr u16 VORN_INVALID_NID = 0xFFFF;

#endif
