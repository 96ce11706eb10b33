// The features a subsystem starts once the cluster is configured: one slot
// per start function registered (registerVornFeature, mon_adaptor.h).
#ifndef VORN_SERVER_CORE_MON_FEATURE_H
#define VORN_SERVER_CORE_MON_FEATURE_H

#include "platform/types.h"

constexpr u32 VORN_FEATURE_SLOT_NUM = 32;

typedef s32 (*VornFeatureStartFunc)(void);
struct VornFeatureSlot {
    u8 used;
    VornFeatureStartFunc start;
};

#endif
