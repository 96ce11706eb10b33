// The cluster information the monitor hands over (epoch, master, slave, node
// map, write mode, start-work features, dirty flags, upgrade status), kept in
// g_vornClsInfo under g_vornClsInfoLock, with its getters and setters. A leaf
// of the server core: the state, the flows, the dirty flags and the monitor
// adaptor read it; it reads none of them.
#ifndef VORN_SERVER_CORE_CLS_INFO_H
#define VORN_SERVER_CORE_CLS_INFO_H

#include <mutex>

#include "platform/types.h"
#include "server/core/mon_types.h"

constexpr u32 VORN_NODE_BITMAP_BYTES = 64;

extern std::mutex g_vornClsInfoLock;
extern MON_VORN_CLS_INFO_S g_vornClsInfo;
// The record before the last expand, for its roll-back.
extern MON_VORN_CLS_INFO_S g_vornLastClsInfo;

// The record of a server that has no cluster yet (no master, no slave, epoch
// 0); g_vornClsInfoLock is held by the caller.
void resetVornClsInfoLocked();

s32 getVornClsMasterId(u16 *nid);
s32 getVornClsSlaveId(u16 *nid);
s32 getVornClsEpoch(u32 *epoch);
u16 getVornClsFruStatus();
void setVornClsFruStatus(u16 writeMode);
s32 getVornClsNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornClsNodeNum(u16 *num);
s32 getVornClsNodeBitmap(s32 *bitmap);
s32 getVornFaultNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornClsWorkMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornWorkNodeNum(u32 kind, u16 *num);
void getDirtyFlag(VORN_DIRTY_FLAG_VALID_S *out);
s32 getRaidFlag(u32 *flag);
s32 getUpgradeStatus(s16 *status);
void setUpgradeStatus(u16 status);
void getServerStartWorkFeature(u64 *features);
void setServerStartWorkFeature(u64 features);
void vornServMonRestEpoch();
MON_VORN_CLS_INFO_S *getLastClsInfo();
// A copy of the current cluster information.
void getVornClsInfoCopy(MON_VORN_CLS_INFO_S *out);

#endif
