// Zero-filled allocation with an owner id (a log module id, used only in
// failure messages).
#ifndef VORN_PLATFORM_MEMORY_H
#define VORN_PLATFORM_MEMORY_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Type values reported with an allocation.
#define ZULT_MEM_TYPE_CLEAR_FAIL 1
#define ZULT_MEM_TYPE_NORMAL 5

// A zero-filled block of size bytes; null when size or ownerId is 0 or the
// allocation fails.
void *ZULT_MallocSubStandard(u32 ownerId, u32 size);
// Allocates and zero-fills; *type becomes 5. Null when size is 0 or on failure.
void *ZULT_MallocSubProc(u32 size, u32 *type, u32 ignored, u32 ownerId);
// Frees a block of the two functions above; null is ignored. The function
// name and line, when given, are only bookkeeping of the caller.
#ifdef __cplusplus
void ZULT_FreeSub(void *block, const char *function = nullptr, u32 line = 0);
#else
void ZULT_FreeSub(void *block, const char *function, u32 line);
#endif
void ZULT_FreeSubProc(void *block);

#ifdef __cplusplus
}
#endif

#endif
