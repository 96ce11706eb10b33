// Memory and name helpers shared by the server and its codecs: the zeroing
// allocation and its release, and the comparison of database, table and site
// names.
#ifndef VORN_SERVER_PROTO_VORN_MEM_H
#define VORN_SERVER_PROTO_VORN_MEM_H

#include "platform/types.h"

// A zero-filled block; NULL for a size of 0 or less or no memory.
void *allocVornMem(s32 size);
void freeVornMemSub(void *block);

// 0 when a and b have equal length and equal first n characters.
int vornStrncmp(const char *a, const char *b, u32 n);

#endif
