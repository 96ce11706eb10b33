// What the monitor adaptor's files share: the operation codes it queues for
// itself and the checks of the records the monitor hands over.
#ifndef VORN_SERVER_CORE_MON_ADAPTOR_INTERNAL_H
#define VORN_SERVER_CORE_MON_ADAPTOR_INTERNAL_H

#include "platform/types.h"
#include "server/core/mon_feature.h"
#include "server/core/mon_types.h"

// A stop of work is queued (under g_vornClsInfoLock); the engine id read
// once from the node's facts; the features registered for the monitor's
// start-feature operation.
extern u8 g_isStopingWork;
extern u16 g_engineId;
extern VornFeatureSlot g_vornFeature[VORN_FEATURE_SLOT_NUM];

namespace mon_adaptor_detail {

constexpr u32 MON_OP_CONF = 1;
constexpr u32 MON_OP_STOP = 2;

// The record a monitor operation hands over, checked for its size: null when
// it is too short.
const MON_VORN_CLS_INFO_S *clsInfoOf(const void *data, u32 length);
// A node's bit in the 32-bit maps of the monitor's records (0 past node 31).
u32 nodeBit(u16 nid);

}  // namespace mon_adaptor_detail

#endif
