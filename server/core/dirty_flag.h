// Node dirty flags: writers of the cluster-wide flags that say whether a node's
// database and NVRAM copies can be trusted.
#ifndef VORN_SERVER_CORE_DIRTY_FLAG_H
#define VORN_SERVER_CORE_DIRTY_FLAG_H

#include "platform/types.h"
#include "server/core/cls_info.h"

s32 setLocalVornDirtyFalg(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag);
s32 setVornValidFlag(const u8 bitmap[VORN_NODE_BITMAP_BYTES], u8 flag);
s32 setVornOnlineNodeDirtyFlagValid();
s32 setVornNvramDirtyFlagInvalid();
s32 setVornFaultNodeDirtyFlagInvalid(const u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 setVornNotOnlineNodeDirtyFlagInvalid();

#endif
