// Allocation of the monitor client library: zero-filled blocks, and public
// blocks that carry a small head (magic, id) in front of the caller's bytes.
#ifndef VORN_SENTINEL_CLS_MON_MEM_H
#define VORN_SENTINEL_CLS_MON_MEM_H

#include "platform/types.h"

constexpr u32 CLS_MON_MEM_MAGIC = 0x98201625u;

struct CLS_MON_MEM_HEAD_S {
    u32 magic;
    u32 id;
};

s32 initClsMonModMem();
void destoryClsMonModMem();
// len zero-filled bytes; NULL on failure or for 0 bytes.
void *allocClsMonMem(u32 len);
void freeClsMonMem(void *p);
// len zero-filled bytes behind a head holding the magic and id 0; the address
// returned is just after the head.
void *allocClsMonPubMem(u32 len);
// Releases a block of allocClsMonPubMem; a block whose head does not hold the
// magic is left alone (-1).
s32 freeClsMonPubMem(void *p);

#endif
