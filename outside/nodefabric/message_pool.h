// Blocks behind message buffers, kept for reuse instead of going back to the
// heap. A message is often allocated on one thread and freed on another (the
// caller's buffer is freed by whoever writes it, a received one by the
// handler); the heap then trims and faults its pages back in around every
// batch. Blocks up to 64 KiB come in a few size classes; each class keeps a
// bounded stack of free blocks shared by every thread, in front of which
// each thread keeps a few of its own; a block beyond the bounds, or larger
// than the largest class, goes back to the heap.
#ifndef VORN_OUTSIDE_NODEFABRIC_MESSAGE_POOL_H
#define VORN_OUTSIDE_NODEFABRIC_MESSAGE_POOL_H

#include <cstddef>

#include "platform/types.h"

// Each class has this much room beyond its power of two for what a user
// keeps in front of a payload.
#define MSG_POOL_RECORD_ROOM 256u

// At least bytes bytes, not zeroed; *sizeClass receives what msgPoolGive
// needs back (0: a heap block). NULL without memory.
void *msgPoolTake(size_t bytes, u32 *sizeClass);
// Takes back a block msgPoolTake handed out; each block once.
void msgPoolGive(void *block, u32 sizeClass);
// The bytes a class's blocks hold, and the free blocks its shared stack
// keeps now (tests).
size_t msgPoolClassBytes(u32 sizeClass);
size_t msgPoolFreeBlocks(u32 sizeClass);

#endif
